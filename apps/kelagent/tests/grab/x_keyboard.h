// The X server's answer to another client's keyboard grab, asked over a connection of its own.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace agenttest {

// XCB_GRAB_STATUS_SUCCESS when another client could take the keyboard (it is released at once), another
// XCB_GRAB_STATUS_ value when it could not, 255 when the display cannot be reached.
inline uint8_t OtherClientsKeyboardGrab() {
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

}  // namespace agenttest
