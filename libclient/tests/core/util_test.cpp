// The allocator and the small text routines shared by the exports.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>

#include "export_helpers.h"
#include "qelvolib.h"

namespace {

// Checks the allocator and three small helpers directly, without initialising the library. The
// blocks and buffers are examined byte by byte, beyond the requested size where that matters, to
// catch a write that is too short or too long.
TEST(Allocator, FreeOverwritesTheWholeAllocatedBlock) {
  DFree(nullptr);  // ignored
  auto *p = static_cast<unsigned char *>(DAlloc(10));
  ASSERT_NE(p, nullptr);
  memset(p, 0x11, 10);
  // The heap may hand out more than the 10 bytes asked for, and the overwrite has to cover those
  // as well.
  size_t usable = malloc_usable_size(p);
  ASSERT_GE(usable, 10u);
  // Called directly because the block can't be read any more once DFree has returned it.
  qelvo::FillReleased(p);  // what DFree does before the block returns to the heap
  for (size_t i = 0; i < usable; ++i) ASSERT_EQ(p[i], 0xFF) << i;
  DFree(p);
}

TEST(OutputBuffer, SizeQueryTooSmallAndExact) {
  const char result[] = "abcdef";
  uint32_t len = 0;
  EXPECT_EQ(qelvo::CopyOut(nullptr, result, 7, nullptr, &len), D_SUCCESS);
  EXPECT_EQ(len, 7u);
  char out[7] = {};
  len = 6;
  EXPECT_EQ(qelvo::CopyOut(nullptr, result, 7, out, &len), D_MORE_DATA);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(out[0], 0);  // nothing copied
  len = 7;
  EXPECT_EQ(qelvo::CopyOut(nullptr, result, 7, out, &len), D_SUCCESS);
  EXPECT_STREQ(out, "abcdef");
  EXPECT_EQ(qelvo::CopyOut(nullptr, result, 7, out, nullptr), D_INVALID_PARAM);
}

TEST(Hex, BothDirections) {
  const uint8_t bytes[] = {0x0A, 0xFF};
  // Two digits for each byte and a terminator: 2 * 2 + 1 = 5.
  char text[5];
  qelvo::BytesToHex(bytes, 2, text);
  EXPECT_STREQ(text, "0AFF");
  qelvo::BytesToHex(bytes, 0, text);
  EXPECT_STREQ(text, "");

  struct Case {
    const char *hex;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0aff", true, {0x0A, 0xFF}}, {"0AfF", true, {0x0A, 0xFF}}, {"", true, {}},
      {"abc", false, {}},           {"0g", false, {}},            {"zz", false, {}},
      {"0a f", false, {}},
  };
  // "abc" fails for its odd length, whereas "0a f" has an even length and fails for the space.
  for (auto &c : cases) {
    uint8_t out[8] = {};
    EXPECT_EQ(qelvo::HexStringToBytes(c.hex, out), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes) << c.hex;
    }
  }
}

TEST(ShortText, CopiesExactlyNBytes) {
  char field[8];
  memset(field, '#', sizeof(field));
  qelvo::FormatShortText(field, 4, "%d", 1234);
  EXPECT_EQ(std::string(field, 5), "1234#");  // no terminator added
  memset(field, '#', sizeof(field));
  qelvo::FormatShortText(field, 6, "%d", 42);
  // Unused bytes up to n become zero. The explicit length 7 is needed because the literal contains
  // zeros.
  EXPECT_EQ(std::string(field, 7), std::string("42\0\0\0\0#", 7));
}

}  // namespace
