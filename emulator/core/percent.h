// Percent-encoding of control-channel words, used by both ends of that channel: the emulator's control
// commands and the test fixture that sends them. Bytes outside A-Z a-z 0-9 - _ . ~ : / , @ + travel as %XX.
// Header only: the fixture library is built apart from the emulator program.
#pragma once

#include <string>
#include <string_view>

#include "core/hex.h"

namespace hsmemu::percent {

inline std::string Encode(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || c == ':' || c == '/' || c == ',' || c == '@' || c == '+';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// Decodes every %XX; false (with *out incomplete) on a '%' not followed by two hex digits.
inline bool Decode(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hex::Digit(s[i + 1]), lo = hex::Digit(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

}  // namespace hsmemu::percent
