// Console input and output routines.
#include "console_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qelvolib.h"
#include "term.h"

namespace kelcon {

namespace {

// The 4095 characters hold for whole lines such as paths; the callers' own buffers are often
// smaller, so they cut or refuse the line afterwards.
constexpr size_t kLineMax = 4095;   // characters of a line of free text
constexpr size_t kShortLineMax = 63;  // characters of a menu choice, a number or a yes/no answer
constexpr const char* kYesNoHint = "Please, answer 'y' for yes or 'n' for no: ";

// Reads one short answer line after discarding typed-ahead input. False at end of input.
bool ReadShortAnswer(std::string* line) {
  // Discarding pending input keeps keys typed before the question appeared from answering it.
  term::FlushInput();
  return term::ReadLine(line, kShortLineMax + 1);
}

}  // namespace

// The line is read whole and then cut: with size 4, "abcdef" leaves "abc" and still returns 0. A
// caller that must notice a long answer needs ReadInputLineLimited.
int ReadInputLine(const char* prompt, char* dest, size_t size) {
  std::printf("%s", prompt);
  term::FlushInput();
  std::string line;
  if (!term::ReadLine(&line, kLineMax) || line.empty()) return 1;
  // This must come before the subtraction, since size - 1 would wrap to a huge value for 0.
  if (size == 0) return 0;
  size_t n = std::min(line.size(), size - 1);
  std::memcpy(dest, line.data(), n);
  dest[n] = '\0';
  // The answer may be confidential, so the heap copy is cleared before the string is released.
  WipeMemory(line.data(), line.size());
  term::ForgetConsumedInput();
  return 0;
}

// Here size counts characters without the terminator: with size 8, eight characters are accepted
// and dest needs nine bytes, while nine characters give 2.
int ReadInputLineLimited(const char* prompt, char* dest, size_t size) {
  std::printf("%s", prompt);
  term::FlushInput();
  std::string line;
  bool too_long = false;
  // An overlong line is kept apart from "no answer" even if ReadLine returned no text for it, so
  // it reaches the test that gives 2.
  if (!term::ReadLine(&line, kLineMax, &too_long) || (line.empty() && !too_long)) return 1;
  if (too_long || line.size() > size) return 2;
  std::memcpy(dest, line.data(), line.size());
  dest[line.size()] = '\0';
  WipeMemory(line.data(), line.size());
  return 0;
}

// Keys are handled one by one until ENTER, end of input, Ctrl+C or a full buffer. The unused tail
// of dest stays zero, which the callers need because they compare whole buffers with memcmp.
int ReadPassword(char* dest, size_t size) {
  if (size == 0) return 0;
  std::memset(dest, 0, size);
  size_t stored = 0;
  bool ended = false;
  bool cancelled = false;
  {
    // The inner block limits the life of raw to the key loop, so it is gone before the clean-up
    // and the return.
    term::RawKeys raw;
    while (stored < size) {
      int c = term::ReadByte();
      if (c < 0 || c == '\r' || c == '\n') {
        // Some terminals send CR and LF for one ENTER; a leftover LF would otherwise count as an
        // empty answer to the next question.
        if (c == '\r') term::DropPendingNewline();
        ended = true;
        break;
      }
      if (c == 3) {  // Ctrl+C: the question is cancelled, whatever was typed goes
        cancelled = true;
        break;
      }
      if (c == 8 || c == 127) {
        if (stored > 0) {
          // Erasing writes a zero instead of only moving back, so a corrected password compares
          // equal to the same one typed without mistakes.
          dest[--stored] = '\0';
          std::fputs("\b \b", stdout);
          std::fflush(stdout);
        }
        continue;
      }
      // DEL (127) was handled above, so printable characters and values from 128 up go on to be
      // stored, one star for each.
      if (c < 32) continue;  // other control characters (ESC, Ctrl+D, TAB ...) are not part of a password
      dest[stored++] = static_cast<char>(c);
      std::fputc('*', stdout);
      std::fflush(stdout);
    }
  }
  term::ForgetConsumedInput();
  if (cancelled) {
    WipeMemory(dest, size);
    std::fflush(stdout);
    return kPasswordCancelled;
  }
  // A full buffer ends the entry without ENTER, and its last character gives way to the
  // terminator. With size 17, the 17th key ends the loop and is dropped, leaving 16.
  if (!ended && stored == size) dest[--stored] = '\0';
  dest[stored] = '\0';
  std::fflush(stdout);
  return static_cast<int>(stored);
}

// The password is asked until it has at least 6 characters, then once more to confirm. The local
// buffers hold 16 characters, and dest is written only when the result is 0.
int ReadNewPassword(char* dest, size_t size) {
  char password[17];
  char confirmation[17];
  int result;
  for (;;) {
    std::printf("%s", "New Password: ");
    int n = ReadPassword(password, sizeof password);
    std::printf("\n");
    if (n == 0 || n == kPasswordCancelled) {
      std::fprintf(stderr, "\n%s\n", kCancelledText);
      return 1;
    }
    // A password of 1 to 5 characters simply brings the prompt back; the next ReadPassword call
    // zeroes the buffer first.
    if (n >= 6) break;
  }
  std::printf("%s", "Confirm new password: ");
  if (int m = ReadPassword(confirmation, sizeof confirmation); m == 0 || m == kPasswordCancelled) {
    std::fprintf(stderr, "\n\n%s\n", kCancelledText);
    // From here on the branches set result instead of returning, so both buffers are wiped on each
    // of these paths.
    result = 1;
  } else if (std::memcmp(password, confirmation, sizeof password) != 0) {
    std::fprintf(stderr, "\n%s\n\n", "Password differs from confirmation!");
    result = 3;
  } else if (std::strlen(password) >= size) {
    // The limit is the caller's: with size 9, a confirmed password of 9 characters gives 4, and
    // one of 8 fits with its terminator.
    result = 4;
  } else {
    std::memcpy(dest, password, std::strlen(password) + 1);
    result = 0;
  }
  WipeMemory(password, sizeof password);
  WipeMemory(confirmation, sizeof confirmation);
  return result;
}

// The question is repeated until the answer is a single accepted letter or none; "yes" in full is
// asked again. End of input returns 2, which keeps the loop finite.
int AskYesNo(const char* question) {
  for (;;) {
    std::printf("%s", question);
    std::string line;
    if (!ReadShortAnswer(&line) || line.empty()) return 2;
    if (line == "y" || line == "Y" || line == "s" || line == "S") return 1;
    if (line == "n" || line == "N") return 0;
    std::printf("%s\n", kYesNoHint);
  }
}

int AskYesNoDefault(const char* question, int default_answer) {
  int answer = AskYesNo(question);
  return answer == 2 ? default_answer : answer;
}

// A default other than 1 is shown as [n] but returned unchanged on ENTER. The composed text is cut
// at 1023 characters, hint included.
int AskYesNoWithHint(const char* question, int default_answer) {
  char text[1024];
  std::snprintf(text, sizeof text, default_answer == 1 ? "%s ([y]/n): " : "%s (y/[n]): ", question);
  return AskYesNoDefault(text, default_answer);
}

// The first answer is matched against the caller's letters. One that doesn't match prints the hint
// and passes the question to AskYesNo, whose own letters count from then on.
int AskLetterChoice(const char* question, char letter_for_1, char letter_for_0) {
  std::printf("%s", question);
  std::string line;
  if (!ReadShortAnswer(&line) || line.empty()) return 2;
  if (line.size() == 1) {
    int c = std::tolower(static_cast<unsigned char>(line[0]));
    if (c == std::tolower(static_cast<unsigned char>(letter_for_1))) return 1;
    if (c == std::tolower(static_cast<unsigned char>(letter_for_0))) return 0;
  }
  std::printf("%s\n", kYesNoHint);
  return AskYesNo(question);
}

int AskLetterChoiceDefault(const char* question, char letter_for_1, char letter_for_0, int default_answer) {
  int answer = AskLetterChoice(question, letter_for_1, letter_for_0);
  return answer == 2 ? default_answer : answer;
}

// An empty or non-digit answer leaves *number untouched, whereas one out of range is stored: for 1
// to 5, "7" stores 7 and returns 5. A minus sign is not a digit, so negative numbers are refused.
int ReadOptionNumber(int minimum, int maximum, int* number) {
  std::string line;
  if (!ReadShortAnswer(&line) || line.empty()) return 5;
  for (char c : line) {
    if (c < '0' || c > '9') return 5;
  }
  // Digits only: a value beyond the int range is out of every range.
  long long value = std::strtoll(line.c_str(), nullptr, 10);
  // Without the clamp the cast could wrap a huge entry into the accepted range. strtoll itself
  // stops at its largest value for still longer digit strings.
  if (value > INT_MAX) value = INT_MAX;
  *number = static_cast<int>(value);
  return (*number >= minimum && *number <= maximum) ? 0 : 5;
}

void PrintLibError(const char* text, int32_t code) {
  // Standard output is buffered apart from standard error, so it is flushed first to keep the
  // message after the text it belongs to.
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s %s (%d)\n", text, GetLibErrorText(code), code);
}

int32_t ReportOutcome(int32_t rv, const char* error, const char* success) {
  if (rv != 0) {
    PrintLibError(error, rv);
    return rv;
  }
  std::printf("\n%s\n", success);
  return 0;
}

const char* GetLibErrorText(int32_t code) {
  static char message[1536];
  char name[D_ERROR_NAME_MAX + 20];
  // The text starts empty so that the caller gets a valid string even if the library writes no
  // message.
  message[0] = '\0';
  DGetErrorString(code, name, message);
  return message;
}

// The result starts as failure and turns to 0 only after a complete read, so every path after the
// open reaches fclose. The outputs are set only on success.
int ReadLocalFile(const char* path, uint8_t** data, uint32_t* length) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 1;
  struct stat st{};
  int result = 1;
  // Only regular files have a size that can be trusted for the allocation; pipes and devices are
  // refused. A file of UINT32_MAX bytes or more does not pass.
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<unsigned long long>(st.st_size) < UINT32_MAX) {
    uint32_t size = static_cast<uint32_t>(st.st_size);
    // An empty file still gets a one-byte block, so success gives the caller a block to release
    // with DFree.
    auto* block = static_cast<uint8_t*>(DAlloc(size == 0 ? 1 : size));
    if (block != nullptr) {
      // A file that shrank after fstat fails here; one that grew is read up to the measured size.
      if (std::fread(block, 1, size, file) == size) {
        *data = block;
        *length = size;
        result = 0;
      } else {
        DFree(block);
      }
    }
  }
  std::fclose(file);
  return result;
}

int AskAndReadLocalFile(const char* prompt, uint8_t** data, uint32_t* length) {
  char path[1024];
  if (ReadInputLine(prompt, path, sizeof path) != 0) {
    std::fprintf(stderr, "\n%s\n", kCancelledText);
    return 1;
  }
  if (ReadLocalFile(path, data, length) != 0) {
    std::fprintf(stderr, "%s %s\n", kFileOpenErrorText, path);
    return 1;
  }
  return 0;
}

int ConfirmOverwrite(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 1;
  std::fclose(file);
  // ENTER alone yields 2, which counts as a refusal.
  return AskYesNo("File already exists, overwrite (y/[n]): ") == 1 ? 1 : 0;
}

int WriteToStream(FILE* file, const void* data, size_t length) {
  if (file == nullptr) return 1;
  if (length > 0 && std::fwrite(data, 1, length, file) != length) return 1;
  // fwrite may only fill the buffer; the flush brings out errors such as a full disk.
  return std::fflush(file) == 0 ? 0 : 1;
}

int WriteLocalFile(const char* path, const void* data, size_t length, const char* mode, bool secret) {
  if (mode != nullptr && std::strcmp(mode, "wb") != 0) {
    // Added to: the file itself, only when it is a regular file (never through a link).
    int fd = qelvo::OpenOrCreateFile(path, O_WRONLY | O_APPEND, LocalFileMode(secret));
    FILE* file = fd >= 0 ? fdopen(fd, "ab") : nullptr;
    if (file == nullptr) {
      // Until fdopen succeeds the descriptor has no other owner; afterwards fclose closes it.
      if (fd >= 0) close(fd);
      return 1;
    }
    int result = WriteToStream(file, data, length);
    if (std::fclose(file) != 0) result = 1;
    return result;
  }
  StagedFile staged;
  // A return before Commit abandons the temporary file and leaves the existing one as it was.
  if (!staged.Open(path, LocalFileMode(secret))) return 1;
  if (WriteToStream(staged.file(), data, length) != 0) return 1;
  return staged.Commit() ? 0 : 1;
}

// Units step by 1024: 1536 gives "1.50 KB", and exactly 1 gives "1.00 byte".
char* FormatByteSize(double bytes, char* dest) {
  if (bytes < 1024) {
    std::snprintf(dest, 32, "%.2f %s", bytes, bytes == 1 ? "byte" : "bytes");
  } else if (bytes < 1048576) {
    std::snprintf(dest, 32, "%.2f %s", bytes / 1024, "KB");
  } else if (bytes < 1073741824) {
    std::snprintf(dest, 32, "%.2f %s", bytes / 1048576, "MB");
  } else {
    std::snprintf(dest, 32, "%.2f %s", bytes / 1073741824, "GB");
  }
  return dest;
}

// The length is not checked, so "ABC" passes; a caller that needs whole bytes must test for an
// even length.
int IsHexText(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return 0;
  }
  return 1;
}

int ParseFourDigits(const char* text) {
  size_t n = std::strlen(text);
  if (n > 4) return 0;
  char digits[5] = "0000";
  // The digits are right-aligned over zeros: "42" becomes "0042" and gives 42. The text must hold
  // digits only.
  std::memcpy(digits + 4 - n, text, n);
  return (digits[0] - '0') * 1000 + (digits[1] - '0') * 100 + (digits[2] - '0') * 10 + (digits[3] - '0');
}

int DaysInMonth(int year, int month) {
  if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
  if (month != 2) return 31;
  // Century years are leap only when divisible by 400: 2000 has 29 days in February, 1900 has 28.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

int MonthFromName(char* text) {
  static const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  // Testing the length first means that a text of another length is left unmodified. The result
  // counts from 0, while DaysInMonth counts from 1.
  if (std::strlen(text) != 3) return -1;
  for (int i = 0; i < 3; ++i) text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  for (int m = 0; m < 12; ++m) {
    if (std::strcmp(text, kMonths[m]) == 0) return m;
  }
  return -1;
}

// On entry *count is the room in buffer, on return the bytes delivered. An announced 10000 bytes
// with room for 4096 go out as 4096, 4096 and 1808, the last marked final. Failures are left in
// transfer->failed, as the return value is 0 throughout.
int32_t ReadLocalFileChunk(uint8_t* buffer, uint32_t* count, void* context, int32_t* is_final) {
  auto* transfer = static_cast<FileTransfer*>(context);
  if (transfer == nullptr || transfer->file == nullptr) {
    *count = 0;
    *is_final = 1;
    return 0;
  }
  size_t wanted = static_cast<size_t>(std::min<uint64_t>(*count, transfer->remaining));
  size_t n = wanted > 0 ? std::fread(buffer, 1, wanted, transfer->file) : 0;
  *count = static_cast<uint32_t>(n);
  // UINT64_MAX means that no size was announced; then remaining is not counted down and a short
  // read marks the end.
  bool announced = transfer->remaining != UINT64_MAX;
  if (announced) transfer->remaining -= n;
  bool ended = n < wanted;
  if (ended || transfer->remaining == 0) {
    // A file that ends before the announced size is a failed transfer, not a shorter object.
    if (ended && (announced || std::ferror(transfer->file))) transfer->failed = true;
    *is_final = 1;
    std::fclose(transfer->file);
    transfer->file = nullptr;
  }
  return 0;
}

int32_t WriteLocalFileChunk(const uint8_t* data, int32_t count, void* context, int32_t is_last) {
  auto* transfer = static_cast<FileTransfer*>(context);
  if (transfer == nullptr || transfer->file == nullptr) return 0;
  if (count > 0 && std::fwrite(data, 1, static_cast<size_t>(count), transfer->file) != static_cast<size_t>(count)) {
    // The error is only recorded and the transfer goes on; the caller learns of it from
    // CloseTransferFile.
    transfer->failed = true;
  }
  if (is_last) CloseTransferFile(transfer);
  return 0;
}

int32_t PrintFileChunkHex(const uint8_t* data, int32_t count, void* context, int32_t is_last) {
  for (int32_t i = 0; i < count; ++i) std::printf("%02X", data[i]);
  if (is_last) std::printf("\n");
  return 0;
}

// Calling it again is harmless: the pointer is cleared after the close and the recorded outcome is
// returned once more.
int CloseTransferFile(FileTransfer* transfer) {
  if (transfer->file != nullptr) {
    // Closing writes out what is still buffered, so a failure here means lost data.
    if (std::fclose(transfer->file) != 0) transfer->failed = true;
    transfer->file = nullptr;
  }
  return transfer->failed ? 1 : 0;
}

void WipeMemory(void* data, size_t length) {
  // A plain memset on a buffer that is not read again may be optimised away; explicit_bzero is
  // not.
  if (data != nullptr && length > 0) explicit_bzero(data, length);
}

}  // namespace kelcon
