// The real wizard driven through its device search against emulators on loopback addresses of their own:
// a network HSM announced over SLP is recorded and, once dialog 142's credentials pass the self-test, the
// options page comes up; a dead address among two found; dialog 155 with a dead address; Cancel while the
// search waits on a slow device.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "core/settings/csp_settings.h"
#include "support/search_home.h"
#include "ui/credentials_dialog.h"
#include "ui/device_dialogs.h"
#include "ui/search_page.h"
#include "ui/wizard.h"
#include "userenv/user_environment.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;

TEST(SearchEndToEnd, NetworkHsmFromSlpIsRecordedAndTheTypedCredentialsReachTheOptionsPage) {
  SearchHome home;
  auto hsm = home.StartNetworkHsm();
  home.Announce(hsm, {{hsm.host(), "SN0001"}});
  std::string host_when_asked, shown_address;
  uint32_t failures_when_asked = 99;
  home.dialogs.On<CredentialsDialog>([&](CredentialsDialog *dialog) {
    // The one device found is a network HSM and was recorded; the stored (empty) credentials then failed
    // and the device answered the probe, so the user is asked.
    host_when_asked = GetCSPIniValue("host");
    failures_when_asked = hsm.GetUser("alice").failures;  // the probe has run, no one else has logged in
    shown_address = dialog->address()->text().toStdString();
    dialog->user()->setText("alice");
    if (CSP_PROVIDER_REAL) {  // the real CSP checks the password
      dialog->password()->setText("wrong-pw");
      QTest::mouseClick(dialog->test_button(), Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(!dialog->testing(), 30000);
      EXPECT_EQ(home.boxes.texts().back(), std::string(text::kNotConnected));
    }
    dialog->password()->setText("alice-pw");
    QTest::mouseClick(dialog->test_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->testing(), 30000);
    EXPECT_EQ(GetCSPIniValue("show_dlg"), "0") << "restored after the test";
    QTest::mouseClick(dialog->close_button(), Qt::LeftButton);
  });
  WizardRun run(home);
  QTRY_COMPARE_WITH_TIMEOUT(run.wizard.currentId(), static_cast<int>(kOptionsPageId), 90000);
  EXPECT_EQ(home.dialogs.handled(), 1);
  EXPECT_EQ(host_when_asked, hsm.host());
  EXPECT_EQ(failures_when_asked, 0u) << "the probe never logs in as a real user";
  EXPECT_GE(hsm.Counter("login_failures"), 1) << "the probe did try";
  EXPECT_EQ(shown_address, hsm.host());
  EXPECT_EQ(home.boxes.texts().front(), std::string(text::kHsmFound));
  EXPECT_EQ(home.boxes.texts().back(), std::string(text::kConnected));
  EXPECT_EQ(GetCSPIniValue("host"), hsm.host());
  EXPECT_EQ(GetCSPIniValue("port"), "4433");
  EXPECT_EQ(GetCSPIniValue("usr"), "alice");
  EXPECT_EQ(GetCSPIniPassword(), "alice-pw");
  EXPECT_EQ(qelvo::ReadUserEnvironmentValue(home.EnvFile(), "KORVAL_PKCS11_IP"), hsm.host());
  EXPECT_EQ(qelvo::ReadUserEnvironmentValue(home.EnvFile(), "KORVAL_PKCS11_USER"), "alice");
  EXPECT_EQ(qelvo::ReadUserEnvironmentValue(home.EnvFile(), "KORVAL_PKCS11_USER_PWD"), GetCSPIniValue("pwd"));
  EXPECT_EQ(hsm.Command("user-get fennikCeruser").substr(0, 15), "mask=0x0000007F") << "the certificate user";
}

TEST(SearchEndToEnd, ADeadAddressAmongTwoKeepsTheAnsweringOneWithoutAList) {
  SearchHome home;
  auto hsm = home.StartNetworkHsm();
  home.Announce(hsm, {{hsmemu::UniqueLoopbackAddress(), "DEAD01"}, {hsm.host(), "SN0002"}});
  std::vector<std::string> hosts;
  home.dialogs.On<DeviceListDialog>([&](DeviceListDialog *d) { d->reject(); });
  home.dialogs.On<CredentialsDialog>([&](CredentialsDialog *d) {
    hosts.push_back(GetCSPIniValue("host"));
    QTest::mouseClick(d->close_button(), Qt::LeftButton);  // no credentials: the search ends after its passes
  });
  WizardRun run(home);
  QTRY_VERIFY_WITH_TIMEOUT(!run.wizard.isVisible(), 90000);
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts[0], hsm.host()) << "the one that answered was taken";
  EXPECT_EQ(home.dialogs.handled(), static_cast<int>(hosts.size())) << "no list was shown";
  EXPECT_EQ(home.boxes.texts().back(), text::WithReason(text::kSearchFailed, text::kCspNotConnected));
}

TEST(SearchEndToEnd, AddressDialogWithADeadAddress) {
  SearchHome home;
  auto agent = hsmemu::EmulatorProcess::Start({});  // announces nothing
  home.Announce(agent, {});
  const std::string dead = hsmemu::UniqueLoopbackAddress();
  bool stayed_open = false;
  home.dialogs.On<AddressDialog>([&](AddressDialog *d) {
    d->accept();  // nothing typed
    d->field()->setText(QString::fromStdString(dead));
    d->accept();
    QTRY_VERIFY_WITH_TIMEOUT(!d->checking(), 30000);
    stayed_open = d->isVisible();
    d->reject();
  });
  WizardRun run(home);
  QTRY_VERIFY_WITH_TIMEOUT(!run.wizard.isVisible(), 60000);
  EXPECT_TRUE(stayed_open);
  EXPECT_EQ(home.boxes.texts(), (std::vector<std::string>{std::string(text::kAddressEmpty), std::string(text::kAddressNoDevice),
                                                         std::string(text::kNothingFound)}));
  EXPECT_EQ(GetCSPIniValue("host"), "0.0.0.0") << "nothing recorded";
}

TEST(SearchEndToEnd, CancelWhileTheDeviceIsSlowEndsCleanly) {
  SearchHome home;
  auto hsm = home.StartNetworkHsm();
  ASSERT_TRUE(EnsureCspIniUsable());
  ASSERT_TRUE(SetCSPHost(hsm.host()));  // no user: the self-test fails at once and the probe runs
  hsm.SetFault("delay", 2000);
  WizardRun run(home);
  QTRY_VERIFY_WITH_TIMEOUT(hsm.Counter("requests.17") > 0, 30000);
  QTest::mouseClick(run.wizard.button(QWizard::CancelButton), Qt::LeftButton);
  EXPECT_FALSE(run.wizard.searchPage()->searching());
  EXPECT_FALSE(run.wizard.isVisible());
  EXPECT_TRUE(home.boxes.texts().empty());
}

}  // namespace
}  // namespace fennik::ui
