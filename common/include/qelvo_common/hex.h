// Hex text of byte strings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo {

// Hex text of `count` bytes into `out` (2 * count + 1 bytes, NUL-terminated): upper-case digits, or
// lower-case ones with BytesToLowerHex.
void BytesToHex(const uint8_t *bytes, size_t count, char *out);
void BytesToLowerHex(const uint8_t *bytes, size_t count, char *out);

// Pairs of hex digits (either case) into bytes; false for null, odd length or a non-hex character.
// `out` must hold strlen(hex) / 2 bytes.
bool HexStringToBytes(const char *hex, uint8_t *out);

}  // namespace qelvo
