// Dates of the access tokens and of log lines, and the backward walk over a log's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "users/access_tokens.h"
#include "hsm/log_lines.h"

namespace kelcon {
namespace {

// The token date tests use an outside judge: Shell runs a command and hands back its output
// without the final line feeds, so text from GNU date can be compared exactly, while InTimeZone
// switches the zone of the whole process for one scope. The log tests stay in memory. FakeLog
// serves a string through the reader that WalkLinesBackward calls and counts the reads and bytes,
// which lets a test check how much was fetched as well as what was seen. SplitLines gives the
// lines in forward order, to be reversed for comparison.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class InTimeZone {
 public:
  explicit InTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The value is copied before setenv, which may overwrite or free the text that getenv pointed
    // to.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~InTimeZone() {
    // An unset TZ means the system's default zone and an empty one does not, so the two are
    // restored differently. The tzset that follows makes the C library take up the restored value.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The expiration typed at "Issue" is a GMT time whatever the workstation's zone: GNU date reads the
// seconds back as the same calendar time.
TEST(AccessTokenDates, TypedDatesAreGmtInEveryZone) {
  const struct {
    const char* typed;
    const char* shown;  // date -u +"%Y%m%d %H%M%S"
  } rows[] = {
      {"20301231", "20301231 000000"},
      {"20301231 235959", "20301231 235959"},
      {"19700101", "19700101 000000"},
      {"20240229 120000", "20240229 120000"},
      {"20261025 013000", "20261025 013000"},  // a night when some zones change their clocks
  };
  // The second zone exposes a conversion through local time: read as local in Sao Paulo,
  // "19700101" would give 10800 seconds instead of 0.
  for (const char* zone : {"UTC", "America/Sao_Paulo"}) {
    InTimeZone tz(zone);
    for (const auto& row : rows) {
      ASSERT_EQ(IsDateTimeText(row.typed), 1) << row.typed;
      int64_t seconds = DateTextToTime(row.typed);
      EXPECT_EQ(Shell("TZ=" + std::string(zone) + " date -u -d @" + std::to_string(seconds) + " +'%Y%m%d %H%M%S'"),
                row.shown)
          << zone << " " << row.typed;
      char text[32];
      // Offset 8 holds the blank, so the hour starts at 9: "20301231 235959" becomes "2030/12/31
      // 23:59:59".
      std::string expected = std::string(row.shown).substr(0, 4) + "/" + std::string(row.shown).substr(4, 2) + "/" +
                             std::string(row.shown).substr(6, 2) + " " + std::string(row.shown).substr(9, 2) + ":" +
                             std::string(row.shown).substr(11, 2) + ":" + std::string(row.shown).substr(13, 2);
      EXPECT_EQ(FormatTokenTime(seconds, text, sizeof text, "none"), expected);
    }
  }
  char text[32];
  // Only -1 is tried with the fallback text. Zero is a real date, since the 19700101 row must come
  // out as 1970/01/01 00:00:00.
  EXPECT_STREQ(FormatTokenTime(-1, text, sizeof text, "none"), "none");
}

// Length and characters both count: "20301231T235959" has the accepted 15 characters but a letter
// where the blank belongs, and 7, 9 or 14 characters are refused. A null pointer and six digits
// are accepted.
TEST(AccessTokenDates, OnlyDigitsAndBlanksOfKnownLengths) {
  EXPECT_EQ(IsDateTimeText(nullptr), 1);
  for (const char* bad : {"2030-12-31", "2030123", "203012311", "20301231T235959", "20301231 23595"}) {
    EXPECT_EQ(IsDateTimeText(bad), 0) << bad;
  }
  EXPECT_EQ(IsDateTimeText("203012"), 1);
}

// A line of the display layout: '|' at 46 and nowhere at 20.
std::string DisplayLine(const std::string& date) {
  std::string line = date + " INFO     00001001       2 ";
  // A 19-character date and the 27 characters after it already make 46. The resize holds the bar
  // at that offset for a date of another length.
  line.resize(46, ' ');
  return line + "|user alice request 2 result 0";
}

TEST(LogLineTime, EveryLayout) {
  // A three-digit year counts from 1900, so 124 is 2024 and 099 is 1999, while the two-digit 24
  // also means 2024. The cut line "12403" still returns 0, with year and month read and the rest
  // zero.
  const struct {
    std::string line;
    int year, month, day, hour, minute, second;  // year and month as people write them
  } rows[] = {
      {"240315101112INFO    |user alice", 2024, 3, 15, 10, 11, 12},                           // '|' at 20
      {"1240315101112INFO    |00001001       2|user alice request 2", 2024, 3, 15, 10, 11, 12},  // '|' at 21, 38
      {"0991231235959SYSTEM  |emulator started", 1999, 12, 31, 23, 59, 59},                  // '|' at 21
      {DisplayLine("2031/02/28 23:59:30"), 2031, 2, 28, 23, 59, 30},                          // '|' at 46
      {"12403", 2024, 3, 0, 0, 0, 0},                                                           // cut short
  };
  for (const auto& row : rows) {
    struct tm when{};
    EXPECT_EQ(ParseLogLineTime(row.line, &when), 0);
    EXPECT_EQ(when.tm_year + 1900, row.year) << row.line;
    EXPECT_EQ(when.tm_mon + 1, row.month) << row.line;
    EXPECT_EQ(when.tm_mday, row.day) << row.line;
    EXPECT_EQ(when.tm_hour, row.hour) << row.line;
    EXPECT_EQ(when.tm_min, row.minute) << row.line;
    EXPECT_EQ(when.tm_sec, row.second) << row.line;
  }
}

// These are the first and last second of one day, then the second after it. Only equality and
// order are checked, not the distance between days.
TEST(LogLineTime, DaysCompareWithoutTheirTimeOfDay) {
  struct tm morning{}, night{}, next{};
  ParseLogLineTime("1240315000001INFO    |a", &morning);
  ParseLogLineTime("1240315235959INFO    |b", &night);
  ParseLogLineTime("1240316000000INFO    |c", &next);
  EXPECT_EQ(CalendarDay(morning), CalendarDay(night));
  EXPECT_LT(CalendarDay(night), CalendarDay(next));
}

// The log as a source of pieces, counting what was read.
struct FakeLog {
  std::string text;
  uint64_t bytes_read = 0;
  // Counted from 0, so 2 fails the third read; -1 matches no read.
  int32_t fail_at_read = -1;  // the read of that number fails
  int reads = 0;
  // The reader keeps a pointer to this object, so the FakeLog must stay alive and in place while
  // the reader is in use.
  PieceReader Reader() {
    return [this](uint64_t offset, uint32_t count, std::string* out) -> int32_t {
      // A failing read is counted in reads but adds nothing to bytes_read.
      if (reads++ == fail_at_read) return 1017;
      *out = text.substr(offset, count);
      bytes_read += out->size();
      return 0;
    };
  }
};

// A line feed ends a line rather than separating two: "\n\n\n" gives three empty lines, a final
// line feed adds none, and a tail without one still counts.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

TEST(BackwardLogWalk, EveryLineOnceWhateverThePieces) {
  std::string long_line(100, 'L');
  const std::string logs[] = {
      "a\nbb\nccc\ndddd\n",
      "first line\nsecond\n\nfourth after an empty one\nno line feed at the end",
      "1\n" + long_line + "\n22\n333\n",  // a line longer than most pieces
      "\n\n\n",
      "only one line\n",
  };
  for (const std::string& text : logs) {
    std::vector<std::string> expected = SplitLines(text);
    std::reverse(expected.begin(), expected.end());
    // A piece of 1 puts a boundary at every byte, and 1000 exceeds each of these logs, so one
    // piece can hold everything. The 100-character line has to be joined from several pieces at
    // every size up to 64.
    for (uint32_t piece : {1u, 2u, 3u, 5u, 7u, 16u, 64u, 1000u}) {
      FakeLog log{text};
      std::vector<std::string> seen;
      int pieces = 0;
      int32_t rv = WalkLinesBackward(
          text.size(), piece, log.Reader(),
          [&](std::string_view line) {
            // The line is copied because the view may point into a buffer that the walk reuses.
            seen.emplace_back(line);
            return true;
          },
          [&] { ++pieces; });
      ASSERT_EQ(rv, 0);
      EXPECT_EQ(seen, expected) << "piece " << piece << " of " << text;
      EXPECT_GE(pieces, 1);
    }
  }
}

TEST(BackwardLogWalk, StopsEarlyAndReadsOnlyWhatItNeeds) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  FakeLog log{text};
  std::vector<std::string> seen;
  ASSERT_EQ(WalkLinesBackward(text.size(), 64, log.Reader(),
                              [&](std::string_view line) {
                                seen.emplace_back(line);
                                // The third line makes this 3 < 3, which is false and ends the
                                // walk; stopping this way still returns 0. Those lines take 27
                                // bytes, so a single piece of 64 is enough.
                                return seen.size() < 3;
                              }),
            0);
  EXPECT_EQ(seen, (std::vector<std::string>{"line 999", "line 998", "line 997"}));
  EXPECT_LE(log.bytes_read, 64u);

  FakeLog failing{text};
  // Two pieces arrive before the failure, and the reader's own code, 1017, must come back
  // unchanged.
  failing.fail_at_read = 2;
  EXPECT_EQ(WalkLinesBackward(text.size(), 64, failing.Reader(), [](std::string_view) { return true; }), 1017);
  EXPECT_EQ(WalkLinesBackward(0, 64, log.Reader(), [](std::string_view) {
              ADD_FAILURE() << "an empty log has no line";
              return true;
            }),
            0);
}

}  // namespace
}  // namespace kelcon
