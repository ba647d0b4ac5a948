// The rules of dialogs 151 "Alterar senha de acesso" (a device user's password, the PUK records kept in
// step) and 192 "Alterar usuário" (which device user this workstation uses). The device work here waits
// on the network: the dialogs run it off the GUI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/ports/message_boxes.h"

namespace fennik {

// The device's users but master and fennikpuk, sorted, with the CSP settings' credentials; empty when
// they cannot be listed.
std::vector<std::string> ListUsersForDialogs();

// What a button gave: the box to show, and whether the dialog then closes with OK.
struct FormReply {
  MessageKind kind = MessageKind::kInfo;
  std::string text;
  bool close = false;
};

// Dialog 151: "Alterar" is enabled when the new password and its repetition are equal, the new one has at
// least 8 characters and the current one at least 6.
bool ChangePasswordAllowed(std::string_view current, std::string_view new_password, std::string_view repeat);
// The box for a refused change (5002, 5177, any other code).
std::string ChangePasswordFailureText(int code);
// Dialog 151's "Alterar": the change at the CSP settings' host; the stored password follows when the
// user is the workstation's; the PUK records are re-keyed.
FormReply ChangeDevicePassword(const std::string &user, const std::string &current, const std::string &new_password);

// Dialog 192's "Alterar": a test login, then the workstation's user and password in the CSP settings
// (nothing written when the login fails).
FormReply ChangeWorkstationUser(const std::string &user, const std::string &password);

}  // namespace fennik
