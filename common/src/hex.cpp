// Hex text of byte strings.
#include "qelvo_common/hex.h"

#include <cstring>

namespace qelvo {
namespace {

void Encode(const uint8_t *bytes, size_t count, char *out, const char *digits) {
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  out[2 * count] = '\0';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void BytesToHex(const uint8_t *bytes, size_t count, char *out) { Encode(bytes, count, out, "0123456789ABCDEF"); }

void BytesToLowerHex(const uint8_t *bytes, size_t count, char *out) {
  Encode(bytes, count, out, "0123456789abcdef");
}

bool HexStringToBytes(const char *hex, uint8_t *out) {
  if (!hex) return false;
  const size_t len = strlen(hex);
  if (len % 2 != 0) return false;
  for (size_t i = 0; i < len; i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

}  // namespace qelvo
