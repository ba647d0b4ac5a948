// The error table and DGetErrorString, checked against an independently written list of the rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "errors/error_table.h"
#include "log.h"
#include "qelvolib.h"

namespace {

// One list, expanded from expected_rows.inc by ROW, checks the table, the public header and the
// lookup, since the macro gives each name both as text and as the compiled constant. The tests
// compare the table row by row, then call DGetErrorString with buffers of the promised sizes, and
// last check that it leaves the log alone. Row order matters throughout: a few codes occur twice,
// and the lookup answers with the first row.
struct Expected {
  int32_t code;
  const char *name;
  const char *message;  // null: only the name is checked
  int32_t header_value;  // the public header's constant of the same name
};

// Every name below is also compiled as the header's constant.
const Expected kExpected[] = {
#define ROW(code, name, message) {code, #name, message, name},
#include "expected_rows.inc"
#undef ROW
};

constexpr char kDefaultName[] = "NOT_LISTED_ERROR";
// This differs from the end marker's own message, "Error not listed.", although the default name
// is the same as the marker's. A test can therefore tell whether the marker's row was returned by
// mistake.
constexpr char kDefaultMessage[] = "Not listed error. Please, check the informed value.";

// Output buffers of exactly the promised sizes on the heap, so that a longer write is caught by
// the address sanitizer; pre-filled so that a missing write shows.
struct Outputs {
  std::unique_ptr<char[]> name{new char[D_ERROR_NAME_MAX]};
  std::unique_ptr<char[]> message{new char[D_ERROR_MESSAGE_MAX]};
  Outputs() {
    std::memset(name.get(), 'x', D_ERROR_NAME_MAX);
    std::memset(message.get(), 'x', D_ERROR_MESSAGE_MAX);
    // With a terminator in the last byte from the start, comparing a buffer that was never written
    // stops inside it and fails on the x's.
    name[D_ERROR_NAME_MAX - 1] = message[D_ERROR_MESSAGE_MAX - 1] = '\0';
  }
  int32_t Get(int32_t code) { return DGetErrorString(code, name.get(), message.get()); }
};

TEST(ErrorTable, RowsAreTheExpectedOnesInOrderEndingWithTheMarker) {
  auto table = qelvo::ErrorTable();
  // The table has the 381 listed rows and the end marker. Both sizes are asserted first because
  // the loop indexes the table by the list's positions.
  ASSERT_EQ(table.size(), 382u);
  ASSERT_EQ(std::size(kExpected), 381u);
  for (size_t i = 0; i < std::size(kExpected); ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(table[i].code, kExpected[i].code) << "row " << i;
    EXPECT_STREQ(table[i].name, kExpected[i].name) << "row " << i;
    if (kExpected[i].message) {
      EXPECT_STREQ(table[i].message, kExpected[i].message) << "row " << i;
    } else {
      // A row whose wording is not pinned down must still have some text.
      EXPECT_GT(std::strlen(table[i].message), 0u) << "row " << i;
    }
  }
  EXPECT_EQ(table.back().code, -999999);
  EXPECT_STREQ(table.back().name, "NOT_LISTED_ERROR");
  EXPECT_STREQ(table.back().message, "Error not listed.");
}

// The limits count the terminator: 43 characters need a buffer of 44, and 61 need 62. A longer row
// would overrun callers who size their buffers by these constants, so the constants must grow with
// it.
TEST(ErrorTable, LongestNameIs43AndNoMessageExceeds61) {
  size_t longest_name = 0, longest_message = 0;
  for (const auto &row : qelvo::ErrorTable()) {
    longest_name = std::max(longest_name, std::strlen(row.name));
    longest_message = std::max(longest_message, std::strlen(row.message));
  }
  EXPECT_EQ(longest_name, 43u);
  EXPECT_LE(longest_message, 61u);
  EXPECT_EQ(D_ERROR_NAME_MAX, 44);
  EXPECT_EQ(D_ERROR_MESSAGE_MAX, 62);
}

TEST(ErrorTable, HeaderConstantsEqualTheTableCodes) {
  // A name missing from the header already stops the build, so this loop finds constants whose
  // value differs.
  for (const auto &e : kExpected) EXPECT_EQ(e.header_value, e.code) << e.name;
  EXPECT_EQ(D_ERROR_NOT_LISTED, -999999);
}

TEST(DGetErrorString, FirstRowOfEveryCodeIsReturnedWithinThePromisedBufferSizes) {
  std::map<int32_t, const Expected *> first;
  // emplace leaves an existing entry alone, so each code keeps the first of its rows, and three
  // repeats bring 381 down to 378.
  for (const auto &e : kExpected) first.emplace(e.code, &e);
  ASSERT_EQ(first.size(), 378u);  // 381 rows, three codes twice
  for (const auto &[code, e] : first) {
    SCOPED_TRACE(e->name);
    Outputs out;
    EXPECT_EQ(out.Get(code), code);
    EXPECT_STREQ(out.name.get(), e->name);
    // Where the list has no message, this checks only that the lookup agrees with the row
    // FindErrorRow gives, not the wording.
    EXPECT_STREQ(out.message.get(), e->message ? e->message : qelvo::FindErrorRow(code)->message);
  }
}

// The first rows are spelled out here, so swapping the two rows of 5040 in both the table and the
// list would pass the row comparison but fail this test.
TEST(DGetErrorString, DuplicateCodesGiveTheirFirstRow) {
  struct Case {
    int32_t code;
    const char *name;
    const char *message;
  };
  const Case cases[] = {
      {0, "SUCCESS", "Operation is successful."},
      {3, "D_SSL_CONNECT_FAILED", "Failed to initiate TLS handshake with HSM."},
      {5040, "D_ERR_CERTIFICATE_REVOKED", "Informed certificated is revoked."},
  };
  for (const auto &c : cases) {
    Outputs out;
    EXPECT_EQ(out.Get(c.code), c.code);
    EXPECT_STREQ(out.name.get(), c.name);
    EXPECT_STREQ(out.message.get(), c.message);
  }
}

TEST(DGetErrorString, SpotRows) {
  // The same buffers serve all four lookups, so each name must replace the previous one,
  // terminator included.
  Outputs out;
  EXPECT_EQ(out.Get(1009), 1009);
  EXPECT_STREQ(out.name.get(), "D_KEY_DEL_ERROR");
  EXPECT_STREQ(out.message.get(), "Falha ao remover chave.");
  EXPECT_EQ(out.Get(5178), 5178);
  EXPECT_STREQ(out.name.get(), "D_ERR_PWD_EXPIRED");
  EXPECT_EQ(out.Get(-18), -18);
  EXPECT_STREQ(out.name.get(), "D_ALL_LOAD_BALANCE_HSM_FAILED");
  EXPECT_EQ(out.Get(37040), 37040);
  EXPECT_STREQ(out.name.get(), "D_ERR_REPL_COOR_CANNOT_ADD_LOG");
}

TEST(DGetErrorString, CodesWithoutARowGiveTheDefaults) {
  // -999999 is the end marker's code: the marker stops the scan and its own message is never given.
  const int32_t codes[] = {1024, 1061, -999999, 4, -1, -9, -19, 1000, 1075, 2000, 3000, 3004,
                           4999, 5081, 5099, 37041, 10002, INT32_MIN, INT32_MAX, -5000};
  for (int32_t code : codes) {
    SCOPED_TRACE(code);
    Outputs out;
    out.Get(1009);  // leave a previous answer in the buffers
    // The return value separates the two outcomes: a listed code comes back unchanged, while any
    // code in this array gives -999999.
    EXPECT_EQ(out.Get(code), -999999);
    EXPECT_STREQ(out.name.get(), kDefaultName);
    EXPECT_STREQ(out.message.get(), kDefaultMessage);
  }
}

// Each output can be left out on its own, and the return value does not depend on them, so a call
// with two nulls still tells whether a code is listed.
TEST(DGetErrorString, NullOutputsAreSkipped) {
  Outputs out;
  EXPECT_EQ(DGetErrorString(1009, nullptr, out.message.get()), 1009);
  EXPECT_STREQ(out.message.get(), "Falha ao remover chave.");
  EXPECT_EQ(DGetErrorString(1009, out.name.get(), nullptr), 1009);
  EXPECT_STREQ(out.name.get(), "D_KEY_DEL_ERROR");
  EXPECT_EQ(DGetErrorString(1009, nullptr, nullptr), 1009);
  EXPECT_EQ(DGetErrorString(1024, nullptr, nullptr), -999999);
}

TEST(DGetErrorString, WritesNoLogLine) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::path(testing::TempDir()) / ("errors_log_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "qelvolib.log").string();
  qelvo::ConfigureLog(path.c_str(), qelvo::kLogDebug, true);  // every line flushed at once
  // This line makes the log file exist and proves that logging is on; otherwise an unchanged size
  // would show nothing.
  QLOG_DEBUG(nullptr, "before", nullptr);
  auto file = qelvo::LogFileNameFor(path.c_str(), static_cast<unsigned>(getpid()));
  ASSERT_TRUE(std::filesystem::exists(file));
  auto size = std::filesystem::file_size(file);
  Outputs out;
  // The calls cover a code with no row (1024) as well as null outputs, so a log line on either
  // path would make the file grow.
  out.Get(1001);
  out.Get(1024);
  DGetErrorString(1001, nullptr, nullptr);
  EXPECT_EQ(std::filesystem::file_size(file), size);
  // The log is closed before its directory is removed, so the logger does not keep a deleted file
  // open.
  qelvo::CloseLog();
  std::filesystem::remove_all(dir);
}

}  // namespace
