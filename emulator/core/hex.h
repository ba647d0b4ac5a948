// Hex text of bytes, for the state files and the control channel. Header only: the test fixture, built
// apart from the emulator program, uses it too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hsmemu::hex {

// The value of one hex digit (either case), or -1.
inline int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex, two digits a byte: lower case for the state files and the control channel, upper case where the
// HSM's own values are written that way (metadata members).
inline std::string Encode(const uint8_t* bytes, size_t n, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The bytes of a hex text; false (with *out incomplete) on an odd length or a character that is not a
// hex digit.
inline bool Decode(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.size() % 2 != 0) return false;
  out->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = Digit(text[i]), lo = Digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace hsmemu::hex
