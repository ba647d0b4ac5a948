// Under xvfb-run (X11): while the login dialog is shown, no other X client can take the keyboard; once it is
// closed, one can. Asked of the X server itself, over a connection of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QTest>

#include "grab/x_keyboard.h"
#include "quiet_services.h"
#include "ui/login_dialog.h"

namespace {

template <typename Condition>
bool WaitUntil(Condition condition) {
  QDeadlineTimer deadline(10000);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(10);
  }
  return true;
}

TEST(KeyboardGrabTest, NoOtherClientGetsTheKeyboardWhileThePromptIsShown) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "X11 only (run under xvfb-run)";
  // A window shown alone does not hold the keyboard.
  QDialog plain;
  plain.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
  ASSERT_EQ(agenttest::OtherClientsKeyboardGrab(), XCB_GRAB_STATUS_SUCCESS);
  agenttest::QuietServices services;
  kelagent::ui::LoginDialog dialog(services, "");
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_TRUE(WaitUntil([] { return agenttest::OtherClientsKeyboardGrab() == XCB_GRAB_STATUS_ALREADY_GRABBED; }));
  dialog.reject();
  EXPECT_TRUE(WaitUntil([] { return agenttest::OtherClientsKeyboardGrab() == XCB_GRAB_STATUS_SUCCESS; }));
}

}  // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
