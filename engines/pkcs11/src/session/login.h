// Turning a C_Login PIN into the credentials of the HSM login.
#pragma once

#include "config.h"

#include <string_view>

namespace qelvop11 {

// The special PIN form "user:password@host" (5 to 50 bytes; user and password 1 to 16 bytes, host 1 to
// 15): fills user, password and host of `credentials` (the whole fields, so nothing of a longer earlier
// value stays). False, with `credentials` untouched, when the PIN does not have that form. The password
// ends at the first "@" after the colon, so it cannot contain one.
bool ParseSpecialPin(std::string_view pin, Credentials &credentials);

// The credentials for a login with a plain PIN: the PIN becomes the password (at most 16 bytes) unless
// the password came from the environment, which wins. False when the PIN is too long.
bool ApplyPlainPin(std::string_view pin, Credentials &credentials);

// The PIN as the password of `credentials` (at most 16 bytes), whatever the password was; false when it
// does not fit.
bool SetPinAsPassword(std::string_view pin, Credentials &credentials);

// The Cryptoki answer to a failed HSM login.
CK_RV LoginFailureRv(int32_t code);

}  // namespace qelvop11
