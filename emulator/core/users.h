// User and access-token records: validation and the --user / --token option forms.
#pragma once

#include <string>

#include "core/state.h"

namespace hsmemu {

inline constexpr size_t kMaxUserName = 16;
inline constexpr size_t kMaxPassword = 64;

// Empty when the name is usable, else the reason.
std::string CheckUserName(const std::string& name);
// "NAME:PASSWORD[:MASK[:FLAGS]]", each field percent-encoded; FLAGS is a comma list of blocked, must-change.
// Throws std::runtime_error on a malformed form.
UserRecord ParseUserSpec(const std::string& spec);
// "HEX64[:MASK[:USER[:expired]]]". Throws std::runtime_error.
TokenRecord ParseTokenSpec(const std::string& spec);
std::string TokenKey(const TokenRecord& t);  // the 16 id bytes as a map key

}  // namespace hsmemu
