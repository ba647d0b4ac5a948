// Readers of the key and object screens.
#include "shared/key_readers.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_io.h"
#include "qelvo_common/hex.h"

namespace kelcon {

namespace {

// Reads typed answers and hands them over as checked values: numbers, bytes from hexadecimal text,
// a confirmed password and a flag. The two byte readers share one loop that asks again until the
// text fits, and it decodes only after length and characters have passed. The number readers ask
// once and clamp what is too large. Buffers that held key digits or passwords are wiped before the
// functions return, so a new exit path has to keep that up.
constexpr size_t kPasswordBuffer = 129;  // 128 characters and the NUL

// An empty text passes, so callers have to check the length as well. The cast is needed because
// isxdigit is undefined for negative char values.
bool AllHexDigits(const std::string& text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Reads hexadecimal digits until the text has an even length between 2 and 2 * max_bytes digits (or
// exactly 2 * max_bytes when `exact`). 0 with the bytes decoded, 1 for an empty answer.
int ReadHexText(const char* prompt, uint8_t* bytes, size_t max_bytes, bool exact, size_t* digits) {
  const size_t wanted = 2 * max_bytes;
  // One character more than allowed, so that a longer text is seen (and refused), not cut.
  std::string text(wanted + 2, '\0');
  for (;;) {
    // Clears the previous attempt, so that no digits of a longer refused text remain behind a
    // shorter new one.
    std::memset(text.data(), 0, text.size());
    if (ReadInputLine(prompt, text.data(), text.size()) != 0) return 1;
    std::string typed(text.c_str());
    size_t n = typed.size();
    // For max_bytes 16, wanted is 32. The exact form takes 32 digits and nothing else, the other
    // takes 2, 4 and so on up to 32, and a text of 33 is refused in both.
    bool fits = exact ? n == wanted : (n >= 2 && n <= wanted && n % 2 == 0);
    if (fits && AllHexDigits(typed)) {
      // Decoding comes after both checks, so a refused text does not alter the caller's bytes.
      qelvo::HexStringToBytes(typed.c_str(), bytes);
      *digits = n;
      WipeMemory(typed.data(), typed.size());
      WipeMemory(text.data(), text.size());
      return 0;
    }
    WipeMemory(typed.data(), typed.size());
    if (exact) {
      std::fprintf(stderr, "\n%s %zu %s\n\n", "Invalid input. Must be", wanted,
                   "hexadecimal characters (0-9 or A-F).");
    } else {
      std::fprintf(stderr, "\n%s %zu %s\n\n", "Invalid input. Must be an even number, at most", wanted,
                   "of hexadecimal characters (0-9 or A-F).");
    }
  }
}

}  // namespace

int ReadDecimal(const char* prompt, int32_t* value) {
  char text[32] = {};
  if (ReadInputLine(prompt, text, sizeof text) != 0) return 1;
  // strtoll stops at the first character that is no digit and saturates on overflow: "12ab" gives
  // 12, "abc" gives 0, and "3000000000" is clamped below to 2147483647.
  long long number = std::strtoll(text, nullptr, 10);
  if (number > INT32_MAX) number = INT32_MAX;
  if (number < INT32_MIN) number = INT32_MIN;
  *value = static_cast<int32_t>(number);
  return 0;
}

int ReadHexNumber(const char* prompt, uint32_t* value) {
  char text[32] = {};
  if (ReadInputLine(prompt, text, sizeof text) != 0) return 1;
  char* end = nullptr;
  unsigned long long number = std::strtoull(text, &end, 16);
  // end equals text when nothing could be converted, and the old value is kept. "1FFFFFFFF" does
  // not fit 32 bits and becomes FFFFFFFF.
  if (end != text) *value = number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
  return 0;
}

int ReadHexBytes(const char* prompt, uint8_t* bytes, size_t count) {
  size_t digits = 0;
  return ReadHexText(prompt, bytes, count, true, &digits);
}

int ReadHexBytesVar(const char* prompt, uint8_t* bytes, size_t* count, size_t* text_length) {
  size_t digits = 0;
  // *count goes in as the capacity of bytes. Both counters are written only on success, so 32
  // digits set them to 16 and 32, while an empty answer leaves them as they were.
  int rv = ReadHexText(prompt, bytes, *count, false, &digits);
  if (rv == 0) {
    *text_length = digits;
    *count = digits / 2;
  }
  return rv;
}

int ReadPasswordConfirmed(char* dest, const char* prompt, size_t size, size_t minimum) {
  char password[kPasswordBuffer];
  char confirmation[kPasswordBuffer];
  // Its destructor clears both buffers on each return below, including the cancelled and
  // mismatched ones.
  struct Wipe {
    char* a;
    char* b;
    ~Wipe() {
      WipeMemory(a, kPasswordBuffer);
      WipeMemory(b, kPasswordBuffer);
    }
  } wipe{password, confirmation};

  int n = 0;
  for (;;) {
    std::printf("%s", prompt);
    n = ReadPassword(password, sizeof password);
    std::printf("\n");
    // The special results are sorted out before n is cast to an unsigned length and compared with
    // the minimum.
    if (n == kPasswordCancelled) return kPasswordInterrupted;
    if (n == 0) return kPasswordEmpty;
    if (static_cast<size_t>(n) >= minimum) break;
  }
  std::printf("%s", "Confirm password: ");
  int m = ReadPassword(confirmation, sizeof confirmation);
  if (m == kPasswordCancelled) return kPasswordInterrupted;
  if (m == 0 || std::strcmp(password, confirmation) != 0) {
    std::fprintf(stderr, "\n\n%s\n\n", "Password differs from confirmation!");
    return kPasswordDiffers;
  }
  // The terminator needs a place too: with size 32, 31 characters fit and 32 are refused. The
  // check stands before the copy, so dest is unchanged on this and the earlier exits.
  if (static_cast<size_t>(n) >= size) {
    std::fprintf(stderr, "\n%s%zu\n\n", "Invalid password length! Must be: ", size > 0 ? size - 1 : 0);
    std::printf("\n");
    return kPasswordTooLong;
  }
  std::memcpy(dest, password, static_cast<size_t>(n) + 1);
  std::printf("\n");
  return kPasswordDone;
}

void AskExportable(uint32_t* flags) {
  // The bit is added with OR, so attributes already in *flags survive; an answer other than yes
  // changes nothing.
  if (AskYesNo("Exportable (y/[n]):") == 1) *flags |= 0x1;
}

}  // namespace kelcon
