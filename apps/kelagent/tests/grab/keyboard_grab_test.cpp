// Under xvfb-run (X11): while the login dialog is shown, no other X client can take the keyboard; once it is
// closed, one can. Asked of the X server itself, over a connection of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>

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

// The X server's answer to another client's keyboard grab on the root window (released at once when taken).
uint8_t OtherClientsGrab() {
  xcb_connection_t *c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return 255;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_grab_keyboard_reply_t *reply = xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  uint8_t status = reply != nullptr ? reply->status : 255;
  free(reply);
  if (status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  xcb_flush(c);
  xcb_disconnect(c);
  return status;
}

TEST(KeyboardGrabTest, NoOtherClientGetsTheKeyboardWhileThePromptIsShown) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "X11 only (run under xvfb-run)";
  // A window shown alone does not hold the keyboard.
  QDialog plain;
  plain.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
  ASSERT_EQ(OtherClientsGrab(), XCB_GRAB_STATUS_SUCCESS);
  agenttest::QuietServices services;
  kelagent::ui::LoginDialog dialog(services, "");
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_TRUE(WaitUntil([] { return OtherClientsGrab() == XCB_GRAB_STATUS_ALREADY_GRABBED; }));
  dialog.reject();
  EXPECT_TRUE(WaitUntil([] { return OtherClientsGrab() == XCB_GRAB_STATUS_SUCCESS; }));
}

}  // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
