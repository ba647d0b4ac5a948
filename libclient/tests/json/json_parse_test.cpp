// JSON parser: tables of valid and invalid texts with their codes, nesting limits, duplicates, the
// position record and locale independence.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json/json.h"

using namespace qelvo;

namespace {

// Parses and writes back compactly; "" when either step fails.
std::string RoundTrip(const std::string &text, JsonRc *rc, const JsonParseOptions *opts = nullptr) {
  // Starts as null because the parser sets it only on success. The failure branch below checks
  // that it is still null, so that path has nothing to free.
  JsonValue *v = nullptr;
  *rc = JsonParseString(&v, text.data(), text.size(), opts, nullptr);
  // The parse code goes out through `rc` before either return, so callers may pass an
  // uninitialised variable and read it after the call.
  if (*rc != kJsonOk) {
    EXPECT_EQ(v, nullptr);
    return "";
  }
  JsonBuffer buf;
  // The write code is not passed on. A failed write shows as "" with `*rc` still kJsonOk, which
  // matches no row that expects a written text.
  JsonRc wrc = JsonOutputToBuffer(v, &buf, nullptr);
  // The copy goes by `used` and must be taken before the buffer is released on the next line.
  std::string out = wrc == kJsonOk ? std::string(buf.bytes, buf.used) : "";
  // Reserving 0 bytes is how a JsonBuffer is released: it frees the bytes and resets the fields.
  JsonBufferReserve(&buf, 0);
  JsonValueFree(v);
  return out;
}

// Repeats `open` depth times, then `close` depth times: Nested(2) gives "[[]]". With the pair
// {"a":[ and ]} one repetition adds two levels, an object and an array, so Nested(12, ...) is 24
// levels deep.
std::string Nested(int depth, const char *open = "[", const char *close = "]") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonParse, ValidTexts) {
  struct Row {
    std::string text, written;
  } rows[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {" \t\r\n[\n]\n ", "[]"},
      {"[ 1 , -2 , 0 , -0 ]", "[1,-2,0,0]"},
      {"[9223372036854775807,-9223372036854775808]", "[9223372036854775807,-9223372036854775808]"},
      {"[1.5,-0.25,2.0,1e2,1E-2,2.5e+1,0.5E1,-0e0]", "[1.5,-0.25,2.0,100.0,0.01,25.0,5.0,-0.0]"},
      {"[-1e-300,-0.0]", "[-0.0,-0.0]"},  // a negative below six decimals keeps its sign and reads back
      {"[1e-400]", "[0.0]"},  // below the smallest double: zero
      {"{\"a\":true,\"b\":false,\"c\":null}", "{\"a\":true,\"b\":false,\"c\":null}"},
      {"{\"a\":{\"b\":[{},[],\"\"]}}", "{\"a\":{\"b\":[{},[],\"\"]}}"},
      {"{\"\":1}", "{\"\":1}"},
      {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\"]"},
      {"[\"\\u0041\\u00e9\\u20AC\\u007f\"]", "[\"A\\u00e9\\u20ac\x7f\"]"},
      {"[\"\xc3\xa9\xe2\x82\xac\"]", "[\"\\u00e9\\u20ac\"]"},  // raw UTF-8 passes as it is
      {"[\"\\ud7ff\\ue000\"]", "[\"\\ud7ff\\ue000\"]"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},  // duplicates survive
      {"[true,false,null,\"x\",{\"k\":[1,{\"m\":null}]}]", "[true,false,null,\"x\",{\"k\":[1,{\"m\":null}]}]"},
  };
  for (const Row &r : rows) {
    // Needs no initial value, since RoundTrip assigns it before returning. It is read in a
    // separate statement after the call, so the order is certain.
    JsonRc rc;
    EXPECT_EQ(RoundTrip(r.text, &rc), r.written) << r.text;
    EXPECT_EQ(rc, kJsonOk) << r.text << " " << JsonRcName(rc);
  }
}

// The code depends on where the text stops as well as on what is wrong. "[tru]" is a bad keyword,
// but "[tr" ends inside the word and counts as an unbalanced collection; "[12" and an unclosed
// string behave the same. Texts shorter than two bytes are refused earlier with a range error.
TEST(JsonParse, InvalidTextsAndTheirCodes) {
  struct Row {
    // A std::string rather than a char pointer, so the row with a NUL between the brackets keeps
    // its three bytes and a row can hold the result of Nested.
    std::string text;
    JsonRc rc;
  } rows[] = {
      {"", kJsonRangeError},
      {"[", kJsonRangeError},
      {"12", kJsonParseInvalidChar},  // the top value must be an object or an array
      {"\"ab\"", kJsonParseInvalidChar},
      {"true", kJsonParseInvalidChar},
      {"[1,]", kJsonParseInvalidChar},
      {"[,1]", kJsonParseInvalidChar},
      {"[1 2]", kJsonParseInvalidChar},
      {"[1]x", kJsonParseInvalidChar},
      {"[] []", kJsonParseInvalidChar},
      {"[.5]", kJsonParseInvalidChar},
      {"[+1]", kJsonParseInvalidChar},
      {"[\"a\tb\"]", kJsonParseInvalidChar},  // raw control characters inside strings
      {"[\"a\nb\"]", kJsonParseInvalidChar},
      {"[\"a\x1f\"]", kJsonParseInvalidChar},
      {"[\x01]", kJsonParseInvalidChar},
      {"[\x0b]", kJsonParseInvalidChar},
      {std::string("[\0]", 3), kJsonParseInvalidChar},
      {"[\xc3\xa9]", kJsonParseInvalidChar},
      {"[/**/]", kJsonParseInvalidChar},  // comments are off by default
      {"{\"a\":1:2}", kJsonParseInvalidChar},
      {"[tru]", kJsonParseInvalidKeyword},
      {"[nulL]", kJsonParseInvalidKeyword},
      {"[fals e]", kJsonParseInvalidKeyword},
      {"[\"\\x\"]", kJsonParseInvalidEscapeSequence},
      {"[\"\\U0041\"]", kJsonParseInvalidEscapeSequence},
      {"[\"\\'\"]", kJsonParseInvalidEscapeSequence},
      {"[\"\\u12G4\"]", kJsonParseInvalidUnicodeSequence},
      {"[\"\\u12\"]", kJsonParseInvalidUnicodeSequence},
      {"[\"\\ud800\"]", kJsonParseInvalidUnicodeSequence},  // high surrogate without its low half
      {"[\"\\ud800x\"]", kJsonParseInvalidUnicodeSequence},
      {"[\"\\ud800\\n\"]", kJsonParseInvalidUnicodeSequence},
      {"[\"\\ud800\\u0041\"]", kJsonParseInvalidUnicodeSequence},
      {"[\"\\ud800\\ud800\"]", kJsonParseInvalidUnicodeSequence},
      {"[\"\\udc00\"]", kJsonParseInvalidUnicodeSequence},  // low surrogate alone
      {"[\"\\ufffe\"]", kJsonParseInvalidUnicodeSequence},
      {"[\"\\uFFFF\"]", kJsonParseInvalidUnicodeSequence},
      {"[01]", kJsonParseInvalidNumber},
      {"[-01]", kJsonParseInvalidNumber},
      {"[-]", kJsonParseInvalidNumber},
      {"[-a]", kJsonParseInvalidNumber},
      {"[1.]", kJsonParseInvalidNumber},
      {"[1.e5]", kJsonParseInvalidNumber},
      {"[1e]", kJsonParseInvalidNumber},
      {"[1e+]", kJsonParseInvalidNumber},
      {"[9223372036854775808]", kJsonParseInvalidNumber},  // outside the signed 64-bit range
      {"[-9223372036854775809]", kJsonParseInvalidNumber},
      {"[123456789012345678901234567890]", kJsonParseInvalidNumber},
      {"[1e999]", kJsonParseInvalidNumber},  // beyond the largest double
      {"[-1e999]", kJsonParseInvalidNumber},
      {"[[]", kJsonParseUnbalancedCollection},
      {"[]]", kJsonParseUnbalancedCollection},
      {"[}", kJsonParseUnbalancedCollection},
      {"{]", kJsonParseUnbalancedCollection},
      {"{\"a\":1]", kJsonParseUnbalancedCollection},
      {"[1,{\"a\":[]}}", kJsonParseUnbalancedCollection},
      {"{\"a\":1", kJsonParseUnbalancedCollection},
      {"[\"abc", kJsonParseUnbalancedCollection},
      {"[12", kJsonParseUnbalancedCollection},
      {"[tr", kJsonParseUnbalancedCollection},
      {"{a:1}", kJsonParseExpectedKey},
      {"{\"a\":1,}", kJsonParseExpectedKey},
      {"{,}", kJsonParseExpectedKey},
      {"{1:2}", kJsonParseExpectedKey},
      {"{\"a\" 1}", kJsonParseExpectedColon},
      {"{\"a\",1}", kJsonParseExpectedColon},
      {"{\"a\"}", kJsonParseExpectedColon},
      {Nested(26), kJsonParseNestingDepthReached},
  };
  for (const Row &r : rows) {
    JsonValue *v = nullptr;
    // Filled in by the call even for the rows that are too short to parse, which is why its code
    // can be compared on every pass.
    JsonParsePosition pos;
    JsonRc rc = JsonParseString(&v, r.text.data(), r.text.size(), nullptr, &pos);
    EXPECT_EQ(rc, r.rc) << "'" << r.text << "' gave " << JsonRcName(rc) << ", want " << JsonRcName(r.rc);
    EXPECT_EQ(pos.code, rc);
    // Several rows fail after containers have been built, such as [1,{"a":[]}}. The caller must
    // still get null, so the parser has to free the partial tree itself.
    EXPECT_EQ(v, nullptr) << r.text;
  }
}

// Bad arguments are told apart: a missing output pointer or text is an argument error, a length
// below two is a range error.
TEST(JsonParse, ArgumentErrors) {
  JsonValue *v = nullptr;
  EXPECT_EQ(JsonParseString(nullptr, "[]", 2, nullptr, nullptr), kJsonArgError);
  EXPECT_EQ(JsonParseString(&v, nullptr, 2, nullptr, nullptr), kJsonArgError);
  // The literal holds two bytes, but the given length of 1 decides, so this is refused as too
  // short rather than parsed up to the terminator.
  EXPECT_EQ(JsonParseString(&v, "[]", 1, nullptr, nullptr), kJsonRangeError);
  EXPECT_EQ(v, nullptr);
  // Only `length` bytes are read.
  EXPECT_EQ(JsonParseString(&v, "[]garbage", 2, nullptr, nullptr), kJsonOk);
  JsonValueFree(v);
}

// The limit counts containers with the top one as level 1. Three nested arrays pass with a limit
// of 3, four do not, and a limit of 0 refuses even "[]".
TEST(JsonParse, NestingDepthLimit) {
  struct Row {
    std::string text;
    uint16_t max_depth;
    JsonRc rc;
  } rows[] = {
      {Nested(25), 25, kJsonOk},
      {Nested(26), 25, kJsonParseNestingDepthReached},
      {Nested(12, "{\"a\":[", "]}"), 25, kJsonOk},  // 24 levels, objects and arrays alike
      {Nested(13, "{\"a\":[", "]}"), 25, kJsonParseNestingDepthReached},
      {Nested(3), 3, kJsonOk},
      {Nested(4), 3, kJsonParseNestingDepthReached},
      {Nested(200), 200, kJsonOk},  // beyond the stack kept without allocation
      {Nested(201), 200, kJsonParseNestingDepthReached},
      {"[]", 0, kJsonParseNestingDepthReached},
  };
  for (const Row &r : rows) {
    JsonParseOptions opts;
    // Set on a fresh options object per row, so the other options keep their defaults.
    opts.max_depth = r.max_depth;
    JsonValue *v = nullptr;
    EXPECT_EQ(JsonParseString(&v, r.text.data(), r.text.size(), &opts, nullptr), r.rc)
        << r.text.size() << " bytes, max " << r.max_depth;
    // For refused rows `v` is still null, which JsonValueFree accepts, so both outcomes share this
    // line.
    JsonValueFree(v);
  }
  // Objects and arrays count alike: 25 mixed levels parse with the defaults.
  std::string mixed;
  // Twelve object and array pairs make 24 levels and the inner {} is the 25th, exactly the default
  // limit. One more level would be refused.
  for (int i = 0; i < 12; ++i) mixed += "{\"a\":[";
  mixed += "{}";
  for (int i = 0; i < 12; ++i) mixed += "]}";
  JsonRc rc;
  // `rc` needs no check of its own: a failed parse would return "" and the comparison would fail.
  // It also shows that the writer's default depth takes these 25 levels.
  EXPECT_EQ(RoundTrip(mixed, &rc), mixed);
}

TEST(JsonParse, DuplicateKeysKeptLookupFindsTheFirst) {
  const std::string text = "{\"id\":\"first\",\"x\":1,\"id\":\"second\"}";
  JsonValue *v = nullptr;
  ASSERT_EQ(JsonParseString(&v, text.data(), text.size(), nullptr, nullptr), kJsonOk);
  // Borrowed from `v`: the object belongs to the parsed tree and goes with the JsonValueFree
  // below, so it must not be freed separately.
  JsonObject *o = JsonValueGetObject(v);
  // The length counts members, not distinct keys, so both "id" entries are included.
  EXPECT_EQ(JsonObjectLength(o), 3u);
  EXPECT_STREQ(JsonStringCStr(JsonValueGetString(JsonObjectGet(o, "id"))), "first");
  // Setting replaces the first in place; the second stays.
  ASSERT_EQ(JsonObjectSet(o, "id", JsonValueNewString("new", 3)), kJsonOk);
  JsonBuffer buf;
  ASSERT_EQ(JsonOutputToBuffer(v, &buf, nullptr), kJsonOk);
  EXPECT_STREQ(buf.bytes, "{\"id\":\"new\",\"x\":1,\"id\":\"second\"}");
  JsonBufferReserve(&buf, 0);
  JsonValueFree(v);
}

// The spelling decides the kind, not the value: a fraction or an exponent makes a double, so 100
// is an integer while 1e2 and 100.0 are doubles.
TEST(JsonParse, NumbersKeepTheirKind) {
  const std::string text = "[0,100,1e2,100.0,-0,0.0]";
  JsonValue *v = nullptr;
  ASSERT_EQ(JsonParseString(&v, text.data(), text.size(), nullptr, nullptr), kJsonOk);
  JsonArray *a = JsonValueGetArray(v);
  // Compares pointers, not numbers. Zero is a shared constant, so the call that builds the
  // expected side allocates nothing that would need freeing.
  EXPECT_EQ(JsonArrayGet(a, 0), JsonValueNewInteger(0));  // the shared integer 0
  EXPECT_TRUE(JsonValueIsInteger(JsonArrayGet(a, 1)));
  EXPECT_FALSE(JsonValueIsInteger(JsonArrayGet(a, 2)));  // an exponent makes a double
  EXPECT_TRUE(JsonValueIsDouble(JsonArrayGet(a, 2)));
  EXPECT_EQ(JsonValueGetDouble(JsonArrayGet(a, 2)), 100.0);
  EXPECT_TRUE(JsonValueIsDouble(JsonArrayGet(a, 3)));
  // Without a fraction or exponent "-0" is an integer, where the sign has no meaning, and it
  // becomes the same shared 0.
  EXPECT_EQ(JsonArrayGet(a, 4), JsonValueNewInteger(0));
  // The double zero is a shared constant too, distinct from the integer one.
  EXPECT_EQ(JsonArrayGet(a, 5), JsonValueNewDouble(0.0));
  JsonValueFree(v);
}

TEST(JsonParse, UnicodeEscapesBecomeUtf8) {
  struct Row {
    const char *text;
    // Held with its length because one row decodes to a NUL in the middle. For the pair d83d de00
    // the value is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which takes the four bytes f0 9f 98
    // 80.
    std::string bytes;
  } rows[] = {
      {"[\"\\u0024\"]", "\x24"},
      {"[\"\\u00A2\"]", "\xc2\xa2"},
      {"[\"\\u0939\"]", "\xe0\xa4\xb9"},
      {"[\"\\uffFD\"]", "\xef\xbf\xbd"},
      {"[\"\\ud83d\\ude00\"]", "\xf0\x9f\x98\x80"},  // a surrogate pair is one character
      {"[\"\\udbff\\udfff\"]", "\xf4\x8f\xbf\xbf"},
      {"[\"a\\u0000b\"]", std::string("a\0b", 3)},
  };
  for (const Row &r : rows) {
    JsonValue *v = nullptr;
    ASSERT_EQ(JsonParseString(&v, r.text, std::strlen(r.text), nullptr, nullptr), kJsonOk) << r.text;
    JsonString *s = JsonValueGetString(JsonArrayGet(JsonValueGetArray(v), 0));
    // Built from pointer and length. From the pointer alone the "a\0b" row would end at its NUL
    // and compare as "a".
    EXPECT_EQ(std::string(JsonStringCStr(s), JsonStringLength(s)), r.bytes) << r.text;
    JsonValueFree(v);
  }
}

// With the option on, a comment may stand before and after the top value and around keys, colons,
// commas and values. Inside a string the same characters are plain text, and // comments stay
// invalid. A comment left open is an unbalanced collection, even after a complete top value.
TEST(JsonParse, CommentsWhenAllowed) {
  JsonParseOptions opts;
  opts.allow_comments = true;
  struct Row {
    std::string text;
    JsonRc rc;
    // Comments are not kept in the tree, so none are written back. Failing rows expect "", which
    // is what RoundTrip returns then.
    std::string written;
  } rows[] = {
      {"/* a */[1,/* b */2]/* c */", kJsonOk, "[1,2]"},
      {"{/**/\"a\"/***/:/* x */1/**/}", kJsonOk, "{\"a\":1}"},
      {"[1/**/,true/* */]", kJsonOk, "[1,true]"},
      {"[\"/* not a comment */\"]", kJsonOk, "[\"/* not a comment */\"]"},
      {"[1 /* unterminated", kJsonParseUnbalancedCollection, ""},
      {"[] /* open", kJsonParseUnbalancedCollection, ""},
      {"[/ 1]", kJsonParseInvalidChar, ""},
      {"[// line\n1]", kJsonParseInvalidChar, ""},
  };
  for (const Row &r : rows) {
    JsonRc rc;
    EXPECT_EQ(RoundTrip(r.text, &rc, &opts), r.written) << r.text;
    EXPECT_EQ(rc, r.rc) << r.text << " " << JsonRcName(rc);
  }
}

TEST(JsonParse, PositionOfTheError) {
  const std::string text = "{\"a\": [1,\n  2,\n  x]}";
  JsonValue *v = nullptr;
  JsonParsePosition pos;
  ASSERT_EQ(JsonParseString(&v, text.data(), text.size(), nullptr, &pos), kJsonParseInvalidChar);
  EXPECT_EQ(pos.line, 3u);
  EXPECT_EQ(pos.column, 3u);
  EXPECT_EQ(pos.char_count, text.find('x'));
  EXPECT_EQ(pos.code, kJsonParseInvalidChar);

  // When the text simply ends, the position is its end: all five bytes are counted and the line is
  // that of the last byte.
  const std::string open = "[1,\n2";
  ASSERT_EQ(JsonParseString(&v, open.data(), open.size(), nullptr, &pos), kJsonParseUnbalancedCollection);
  EXPECT_EQ(pos.line, 2u);
  EXPECT_EQ(pos.char_count, open.size());

  // Uses the same record as the failed parse above, so success has to overwrite the old code.
  ASSERT_EQ(JsonParseString(&v, "[]", 2, nullptr, &pos), kJsonOk);
  EXPECT_EQ(pos.code, kJsonOk);
  JsonValueFree(v);
}

// Every prefix of a text and every single-byte change of it is refused cleanly or parsed; nothing
// leaks or reads past the length (AddressSanitizer).
TEST(JsonParse, PrefixesAndMutationsFailCleanly) {
  const std::string text =
      "{\"k\":[1,-2.5e3,\"s\\u00e9\\ud83d\\ude00\\n\",true,false,null,{\"x\":{}},[]],\"k\":0}";
  JsonValue *v = nullptr;
  // Stops one short of the full text. The top object closes on the very last byte, so no shorter
  // prefix can be valid.
  for (size_t n = 0; n < text.size(); ++n) {
    std::string prefix = text.substr(0, n);
    JsonRc rc = JsonParseString(&v, prefix.data(), prefix.size(), nullptr, nullptr);
    EXPECT_NE(rc, kJsonOk) << n;
    EXPECT_EQ(v, nullptr);
  }
  // Structural characters, number and escape letters, a NUL, a line break and a lone UTF-8
  // continuation byte: each can move the parser into another state.
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':', 'u', '0', 'e', '-', '\x80', '\n'};
  for (size_t i = 0; i < text.size(); ++i) {
    for (char c : replacements) {
      std::string m = text;
      m[i] = c;
      std::vector<char> exact(m.begin(), m.end());  // no NUL behind the text
      // The code is not asserted because some changes leave valid text, such as the 1 turned into
      // 0. What counts is that a parsed tree is freed and nothing is read behind the block.
      if (JsonParseString(&v, exact.data(), exact.size(), nullptr, nullptr) == kJsonOk) JsonValueFree(v);
      // After a successful parse `v` points to freed memory, so it is cleared before the next
      // call.
      v = nullptr;
    }
  }
}

TEST(JsonParse, NumbersIgnoreTheLocale) {
  // Build a locale whose decimal separator is a comma, if the system can.
  std::string dir = ::testing::TempDir() + "qelvo_locale";
  std::string cmd = "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir +
                    "/de_DE.UTF-8' >/dev/null 2>&1";
  // Skips rather than fails when the tool or the locale source is absent, since that says nothing
  // about the parser.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
  // The C library looks for locales in this directory, so it must be set before setlocale is
  // called.
  setenv("LOCPATH", dir.c_str(), 1);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 not usable";
  char probe[16];
  // Proves that the comma is really in force. Without this check the test could pass under a
  // locale that uses a point.
  std::snprintf(probe, sizeof(probe), "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5");

  const std::string text = "[1.5,-2.25e1,3]";
  JsonValue *v = nullptr;
  ASSERT_EQ(JsonParseString(&v, text.data(), text.size(), nullptr, nullptr), kJsonOk);
  // A conversion that followed the locale would stop at the point and read 1. The values 1.5 and
  // -22.5 are exact in binary, so plain equality is enough.
  EXPECT_EQ(JsonValueGetDouble(JsonArrayGet(JsonValueGetArray(v), 0)), 1.5);
  EXPECT_EQ(JsonValueGetDouble(JsonArrayGet(JsonValueGetArray(v), 1)), -22.5);
  JsonBuffer buf;
  ASSERT_EQ(JsonOutputToBuffer(v, &buf, nullptr), kJsonOk);
  // The writer is held to the same rule: a comma as decimal separator here would also split the
  // number into two array members.
  EXPECT_STREQ(buf.bytes, "[1.5,-22.5,3]");
  JsonBufferReserve(&buf, 0);
  JsonValueFree(v);
  // The locale belongs to the whole process, so it is put back for the tests that run afterwards.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
