// Result bytes shown on the screen or written to a local file, the date parser of the log filter and
// the text of a partition permission mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kelcon {

// How OutputBuffer shows the bytes on the screen.
enum PrintType : int {
  kPrintHexDump = 1,  // "%02X " with a wider gap after every 8th byte and a new line after every 16th
  kPrintChars = 2,    // the bytes as they are
  kPrintHex = 3,      // "%02X" without separators
  kPrintNone = 4,     // only a file; the prompt has no screen choice
};

// Asks for a local file ("Output File (local): " for kPrintNone, else `prompt`, or the default prompt
// "Output File (local) (ENTER to dump on screen) : " when none is given). A name writes the data there
// whole or not at all (mode 0600 when `secret`); ENTER shows it by `print_type`. 0 done, 1 failure
// (nothing is printed for a file that cannot be written: the caller reports success only on 0).
int OutputBuffer(const char* prompt, const uint8_t* data, size_t length, int print_type, bool secret = false);
int OutputBufferDefault(const uint8_t* data, size_t length, int print_type, bool secret = false);

// Reads "YYYY", "YYYY/MM[/DD]" or "YYYY-Mon[-DD]" into `date` (day, month 0-11 and years since 1900;
// every other field 0). Without a month or a day, mode 1 (start of the period) takes the first one and
// mode 2 (end) the last. 0, or -1 for a malformed text.
inline constexpr int kDateStart = 1;
inline constexpr int kDateEnd = 2;
int ParseDateFilter(const char* text, struct tm* date, int mode);

// The names of the set bits of a partition permission mask ("Read, Export, ..."), or "None". The text
// stays valid until the next call.
const char* PartitionPermissionsText(uint32_t mask);

}  // namespace kelcon
