// DLogLineFormat over every stored layout, short lines and lines of no layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qelvolib.h"

namespace {

// A layout is picked by where its bars stand. In A, 12 date digits and an 8-character field put
// the bar at index 20; B's third year digit moves it to 21, and 126 becomes 2026. The 'x' row
// gives 'x' - '0' = 72, so 72 * 10 + 9 = 729 and the year 2729.
TEST(LogLineFormat, EveryLayoutToTheDisplayForm) {
  struct Row {
    const char *what;
    std::string line;
    std::string want;
  } rows[] = {
      {"A: two-digit year", "191231235959ABCDEFGH|abc", "2019/12/31 23:59:59 ABCDEFGH abc"},
      {"A: nothing after the bar", "260102030405FIELD123|", "2026/01/02 03:04:05 FIELD123 "},
      {"B: three-digit year", "1260315101112SYSTEM  |hsm started\n", "2026/03/15 10:11:12 SYSTEM   hsm started\n"},
      {"C: three fields", "1261231235958INFO    |00001001       2|user admin request 2 result 0",
       "2026/12/31 23:59:58 INFO     00001001        2 user admin request 2 result 0"},
      {"D: display form", std::string(46, 'x') + "|tail", std::string(46, 'x') + " tail"},
      {"A wins over D", "191231235959ABCDEFGH|" + std::string(25, 'y') + "|z",
       "2019/12/31 23:59:59 ABCDEFGH " + std::string(25, 'y') + "|z"},
      {"not digits: a wrong year, no error", "x91231235959ABCDEFGH|t", "2729/12/31 23:59:59 ABCDEFGH t"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // A line of layout A or C grows by 8 characters, so with the terminator 9 extra bytes are just
    // enough. The '#' filling makes a missing terminator show up in the comparison.
    std::string out(row.line.size() + 9, '#');
    ASSERT_EQ(DLogLineFormat(row.line.c_str(), out.data()), 0);
    EXPECT_EQ(std::string(out.c_str()), row.want);
    EXPECT_LE(strlen(out.c_str()) + 1, row.line.size() + 9);  // the promised room is enough
  }
}

// The last line has a bar at 38, where C's second bar stands, but an 'x' at 21, so it must fail
// too.
TEST(LogLineFormat, LinesOfNoLayoutLeaveTheOutputUntouched) {
  // Too short to hold a bar at 20, 21 or 46, or holding none there: nothing past the line's end is read.
  const std::string lines[] = {"", "|", "abc", std::string(19, 'a') + "|", std::string(46, 'a'),
                               std::string(21, 'a') + "x" + std::string(16, 'b') + "|"};
  for (const std::string &line : lines) {
    SCOPED_TRACE(line);
    char out[128];
    memset(out, '#', sizeof out);
    EXPECT_EQ(DLogLineFormat(line.c_str(), out), D_BAD_DATA);
    EXPECT_EQ(out[0], '#');
  }
  char out[16];
  // "x" has no layout either, yet a null output gives D_INVALID_PARAM: pointers are checked before
  // the text.
  EXPECT_EQ(DLogLineFormat(nullptr, out), D_INVALID_PARAM);
  EXPECT_EQ(DLogLineFormat("x", nullptr), D_INVALID_PARAM);
}

}  // namespace
