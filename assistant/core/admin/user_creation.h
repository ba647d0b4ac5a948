// The rules of dialog 145 "Criar novo Usuário ou Empresa": which buttons are enabled, the availability
// check of an ID against the device's users, and the creation of a user (mask 0x5F) with the CSP
// settings' credentials, each ending in the box the dialog shows. The device steps are slow: callers
// run them off the GUI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/admin/notice.h"

namespace fennik::user_creation {

// A new user's password has at least this many characters.
inline constexpr size_t kMinPassword = 8;

// "Verificar": a non-empty ID.
bool VerifyEnabled(std::string_view id);
// "Criar": a non-empty ID and a password of at least 8 characters typed the same twice.
bool CreateEnabled(std::string_view id, std::string_view password, std::string_view repeat);

// "Verificar": lists the device's users (master and fennikpuk are never listed) and compares the ID with
// each, byte for byte: the box says whether the ID is taken, or why the check failed.
Notice CheckAvailability(const std::string &id);

struct Creation {
  Notice notice;
  bool created = false;  // the dialog then closes
};
// "Criar": creates the user with the CSP settings' session.
Creation Create(const std::string &id, const std::string &password);

// The failure box's text for a device code.
std::string FailureText(int32_t code);

}  // namespace fennik::user_creation
