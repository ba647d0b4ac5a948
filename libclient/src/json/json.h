// JSON values of the library: object attributes travel as JSON objects in memory and as JSON text
// to and from the HSM.
//
// Values are reference counted. A new value has a count of 0 until something owns it: putting it into
// an object or array takes one reference, and JsonValueFree drops one (the value is freed when its
// last reference goes, or at once when nobody else holds it). A caller that hands a value it created
// to an object keeps no reference of its own. Freeing an object or array drops one reference of each
// of its members. The values true, false, null, the integer 0, the double 0.0 and the empty string
// are process-wide constants: creating one of them returns the shared value, which is never freed
// and whose count never changes.
//
// Objects keep their members in insertion order; a key is found by a linear search from the first
// member (same byte length, same bytes). Text parsed with duplicate keys keeps every member, and a
// look-up finds the first.
//
// Nothing here logs and nothing takes a lock: a value tree is used by one thread at a time, and the
// shared constants may be read by any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo {

// Result codes; JsonRcName gives their names.
using JsonRc = int32_t;
enum : int32_t {
  kJsonOk = 0,
  kJsonArgError = 1,
  kJsonRangeError = 2,
  kJsonTypeError = 3,
  kJsonIOError = 4,
  kJsonAllocError = 5,
  kJsonNYIError = 6,
  kJsonInternalError = 7,
  kJsonUnsupportedError = 8,
  kJsonNotFoundError = 9,
  kJsonUnknownError = 10,
  kJsonParseInvalidChar = 11,
  kJsonParseInvalidKeyword = 12,
  kJsonParseInvalidEscapeSequence = 13,
  kJsonParseInvalidUnicodeSequence = 14,
  kJsonParseInvalidNumber = 15,
  kJsonParseNestingDepthReached = 16,
  kJsonParseUnbalancedCollection = 17,
  kJsonParseExpectedKey = 18,
  kJsonParseExpectedColon = 19,
};

// "OK", "ArgError", ... "Parse_EXPECTED_COLON"; "UnknownError" for any other code.
const char *JsonRcName(JsonRc rc);

enum JsonType : uint8_t {
  kJsonUndefined = 0,
  kJsonNull = 1,
  kJsonBool = 2,
  kJsonInteger = 3,
  kJsonDouble = 4,
  kJsonString = 5,
  kJsonArray = 6,
  kJsonObject = 7,
};

struct JsonValue;
struct JsonString;
struct JsonArray;
struct JsonObject;

// ---- Creating values ------------------------------------------------------------------------------

// A new empty object (count 0), or null when memory is short.
JsonObject *JsonNewObject();
// A new empty array (count 0), or null when memory is short.
JsonArray *JsonNewArray();
// The shared true or false.
JsonValue *JsonValueNewBool(bool value);
// The shared null.
JsonValue *JsonValueNull();
// A new integer value, or the shared 0; null when memory is short.
JsonValue *JsonValueNewInteger(int64_t value);
// A new double value, or the shared 0.0; null when memory is short.
JsonValue *JsonValueNewDouble(double value);
// A new string value holding a copy of `length` bytes and a NUL; the shared empty string for length
// 0, for null `bytes` and for bytes whose first byte is NUL; null when memory is short or the length
// does not fit 32 bits.
JsonValue *JsonValueNewString(const char *bytes, size_t length);

// ---- Releasing ------------------------------------------------------------------------------------

// Drops one reference (null is ignored).
void JsonValueFree(JsonValue *value);
// Drops one reference of the object's value (null is ignored).
void JsonObjectFree(JsonObject *object);
void JsonArrayFree(JsonArray *array);

// ---- Objects --------------------------------------------------------------------------------------

// The value that holds the object (or array).
JsonValue *JsonObjectValue(JsonObject *object);
JsonValue *JsonArrayValue(JsonArray *array);

// Sets the member `key` (NUL-terminated, not empty) to `value`, taking a reference of it. An existing
// member keeps its place and gets the new key and value (the old ones are dropped); otherwise the
// member is appended. A null value removes the key (as JsonObjectUnset). ArgError for a null object
// or a null or empty key, AllocError when memory is short (the value is then left to the caller).
JsonRc JsonObjectSet(JsonObject *object, const char *key, JsonValue *value);
// Removes the first member `key`; NotFoundError when there is none, ArgError for a null object or a
// null or empty key.
JsonRc JsonObjectUnset(JsonObject *object, const char *key);
// The value of the first member `key`, or null.
JsonValue *JsonObjectGet(const JsonObject *object, const char *key);
// Members in order: their count, and the key and value of member `index` (null when out of range).
uint32_t JsonObjectLength(const JsonObject *object);
JsonString *JsonObjectKeyAt(const JsonObject *object, uint32_t index);
JsonValue *JsonObjectValueAt(const JsonObject *object, uint32_t index);

// ---- Arrays ---------------------------------------------------------------------------------------

// Appends `value` (taking a reference). ArgError for null arguments, AllocError when memory is short.
JsonRc JsonArrayAppend(JsonArray *array, JsonValue *value);
uint32_t JsonArrayLength(const JsonArray *array);
// Item `index`, or null when out of range.
JsonValue *JsonArrayGet(const JsonArray *array, uint32_t index);

// ---- Reading values -------------------------------------------------------------------------------

JsonType JsonValueType(const JsonValue *value);  // kJsonUndefined for null
// True when the value has exactly that type (a double is not an integer).
bool JsonValueIsNull(const JsonValue *value);
bool JsonValueIsBool(const JsonValue *value);
bool JsonValueIsInteger(const JsonValue *value);
bool JsonValueIsDouble(const JsonValue *value);
bool JsonValueIsString(const JsonValue *value);
bool JsonValueIsArray(const JsonValue *value);
bool JsonValueIsObject(const JsonValue *value);

// Boolean reading: null and undefined false; a boolean its value; integers and doubles when not
// zero; strings when not empty; arrays and objects true.
bool JsonValueGetBool(const JsonValue *value);
// Integer reading: null and undefined 0; a boolean 0 or 1; an integer its value; a double truncated
// towards zero (saturated at the 64-bit limits with RangeError; NaN gives 0 and RangeError); strings,
// arrays and objects 0 with TypeError; a null pointer 0 with ArgError. `rc` may be null.
int64_t JsonValueGetInteger(const JsonValue *value, JsonRc *rc = nullptr);
// Double reading: numbers and booleans their value, null and undefined 0, other types 0 with
// TypeError.
double JsonValueGetDouble(const JsonValue *value, JsonRc *rc = nullptr);
// The string, array or object inside the value, or null when the value has another type.
JsonString *JsonValueGetString(JsonValue *value);
JsonArray *JsonValueGetArray(JsonValue *value);
JsonObject *JsonValueGetObject(JsonValue *value);

// Byte length of a string (0 for null), and its NUL-terminated bytes ("" for the shared empty
// string, null for null).
uint32_t JsonStringLength(const JsonString *string);
const char *JsonStringCStr(const JsonString *string);

// Owners of the value (what tests check); shared constants answer 0.
uint32_t JsonValueRefCount(const JsonValue *value);
bool JsonValueIsShared(const JsonValue *value);

// ---- Parsing --------------------------------------------------------------------------------------

struct JsonParseOptions {
  uint16_t max_depth = 25;      // deepest nesting of containers accepted
  bool allow_comments = false;  // /* */ blocks where white space may stand
};

// Where a parse stopped: line (from 1), column (from 1) and offset (bytes before it) of the byte that
// failed, or of the end of the text; and the parse's result.
struct JsonParsePosition {
  size_t line = 0;
  size_t column = 0;
  size_t char_count = 0;
  JsonRc code = kJsonOk;
};

// Parses `length` bytes of JSON text whose top value is an object or an array. On success *out gets
// the top value (one JsonValueFree frees it with everything in it); on failure nothing is stored and
// nothing leaks. ArgError for null out or text, RangeError for a length below 2, the Parse_* codes
// for malformed text (an integer outside the signed 64-bit range and a number too large for a double
// are Parse_INVALID_NUMBER), AllocError when memory is short. `options` and `position` may be null.
JsonRc JsonParseString(JsonValue **out, const char *text, size_t length, const JsonParseOptions *options,
                       JsonParsePosition *position);

// ---- Writing --------------------------------------------------------------------------------------

// A growing text buffer. Zero-initialise it; release it with JsonBufferReserve(buffer, 0).
struct JsonBuffer {
  size_t capacity = 0;
  size_t used = 0;  // text bytes, not counting the NUL behind them
  uint32_t growth_count = 0;
  char *bytes = nullptr;
};

// Grows the buffer to `n` bytes (the new part zero-filled); a smaller non-zero `n` changes nothing;
// 0 frees the bytes and clears the record. ArgError for a null buffer, AllocError when memory is short.
JsonRc JsonBufferReserve(JsonBuffer *buffer, size_t n);

struct JsonOutputOptions {
  uint32_t indent = 0;            // 0 none, 1 one tab per level, n > 1 n blanks per level
  uint16_t max_depth = 25;        // deepest container level written (the top value is level 0)
  bool newline_after_top = false;
  bool blank_after_colon = false;
  bool indent_single_member = false;  // also break containers with one member over lines
  bool escape_slash = false;          // write "/" as "\/"
};

// Appends the text of `value` to the buffer, followed by a NUL that `used` does not count. With the
// default options the text is compact. RangeError for a container nested deeper than max_depth, a
// string holding a character above U+FFFF, or a double that is not finite; ArgError for null
// arguments; AllocError when memory is short. On failure the buffer's text is left as it was.
JsonRc JsonOutputToBuffer(const JsonValue *value, JsonBuffer *buffer, const JsonOutputOptions *options);

}  // namespace qelvo
