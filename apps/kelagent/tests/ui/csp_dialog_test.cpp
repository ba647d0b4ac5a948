// The CSP settings dialog (121) with QTest: what it shows and saves, host names kept, the password's limit,
// another process's container kept by "Salvar", and "Teste" through the real child, the dispatcher and the
// provider against the emulator, also with the child's prompt answered in this process.
#include "agent_env.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>

#include "core/cred_server.h"
#include "core/texts.h"
#include "qelvocsp/config_bag.h"
#include "ui/csp_dialog.h"

using namespace agenttest;
using kelagent::ui::CspDialog;
using qelvocsp::CConfigBag;

namespace {

// Fixture for the dialog tests: each one writes the settings file, loads it through Bag() and
// hands the bag to a dialog, which goes on using that same object, so the bag is declared first
// and outlives the dialog. Messages to the user land in services_, where the tests read them back.
class CspDialogTest : public AgentTest {
 protected:
  std::unique_ptr<CConfigBag> Bag() {
    auto bag = std::make_unique<CConfigBag>(settings_path());
    EXPECT_TRUE(bag->read_config_bag());
    return bag;
  }
  // Runs "Teste" and waits for its end; the message it showed.
  std::string Test(CspDialog &dialog) {
    // wait() returns true only for a signal that arrives after it is called, so testFinished has
    // to come from the event loop and not from inside the click itself.
    QSignalSpy finished(&dialog, &CspDialog::testFinished);
    Click(&dialog, "test");
    EXPECT_TRUE(finished.wait(kWaitMs));
    return services_.last();
  }
};

TEST_F(CspDialogTest, LogLevelsShownAndSaved) {
  // A row holds the stored value, the list index it must open at, and the line the file must hold
  // after an untouched save. Indexes 0, 1 and 2 write 0, 2 and 1000, so a stored 1 opens at index
  // 2 and comes back as 1000.
  struct Row {
    const char *debug;
    int shown;
    const char *saved;
  } rows[] = {{"0", 0, "debug=0\n"}, {"1", 2, "debug=1000\n"}, {"2", 1, "debug=2\n"}, {"1000", 2, "debug=1000\n"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.debug);
    WriteSettings({{"debug", row.debug}, {"log_path", dir_ + "/csp.log"}});
    auto bag = Bag();
    CspDialog dialog(*bag, services_, KELAGENT_PATH);
    auto *level = Child<QComboBox>(&dialog, "log_level");
    EXPECT_EQ(level->currentIndex(), row.shown);
    // Index 2 is the choice that has no use for a log file, so only there is the path field
    // disabled.
    EXPECT_EQ(Child<QWidget>(&dialog, "log_path")->isEnabled(), row.shown != 2);
    Click(&dialog, "save");
    EXPECT_EQ(services_.last(), kelagent::text::kSaved);
    // The newline belongs to the expected text: without it, "debug=2" would also be found in
    // "debug=20".
    EXPECT_NE(Slurp(settings_path()).find(row.saved), std::string::npos) << Slurp(settings_path());
  }
  // "Depuração" chosen and saved is 2.
  WriteSettings({{"debug", "1000"}});
  // The file starts at 1000, which opens at index 2, so the 2 found afterwards can only come from
  // the choice made here.
  auto bag = Bag();
  CspDialog dialog(*bag, services_, KELAGENT_PATH);
  Child<QComboBox>(&dialog, "log_level")->setCurrentIndex(1);
  Click(&dialog, "save");
  EXPECT_NE(Slurp(settings_path()).find("debug=2\n"), std::string::npos);
}

TEST_F(CspDialogTest, SaveKeepsHostNamesCutsThePasswordAndLeavesOthersContainers) {
  // The port and enc_section start at values the save must replace (with 4433 and 1), while
  // keep_alive has no field in the dialog and must come through unchanged.
  WriteSettings({{"host", "hsm-1.example.org"}, {"port", "9999"}, {"enc_section", "0"}, {"keep_alive", "1"}},
                "A=s;e\n");
  auto bag = Bag();
  CspDialog dialog(*bag, services_, KELAGENT_PATH);
  EXPECT_EQ(Child<QLineEdit>(&dialog, "host")->text(), "hsm-1.example.org");
  auto *password = Child<QLineEdit>(&dialog, "password");
  // The field already holds the stored password, and typed keys would be added to it.
  password->clear();
  const std::string forty = "0123456789abcdefghijABCDEFGHIJ0123456789";
  QTest::keyClicks(password, QString::fromStdString(forty));
  // Keys are typed because setText would bypass a validator. The 7 goes behind the 240 already
  // shown and the x is refused, which gives 2407.
  QTest::keyClicks(Child<QLineEdit>(&dialog, "timeout"), "7x");  // digits only: "2407"

  // Meanwhile another program adds a container.
  {
    // This bag is read and changed after the dialog's own bag was loaded, so the dialog's copy
    // knows nothing of "theirs"; a save that simply wrote that copy out would lose it.
    CConfigBag other(settings_path());
    ASSERT_TRUE(other.read_config_bag());
    ASSERT_TRUE(other.add_container("theirs", "k", 2));
  }
  Click(&dialog, "save");
  ASSERT_EQ(services_.last(), kelagent::text::kSaved);
  // A fresh bag is read from disk, so the checks below see what was written and not what the
  // dialog holds in memory.
  auto saved = Bag();
  EXPECT_STREQ(saved->host, "hsm-1.example.org");
  EXPECT_EQ(saved->port, 4433);
  EXPECT_EQ(saved->enc_section, 1);
  EXPECT_EQ(saved->keep_alive, 1) << "settings the dialog does not show keep their values";
  EXPECT_EQ(saved->sess_timeout, 2407);
  // Of the 40 characters typed the first 32 stay, so the stored password ends in "HIJ01".
  EXPECT_EQ(std::string(saved->pwd), forty.substr(0, 32));
  std::string name;
  EXPECT_TRUE(saved->find_container("A", 2, nullptr, &name));
  EXPECT_EQ(name, "s");
  EXPECT_TRUE(saved->find_container("theirs", 2, nullptr, nullptr));

  // A host text the CSP could not use is refused and nothing is written.
  const std::string before = Slurp(settings_path());
  // The space is what makes this host unusable. The whole file is compared afterwards, so a save
  // that wrote the other fields before refusing the host would fail here.
  Child<QLineEdit>(&dialog, "host")->setText("bad host");
  Click(&dialog, "save");
  EXPECT_EQ(services_.last(), kelagent::text::kBadHost);
  EXPECT_EQ(Slurp(settings_path()), before);
}

TEST_F(CspDialogTest, InteractiveLoginAndLogLevelDisableTheirFields) {
  WriteSettings({{"show_dlg", "1"}, {"debug", "1000"}, {"log_path", dir_ + "/logs/csp.log"}});
  auto bag = Bag();
  CspDialog dialog(*bag, services_, KELAGENT_PATH);
  // isVisible() is true only once the window itself is shown; without this call the check on the
  // label would fail and the one on "balancing" would prove nothing.
  dialog.show();
  EXPECT_FALSE(Child<QWidget>(&dialog, "user")->isEnabled());
  EXPECT_TRUE(Child<QWidget>(&dialog, "interactive_label")->isVisible());
  EXPECT_FALSE(Child<QWidget>(&dialog, "browse")->isEnabled());
  EXPECT_FALSE(Child<QWidget>(&dialog, "balancing")->isVisible());
  QTest::mouseClick(Child<QCheckBox>(&dialog, "show_dlg"), Qt::LeftButton);
  EXPECT_TRUE(Child<QWidget>(&dialog, "user")->isEnabled());
  Child<QComboBox>(&dialog, "log_level")->setCurrentIndex(0);
  EXPECT_TRUE(Child<QWidget>(&dialog, "browse")->isEnabled());

  // "..." starts in the log file's folder; F7 opens that folder, and says so when the desktop cannot.
  services_.next_file = dir_ + "/other.log";
  // next_file is the answer the fake chooser gives. The chooser must be started with the path now
  // in the field, and the answer must then replace that path.
  Click(&dialog, "browse");
  EXPECT_EQ(services_.chooser_started_in.back(), dir_ + "/logs/csp.log");
  EXPECT_EQ(Child<QLineEdit>(&dialog, "log_path")->text().toStdString(), dir_ + "/other.log");
  // Qt delivers shortcuts only in the active window, so the key has to wait for the activation.
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  QTest::keyClick(&dialog, Qt::Key_F7);
  ASSERT_EQ(services_.folders.size(), 1u);
  // F7 follows the path just chosen: the folder of dir_/other.log is dir_, no longer the dir_/logs
  // of the settings.
  EXPECT_EQ(services_.folders[0], dir_);
  services_.open_ok = false;
  QTest::keyClick(&dialog, Qt::Key_F7);
  EXPECT_EQ(services_.last(), kelagent::text::kCannotOpenFolder);
}

TEST_F(CspDialogTest, ConnectionTestRunsTheRealChild) {
  hsmemu::EmulatorProcess &emu = StartEmulator();
  // The container list starts empty, so the default container found later must have been made
  // during the test run.
  WriteSettings({}, "");
  auto bag = Bag();
  CspDialog dialog(*bag, services_, KELAGENT_PATH);
  dialog.show();
  EXPECT_EQ(Test(dialog), kelagent::text::kTestPassed);
  EXPECT_EQ(services_.boxes.back().kind, kelagent::BoxKind::kInfo);
  EXPECT_GE(emu.Counter("logins.password"), 1);
  // The child's provider made the default container; the dialog read the file again.
  EXPECT_TRUE(bag->find_container("default_container", 2, nullptr, nullptr));

  // A wrong password: the message says why, in the words of the child's own log line.
  WriteSettings(
      {{"pwd", *qelvo::EncodeStoredPassword("wrong", kKey)}, {"debug", "0"}, {"log_path", dir_ + "/csp.log"}});
  const std::string reason = "An internal error occurred.";
  // The file was rewritten behind the open dialog, so this failure also shows that the test runs
  // on the settings on disk and not on the fields on display.
  EXPECT_EQ(Test(dialog), std::string(kelagent::text::kTestFailed) + "\n\n" + reason + " (0x80090020)");
  EXPECT_EQ(services_.boxes.back().kind, kelagent::BoxKind::kError);
  std::string log;
  // The log is not written under the plain name csp.log but under names that begin with "csp_", so
  // the files with that prefix are gathered and searched together.
  for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().rfind("csp_", 0) == 0) log += Slurp(entry.path());
  }
  EXPECT_NE(log.find("[CPAcquireContext] " + reason), std::string::npos) << log;

  // A program that cannot be started has its own message, distinct from a failed login, and
  // testFinished must still be emitted or Test() would run into its time limit.
  CspDialog missing(*bag, services_, dir_ + "/no-such-program");
  EXPECT_EQ(Test(missing), kelagent::text::kTestNotRun);
}

TEST_F(CspDialogTest, ConnectionTestWithInteractiveLoginIsAnsweredHere) {
  hsmemu::EmulatorProcess &emu = StartEmulator();
  // With no stored user or password, a login can succeed only with what the prompt returns.
  WriteSettings({{"show_dlg", "1"}, {"usr", ""}, {"pwd", ""}});
  kelagent::ui::PromptBroker broker(services_);
  auto server = kelagent::CredentialServer::Start(
      [&](const std::string &last, const std::atomic<bool> &abandoned, qelvo::credsock::Credentials *out) {
        return broker.Ask(last, abandoned, out);
      },
      nullptr);
  ASSERT_NE(server, nullptr);
  auto bag = Bag();
  CspDialog dialog(*bag, services_, KELAGENT_PATH);
  dialog.show();
  // The answer is arranged before the click, because the prompt opens while Test() is waiting and
  // this thread can do nothing else by then.
  OnPrompt(&broker, [](kelagent::ui::LoginDialog *login) { Type(login, "alice", "secret", ""); });
  EXPECT_EQ(Test(dialog), kelagent::text::kTestPassed);
  EXPECT_EQ(emu.Counter("logins.password"), 1);
  // The broker closes before the server stops, the same order as in AgentApp::Shutdown, so that a
  // request still waiting in Ask gets its answer first.
  broker.Close();
  server->Stop();
}

}  // namespace
