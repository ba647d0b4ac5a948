// Version numbers of dotted texts and of the HSM information text.
#include "qelvo_common/version.h"

#include <cstring>

namespace qelvo {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

// Reads from the right and gives each dotted part three decimal places, so "1.2.3" becomes
// 1002003. Separators in a row count as one. Digits beyond the 19th from the right are ignored,
// which keeps the sum within 64 bits.
uint64_t ParseVersionNumber(const char *text) {
  if (text == nullptr) return 0;
  uint64_t result = 0;
  uint64_t scale = 1;  // 10^k
  unsigned k = 0;
  size_t n = strlen(text);
  while (n > 0) {
    char c = text[--n];
    if (c >= '0' && c <= '9') {
      if (k <= 18) {
        result += static_cast<uint64_t>(c - '0') * scale;
        ++k;
        if (k <= 18) scale *= 10;
      }
    } else if (k % 3 != 0) {
      while (k % 3 != 0) {
        ++k;
        if (k <= 18) scale *= 10;
      }
    }
  }
  return result;
}

// The sign is the reverse of strcmp: 1 means that b is the higher version.
int CompareVersionNumbers(uint64_t a, uint64_t b) {
  if (a == b) return 0;
  return b > a ? 1 : -1;
}

uint64_t ParseHsmInfoFirmwareVersion(const char *text, size_t len) {
  static const char kPrefix[] = "Core Crypto Engine ";
  if (text == nullptr) return 0;
  char word[256];
  size_t pos = 0;
  size_t w = 0;
  for (const char *p = kPrefix; *p != '\0'; ++p) {
    // A space in the prefix matches any run of blanks, even none.
    if (*p == ' ') {
      while (pos < len && text[pos] != '\0' && IsBlank(text[pos])) ++pos;
    } else {
      if (pos >= len || text[pos] != *p) return 0;
      ++pos;
    }
  }
  while (pos < len && text[pos] != '\0' && !IsBlank(text[pos]) && w < sizeof(word) - 1) word[w++] = text[pos++];
  word[w] = '\0';
  // A suffix is cut off so that its digits do not count: "3.02.1-7" is read as "3.02.1" and gives
  // 3002001.
  if (char *dash = strchr(word, '-'); dash != nullptr) *dash = '\0';
  return ParseVersionNumber(word);
}

}  // namespace qelvo
