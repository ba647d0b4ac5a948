// JSON values: shared constants, reference counts, objects and readings. Run under AddressSanitizer,
// a wrong count shows as a leak or a double free.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "json/json.h"

using namespace qelvo;

namespace {

// The result starts with a count of 0 and has no owner until a container takes it, so it must be
// handed over or freed. For 0 it is the shared constant.
JsonValue *Int(int64_t n) { return JsonValueNewInteger(n); }
// Measures with strlen, so it suits texts without an inner NUL; "" gives the shared empty string.
JsonValue *Str(const char *s) { return JsonValueNewString(s, std::strlen(s)); }

// Renders the members in index order as "k1=2,k2=3", so one string comparison checks order, keys
// and values together. It is meant for objects whose values are integers.
std::string Keys(const JsonObject *o) {
  std::string out;
  for (uint32_t i = 0; i < JsonObjectLength(o); ++i) {
    if (i) out += ",";
    out += JsonStringCStr(JsonObjectKeyAt(o, i));
    out += "=" + std::to_string(JsonValueGetInteger(JsonObjectValueAt(o, i)));
  }
  return out;
}

// The comparisons are on pointers: asking twice for the same constant must give the same object,
// and integer 0 and double 0.0 must be two different ones.
TEST(JsonValue, SharedConstantsAreReturnedForTheirValues) {
  EXPECT_EQ(JsonValueNewBool(true), JsonValueNewBool(true));
  EXPECT_NE(JsonValueNewBool(true), JsonValueNewBool(false));
  EXPECT_EQ(JsonValueNewInteger(0), JsonValueNewInteger(0));
  EXPECT_EQ(JsonValueNewDouble(0.0), JsonValueNewDouble(0.0));
  EXPECT_NE(JsonValueNewInteger(0), JsonValueNewDouble(0.0));
  JsonValue *empty = JsonValueNewString("", 0);
  // A null pointer counts as an empty text, whatever length comes with it.
  EXPECT_EQ(JsonValueNewString(nullptr, 5), empty);
  EXPECT_EQ(JsonValueNewString("\0abc", 4), empty);  // first byte NUL
  EXPECT_EQ(JsonValueNewString("abc", 0), empty);
  EXPECT_STREQ(JsonStringCStr(JsonValueGetString(empty)), "");
  for (JsonValue *v : {JsonValueNewBool(true), JsonValueNewBool(false), JsonValueNull(), JsonValueNewInteger(0),
                       JsonValueNewDouble(0.0), empty}) {
    // These values can be freed any number of times. The second free below would be a double free
    // on an ordinary value.
    EXPECT_TRUE(JsonValueIsShared(v));
    JsonValueFree(v);  // nothing happens
    JsonValueFree(v);
  }
  JsonValue *seven = JsonValueNewInteger(7);
  EXPECT_FALSE(JsonValueIsShared(seven));
  // A new value counts no holders. The free below still releases it, because 0 means unowned, not
  // gone.
  EXPECT_EQ(JsonValueRefCount(seven), 0u);
  JsonValueFree(seven);
}

// Both objects release the same constant. It must stay readable afterwards and its count must read
// 0, as before it was stored.
TEST(JsonValue, SharedZeroInTwoObjectsSurvivesFreeingBoth) {
  JsonObject *a = JsonNewObject();
  JsonObject *b = JsonNewObject();
  JsonValue *zero = JsonValueNewInteger(0);
  ASSERT_EQ(JsonObjectSet(a, "n", zero), kJsonOk);
  ASSERT_EQ(JsonObjectSet(b, "n", zero), kJsonOk);
  JsonObjectFree(a);
  JsonObjectFree(b);
  EXPECT_TRUE(JsonValueIsInteger(zero));
  EXPECT_EQ(JsonValueGetInteger(zero), 0);
  EXPECT_EQ(JsonValueRefCount(zero), 0u);
}

TEST(JsonValue, ValueHeldByTwoContainersLivesUntilTheLastGoes) {
  JsonObject *a = JsonNewObject();
  JsonArray *b = JsonNewArray();
  JsonValue *s = Str("shared text");
  ASSERT_EQ(JsonObjectSet(a, "s", s), kJsonOk);
  ASSERT_EQ(JsonArrayAppend(b, s), kJsonOk);
  // Each container that takes the value adds one, so the object and the array make 2.
  EXPECT_EQ(JsonValueRefCount(s), 2u);
  JsonObjectFree(a);
  EXPECT_EQ(JsonValueRefCount(s), 1u);
  // Reads the text after the first holder is gone, so a release that came too early would show
  // here as a use after free.
  EXPECT_STREQ(JsonStringCStr(JsonValueGetString(JsonArrayGet(b, 0))), "shared text");
  JsonArrayFree(b);  // frees s; ASan reports any leak or double free
}

TEST(JsonValue, NestedTreeFreedByOneCall) {
  JsonObject *root = JsonNewObject();
  // The value view of the root, not a second owner. `node` walks down the chain while the root
  // keeps the whole tree alive.
  JsonValue *node = JsonObjectValue(root);
  for (int i = 0; i < 2000; ++i) {  // deeper than any recursion should need
    JsonArray *child = JsonNewArray();
    ASSERT_NE(child, nullptr);
    // True on the first pass only, when `node` is still the root object. From then on it is the
    // array made on the pass before.
    if (JsonValueIsObject(node)) {
      ASSERT_EQ(JsonObjectSet(JsonValueGetObject(node), "c", JsonArrayValue(child)), kJsonOk);
    } else {
      ASSERT_EQ(JsonArrayAppend(JsonValueGetArray(node), JsonArrayValue(child)), kJsonOk);
    }
    // The leaf goes in before the next child, so each array but the last ends up as ["leaf",
    // child], mixing plain values with nesting.
    ASSERT_EQ(JsonArrayAppend(child, Str("leaf")), kJsonOk);
    node = JsonArrayValue(child);
  }
  // Every array and leaf has its parent as sole owner, so releasing the root must release all 2000
  // levels.
  JsonObjectFree(root);
}

TEST(JsonObject, MembersKeepInsertionOrderAndReplaceInPlace) {
  JsonObject *o = JsonNewObject();
  for (int i = 0; i < 20; ++i) {  // past the first growth (6, 12, 24)
    std::string key = "k" + std::to_string(i);
    // The key is a temporary that dies at the end of the pass, so the object must keep its own
    // copy. Values are i + 1, which avoids 0, the shared constant.
    ASSERT_EQ(JsonObjectSet(o, key.c_str(), Int(i + 1)), kJsonOk);
  }
  EXPECT_EQ(JsonObjectLength(o), 20u);
  // Replacing keeps the member at index 3 and the length at 20; it does not remove and append.
  ASSERT_EQ(JsonObjectSet(o, "k3", Int(333)), kJsonOk);
  EXPECT_EQ(JsonObjectLength(o), 20u);
  EXPECT_STREQ(JsonStringCStr(JsonObjectKeyAt(o, 3)), "k3");
  EXPECT_EQ(JsonValueGetInteger(JsonObjectGet(o, "k3")), 333);

  // Two members go by two routes, Unset and a null value, which leaves 20 - 2 = 18.
  ASSERT_EQ(JsonObjectUnset(o, "k0"), kJsonOk);
  ASSERT_EQ(JsonObjectSet(o, "k5", nullptr), kJsonOk);  // a null value removes the key
  EXPECT_EQ(JsonObjectLength(o), 18u);
  EXPECT_EQ(JsonObjectGet(o, "k5"), nullptr);
  // The first 27 characters cover k1 to k6 without k5. They show that the later members closed the
  // gap in order and that k3 kept its place with the new value.
  EXPECT_EQ(Keys(o).substr(0, 27), "k1=2,k2=3,k3=333,k4=5,k6=7,");
  // Removing an absent key is reported, not ignored, by both routes.
  EXPECT_EQ(JsonObjectUnset(o, "k0"), kJsonNotFoundError);
  EXPECT_EQ(JsonObjectSet(o, "k0", nullptr), kJsonNotFoundError);
  JsonObjectFree(o);
}

// The object is the only holder of `v`. Releasing the old value before counting the new one would
// free it while it is being stored again.
TEST(JsonObject, SettingTheSameValueAgainKeepsIt) {
  JsonObject *o = JsonNewObject();
  JsonValue *v = Str("value");
  ASSERT_EQ(JsonObjectSet(o, "a", v), kJsonOk);
  ASSERT_EQ(JsonObjectSet(o, "a", v), kJsonOk);  // must not free v on the way
  EXPECT_EQ(JsonValueRefCount(v), 1u);
  EXPECT_STREQ(JsonStringCStr(JsonValueGetString(JsonObjectGet(o, "a"))), "value");
  JsonObjectFree(o);
}

// Each key is a prefix of another, so a comparison that stopped at the shorter length would
// replace "ab" when "abc" or "a" is set. The last lookup shows that case matters.
TEST(JsonObject, KeysCompareByLengthAndBytes) {
  JsonObject *o = JsonNewObject();
  ASSERT_EQ(JsonObjectSet(o, "ab", Int(1)), kJsonOk);
  ASSERT_EQ(JsonObjectSet(o, "abc", Int(2)), kJsonOk);
  ASSERT_EQ(JsonObjectSet(o, "a", Int(3)), kJsonOk);
  EXPECT_EQ(JsonValueGetInteger(JsonObjectGet(o, "a")), 3);
  EXPECT_EQ(JsonValueGetInteger(JsonObjectGet(o, "ab")), 1);
  EXPECT_EQ(JsonValueGetInteger(JsonObjectGet(o, "abc")), 2);
  EXPECT_EQ(JsonObjectGet(o, "abcd"), nullptr);
  EXPECT_EQ(JsonObjectGet(o, "A"), nullptr);
  JsonObjectFree(o);
}

TEST(JsonObject, ArgumentErrors) {
  JsonObject *o = JsonNewObject();
  // One value goes through all the refused calls below. None of them may take or free it, or the
  // next call would use a dead value.
  JsonValue *v = Int(5);
  EXPECT_EQ(JsonObjectSet(nullptr, "a", v), kJsonArgError);
  EXPECT_EQ(JsonObjectSet(o, nullptr, v), kJsonArgError);
  // Set refuses an empty key, although the parser accepts one in a text such as {"":1}.
  EXPECT_EQ(JsonObjectSet(o, "", v), kJsonArgError);
  EXPECT_EQ(JsonObjectUnset(nullptr, "a"), kJsonArgError);
  EXPECT_EQ(JsonObjectUnset(o, ""), kJsonArgError);
  EXPECT_EQ(JsonObjectUnset(o, nullptr), kJsonArgError);
  // Get has no code to return, so bad arguments look the same as a missing key: null.
  EXPECT_EQ(JsonObjectGet(nullptr, "a"), nullptr);
  EXPECT_EQ(JsonObjectGet(o, nullptr), nullptr);
  EXPECT_EQ(JsonArrayAppend(nullptr, v), kJsonArgError);
  EXPECT_EQ(JsonValueRefCount(v), 0u);  // left to the caller
  JsonValueFree(v);
  JsonObjectFree(o);
  // Freeing null is allowed for both objects and values, so cleanup code needs no check.
  JsonObjectFree(nullptr);
  JsonValueFree(nullptr);
}

TEST(JsonValue, ObjectValueRoundTrip) {
  JsonObject *o = JsonNewObject();
  JsonValue *v = JsonObjectValue(o);
  EXPECT_TRUE(JsonValueIsObject(v));
  EXPECT_EQ(JsonValueGetObject(v), o);
  // Asking for the wrong type gives null, not a cast pointer.
  EXPECT_EQ(JsonValueGetString(v), nullptr);
  EXPECT_EQ(JsonValueGetArray(v), nullptr);
  // Object and value are two views of one allocation. Freeing the value frees the object, so `o`
  // must not be freed as well.
  JsonValueFree(v);
}

TEST(JsonValue, Readings) {
  JsonObject *obj = JsonNewObject();
  JsonArray *arr = JsonNewArray();
  // Paired by index with `want` below, so a row added to one table needs its partner at the same
  // place in the other.
  JsonValue *values[] = {JsonValueNull(),          JsonValueNewBool(false),   JsonValueNewBool(true),
                         Int(-42),                 JsonValueNewDouble(-2.9),  JsonValueNewDouble(0.25),
                         Str("x"),                 JsonValueNewString("", 0), JsonArrayValue(arr),
                         JsonObjectValue(obj),     JsonValueNewDouble(1e300), JsonValueNewDouble(NAN)};
  // What each value gives as a bool, as an integer, and with which code. Containers are true even
  // when empty, as both are here, and a string is true unless empty. Null reads as 0 without an
  // error, strings and containers are type errors, and a double too large for 64 bits is clamped
  // with a range error.
  struct Want {
    bool b;
    int64_t i;
    JsonRc rc;
  } want[] = {
      {false, 0, kJsonOk},
      {false, 0, kJsonOk},
      {true, 1, kJsonOk},
      {true, -42, kJsonOk},
      {true, -2, kJsonOk},  // truncated towards zero
      {true, 0, kJsonOk},
      {true, 0, kJsonTypeError},
      {false, 0, kJsonTypeError},
      {true, 0, kJsonTypeError},
      {true, 0, kJsonTypeError},
      {true, std::numeric_limits<int64_t>::max(), kJsonRangeError},
      {true, 0, kJsonRangeError},
  };
  for (size_t i = 0; i < std::size(values); ++i) {
    // Not a valid code, so a reading that forgot to set it would fail the comparison.
    JsonRc rc = -1;
    EXPECT_EQ(JsonValueGetBool(values[i]), want[i].b) << i;
    EXPECT_EQ(JsonValueGetInteger(values[i], &rc), want[i].i) << i;
    EXPECT_EQ(rc, want[i].rc) << i;
  }
  EXPECT_FALSE(JsonValueIsInteger(values[4]));  // a double is not an integer
  EXPECT_TRUE(JsonValueIsInteger(values[3]));
  EXPECT_TRUE(JsonValueIsBool(values[1]));
  EXPECT_FALSE(JsonValueIsBool(values[3]));
  JsonRc rc = -1;
  // The lower end is clamped as the upper one is: -1e300 gives the smallest 64-bit integer
  // together with a range error.
  JsonValue *very_negative = JsonValueNewDouble(-1e300);
  EXPECT_EQ(JsonValueGetInteger(very_negative, &rc), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(rc, kJsonRangeError);
  JsonValueFree(very_negative);
  EXPECT_EQ(JsonValueGetInteger(nullptr, &rc), 0);
  EXPECT_EQ(rc, kJsonArgError);
  EXPECT_FALSE(JsonValueGetBool(nullptr));
  EXPECT_EQ(JsonStringLength(nullptr), 0u);
  EXPECT_EQ(JsonStringCStr(nullptr), nullptr);
  // The shared constants in the list ignore this, and the array and the object are freed through
  // their values.
  for (JsonValue *v : values) JsonValueFree(v);
}

TEST(JsonValue, StringsCopyTheirBytes) {
  // Has no terminator, so the copy must go by the given length. The NUL is inside rather than
  // first, since a leading NUL would give the shared empty string.
  char bytes[] = {'a', 'b', '\0', 'c'};
  JsonValue *v = JsonValueNewString(bytes, sizeof(bytes));
  // Changes the source after the copy was made; the value must still begin with 'a'.
  bytes[0] = 'z';
  JsonString *s = JsonValueGetString(v);
  EXPECT_EQ(JsonStringLength(s), 4u);
  EXPECT_EQ(std::string(JsonStringCStr(s), 4), std::string("ab\0c", 4));
  // A terminator is added behind the bytes but not counted: the length is 4 and index 4 holds the
  // NUL.
  EXPECT_EQ(JsonStringCStr(s)[4], '\0');
  JsonValueFree(v);
}

TEST(JsonRcNames, EveryCodeHasItsName) {
  // The index is the numeric code, so this order is part of the check. A new code needs its name
  // at the matching place and a higher loop bound.
  const char *names[] = {"OK",
                         "ArgError",
                         "RangeError",
                         "TypeError",
                         "IOError",
                         "AllocError",
                         "NYIError",
                         "InternalError",
                         "UnsupportedError",
                         "NotFoundError",
                         "UnknownError",
                         "Parse_INVALID_CHAR",
                         "Parse_INVALID_KEYWORD",
                         "Parse_INVALID_ESCAPE_SEQUENCE",
                         "Parse_INVALID_UNICODE_SEQUENCE",
                         "Parse_INVALID_NUMBER",
                         "Parse_NESTING_DEPTH_REACHED",
                         "Parse_UNBALANCED_COLLECTION",
                         "Parse_EXPECTED_KEY",
                         "Parse_EXPECTED_COLON"};
  for (int i = 0; i < 20; ++i) EXPECT_STREQ(JsonRcName(i), names[i]) << i;
  // Codes outside 0 to 19 get the same name as code 10, so the name alone cannot tell them apart.
  // Negative values check the lower bound of the lookup.
  for (int code : {-1, 20, 21, 1000, std::numeric_limits<int32_t>::min()}) EXPECT_STREQ(JsonRcName(code), "UnknownError");
}

}  // namespace
