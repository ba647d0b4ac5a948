// The wizard sets up the portable stand-in end to end: from factory state through dialogs 136 and 149 to
// the options page; a stopped device started with the token kept on this workstation, without a dialog;
// and a kept token of another device, which leads to dialog 138.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "core/admin/puk_store.h"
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
