// Lines of the HSM's log on the console's side: the date a line begins with, calendar-day comparison,
// a walk over a log's lines from the last to the first in bounded pieces, and the display form of a log
// file (through the library's DLogLineFormat).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>


namespace kelcon {

// The date and time a stored log line begins with, as a broken-down time (month from 0, year from
// 1900). Layouts: '|' at 46 and not at 20: "YYYY/MM/DD HH:MM:SS"; '|' at 20: YYMMDDhhmmss (2000 + YY);
// otherwise YYYMMDDhhmmss (1900 + YYY). Always 0; a short line gives zero fields.
int ParseLogLineTime(std::string_view line, struct tm* when);

// The calendar day of a broken-down time (its time of day ignored), in local time, for comparisons.
time_t CalendarDay(const struct tm& when);

// Reads `count` bytes at `offset` of a source into `out`: 0, or an error code (a short read is one).
using PieceReader = std::function<int32_t(uint64_t offset, uint32_t count, std::string* out)>;
// Sees one line, without its line feed; returns false to stop the walk.
using LineVisitor = std::function<bool(std::string_view line)>;

// Visits the lines of a source of `size` bytes from the last to the first, reading pieces of at most
// `piece_size` bytes from the end backwards. A piece that does not begin at byte 0 leaves its first line
// (which may be cut) to the next piece, so each line is seen whole exactly once; a line longer than a
// piece makes that piece grow. `on_piece` runs once per piece read. Returns 0, or the reader's error.
int32_t WalkLinesBackward(uint64_t size, uint32_t piece_size, const PieceReader& read, const LineVisitor& visit,
                          const std::function<void()>& on_piece = nullptr);

// Prints "." when the shared progress counter is a multiple of n (then restarts it), then counts one.
void PrintProgressDot(uint32_t n);

// Writes the display form of every line of `source` into `target` (both paths; the target is written
// whole or not at all). With both `start` and `end` given, lines dated outside those days are left out (an
// end before the start counts from the end to the start). 0, the code of DLogLineFormat, or 1 when a
// file cannot be opened or written.
int32_t FormatLogFile(const std::string& source, const struct tm* start, const struct tm* end,
                      const std::string& target, bool progress);
// As FormatLogFile without dates, the lines of `source` taken from the last to the first (32 KiB pieces).
// -1 on a read error.
int32_t ReverseFormatLogFile(const std::string& source, const std::string& target, bool progress);

}  // namespace kelcon
