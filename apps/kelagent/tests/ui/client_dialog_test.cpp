// The client-library settings dialog (122) with QTest: the list file's bytes, the values in the user's
// environment store, the limits of the list, and a program started with the stored environment (at the next
// login, or by the running session after the save) reaching the emulator through the list.
#include "agent_env.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QSpinBox>
#include <QTableWidget>

#include <sys/wait.h>

#include <map>

#include "core/texts.h"
#include "session_bus.h"
#include "ui/client_dialog.h"
#include "userenv/user_environment.h"

using namespace agenttest;
using kelagent::ui::ClientDialog;

namespace {

class ClientDialogTest : public AgentTest {
 protected:
  std::string list_path() const { return dir_ + "/config/ZuberaNetworks/zubera_hsm_lbalance.ini"; }
  std::optional<std::string> Value(const char *name) { return qelvo::GetUserEnvironmentValue(name); }

  // lb_probe, as a program started with exactly `env` (and the sanitizers' options), logging in as alice at
  // an address nobody serves; its exit code.
  int RunProbe(const std::map<std::string, std::string> &env) {
    std::vector<std::string> entries;
    for (const auto &[name, value] : env) entries.push_back(name + "=" + value);
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char *v = getenv(keep)) entries.push_back(std::string(keep) + "=" + v);
    }
    const std::string nobody = hsmemu::UniqueLoopbackAddress();
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char *> envp;
      for (auto &e : entries) envp.push_back(e.data());
      envp.push_back(nullptr);
      execle(LB_PROBE_PATH, LB_PROBE_PATH, "alice", "secret", nobody.c_str(), static_cast<char *>(nullptr), envp.data());
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // "+", the text typed into the new row's editor, Enter.
  void AddRow(ClientDialog &dialog, const QString &text) {
    Click(&dialog, "add");
    QPointer<QWidget> editor = QApplication::focusWidget();
    ASSERT_TRUE(editor && qobject_cast<QLineEdit *>(editor));
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    // The editor goes once the edit ended; the dialog handles the end right after.
    ASSERT_TRUE(WaitUntil([&] { return editor.isNull(); }));
    QCoreApplication::processEvents();
  }
};

TEST_F(ClientDialogTest, SavesTheListFileAndTheValues) {
  ClientDialog dialog(services_);
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  // Defaults of an empty store.
  EXPECT_FALSE(Child<QCheckBox>(&dialog, "balancing")->isChecked());
  EXPECT_EQ(Child<QComboBox>(&dialog, "log_level")->currentIndex(), 2);
  EXPECT_EQ(Child<QLineEdit>(&dialog, "log_path")->text().toStdString(),
            dir_ + "/state/ZuberaNetworks/log/qelvolib.log");
  EXPECT_EQ(Child<QLineEdit>(&dialog, "suspend_time")->text(), "120");
  EXPECT_TRUE(Child<QCheckBox>(&dialog, "session_cache")->isChecked());
  EXPECT_EQ(Child<QSpinBox>(&dialog, "retries")->value(), 3);
  EXPECT_EQ(Child<QSpinBox>(&dialog, "retries")->maximum(), 16) << "the library keeps at most 16";

  for (const char *row : {"10.0.0.1", "hsm.example", "10.0.0.3"}) AddRow(dialog, row);
  AddRow(dialog, "");          // left empty: the row goes
  AddRow(dialog, "10.0.0.9 1");  // a blank: refused, the row goes
  EXPECT_EQ(services_.last(), kelagent::text::kBadServer);
  EXPECT_EQ(Child<QTableWidget>(&dialog, "servers")->rowCount(), 3);

  Child<QCheckBox>(&dialog, "balancing")->setChecked(true);
  Child<QComboBox>(&dialog, "log_level")->setCurrentIndex(1);
  Child<QCheckBox>(&dialog, "session_cache")->setChecked(false);
  Child<QSpinBox>(&dialog, "retries")->setValue(7);
  QTest::keyClicks(Child<QLineEdit>(&dialog, "recv_timeout"), "15x00");
  Click(&dialog, "save");
  ASSERT_EQ(services_.last(), kelagent::text::kSaved);
  EXPECT_EQ(Slurp(list_path()), "10.0.0.1 4433\nhsm.example 4433\n10.0.0.3 4433");
  EXPECT_EQ(Value("KORVAL_LOAD_BALANCE_LIST"), list_path());
  EXPECT_EQ(Value("KORVAL_LOAD_BALANCE_LIST_DISABLED"), std::nullopt) << "empty values are not kept";
  EXPECT_EQ(Value("KORVAL_LOG_LEVEL"), "3");
  EXPECT_EQ(Value("KORVAL_DISABLE_SESSION_CACHE"), "1");
  EXPECT_EQ(Value("KORVAL_BALANCE_SUSPEND_TIME"), "120");
  for (const char *name : {"KORVAL_MAX_SOCKET_RETRIES", "KORVAL_MAX_CONNECT_RETRIES", "KORVAL_MAX_SSL_CONNECT_RETRIES"}) {
    EXPECT_EQ(Value(name), "7") << name;
  }
  EXPECT_EQ(Value("KORVAL_RECV_TIMEOUT"), "1500");
  EXPECT_EQ(Value("KORVAL_LOG_FLUSH"), "0");

  // Unchecking balancing moves the path to the other value; the file is still written.
  std::filesystem::remove(list_path());
  Child<QCheckBox>(&dialog, "balancing")->setChecked(false);
  Click(&dialog, "save");
  EXPECT_EQ(Value("KORVAL_LOAD_BALANCE_LIST"), std::nullopt);
  EXPECT_EQ(Value("KORVAL_LOAD_BALANCE_LIST_DISABLED"), list_path());
  EXPECT_EQ(Slurp(list_path()), "10.0.0.1 4433\nhsm.example 4433\n10.0.0.3 4433");

  // "-" removes the selected row.
  Child<QTableWidget>(&dialog, "servers")->setCurrentCell(1, 0);
  Click(&dialog, "remove");
  Click(&dialog, "save");
  EXPECT_EQ(Slurp(list_path()), "10.0.0.1 4433\n10.0.0.3 4433");
}

TEST_F(ClientDialogTest, ReadsTheListFileAndHoldsSixteenRows) {
  std::filesystem::create_directories(dir_ + "/lists");
  const std::string list = dir_ + "/lists/servers.ini";
  std::ofstream(list) << "10.1.1.1 9000\r\nno-port\nhsm.example 4433\n";
  ASSERT_TRUE(qelvo::SetUserEnvironmentValue("KORVAL_LOAD_BALANCE_LIST_DISABLED", list));
  ASSERT_TRUE(qelvo::SetUserEnvironmentValue("KORVAL_MAX_SOCKET_RETRIES", "100000"));
  ClientDialog dialog(services_);
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  auto *servers = Child<QTableWidget>(&dialog, "servers");
  ASSERT_EQ(servers->rowCount(), 2);
  EXPECT_EQ(servers->item(0, 0)->text(), "10.1.1.1");
  EXPECT_EQ(servers->item(1, 0)->text(), "hsm.example");
  EXPECT_FALSE(Child<QCheckBox>(&dialog, "balancing")->isChecked());
  EXPECT_EQ(Child<QSpinBox>(&dialog, "retries")->value(), 3) << "the library takes 3 for 100000";
  Click(&dialog, "save");
  EXPECT_EQ(Slurp(list), "10.1.1.1 4433\nhsm.example 4433");

  for (int i = 2; i < 16; ++i) AddRow(dialog, QString("10.0.0.%1").arg(i));
  EXPECT_EQ(servers->rowCount(), 16);
  EXPECT_TRUE(services_.boxes.size() == 1);  // the save
  Click(&dialog, "add");
  EXPECT_EQ(services_.last(), kelagent::text::kServerLimit);
  EXPECT_EQ(servers->rowCount(), 16);
}

// A program started with the saved values reaches the HSM through the list: one of the next session (the
// environment the store holds), and one the running session starts after the save (a service of its bus),
// with no new login.
TEST_F(ClientDialogTest, AProgramWithTheStoredEnvironmentReachesTheHsmThroughTheList) {
  hsmemu::EmulatorProcess &emu = StartEmulator();
  qelvo_test::SessionBus bus = qelvo_test::SessionBus::Start();
  ClientDialog dialog(services_);
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  AddRow(dialog, QString::fromStdString(emu.host()));
  Child<QCheckBox>(&dialog, "balancing")->setChecked(true);
  Click(&dialog, "save");
  ASSERT_EQ(services_.last(), kelagent::text::kSaved);

  std::map<std::string, std::string> next_login = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_}};
  for (const auto &[name, value] : qelvo::ListUserEnvironmentValues(qelvo::UserEnvironmentFilePath())) {
    next_login[name] = value;
  }
  EXPECT_EQ(RunProbe(next_login), 0);
  EXPECT_EQ(emu.Counter("logins"), 1);

  const std::vector<std::string> calls = bus.SystemctlCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].rfind("--user import-environment KORVAL_LOAD_BALANCE_LIST ", 0), 0u) << calls[0];
  const std::map<std::string, std::string> running = bus.ActivatedEnvironment();
  ASSERT_EQ(running.count("KORVAL_LOAD_BALANCE_LIST"), 1u);
  EXPECT_EQ(running.at("KORVAL_LOAD_BALANCE_LIST"), list_path());
  EXPECT_EQ(RunProbe(running), 0);
  EXPECT_EQ(emu.Counter("logins"), 2);
}

}  // namespace
