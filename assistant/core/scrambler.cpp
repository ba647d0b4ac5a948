/*
 * Hides short values with RC4 and hex and reads them back, for code that stores or exchanges that
 * form. Because RC4 XORs the data with a key stream, Scramble and Unscramble make the same cipher
 * call and differ only in the hex step around it. HexToBytes serves both Unscramble and the
 * reading of key B, so a change to its rules reaches both.
 */
#include "core/scrambler.h"

#include <algorithm>
#include <cstring>

#include "qelvo_common/hex.h"
#include "qelvo_common/installation_settings.h"

namespace fennik {
namespace {

// The length test comes first so that the 32 digits decode to exactly the 16 bytes that memcpy
// copies into the key.
std::optional<ScrambleKey> KeySetting(std::string_view name) {
  auto text = qelvo::InstallationSetting(name);
  if (!text || text->size() != 2 * sizeof(ScrambleKey)) return std::nullopt;
  auto bytes = HexToBytes(*text);
  explicit_bzero(text->data(), text->size());
  if (!bytes) return std::nullopt;
  ScrambleKey key;
  std::memcpy(key.data(), bytes->data(), key.size());
  explicit_bzero(bytes->data(), bytes->size());
  return key;
}

}  // namespace

std::optional<ScrambleKey> KeyA() { return qelvo::InstallationStoredPasswordKey(); }
std::optional<ScrambleKey> KeyB() { return KeySetting("start_token_key"); }

std::string BytesToHexUpper(const uint8_t *bytes, size_t count) {
  // One character more than the digits is allocated and popped again afterwards, so a count of 0
  // still has a character to pop and gives an empty string.
  std::string out(2 * count + 1, '\0');
  qelvo::BytesToHex(bytes, count, out.data());
  out.pop_back();
  return out;
}

std::string BytesToHexLower(const uint8_t *bytes, size_t count) {
  std::string out(2 * count + 1, '\0');
  qelvo::BytesToLowerHex(bytes, count, out.data());
  out.pop_back();
  return out;
}

std::optional<std::vector<uint8_t>> HexToBytes(std::string_view hex) {
  // The helper gets a C string, which a NUL would end early: the digits after it would go unread
  // although `out` is sized for them.
  if (hex.find('\0') != std::string_view::npos) return std::nullopt;
  // An odd last digit stands alone: it reads as the pair "0" and that digit.
  std::string even = hex.size() % 2 == 0 ? std::string(hex)
                                         : std::string(hex.substr(0, hex.size() - 1)) + "0" + hex.back();
  std::vector<uint8_t> out(even.size() / 2);
  bool ok = qelvo::HexStringToBytes(even.c_str(), out.data());
  if (!even.empty()) explicit_bzero(even.data(), even.size());
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> Scramble(std::string_view value, const ScrambleKey &key) {
  if (value.size() > kMaxScrambledBytes) return std::nullopt;
  std::vector<uint8_t> bytes(value.begin(), value.end());
  qelvo::Rc4Crypt(key.data(), key.size(), bytes.data(), bytes.data(), bytes.size());
  std::string hex = BytesToHexUpper(bytes.data(), bytes.size());
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  return hex;
}

std::optional<std::string> Unscramble(std::string_view hex, const ScrambleKey &key) {
  if (hex.size() > 2 * kMaxScrambledBytes) return std::nullopt;
  auto bytes = HexToBytes(hex);
  if (!bytes) return std::nullopt;
  // A scrambled form has two digits per byte: an odd last digit is not part of the value.
  bytes->resize(hex.size() / 2);
  qelvo::Rc4Crypt(key.data(), key.size(), bytes->data(), bytes->data(), bytes->size());
  std::string value(bytes->begin(), std::find(bytes->begin(), bytes->end(), 0));
  if (!bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
  return value;
}

}  // namespace fennik
