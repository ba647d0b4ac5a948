// The scrambler: RC4 over a value's bytes under a 16-byte key, written as upper-case hex. It hides a
// value from a casual look and does not encrypt it (one key per installation, no nonce); it is kept
// only where a stored file, a device or another program reads that form: the CSP settings' `pwd` and
// `KORVAL_PKCS11_USER_PWD` (key A, the stored-password key), start tokens (key B). New secrets are
// kept as protected values (protect/protect.h) instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qelvo_common/stored_password.h"

namespace fennik {

using ScrambleKey = qelvo::StoredPasswordKey;

// The longest value the scrambler takes: its form fits the settings' 255-character values.
inline constexpr size_t kMaxScrambledBytes = 127;

// Key A (`stored_password_key`) and key B (`start_token_key`) of the installation settings; nullopt
// when the setting is missing or not 32 hex digits.
std::optional<ScrambleKey> KeyA();
std::optional<ScrambleKey> KeyB();

// `BytesToHexUpper`, `BytesToHexLower`.
std::string BytesToHexUpper(const uint8_t *bytes, size_t count);
std::string BytesToHexLower(const uint8_t *bytes, size_t count);

// `HexToBytes`: each pair of hex digits (either case) to a byte; an odd last digit stands alone (a
// final "A" is 0x0A). nullopt when a character is not a hex digit.
std::optional<std::vector<uint8_t>> HexToBytes(std::string_view hex);

// The scrambled form of `value` (at most 127 bytes, else nullopt); the empty value gives "".
std::optional<std::string> Scramble(std::string_view value, const ScrambleKey &key);

// The value of a scrambled form (at most 254 hex digits and hex only, else nullopt), cut at its
// first NUL byte.
std::optional<std::string> Unscramble(std::string_view hex, const ScrambleKey &key);

}  // namespace fennik
