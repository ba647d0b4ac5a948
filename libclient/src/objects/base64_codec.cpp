#include "objects/base64_codec.h"

#include <limits>

namespace qelvo::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineChars = 64;

// The value of an alphabet character, or -1.
int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

size_t EncodedLength(size_t n, bool line_feeds) {
  const size_t groups = n / 3 + (n % 3 != 0);
  if (groups > std::numeric_limits<size_t>::max() / 8) return 0;
  const size_t chars = 4 * groups;
  return line_feeds ? chars + (chars + kLineChars - 1) / kLineChars : chars;
}

void Encode(const uint8_t *bytes, size_t n, bool line_feeds, char *out) {
  size_t line = 0;
  auto put = [&](char c) {
    *out++ = c;
    if (line_feeds && ++line == kLineChars) {
      *out++ = '\n';
      line = 0;
    }
  };
  for (size_t i = 0; i < n; i += 3) {
    const size_t left = n - i;
    const uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | (left > 1 ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0) |
                       (left > 2 ? bytes[i + 2] : 0);
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(left > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    put(left > 2 ? kAlphabet[v & 63] : '=');
  }
  if (line_feeds && line != 0) *out = '\n';
}

bool Decode(const char *text, size_t len, std::vector<uint8_t> *out) {
  out->clear();
  if (len == 0 || len % 4 != 0) return false;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  const size_t pad = (p[len - 1] == '=') + (p[len - 1] == '=' && p[len - 2] == '=');
  out->reserve(len / 4 * 3);
  for (size_t i = 0; i < len; i += 4) {
    const bool last = i + 4 == len;
    const size_t data_chars = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = k < data_chars ? Value(p[i + k]) : 0;
      if (d < 0) {  // a character outside the alphabet, or '=' anywhere but the end
        out->clear();
        return false;
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // The bits that padding leaves unused must be zero: "QR==" is not "QQ==".
    if (last && ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))) {
      out->clear();
      return false;
    }
    out->push_back(static_cast<uint8_t>(v >> 16));
    if (data_chars > 2) out->push_back(static_cast<uint8_t>(v >> 8));
    if (data_chars > 3) out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace qelvo::base64
