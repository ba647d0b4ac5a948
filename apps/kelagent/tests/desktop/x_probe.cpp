// What another program on the X display sees, for the desktop tests:
//
//   kelagent_x_probe grab        prints "grabbed" when another client holds the keyboard (our own grab
//                                attempt fails), "free" when it could take it (released at once)
//   kelagent_x_probe wm          exits 0 when a window manager runs on the display, 1 otherwise
//   kelagent_x_probe shot FILE   saves the whole screen as the X server holds it (PNG)
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "grab/x_keyboard.h"

namespace {

int WindowManagerRuns() {
  xcb_connection_t *c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return 2;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  static const char kName[] = "_NET_SUPPORTING_WM_CHECK";
  xcb_intern_atom_reply_t *atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof kName - 1, kName), nullptr);
  bool found = false;
  if (atom != nullptr && atom->atom != XCB_ATOM_NONE) {
    xcb_get_property_reply_t *property = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    found = property != nullptr && xcb_get_property_value_length(property) == 4;
    free(property);
  }
  free(atom);
  xcb_disconnect(c);
  return found ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "grab") == 0) {
    uint8_t status = agenttest::OtherClientsKeyboardGrab();
    if (status == 255) return 2;
    std::puts(status == XCB_GRAB_STATUS_SUCCESS ? "free" : "grabbed");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "wm") == 0) return WindowManagerRuns();
  if (argc == 3 && std::strcmp(argv[1], "shot") == 0) {
    QGuiApplication app(argc, argv);
    return QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s grab | wm | shot FILE\n", argv[0]);
  return 2;
}
