// Stored-password codec.
#include "qelvo_common/stored_password.h"

#include "qelvo_common/hex.h"
#include "qelvo_common/installation_settings.h"

#include <cstring>
#include <vector>

namespace qelvo {
namespace {

std::optional<std::vector<uint8_t>> HexBytes(std::string_view text) {
  std::string copy(text);  // NUL-terminated for the hex reader
  std::vector<uint8_t> out(text.size() / 2);
  // The hex reader takes a C string and would not see past a NUL inside the text, so such text is
  // refused first.
  bool ok = text.find('\0') == std::string_view::npos && HexStringToBytes(copy.c_str(), out.data());
  explicit_bzero(copy.data(), copy.size());
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

// The same call encrypts and decrypts, since the key stream is XORed in. key_len must not be 0,
// because it is used as a divisor. `in` and `out` may be the same buffer: each byte is read before
// its place is written.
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
  explicit_bzero(s, sizeof s);
}

// Gives two hex digits for each password byte, so 5 bytes become 10 characters. A password over
// the limit is refused, not cut.
std::optional<std::string> EncodeStoredPassword(std::string_view password, const StoredPasswordKey &key) {
  if (password.size() > kStoredPasswordMaxBytes) return std::nullopt;
  uint8_t bytes[kStoredPasswordMaxBytes];
  Rc4Crypt(key.data(), key.size(), reinterpret_cast<const uint8_t *>(password.data()), bytes, password.size());
  char text[2 * kStoredPasswordMaxBytes + 1];
  BytesToHex(bytes, password.size(), text);
  std::string out(text, 2 * password.size());
  explicit_bzero(bytes, sizeof bytes);
  explicit_bzero(text, sizeof text);
  return out;
}

std::optional<std::string> DecodeStoredPassword(std::string_view text, const StoredPasswordKey &key) {
  if (text.size() > 2 * kStoredPasswordMaxBytes) return std::nullopt;
  auto bytes = HexBytes(text);
  if (!bytes) return std::nullopt;
  if (bytes->empty()) return std::string();
  // Decrypts in place, which leaves one plain copy in the buffer to wipe below.
  Rc4Crypt(key.data(), key.size(), bytes->data(), bytes->data(), bytes->size());
  // The password ends at the first NUL, or at the end of the bytes if there is none.
  std::string password(reinterpret_cast<const char *>(bytes->data()), strnlen(reinterpret_cast<const char *>(bytes->data()), bytes->size()));
  explicit_bzero(bytes->data(), bytes->size());
  return password;
}

std::optional<StoredPasswordKey> InstallationStoredPasswordKey() {
  auto text = InstallationSetting("stored_password_key");
  // The exact length is required because HexBytes returns half as many bytes as characters, and
  // the memcpy below reads a full key.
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
