// The stored-password form shared by every deliverable that keeps an HSM password in a settings file or
// an environment value: the password's bytes through RC4 under the installation's 16-byte key, written as
// upper-case hex. It hides a password from a casual look; it is not encryption (one key everywhere, no
// nonce), so files holding it stay private to their user.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qelvo {

using StoredPasswordKey = std::array<uint8_t, 16>;

inline constexpr size_t kStoredPasswordMaxBytes = 32;  // so the text fits 64 hex digits

// RC4: a fresh key schedule over `key`, then the keystream XORed over `length` bytes of `in` into `out`
// (which may be `in`). The same call enciphers and deciphers.
void Rc4Crypt(const uint8_t *key, size_t key_len, const uint8_t *in, uint8_t *out, size_t length);

// The stored form of `password` (at most 32 bytes; longer passwords give nullopt).
std::optional<std::string> EncodeStoredPassword(std::string_view password, const StoredPasswordKey &key);

// The password of a stored text: pairs of hex digits (either case), at most 64 digits. Text that is not
// an even number of hex digits, or longer than 64, gives nullopt: it was not written by the codec. The
// password ends at its first NUL byte, as the text it was made from.
std::optional<std::string> DecodeStoredPassword(std::string_view text, const StoredPasswordKey &key);

// The installation's stored-password key: `stored_password_key` (32 hex digits) of the installation
// settings. nullopt when it is not set or not 16 bytes of hex.
std::optional<StoredPasswordKey> InstallationStoredPasswordKey();

}  // namespace qelvo
