// Result bytes on the screen or in a file, the date filter and the partition permission text.
#include "shared/output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_io.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

// Delivers result bytes to a local file or the screen, and converts two small things for other
// screens: a typed date into a tm structure and a permission mask into text. The output functions
// ask for a path first, and the answer decides between file and screen. The date parser checks the
// form strictly and fills what was left out according to the end of the period wanted. The
// permission text lives in one static string that each call rewrites.
constexpr const char* kDefaultOutputPrompt = "Output File (local) (ENTER to dump on screen) : ";

// True for an empty text, so the callers here also fix the number of characters.
bool AllDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "a<sep>b<sep>c" into its parts (empty parts kept).
int SplitParts(const std::string& text, char sep, std::string parts[4]) {
  // "06/15" gives 2 parts, and "06/" gives 2 with an empty second one, which the date parser then
  // refuses by its length.
  int n = 0;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    if (n == 4) return 5;  // more parts than any form has
    parts[n++] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) return n;
    start = end + 1;
  }
}

}  // namespace

int OutputBuffer(const char* prompt, const uint8_t* data, size_t length, int print_type, bool secret) {
  // For kPrintNone a prompt from the caller is ignored, since it might offer the screen.
  const char* question = print_type == kPrintNone ? "Output File (local): "
                                                  : (prompt != nullptr ? prompt : kDefaultOutputPrompt);
  char path[kLocalPathSize] = {};
  int typed = ReadLocalPath(question, path);
  if (typed == 2) return 1;
  // 0 means that a path was typed. The remaining result, an empty answer, falls through to the
  // screen output.
  if (typed == 0) return WriteLocalFile(path, data, length, "wb", secret);
  std::printf("\n");
  switch (print_type) {
    case kPrintHexDump:
      for (size_t i = 0; i < length; ++i) {
        std::printf("%02X ", data[i]);
        // Tested before the 8, because a multiple of 16 is also one of 8. Byte 8 is followed by a
        // wider gap and byte 16 by a new line; with exactly 16 bytes the final line break adds a
        // blank line.
        if ((i + 1) % 16 == 0) {
          std::printf("\n");
        } else if ((i + 1) % 8 == 0) {
          std::printf(" ");
        }
      }
      std::printf("\n");
      return 0;
    case kPrintChars:
      std::fwrite(data, 1, length, stdout);
      return 0;
    case kPrintHex:
      for (size_t i = 0; i < length; ++i) std::printf("%02X", data[i]);
      std::printf("\n");
      return 0;
    case kPrintNone:
      return 0;
    default:
      // Brings out pending screen text before the message, which goes to the other stream.
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", "Invalid print type.");
      return 1;
  }
}

int OutputBufferDefault(const uint8_t* data, size_t length, int print_type, bool secret) {
  return OutputBuffer(nullptr, data, length, print_type, secret);
}

int ParseDateFilter(const char* text, struct tm* date, int mode) {
  std::memset(date, 0, sizeof *date);
  std::string s = text != nullptr ? text : "";
  if (s.size() < 4) return -1;
  std::string year_text;
  int month = 0;
  // -1 marks a day that was not typed; it is filled in further down.
  int day = -1;
  if (s.size() == 4) {
    year_text = s;
    month = mode == kDateEnd ? 11 : 0;
  } else {
    size_t cut = s.find_first_of("/-");
    // The first separator has to follow the four characters of the year, and it then applies to
    // the rest. "2024/06-15" is refused, as its month part would be "06-15".
    if (cut == std::string::npos || cut != 4) return -1;
    char sep = s[cut];
    year_text = s.substr(0, 4);
    std::string parts[4];
    int n = SplitParts(s.substr(5), sep, parts);
    if (n < 1 || n > 2) return -1;
    if (sep == '/') {
      if (parts[0].size() != 2 || !AllDigits(parts[0])) return -1;
      month = std::atoi(parts[0].c_str()) - 1;
    } else {
      if (parts[0].size() != 3) return -1;
      char name[4];
      // Three letters and the terminator, four bytes in all; the length check above makes this
      // exact.
      std::memcpy(name, parts[0].c_str(), 4);
      month = MonthFromName(name);
      if (month < 0) return -1;
    }
    if (n == 2) {
      if (parts[1].size() != 2 || !AllDigits(parts[1])) return -1;
      day = std::atoi(parts[1].c_str());
    }
  }
  if (!AllDigits(year_text)) return -1;
  int year = std::atoi(year_text.c_str());
  if (day < 0) {
    if (s.size() == 4) {
      day = mode == kDateEnd ? 31 : 1;
    } else {
      // DaysInMonth counts months from 1, while month here counts from 0. "2024/02" in end mode
      // holds month 1 and asks for month 2 of 2024.
      day = mode == kDateEnd ? DaysInMonth(year, month + 1) : 1;
    }
  }
  date->tm_mday = day;
  date->tm_mon = month;
  // tm counts years from 1900, so 2024 is stored as 124.
  date->tm_year = year - 1900;
  return 0;
}

const char* PartitionPermissionsText(uint32_t mask) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{0x2, "Read"}, {0x4, "Export"}, {0x1, "Destroy"}, {0x8, "Block"}, {0x10, "Partition Remove"}};
  static std::string text;
  text.clear();
  // The names follow the table, not the bit values: 0x7 gives "Read, Export, Destroy". Bits
  // without a row are skipped, so a mask made up of such bits reads "None".
  for (const auto& n : kNames) {
    if ((mask & n.bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += n.name;
  }
  if (text.empty()) text = "None";
  return text.c_str();
}

}  // namespace kelcon
