/*
 * Decodes UTF-8 strictly, one code point at a time; validation just runs the decoder to the end of
 * the text. The caller's position moves only past a valid sequence.
 */
#include "qelvo_common/utf8.h"

namespace qelvo {

std::optional<uint32_t> NextUtf8CodePoint(std::string_view text, size_t &pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  const size_t extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
  if (extra == 0 || pos + extra >= text.size()) return std::nullopt;
  // The mask keeps the lead byte's payload: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  uint32_t cp = c & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    const auto d = static_cast<unsigned char>(text[pos + k]);
    if ((d & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (d & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms such as C0 80, and surrogates.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += extra + 1;
  return cp;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (!NextUtf8CodePoint(text, pos)) return false;
  }
  return true;
}

}  // namespace qelvo
