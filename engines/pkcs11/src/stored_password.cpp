// Stored-password codec.
#include "stored_password.h"

#include "installation_settings.h"

#include <cstring>
#include <vector>

namespace qelvo {
namespace {

// Returns the digit's value, or -1 for a character that is not hexadecimal, so callers test the
// sign. 'B' gives 1 + 10 = 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd length or a bad digit gives nullopt; empty text gives an empty vector, which is a success.
// "4F" gives the one byte 0x4F.
std::optional<std::vector<uint8_t>> HexBytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

// Encrypts and decrypts alike, since XOR with the same key stream undoes itself. `in` and `out`
// may be the same buffer, as byte n is read before it is written. `key_len` must not be 0: the key
// index is taken modulo it.
void Rc4Crypt(const uint8_t *key, size_t key_len, const uint8_t *in, uint8_t *out, size_t length) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (size_t i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key_len]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (size_t n = 0, i = 0, j = 0; n < length; ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = in[n] ^ s[(s[i] + s[j]) & 0xFF];
  }
  // A plain memset of a dying local could be optimised away.
  explicit_bzero(s, sizeof s);
}

std::optional<std::string> EncodeStoredPassword(std::string_view password, const StoredPasswordKey &key) {
  // Keeps the cipher's output within the fixed buffer below.
  if (password.size() > kStoredPasswordMaxBytes) return std::nullopt;
  uint8_t bytes[kStoredPasswordMaxBytes];
  Rc4Crypt(key.data(), key.size(), reinterpret_cast<const uint8_t *>(password.data()), bytes, password.size());
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * password.size());
  for (size_t i = 0; i < password.size(); ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  explicit_bzero(bytes, sizeof bytes);
  return out;
}

std::optional<std::string> DecodeStoredPassword(std::string_view text, const StoredPasswordKey &key) {
  if (text.size() > 2 * kStoredPasswordMaxBytes) return std::nullopt;
  auto bytes = HexBytes(text);
  if (!bytes) return std::nullopt;
  if (bytes->empty()) return std::string();
  Rc4Crypt(key.data(), key.size(), bytes->data(), bytes->data(), bytes->size());
  // The text ends at the first zero byte, or at the full size if there is none.
  std::string password(reinterpret_cast<const char *>(bytes->data()), strnlen(reinterpret_cast<const char *>(bytes->data()), bytes->size()));
  explicit_bzero(bytes->data(), bytes->size());
  return password;
}

std::optional<StoredPasswordKey> InstallationStoredPasswordKey() {
  auto text = InstallationSetting("stored_password_key");
  // Two digits a byte, so the copy below fills the key exactly.
  if (!text || text->size() != 2 * sizeof(StoredPasswordKey)) return std::nullopt;
  auto bytes = HexBytes(*text);
  if (!bytes) return std::nullopt;
  StoredPasswordKey key;
  std::memcpy(key.data(), bytes->data(), key.size());
  explicit_bzero(bytes->data(), bytes->size());
  explicit_bzero(text->data(), text->size());
  return key;
}

}  // namespace qelvo
