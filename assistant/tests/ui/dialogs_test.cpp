// Dialogs 140, 155, 142 and 149 as widgets: the list's rows and choice, the address dialog's checks off the
// GUI thread, the credentials dialog's fields and show-password box, the first-user dialog's contact line.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "core/texts.h"
#include "support/settings_env.h"
#include "support/ui_support.h"
#include "ui/credentials_dialog.h"
#include "ui/device_dialogs.h"
#include "ui/setup_dialogs.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;

TEST(DeviceDialogs, ListShowsTheAnsweringDevicesAndGivesTheChosenRecord) {
  RecordingBoxes boxes;
  // Two of the four records have no address. Only "A" and "C" get a row, so row 1 shows record 2.
  DeviceListDialog dialog({{"10.0.0.1", "A"}, {"", "B"}, {"10.0.0.3", "C"}, {"", "D"}}, boxes);
  ASSERT_EQ(dialog.list()->topLevelItemCount(), 2);
  EXPECT_EQ(dialog.list()->topLevelItem(1)->text(0), "10.0.0.3");
  EXPECT_EQ(dialog.list()->topLevelItem(1)->text(1), "C");
  EXPECT_EQ(dialog.list()->headerItem()->text(1), QString::fromUtf8("Número de Série"));
  dialog.show();
  // The direct call stands for pressing OK with no row selected. The dialog has to be shown first,
  // or the visibility check after it could not tell a refused accept from a closed dialog.
  dialog.accept();
  EXPECT_TRUE(dialog.isVisible()) << "no row selected";
  EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Nenhum HSM/Fennik foi selecionado."});
  dialog.list()->setCurrentItem(dialog.list()->topLevelItem(1));
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // The choice is the index into the records handed to the constructor, not the row. Row 1 is "C",
  // which sits at index 2 because the empty record at index 1 is skipped but still counted.
  EXPECT_EQ(dialog.chosen(), 2u);
}

TEST(DeviceDialogs, AddressCheckRunsOffTheGuiThreadWithItsButtonsOff) {
  RecordingBoxes boxes;
  // Holds the check open until the test has looked at the dialog. It is atomic because the GUI
  // thread sets it while the checking thread polls it.
  std::atomic<bool> release{false};
  std::thread::id checked_on;
  AddressDialog dialog(boxes, AddressForm([&](const std::string &) {
                         checked_on = std::this_thread::get_id();
                         while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         return true;
                       }));
  dialog.show();
  dialog.field()->setText("10.3.3.3");
  // This must return while the check is still looping. Were the check run on the GUI thread, the
  // call would never come back, since the flag is set further down on that same thread.
  dialog.accept();
  EXPECT_TRUE(dialog.checking());
  dialog.reject();
  EXPECT_TRUE(dialog.isVisible()) << "Cancel waits for the check";
  for (QPushButton *b : dialog.findChildren<QPushButton *>()) EXPECT_FALSE(b->isEnabled());
  release = true;
  // Waiting with the event loop running lets the finished check reach the dialog, which then
  // closes itself as accepted. By that time the checking thread has written its id, so the plain
  // variable can be read below.
  QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 5000);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.address(), "10.3.3.3");
  EXPECT_NE(checked_on, std::this_thread::get_id());
}

TEST(CredentialsDialogTest, FieldsShowPasswordAndClose) {
  SettingsHome home;
  RecordingBoxes boxes;
  CredentialsDialog dialog(boxes, CredentialsForm([] { return true; }));
  dialog.show();
  EXPECT_EQ(dialog.password()->echoMode(), QLineEdit::Password);
  dialog.show_password()->setChecked(true);
  EXPECT_EQ(dialog.password()->echoMode(), QLineEdit::Normal);
  dialog.show_password()->setChecked(false);
  EXPECT_EQ(dialog.password()->echoMode(), QLineEdit::Password);
  // Nothing has been typed yet. The answering box is read straight after the click, so this
  // refusal has to come without any background work.
  QTest::mouseClick(dialog.test_button(), Qt::LeftButton);
  EXPECT_EQ(boxes.boxes().back().title, "Usuário e Senha");
  EXPECT_FALSE(dialog.findChild<QPushButton *>("create")->isEnabled());
  QTest::mouseClick(dialog.findChild<QPushButton *>("forgot"), Qt::LeftButton);
  EXPECT_EQ(boxes.texts().back(), std::string(text::kFillUserForRecovery));
  dialog.address()->setText("10.5.5.5");
  dialog.user()->setText("carol");
  dialog.password()->setText("pw");
  QTest::mouseClick(dialog.close_button(), Qt::LeftButton);
  // The close button ends the dialog with a code of its own, neither Accepted nor Rejected, so
  // callers must compare with 1008. Address and user are stored on this path although no test ran
  // with them.
  EXPECT_EQ(dialog.result(), 1008);
  EXPECT_EQ(CredentialsForm::StoredHost(), "10.5.5.5");
  EXPECT_EQ(CredentialsForm::StoredUser(), "carol");
}

TEST(FirstUserDialogTest, CustomerServiceLineComesFromTheInstallationSettings) {
  const std::string start = "Em caso de dúvidas entre em contato com o Serviço de Atendimento ao Consumidor";
  const struct {
    const char *settings;
    std::string line;  // "": no line
  } cases[] = {
      {"support_site = https://suporte.example\nsupport_email = sac@example.test",
       start + " pelo site https://suporte.example ou pelo e-mail sac@example.test."},
      {"support_email = sac@example.test", start + " pelo e-mail sac@example.test."},
      {"support_site = https://suporte.example", start + " pelo site https://suporte.example."},
      {"", ""},
  };
  for (const auto &c : cases) {
    // A new settings home for each case keeps one case's support lines out of the next. The dialog
    // takes no arguments, so the settings must be in place before it is built.
    SettingsHome home;
    home.AddInstallationSetting(c.settings);
    FirstUserDialog dialog;
    auto *line = dialog.findChild<QLabel *>("contact");
    if (c.line.empty()) {
      // Without site and e-mail the label must not exist at all; an empty label would fail here.
      EXPECT_EQ(line, nullptr) << c.settings;
    } else {
      ASSERT_NE(line, nullptr) << c.settings;
      EXPECT_EQ(line->text().toStdString(), c.line);
    }
  }
}

}  // namespace
}  // namespace fennik::ui
