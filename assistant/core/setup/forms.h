// The rules of the portable device's set-up dialogs: 136 (the initialisation password, typed twice) and
// 149 (the first user). Texts a device cannot carry whole are refused, never cut: CR, LF or NUL, a
// character above U+00FF, or more than the field holds.
#pragma once

#include <string>

namespace fennik {

// Dialog 136: OK when both texts are equal, 6 to 42 characters (the start token carries at most 42).
bool InitPasswordAcceptable(const std::string &password, const std::string &repeat);
// Dialog 149: "Criar" when the ID is not empty (at most 15 characters), and the passwords are equal, 8 to 15
// characters (a device login carries 15).
bool FirstUserAcceptable(const std::string &id, const std::string &password, const std::string &repeat);
// Dialog 149's line to the customer service, from the installation settings `support_site` and
// `support_email` ("" when neither is set; a missing one is logged).
std::string FirstUserContactLine();
// Dialog 138's password before it goes to the device.
bool StartPasswordSendable(const std::string &password);

}  // namespace fennik
