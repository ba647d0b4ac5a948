// The entry and confirmation dialogs on their own: dialog 180's fields from the login cache (injected
// clock), its enabling and "Mostrar a senha"; dialog 184's fields and its way through 186 and 188; the
// contacts of dialog 175.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/settings/csp_settings.h"
#include "issuance/modal_driver.h"
#include "support/settings_env.h"
#include "ui/issuance/issuance_dialogs.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;

// Dialogs are built but never shown modally here: the fields are read straight after construction,
// so what they hold comes from the cache and the clock passed in.
TEST(IssuanceDialogs, TermDialogFromTheLoginCache) {
  SettingsHome home;
  RaLoginCache &cache = ProcessRaLoginCache();
  // The cache belongs to the process and the reference names that one object, so this wipes
  // whatever an earlier test left in it.
  cache = RaLoginCache{};
  cache.first_use = false;
  // Stored at 5000 with the check box on, so the rows open the dialog at ages 60 and 181: at 60
  // the login is still offered, at 181 the fields come up empty.
  SetRaLoginCache(cache, "ANA", "segredo", true, 5000);
  struct Row {
    int64_t now;
    bool filled;
  } rows[] = {{5060, true}, {5060 + 121, false}};
  for (const auto &row : rows) {
    IssuanceTermDialog term({}, nullptr, nullptr, [&] { return row.now; });
    auto *user = term.findChild<QLineEdit *>("c1000");
    auto *password = term.findChild<QLineEdit *>("c1040");
    auto *continue_button = term.findChild<QPushButton *>("ok");
    EXPECT_EQ(user->text(), row.filled ? "ANA" : "") << row.now;
    EXPECT_EQ(password->text(), row.filled ? "segredo" : "");
    EXPECT_EQ(term.findChild<QCheckBox *>("c1104")->isChecked(), row.filled);
    // A prefilled login enables the button without a key being typed, and an expired one leaves it
    // disabled.
    EXPECT_EQ(continue_button->isEnabled(), row.filled);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  }
  // Typing enables "Continuar" only when both fields hold text; "Mostrar a senha" shows the password.
  IssuanceTermDialog term({}, nullptr, nullptr, [] { return int64_t{9999}; });
  auto *continue_button = term.findChild<QPushButton *>("ok");
  QTest::keyClicks(term.findChild<QLineEdit *>("c1000"), "ana");
  EXPECT_FALSE(continue_button->isEnabled());
  QTest::keyClicks(term.findChild<QLineEdit *>("c1040"), "x");
  EXPECT_TRUE(continue_button->isEnabled());
  // Space toggles a focusless check box without needing a pointer position; the second press below
  // must mask the text again.
  QTest::keyClick(term.findChild<QCheckBox *>("c1044"), Qt::Key_Space);
  EXPECT_EQ(term.findChild<QLineEdit *>("c1040")->echoMode(), QLineEdit::Normal);
  QTest::keyClick(term.findChild<QCheckBox *>("c1044"), Qt::Key_Space);
  EXPECT_EQ(term.findChild<QLineEdit *>("c1040")->echoMode(), QLineEdit::Password);
}

TEST(IssuanceDialogs, DataDialogAndItsConfirmation) {
  SettingsHome home;
  // Dialog 184 takes its c1052 text from this setting, not from the issuance data, so it is
  // written before the dialog is built.
  ASSERT_TRUE(SetCSPIniValue("general", "usr", "alice"));
  SDadosEmissao dados;
  dados.CN = "ANA MARIA";
  dados.cnpj = "123";
  dados.categoria = "A3";
  SDadosAR ar;
  ar.nomeAR = "AR Central";
  ar.foneAR = "11 5555-0000";
  ar.siteAR = "https://ar.example";

  // What 188 is answered decides how 184 ends, as both rows show.
  struct Row {
    const char *answer_188;
    int result_184;
  } rows[] = {{"ok", QDialog::Accepted}, {"cancel", QDialog::Rejected}};
  for (const auto &row : rows) {
    IssuanceDataDialog data;
    data.Set_AR_CERT_data(dados, ar);
    EXPECT_EQ(data.findChild<QLineEdit *>("c1045")->text(), "ANA MARIA");
    EXPECT_EQ(data.findChild<QLineEdit *>("c1046")->text(), "123");
    EXPECT_EQ(data.findChild<QLineEdit *>("c1049")->text(), "") << "no validity, no \" meses\"";
    EXPECT_EQ(data.findChild<QLineEdit *>("c1052")->text(), "alice");
    EXPECT_TRUE(data.findChild<QPushButton *>("cancel")->isDefault());
    ModalDriver driver;
    // Steps are queued before exec, which blocks in its own event loop while the driver's timer
    // works. Dialog 184 is matched twice: first to open the RA contacts, then, once those are
    // closed, to go on with "ok".
    driver.On<IssuanceDataDialog>([](IssuanceDataDialog *d) { Click(d, "c1053"); });
    driver.On<RaDataDialog>([](RaDataDialog *d) {
      EXPECT_EQ(d->findChild<QLabel *>("c1054")->text(), "AR Central");
      EXPECT_EQ(d->findChild<QLabel *>("c1055")->text(), "11 5555-0000");
      Click(d, "cancel");
    });
    driver.On<IssuanceDataDialog>([](IssuanceDataDialog *d) { Click(d, "ok"); });
    driver.On<IssuanceConfirmDialog>([&row](IssuanceConfirmDialog *d) {
      // The default button is the refusing one, so Enter alone does not confirm the issuance.
      EXPECT_TRUE(d->findChild<QPushButton *>("cancel")->isDefault());
      Click(d, row.answer_188);
    });
    EXPECT_EQ(data.exec(), row.result_184) << "188 answered " << row.answer_188 << ": 184 closes, never back to it";
    // Needed beside the result: a driver that ran out of time rejects the open dialogs, which
    // would also give Rejected in the "cancel" row, but it leaves steps behind.
    EXPECT_TRUE(driver.finished());
  }
}

TEST(IssuanceDialogs, WelcomeShowsTheCasContacts) {
  SettingsHome home;
  // The setting separates phones with ";" and the label joins them with " | ". Both settings must
  // be in place before the dialog is built.
  home.AddInstallationSetting("ca_phones = 0800 000 0001;11 4000-0002");
  home.AddInstallationSetting("ca_site = https://ac.example");
  IssuanceWelcomeDialog welcome;
  bool found = false;
  // The labels are searched by text, so the check does not depend on which of them carries the
  // contacts.
  for (QLabel *label : welcome.findChildren<QLabel *>()) {
    found = found || label->text().contains("0800 000 0001 | 11 4000-0002 ou pelo site https://ac.example");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(welcome.windowTitle(), QString::fromUtf8("Geração de novos Certificados Digitais"));
}

}  // namespace
}  // namespace fennik::ui
