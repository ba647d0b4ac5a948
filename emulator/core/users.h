// User and access-token records: validation, the --user / --token option forms, what a login keeps of a
// password, and the password policy.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/state.h"

namespace hsmemu {

class Emulator;

inline constexpr size_t kMaxUserName = 16;
inline constexpr size_t kMaxPassword = 64;

// Empty when the name is usable, else the reason.
std::string CheckUserName(const std::string& name);
// "NAME:PASSWORD[:MASK[:FLAGS]]", each field percent-encoded; FLAGS is a comma list of blocked, must-change.
// Throws std::runtime_error on a malformed form.
UserRecord ParseUserSpec(Emulator& emu, const std::string& spec);
// "HEX64[:MASK[:USER[:expired]]]". Throws std::runtime_error.
TokenRecord ParseTokenSpec(const std::string& spec);
std::string TokenKey(const TokenRecord& t);  // the 32 token bytes as a map key

// ----- what a login checks

// The instance's login scheme id from --scheme: 0 (MD5), -15 (SHA3-224) or -5 (AES-CMAC). Throws
// std::runtime_error for an unknown name.
int32_t LoginScheme(Emulator& emu);
// The key K that a client derives from the zero-padded password P under a scheme: MD5(P), the first 16 bytes
// of SHA3-224(P), or AES-CMAC under P of 16 zero bytes. False for an unknown scheme.
bool LoginKey(int32_t scheme, const crypto::Block16& password_block, crypto::Block16* key);
// Keeps in `u` what a login under the instance's scheme needs to check `password`; the text is not kept.
void SetPassword(Emulator& emu, UserRecord& u, std::string_view password);
// True when `password` is the user's (checked through the kept key).
bool PasswordMatches(const UserRecord& u, std::string_view password);

// The user that request 22 never removes (--master-user, default "master").
const std::string& MasterUser(Emulator& emu);

// ----- password policy (request 513): byte 0 failed logins before a user is blocked (0: never), 1 days a
// password lasts (0: for ever; kept, not enforced), 2 reserved, 3 minimum length (0: none, else 8 to 16),
// 4 to 6 minimum special, upper-case and lower-case characters.
using PasswordPolicy = std::array<uint8_t, 7>;
PasswordPolicy GetPolicy(Emulator& emu);
// False (and nothing changes) for a record outside the ranges above.
bool SetPolicy(Emulator& emu, const PasswordPolicy& policy);
// 0 when a new password of at most `max_length` bytes may be set, else 5177.
int32_t CheckNewPassword(Emulator& emu, std::string_view password, size_t max_length);

}  // namespace hsmemu
