// The login dialog (117) driven with QTest: what OK refuses, in order, with the focus on the field; what it
// takes; the last user shown with the focus on the password.
#include "agent_env.h"

#include <QLineEdit>

#include "core/texts.h"
#include "ui/login_dialog.h"

using namespace agenttest;
using kelagent::ui::LoginDialog;

TEST(LoginDialogTest, OkChecksTheFieldsInOrder) {
  // The first field that fails decides: with all three empty only the user is asked for, and a
  // good password and code do not change that. An empty code is accepted, five digits are refused,
  // six and eight pass.
  struct Row {
    const char *user, *password, *otp;
    const char *message;  // null: accepted
    const char *focus;
  } rows[] = {
      {"", "", "", kelagent::text::kNeedUser, "user"},
      {"", "pw", "123456", kelagent::text::kNeedUser, "user"},
      {"ana", "", "123456", kelagent::text::kNeedPassword, "password"},
      {"ana", "pw", "12345", kelagent::text::kNeedOtp, "otp"},
      {"ana", "pw", "", nullptr, nullptr},
      {"ana", "pw", "123456", nullptr, nullptr},
      {"ana", "p w", "12345678", nullptr, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.user) + "/" + row.password + "/" + row.otp);
    // Services and dialog are new for each row, so the count of boxes below belongs to this row
    // alone.
    FakeServices services;
    LoginDialog dialog(services, "");
    dialog.show();
    QTest::keyClicks(Child<QLineEdit>(&dialog, "user"), row.user);
    QTest::keyClicks(Child<QLineEdit>(&dialog, "password"), row.password);
    QTest::keyClicks(Child<QLineEdit>(&dialog, "otp"), row.otp);
    Click(&dialog, "ok");
    if (row.message == nullptr) {
      EXPECT_TRUE(services.boxes.empty());
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_EQ(dialog.user(), row.user);
      EXPECT_EQ(dialog.password(), row.password);
      EXPECT_EQ(dialog.otp(), row.otp);
    } else {
      // An ASSERT, because the next lines read element 0 and must not run on an empty list.
      ASSERT_EQ(services.boxes.size(), 1u);
      EXPECT_EQ(services.boxes[0].text, row.message);
      EXPECT_EQ(services.boxes[0].kind, kelagent::BoxKind::kError);
      EXPECT_EQ(services.titles[0], "Aviso");
      // A refusal leaves the dialog open with the focus on the field to correct. focusWidget()
      // gives the dialog's own focus child, so this holds even if the window is not the active
      // one.
      EXPECT_TRUE(dialog.isVisible());
      EXPECT_EQ(dialog.focusWidget(), Child<QLineEdit>(&dialog, row.focus));
    }
  }
}

TEST(LoginDialogTest, FieldsAndTheLastUser) {
  FakeServices services;
  LoginDialog dialog(services, "ana");
  dialog.show();
  EXPECT_EQ(Child<QLineEdit>(&dialog, "user")->text(), "ana");
  EXPECT_EQ(dialog.focusWidget(), Child<QLineEdit>(&dialog, "password"));
  EXPECT_EQ(Child<QLineEdit>(&dialog, "password")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);

  // Digits only in the one-time password; the lengths the reply carries.
  QTest::keyClicks(Child<QLineEdit>(&dialog, "otp"), "12a3-4 5");
  // The letter, the dash and the space are dropped as they are typed, and the five digits close
  // up.
  EXPECT_EQ(dialog.otp(), "12345");
  // 200 characters are typed and the field stops at 127.
  QTest::keyClicks(Child<QLineEdit>(&dialog, "password"), QString(200, 'p'));
  EXPECT_EQ(dialog.password().size(), 127u);

  LoginDialog empty(services, "");
  empty.show();
  // With no last user to show, typing has to begin at the user field instead of the password.
  EXPECT_EQ(empty.focusWidget(), Child<QLineEdit>(&empty, "user"));
  Click(&empty, "cancel");
  EXPECT_EQ(empty.result(), QDialog::Rejected);
}
