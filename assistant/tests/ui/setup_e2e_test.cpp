// The wizard sets up the portable stand-in end to end: from factory state through dialogs 136 and 149 to
// the options page; a stopped device started with the token kept on this workstation, without a dialog
// (also for the longest initialisation password, on the run after the set-up); a kept token of another
// device, which leads to dialog 138; and a first user the device refuses, after which dialog 142 asks for
// the administrator.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "core/admin/puk_store.h"
#include "core/device/mi_client.h"
#include "core/device/start_token.h"
#include "core/settings/assistant_ini.h"
#include "support/search_home.h"
#include "ui/credentials_dialog.h"
#include "ui/setup_dialogs.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

// A portable stand-in announced over SLP by a second instance.
struct PortableRun {
  SearchHome &home;
  hsmemu::EmulatorProcess device;
  hsmemu::EmulatorProcess agent = hsmemu::EmulatorProcess::Start({});
  PortableRun(SearchHome &h, std::vector<std::pair<std::string, std::string>> extra)
      : home(h), device(h.StartEmulator({}, true, std::move(extra))) {
    home.Announce(agent, {{device.host(), "FNK-SLP"}});
  }
  std::string SheetName() const {
    std::string dotted = device.host();
    for (char &c : dotted) c = c == '.' ? '_' : c;
    return "fennik_FNK4242__IP_" + dotted + ".pdf";
  }
};

TEST(SetUpEndToEnd, FactoryDeviceToTheOptionsPage) {
  SearchHome home;
  PortableRun run(home, {{"serial", "FNK4242"}});
  home.dialogs.On<InitPasswordDialog>([](InitPasswordDialog *d) {
    d->first()->setText("inicial-123");
    EXPECT_FALSE(d->ok_button()->isEnabled());
    d->repeat()->setText("inicial-123");
    ASSERT_TRUE(d->ok_button()->isEnabled());
    QTest::mouseClick(d->ok_button(), Qt::LeftButton);
  });
  home.dialogs.On<FirstUserDialog>([](FirstUserDialog *d) {
    d->id_field()->setText("alice");
    d->first()->setText("alice-pw1");
    d->repeat()->setText("alice-pw1");
    ASSERT_TRUE(d->create_button()->isEnabled());
    QTest::mouseClick(d->create_button(), Qt::LeftButton);
  });
  WizardRun wizard(home);
  QTRY_COMPARE_WITH_TIMEOUT(wizard.wizard.currentId(), static_cast<int>(kOptionsPageId), 90000);
  EXPECT_EQ(home.dialogs.handled(), 2);

  EXPECT_EQ(run.device.Command("device-state"), "state=running registered=1 master=1");
  EXPECT_EQ(run.device.Command("user-check alice alice-pw1"), "match");
  EXPECT_EQ(GetCSPIniValue("host"), run.device.host());
  EXPECT_EQ(GetCSPIniValue("usr"), "alice");
  EXPECT_EQ(GetCSPIniPassword(), "alice-pw1");

  const std::string sheet = home.root() + "/home/Desktop/" + run.SheetName();
  ASSERT_TRUE(fs::exists(sheet));
  EXPECT_EQ(FileMode(sheet), 0600u);
  EXPECT_EQ(FileMode(home.Zubera(run.SheetName())), 0600u) << "the copy";
  EXPECT_NE(RunCommand("pdftotext -raw -enc UTF-8 '" + sheet + "' -").find("inicial-123"), std::string::npos);
  const std::vector<std::string> boxes = home.boxes.texts();
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), std::string(text::kInitSheetSaved) + run.SheetName()), boxes.end());
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), std::string(text::kFirstUserCreated)), boxes.end());

  // The start token: held in the device by `fennikpuk`, protected in [puks] under the device's word.
  const std::string kept = ReadPukFromIni("FNK4242");
  EXPECT_EQ(ParseStartToken(kept), (StartTokenParts{"inicial-123", "FNK4242"}));
  std::string held, word;
  EXPECT_EQ(SaveDeviceOwnPuk("", &held, &word), 0);
  EXPECT_EQ(held, kept);
  EXPECT_EQ(word, "FNK4242");
}

// A factory set-up through dialogs 136 and 149 with these answers.
void AnswerFactoryDialogs(SearchHome &home, const std::string &init_password, const std::string &id,
                          const std::string &password) {
  home.dialogs.On<InitPasswordDialog>([init_password](InitPasswordDialog *d) {
    d->first()->setText(QString::fromStdString(init_password));
    d->repeat()->setText(QString::fromStdString(init_password));
    ASSERT_TRUE(d->ok_button()->isEnabled());
    QTest::mouseClick(d->ok_button(), Qt::LeftButton);
  });
  home.dialogs.On<FirstUserDialog>([id, password](FirstUserDialog *d) {
    d->id_field()->setText(QString::fromStdString(id));
    d->first()->setText(QString::fromStdString(password));
    d->repeat()->setText(QString::fromStdString(password));
    ASSERT_TRUE(d->create_button()->isEnabled());
    QTest::mouseClick(d->create_button(), Qt::LeftButton);
  });
}

// The wizard reaches the options page (and, with `chain_ended`, its start-up chain ends).
bool ReachOptionsPage(WizardRun &wizard, bool chain_ended = true) {
  using namespace std::chrono_literals;
  return WaitFor([&] { return wizard.wizard.currentId() == static_cast<int>(kOptionsPageId); }, 90s) &&
         (!chain_ended || WaitFor([&] { return !wizard.wizard.optionsPage()->busy(); }, 60s));
}

TEST(SetUpEndToEnd, TheLongestInitialisationPasswordStartsTheStoppedDeviceOnTheNextRun) {
  SearchHome home;
  PortableRun run(home, {{"serial", "FNK4242"}});
  const std::string init_password = "inicial-" + std::string(34, 'x');
  ASSERT_EQ(init_password.size(), 42u);
  AnswerFactoryDialogs(home, init_password, "alice", "alice-pw1");
  {
    WizardRun wizard(home);
    ASSERT_TRUE(ReachOptionsPage(wizard));
  }
  // The chain kept the device's own token in [puks]: whole, it still names the password.
  EXPECT_EQ(ParseStartToken(ReadPukFromIni("FNK4242")), (StartTokenParts{init_password, "FNK4242"}));

  // The next run, as a new process starts it, finds the device stopped (and its port closed: one attempt
  // to connect is enough).
  SetHeldStartToken("");
  SetFactoryFlag(false);
  ScopedEnv one_attempt("HSM_MAX_CONNECT_RETRIES", "0");
  ASSERT_EQ(run.device.Command("device-state stopped").substr(0, 13), "state=stopped");
  bool asked = false;
  home.dialogs.On<StartPasswordDialog>([&](StartPasswordDialog *d) {
    asked = true;
    d->reject();
  });
  const int handled = home.dialogs.handled();
  WizardRun again(home);
  EXPECT_TRUE(ReachOptionsPage(again));
  EXPECT_FALSE(asked) << "\"Iniciar Fennik\" asked for the password";
  EXPECT_EQ(home.dialogs.handled(), handled);
  EXPECT_EQ(run.device.Command("device-state").substr(0, 13), "state=running");
}

TEST(SetUpEndToEnd, AFirstUserTheDeviceRefusesLeadsToTheAdministratorsCredentials) {
  SearchHome home;
  PortableRun run(home, {{"serial", "FNK4242"}});
  // "master" exists on every device once its service started: the device refuses to make it again.
  AnswerFactoryDialogs(home, "inicial-123", "master", "outra-senha");
  std::string shown_user, shown_address;
  bool explained = false;
  home.dialogs.On<CredentialsDialog>([&](CredentialsDialog *d) {
    shown_user = d->user()->text().toStdString();
    shown_address = d->address()->text().toStdString();
    for (QLabel *label : d->findChildren<QLabel *>()) explained |= label->text().toStdString() == text::kAdminCredentialsText;
    d->password()->setText(kFactoryAdminPassword);
    QTest::mouseClick(d->test_button(), Qt::LeftButton);
    EXPECT_TRUE(WaitFor([d] { return !d->testing(); }, std::chrono::seconds(60)));
    QTest::mouseClick(d->close_button(), Qt::LeftButton);
  });
  WizardRun wizard(home);
  ASSERT_TRUE(ReachOptionsPage(wizard, false));
  EXPECT_EQ(shown_user, "master");
  EXPECT_EQ(shown_address, run.device.host());
  EXPECT_TRUE(explained);
  const std::vector<std::string> boxes = home.boxes.texts();
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), text::WithReason(text::kFirstUserFailed, text::kReasonFirstUserFailed)),
            boxes.end());
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), std::string(text::kConnected)), boxes.end());
  EXPECT_EQ(GetCSPIniValue("usr"), "master");
  EXPECT_EQ(GetCSPIniValue("host"), run.device.host());
}

// A stopped device whose token the workstation keeps for `token_word`.
struct StoppedRun {
  SearchHome home;
  std::unique_ptr<PortableRun> run;
  explicit StoppedRun(const std::string &token_word) {
    run = std::make_unique<PortableRun>(home, std::vector<std::pair<std::string, std::string>>{
                                                  {"serial", "FNK4242"},
                                                  {"device-state", "stopped"},
                                                  {"device-password", "inicial-123"}});
    StorePukInIni(BuildStartToken("inicial-123", token_word), "FNK4242");
    // Once started, the search asks for credentials: those of the factory administrator.
    home.dialogs.On<CredentialsDialog>([](CredentialsDialog *d) {
      d->user()->setText("master");
      d->password()->setText(kFactoryAdminPassword);
      QTest::mouseClick(d->close_button(), Qt::LeftButton);
    });
  }
};

TEST(SetUpEndToEnd, StoppedDeviceStartsWithTheKeptTokenWithoutADialog) {
  StoppedRun stopped("FNK4242");
  WizardRun wizard(stopped.home);
  QTRY_COMPARE_WITH_TIMEOUT(wizard.wizard.currentId(), static_cast<int>(kOptionsPageId), 90000);
  EXPECT_EQ(stopped.run->device.Command("device-state").substr(0, 13), "state=running");
  EXPECT_NE(Slurp(stopped.home.Zubera("assistentefennik.log"))
                .find("[Info] O Servi\xe7o de Seguran\xe7" "a do Fennik foi iniciado de forma transparente pelo Assistente."),
            std::string::npos);
  EXPECT_EQ(stopped.home.dialogs.handled(), 1) << "only the credentials, never the start password";
}

TEST(SetUpEndToEnd, AKeptTokenOfAnotherDeviceLeadsToTheStartPasswordDialog) {
  StoppedRun stopped("OTHER77");
  bool asked = false;
  stopped.home.dialogs.On<StartPasswordDialog>([&](StartPasswordDialog *d) {
    asked = true;
    d->field()->setText("wrong-one");
    d->accept();
    QTRY_VERIFY_WITH_TIMEOUT(!d->checking(), 20000);
    EXPECT_TRUE(d->isVisible()) << "a refused password keeps the dialog";
    d->field()->setText("inicial-123");
    d->accept();
  });
  WizardRun wizard(stopped.home);
  QTRY_COMPARE_WITH_TIMEOUT(wizard.wizard.currentId(), static_cast<int>(kOptionsPageId), 90000);
  EXPECT_TRUE(asked);
  EXPECT_NE(std::find(stopped.home.boxes.texts().begin(), stopped.home.boxes.texts().end(),
                      std::string(text::kStartWrongPassword)),
            stopped.home.boxes.texts().end());
  EXPECT_EQ(stopped.run->device.Command("device-state").substr(0, 13), "state=running");
}

}  // namespace
}  // namespace fennik::ui
