// JSON writer: numbers, string escapes and UTF-8 handling, containers, options, depth and the buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "json/json.h"

using namespace qelvo;

namespace {

// The outcome of one write, with the text copied out so that it outlives the buffer.
struct Written {
  JsonRc rc;
  std::string text;
};

// Writes into a fresh buffer and leaves `v` to the caller, so the same tree can be written several
// times.
Written Write(JsonValue *v, const JsonOutputOptions *opts = nullptr) {
  JsonBuffer buf;
  JsonRc rc = JsonOutputToBuffer(v, &buf, opts);
  // A failed write may leave no bytes allocated, and a std::string must not be built from a null
  // pointer.
  Written w{rc, buf.bytes ? std::string(buf.bytes, buf.used) : ""};
  if (buf.bytes) {
    // The terminator sits just behind `used` and is not counted in it, which is what lets other
    // tests compare `bytes` as a C string.
    EXPECT_EQ(buf.bytes[buf.used], '\0');
  }
  JsonBufferReserve(&buf, 0);
  return w;
}

// Writes `v` inside an array and frees it.
Written WriteInArray(JsonValue *v, const JsonOutputOptions *opts = nullptr) {
  JsonArray *a = JsonNewArray();
  // From here the array holds `v`, so freeing the array below frees it too, and callers must not
  // use it afterwards unless it is a shared constant.
  EXPECT_EQ(JsonArrayAppend(a, v), kJsonOk);
  Written w = Write(JsonArrayValue(a), opts);
  JsonArrayFree(a);
  return w;
}

// Passes the length on, so an inner NUL and broken UTF-8 reach the value unchanged.
JsonValue *Bytes(const std::string &s) { return JsonValueNewString(s.data(), s.size()); }

// Doubles are rounded to six decimals and then lose trailing zeros down to one: 0.1234567 becomes
// 0.123457, 1234567.125000 becomes 1234567.125 and 2.000000 becomes 2.0. The kept zero makes the
// text read back as a double.
TEST(JsonWrite, Numbers) {
  struct Row {
    // Created along with the table and used up by the single WriteInArray call for its row, so
    // nothing is left to free after the loop.
    JsonValue *value;
    const char *text;
  } rows[] = {
      {JsonValueNewInteger(0), "[0]"},
      {JsonValueNewInteger(-1), "[-1]"},
      {JsonValueNewInteger(std::numeric_limits<int64_t>::max()), "[9223372036854775807]"},
      {JsonValueNewInteger(std::numeric_limits<int64_t>::min()), "[-9223372036854775808]"},
      {JsonValueNewDouble(2.0), "[2.0]"},  // the zero after the point stays
      {JsonValueNewDouble(1.5), "[1.5]"},
      {JsonValueNewDouble(0.0), "[0.0]"},
      {JsonValueNewDouble(-0.25), "[-0.25]"},
      {JsonValueNewDouble(100.0), "[100.0]"},
      {JsonValueNewDouble(-3.0), "[-3.0]"},
      {JsonValueNewDouble(1e-7), "[0.0]"},  // six decimals, as "%f" writes
      {JsonValueNewDouble(0.1234567), "[0.123457]"},
      {JsonValueNewDouble(1234567.125), "[1234567.125]"},
      {JsonValueNewDouble(1e20), "[100000000000000000000.0]"},
  };
  for (const Row &r : rows) {
    Written w = WriteInArray(r.value);
    EXPECT_EQ(w.rc, kJsonOk) << r.text;
    EXPECT_EQ(w.text, r.text);
  }
  // JSON has no text for these.
  for (double d : {INFINITY, -INFINITY, NAN}) EXPECT_EQ(WriteInArray(JsonValueNewDouble(d)).rc, kJsonRangeError);
}

TEST(JsonWrite, StringsAndEscapes) {
  struct Row {
    std::string bytes;
    JsonRc rc;
    const char *text;
  } rows[] = {
      {"plain text", kJsonOk, "[\"plain text\"]"},
      {"q\"b\\s/", kJsonOk, "[\"q\\\"b\\\\s/\"]"},
      {"\b\t\n\f\r", kJsonOk, "[\"\\b\\t\\n\\f\\r\"]"},
      {"\x01\x1f\x0b", kJsonOk, "[\"\\u0001\\u001f\\u000b\"]"},  // never raw in the text
      {"\x7f", kJsonOk, "[\"\x7f\"]"},
      {"\xc3\xa9", kJsonOk, "[\"\\u00e9\"]"},
      {"\xe2\x82\xac!", kJsonOk, "[\"\\u20ac!\"]"},
      {"\xef\xbf\xbd", kJsonOk, "[\"\\ufffd\"]"},
      {"\xef\xbf\xbf", kJsonOk, "[\"\\ufffd\"]"},        // U+FFFF
      {"\xef\xbf\xbe", kJsonOk, "[\"\\ufffd\"]"},        // U+FFFE
      {"\xed\xa0\x80", kJsonOk, "[\"\\ufffd\"]"},        // a surrogate code point
      {"\xc0\xaf", kJsonOk, "[\"\\ufffd\"]"},            // over-long "/"
      {"\xe0\x80\xaf", kJsonOk, "[\"\\ufffd\"]"},        // over-long, three bytes
      {"\x80x", kJsonOk, "[\"\\ufffdx\"]"},              // a continuation byte alone
      {"a\xc3", kJsonOk, "[\"a\\ufffd\"]"},              // cut short at the end
      {"\xc3" "A", kJsonOk, "[\"\\ufffdA\"]"},           // cut short by an ASCII byte
      {"\xf8\x88\x80\x80\x80", kJsonOk, "[\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"]"},
      {"\xf4\x90\x80\x80", kJsonOk, "[\"\\ufffd\"]"},    // above U+10FFFF
      {"\xf0\x9f\x98\x80", kJsonRangeError, ""},         // outside the Basic Multilingual Plane
      {std::string("ab\0cd", 5), kJsonOk, "[\"ab\"]"},  // a NUL ends the string
  };
  for (const Row &r : rows) {
    Written w = WriteInArray(Bytes(r.bytes));
    EXPECT_EQ(w.rc, r.rc) << r.text;
    // A refused string has no text to compare, so such rows check the code alone.
    if (r.rc == kJsonOk) {
      EXPECT_EQ(w.text, r.text);
    }
  }
  // By default the slash is written plain, as the second row above shows; the option adds the
  // backslash.
  JsonOutputOptions slash;
  slash.escape_slash = true;
  EXPECT_EQ(WriteInArray(Bytes("a/b"), &slash).text, "[\"a\\/b\"]");
}

TEST(JsonWrite, ContainersAndKeys) {
  JsonObject *o = JsonNewObject();
  JsonArray *inner = JsonNewArray();
  ASSERT_EQ(JsonArrayAppend(inner, JsonValueNewBool(true)), kJsonOk);
  ASSERT_EQ(JsonArrayAppend(inner, JsonValueNull()), kJsonOk);
  // The empty array has no other holder and belongs to `inner` once appended.
  ASSERT_EQ(JsonArrayAppend(inner, JsonArrayValue(JsonNewArray())), kJsonOk);
  ASSERT_EQ(JsonObjectSet(o, "z", JsonValueNewInteger(1)), kJsonOk);
  ASSERT_EQ(JsonObjectSet(o, "a\"\xc3\xa9", JsonArrayValue(inner)), kJsonOk);
  ASSERT_EQ(JsonObjectSet(o, "e", JsonObjectValue(JsonNewObject())), kJsonOk);
  Written w = Write(JsonObjectValue(o));
  EXPECT_EQ(w.rc, kJsonOk);
  // The order z, a, e is that of insertion, not of the alphabet, and empty containers are written
  // without anything inside.
  EXPECT_EQ(w.text, "{\"z\":1,\"a\\\"\\u00e9\":[true,null,[]],\"e\":{}}");
  // Releases the inner containers as well, since each was handed to its parent.
  JsonObjectFree(o);
}

TEST(JsonWrite, Options) {
  const std::string text = "{\"a\":1,\"b\":[1,2],\"c\":{\"d\":[3]},\"e\":[]}";
  JsonValue *v = nullptr;
  // One tree serves all rows: writing does not change it, so only the options can make the outputs
  // differ.
  ASSERT_EQ(JsonParseString(&v, text.data(), text.size(), nullptr, nullptr), kJsonOk);

  struct Row {
    // A function per row changes just the options it is about and leaves the rest at their
    // defaults.
    std::function<void(JsonOutputOptions &)> set;
    const char *text;
  } rows[] = {
      {[](JsonOutputOptions &) {}, "{\"a\":1,\"b\":[1,2],\"c\":{\"d\":[3]},\"e\":[]}"},
      {[](JsonOutputOptions &o) { o.blank_after_colon = true; },
       "{\"a\": 1,\"b\": [1,2],\"c\": {\"d\": [3]},\"e\": []}"},
      {[](JsonOutputOptions &o) { o.newline_after_top = true; },
       "{\"a\":1,\"b\":[1,2],\"c\":{\"d\":[3]},\"e\":[]}\n"},
      {[](JsonOutputOptions &o) { o.indent = 2; },
       "{\n  \"a\":1,\n  \"b\":[\n    1,\n    2\n  ],\n  \"c\":{\"d\":[3]},\n  \"e\":[]\n}"},
      {[](JsonOutputOptions &o) {
         // An indent of 1 means one tab per level, while the row above with 2 gives two blanks per
         // level.
         o.indent = 1;
         // Without this a container with a single member stays on one line, as {"d":[3]} does in
         // the row above. With it such containers are spread out too, while empty ones stay closed
         // up.
         o.indent_single_member = true;
         o.blank_after_colon = true;
       },
       "{\n\t\"a\": 1,\n\t\"b\": [\n\t\t1,\n\t\t2\n\t],\n\t\"c\": {\n\t\t\"d\": [\n\t\t\t3\n\t\t]\n\t},\n\t\"e\": []\n}"},
  };
  for (const Row &r : rows) {
    // Fresh for each row, so no setting carries over from the one before.
    JsonOutputOptions opts;
    r.set(opts);
    Written w = Write(v, &opts);
    EXPECT_EQ(w.rc, kJsonOk);
    EXPECT_EQ(w.text, r.text);
  }
  JsonValueFree(v);
}

// Builds a chain of arrays and returns the outermost, which the caller frees. The loop starts at 1
// because the outer array is already the first level: depth 1 gives "[]" and depth 3 gives
// "[[[]]]".
JsonValue *NestedArrays(int depth) {
  JsonArray *outer = JsonNewArray();
  JsonArray *a = outer;
  for (int i = 1; i < depth; ++i) {
    JsonArray *child = JsonNewArray();
    EXPECT_EQ(JsonArrayAppend(a, JsonArrayValue(child)), kJsonOk);
    a = child;
  }
  return JsonArrayValue(outer);
}

// The top value is level 0: with the default 25 the writer takes 26 nested containers.
TEST(JsonWrite, DepthLimit) {
  // A chain of n arrays reaches level n - 1, so it needs a max_depth of at least n - 1: 3 arrays
  // pass with 2, 4 do not. The parser counts the top as level 1 and so takes one container fewer
  // for the same number.
  struct Row {
    int depth;
    uint16_t max_depth;
    JsonRc rc;
  } rows[] = {{26, 25, kJsonOk}, {27, 25, kJsonRangeError}, {3, 2, kJsonOk}, {4, 2, kJsonRangeError}, {1, 0, kJsonOk}};
  for (const Row &r : rows) {
    JsonValue *v = NestedArrays(r.depth);
    JsonOutputOptions opts;
    opts.max_depth = r.max_depth;
    Written w = Write(v, &opts);
    EXPECT_EQ(w.rc, r.rc) << r.depth;
    if (r.rc == kJsonOk) {
      EXPECT_EQ(w.text, std::string(r.depth, '[') + std::string(r.depth, ']'));
    }
    JsonValueFree(v);
  }
}

TEST(JsonWrite, AppendsToTheBufferAndLeavesItAloneOnFailure) {
  JsonBuffer buf;
  JsonValue *ok = JsonArrayValue(JsonNewArray());
  ASSERT_EQ(JsonOutputToBuffer(ok, &buf, nullptr), kJsonOk);
  // Appends directly behind the first text with no separator. The writer takes a bare bool as top
  // value, which the parser would refuse.
  ASSERT_EQ(JsonOutputToBuffer(JsonValueNewBool(true), &buf, nullptr), kJsonOk);
  EXPECT_STREQ(buf.bytes, "[]true");
  EXPECT_EQ(buf.used, 6u);
  // Strictly greater, because the terminator needs a byte beyond `used`.
  EXPECT_GT(buf.capacity, buf.used);
  EXPECT_GE(buf.growth_count, 1u);

  // A failure half-way (the second member cannot be written) leaves the text as it was.
  JsonArray *bad = JsonNewArray();
  // The length 33 is that of the text without its terminator. This member can be written, so the
  // failure comes only at the next one, with output already under way.
  ASSERT_EQ(JsonArrayAppend(bad, JsonValueNewString("long enough to have been appended", 33)), kJsonOk);
  ASSERT_EQ(JsonArrayAppend(bad, JsonValueNewString("\xf0\x9f\x98\x80", 4)), kJsonOk);
  // The four-byte character lies outside the Basic Multilingual Plane, which the writer refuses
  // with a range error.
  EXPECT_EQ(JsonOutputToBuffer(JsonArrayValue(bad), &buf, nullptr), kJsonRangeError);
  EXPECT_STREQ(buf.bytes, "[]true");
  EXPECT_EQ(buf.used, 6u);
  // Checks the whole unused part, not just the terminator: no piece of the abandoned text may
  // remain behind `used`.
  for (size_t i = buf.used; i < buf.capacity; ++i) ASSERT_EQ(buf.bytes[i], '\0') << i;

  EXPECT_EQ(JsonOutputToBuffer(nullptr, &buf, nullptr), kJsonArgError);
  EXPECT_EQ(JsonOutputToBuffer(ok, nullptr, nullptr), kJsonArgError);
  JsonArrayFree(bad);
  JsonValueFree(ok);
  // Reserving 0 gives the memory back and returns the buffer to its empty state, as the three
  // checks below confirm.
  JsonBufferReserve(&buf, 0);
  EXPECT_EQ(buf.bytes, nullptr);
  EXPECT_EQ(buf.capacity, 0u);
  EXPECT_EQ(buf.used, 0u);
}

TEST(JsonWrite, BufferReserve) {
  JsonBuffer buf;
  ASSERT_EQ(JsonBufferReserve(&buf, 10), kJsonOk);
  EXPECT_EQ(buf.capacity, 10u);
  EXPECT_EQ(buf.growth_count, 1u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(buf.bytes[i], '\0');
  // Marks the old bytes, so the check after growing can tell kept bytes from added ones. `used` is
  // still 0 here, so growth must keep the full old capacity, not just the used part.
  std::memset(buf.bytes, 'x', 10);
  ASSERT_EQ(JsonBufferReserve(&buf, 5), kJsonOk);  // never shrinks
  EXPECT_EQ(buf.capacity, 10u);
  ASSERT_EQ(JsonBufferReserve(&buf, 20), kJsonOk);
  EXPECT_EQ(buf.growth_count, 2u);
  EXPECT_EQ(std::string(buf.bytes, 10), std::string(10, 'x'));
  // The added bytes are cleared, which keeps the unused part of a buffer zero.
  for (size_t i = 10; i < 20; ++i) EXPECT_EQ(buf.bytes[i], '\0');
  EXPECT_EQ(JsonBufferReserve(nullptr, 4), kJsonArgError);
  ASSERT_EQ(JsonBufferReserve(&buf, 0), kJsonOk);
  EXPECT_EQ(buf.bytes, nullptr);
  // Releasing also resets the growth counter, so a reused buffer counts from the start.
  EXPECT_EQ(buf.growth_count, 0u);
}

// The result is far longer than in the other tests, so text already written has to survive the
// buffer being moved to larger blocks.
TEST(JsonWrite, LargeDocumentGrowsTheBuffer) {
  JsonArray *a = JsonNewArray();
  std::string expected = "[";
  // The factor makes the numbers grow from one to eight digits. The largest, 4999 * 7919 =
  // 39587081, still fits an int.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(JsonArrayAppend(a, JsonValueNewInteger(i * 7919)), kJsonOk);
    // The comma goes before each number but the first, which matches the writer's form with no
    // blanks.
    expected += (i ? "," : "") + std::to_string(i * 7919);
  }
  expected += "]";
  Written w = Write(JsonArrayValue(a));
  EXPECT_EQ(w.rc, kJsonOk);
  EXPECT_EQ(w.text, expected);
  JsonArrayFree(a);
}

}  // namespace
