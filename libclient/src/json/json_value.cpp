// JSON values: the shared constants, creation, reference counting and readings.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "json/json_internal.h"

namespace qelvo {
namespace {

// Creates JSON values, counts their references, frees whole trees and reads values back with
// conversion. Common values (true, false, null, zero, +0.0 and the empty string) are static
// constants flagged `shared`, which retaining and freeing skip; other values are zeroed heap
// blocks from NewValue. A new block starts at refcount 0, and both 0 and 1 mean that the next free
// destroys it. JsonValueFree hands a last reference to Destroy, which works through the tree with
// DropInto. Object and array pointers point inside their JsonValue, and JsonObjectValue and
// JsonArrayValue step back to it.
constexpr JsonValue MakeShared(JsonType type) {
  JsonValue v{};
  v.type = type;
  v.shared = true;
  v.refcount = 0;
  return v;
}
constexpr JsonValue MakeSharedBool(bool b) {
  JsonValue v = MakeShared(kJsonBool);
  v.u.boolean = b;
  return v;
}
constexpr JsonValue MakeSharedInteger() {
  JsonValue v = MakeShared(kJsonInteger);
  v.u.integer = 0;
  return v;
}
constexpr JsonValue MakeSharedDouble() {
  JsonValue v = MakeShared(kJsonDouble);
  v.u.dbl = 0.0;
  return v;
}
constexpr JsonValue MakeSharedEmptyString() {
  JsonValue v = MakeShared(kJsonString);
  v.u.string = JsonString{0, ""};
  return v;
}

// The shared constants: constant-initialised, so they are ready before any dynamic initialiser.
constinit JsonValue g_true = MakeSharedBool(true);
constinit JsonValue g_false = MakeSharedBool(false);
constinit JsonValue g_null = MakeShared(kJsonNull);
constinit JsonValue g_zero = MakeSharedInteger();
constinit JsonValue g_zero_double = MakeSharedDouble();
// Handed out for every empty string, so a write through the pointer that JsonValueGetString
// returns would change it for all holders.
constinit JsonValue g_empty_string = MakeSharedEmptyString();

// calloc leaves the union zeroed, so a new array or object has length 0 and no items, and Destroy
// can take it as it is. `extra` is room behind the struct, used for the text of strings.
JsonValue *NewValue(JsonType type, size_t extra) {
  auto *v = static_cast<JsonValue *>(std::calloc(1, sizeof(JsonValue) + extra));
  if (v == nullptr) return nullptr;
  v->type = type;
  v->shared = false;
  v->refcount = 0;
  return v;
}

// Releases what the value holds of its own and collects the members whose last reference this was
// into `pending` (so that deep trees are freed without deep recursion).
struct PendingList {
  JsonValue **items = nullptr;
  // Also the top of the stack: Destroy takes from the end, DropInto adds there.
  size_t length = 0;
  size_t capacity = 0;
};

// Declared ahead because Destroy and DropInto call each other.
void DropInto(JsonValue *child, PendingList *pending);

// Does not look at the refcount of `value`: the caller must have found that this is the last
// reference. For [[1],[2]] the outer array queues both inner arrays and is freed, then each inner
// array is popped and its integer is freed directly in DropInto.
void Destroy(JsonValue *value) {
  PendingList pending;
  JsonValue *current = value;
  for (;;) {
    if (current->type == kJsonArray) {
      for (uint32_t i = 0; i < current->u.array.length; ++i) DropInto(current->u.array.items[i], &pending);
      std::free(current->u.array.items);
    } else if (current->type == kJsonObject) {
      for (uint32_t i = 0; i < current->u.object.length; ++i) {
        // Keys are counted values of their own, so a key still referenced elsewhere only loses one
        // count here.
        DropInto(current->u.object.items[i].key, &pending);
        DropInto(current->u.object.items[i].value, &pending);
      }
      std::free(current->u.object.items);
    }
    // The text of a string made by JsonNewStringValue lies in this same block and goes with it.
    std::free(current);
    if (pending.length == 0) break;
    current = pending.items[--pending.length];
  }
  std::free(pending.items);
}

// Gives up one reference held by a container. A value held twice must carry two references: for
// [x, x] with refcount 2 the first call lowers it to 1 and the second releases it.
void DropInto(JsonValue *child, PendingList *pending) {
  if (child == nullptr || child->shared) return;
  if (child->refcount > 1) {
    --child->refcount;
    return;
  }
  // Scalars and strings have no children and are a single block, so they are freed at once and
  // never take up room in the list.
  bool container = child->type == kJsonArray || child->type == kJsonObject;
  if (!container) {
    std::free(child);
    return;
  }
  if (pending->length == pending->capacity) {
    // Grows 32, 64, 128 and so on; realloc on the initial null pointer acts as malloc.
    size_t cap = pending->capacity ? pending->capacity * 2 : 32;
    auto *grown = static_cast<JsonValue **>(std::realloc(pending->items, cap * sizeof(JsonValue *)));
    // The old list is still valid after a failed realloc, so `items` is replaced only once the
    // result is known to be good.
    if (grown == nullptr) {
      Destroy(child);  // no room for the list: free this branch by recursion
      return;
    }
    pending->items = grown;
    pending->capacity = cap;
  }
  pending->items[pending->length++] = child;
}

}  // namespace

// The table is indexed by the code itself, so its order must follow the values of JsonRc. The
// result is static text that the caller must not free.
const char *JsonRcName(JsonRc rc) {
  static const char *const kNames[] = {"OK",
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
  // The table holds 20 names, so codes from 20 up and negative ones give "UnknownError".
  if (rc < 0 || rc >= static_cast<JsonRc>(sizeof(kNames) / sizeof(kNames[0]))) return "UnknownError";
  return kNames[rc];
}

// ---- Creating ---------------------------------------------------------------------------------------

JsonValue *JsonValueNewBool(bool value) { return value ? &g_true : &g_false; }

JsonValue *JsonValueNull() { return &g_null; }

// Returns null when memory runs out. A non-zero result belongs to the caller, who releases it with
// JsonValueFree.
JsonValue *JsonValueNewInteger(int64_t value) {
  if (value == 0) return &g_zero;
  JsonValue *v = NewValue(kJsonInteger, 0);
  if (v != nullptr) v->u.integer = value;
  return v;
}

JsonValue *JsonValueNewDouble(double value) {
  // Only +0.0 is shared: a negative zero keeps its sign, so what is written as "-0.0" reads back
  // as the same value.
  if (value == 0.0 && !std::signbit(value)) return &g_zero_double;
  JsonValue *v = NewValue(kJsonDouble, 0);
  if (v != nullptr) v->u.dbl = value;
  return v;
}

// Copies exactly `length` bytes, NULs inside included, into the block of the value itself. Null
// means that the text is too long or memory ran out.
JsonValue *JsonNewStringValue(const char *bytes, size_t length) {
  if (length == 0) return &g_empty_string;
  // Keeps the length within its 32-bit field and the sum of struct, text and NUL from overflowing.
  if (length > std::numeric_limits<uint32_t>::max() - sizeof(JsonValue) - 1) return nullptr;
  JsonValue *v = NewValue(kJsonString, length + 1);
  if (v == nullptr) return nullptr;
  char *dest = reinterpret_cast<char *>(v + 1);
  std::memcpy(dest, bytes, length);
  // The NUL is not counted in the length: "abc" takes 4 extra bytes and stores length 3.
  dest[length] = '\0';
  v->u.string.length = static_cast<uint32_t>(length);
  v->u.string.bytes = dest;
  return v;
}

// Text that starts with a NUL counts as empty whatever its length, but a later NUL is kept: 'a',
// NUL, 'b' with length 3 stays three bytes.
JsonValue *JsonValueNewString(const char *bytes, size_t length) {
  if (bytes == nullptr || length == 0 || bytes[0] == '\0') return &g_empty_string;
  return JsonNewStringValue(bytes, length);
}

// The pointer lies inside the allocated block, so it must be released with JsonObjectFree and not
// with free().
JsonObject *JsonNewObject() {
  JsonValue *v = NewValue(kJsonObject, 0);
  return v ? &v->u.object : nullptr;
}

JsonArray *JsonNewArray() {
  JsonValue *v = NewValue(kJsonArray, 0);
  return v ? &v->u.array : nullptr;
}

// Valid only for an object embedded in a JsonValue, as JsonNewObject and JsonValueGetObject return
// it. Union members start at the union's own address, so the offset of `u` is the whole distance.
JsonValue *JsonObjectValue(JsonObject *object) {
  if (object == nullptr) return nullptr;
  return reinterpret_cast<JsonValue *>(reinterpret_cast<char *>(object) - offsetof(JsonValue, u));
}

JsonValue *JsonArrayValue(JsonArray *array) {
  if (array == nullptr) return nullptr;
  return reinterpret_cast<JsonValue *>(reinterpret_cast<char *>(array) - offsetof(JsonValue, u));
}

// ---- References -------------------------------------------------------------------------------------

void JsonValueRetain(JsonValue *value) {
  if (value != nullptr && !value->shared) ++value->refcount;
}

// A value retained twice has refcount 2: the first free lowers it to 1, the second destroys it. A
// value never retained, or retained once, is destroyed by the first free.
void JsonValueFree(JsonValue *value) {
  if (value == nullptr || value->shared) return;
  if (value->refcount > 1) {
    --value->refcount;
    return;
  }
  Destroy(value);
}

void JsonObjectFree(JsonObject *object) { JsonValueFree(JsonObjectValue(object)); }

void JsonArrayFree(JsonArray *array) { JsonValueFree(JsonArrayValue(array)); }

// 0 stands for a null pointer, a shared constant or a value never retained; JsonValueIsShared
// tells the constants apart.
uint32_t JsonValueRefCount(const JsonValue *value) {
  return value == nullptr || value->shared ? 0 : value->refcount;
}

bool JsonValueIsShared(const JsonValue *value) { return value != nullptr && value->shared; }

// ---- Readings ---------------------------------------------------------------------------------------

JsonType JsonValueType(const JsonValue *value) { return value ? value->type : kJsonUndefined; }

// A null pointer is not JSON null: it gives false here and kJsonUndefined from JsonValueType.
bool JsonValueIsNull(const JsonValue *value) { return value && value->type == kJsonNull; }
bool JsonValueIsBool(const JsonValue *value) { return value && value->type == kJsonBool; }
bool JsonValueIsInteger(const JsonValue *value) { return value && value->type == kJsonInteger; }
bool JsonValueIsDouble(const JsonValue *value) { return value && value->type == kJsonDouble; }
bool JsonValueIsString(const JsonValue *value) { return value && value->type == kJsonString; }
bool JsonValueIsArray(const JsonValue *value) { return value && value->type == kJsonArray; }
bool JsonValueIsObject(const JsonValue *value) { return value && value->type == kJsonObject; }

bool JsonValueGetBool(const JsonValue *value) {
  if (value == nullptr) return false;
  switch (value->type) {
    case kJsonBool:
      return value->u.boolean;
    case kJsonInteger:
      return value->u.integer != 0;
    case kJsonDouble:
      return value->u.dbl != 0.0;
    case kJsonString:
      return value->u.string.length != 0;
    case kJsonArray:
    case kJsonObject:
      return true;
    default:
      return false;
  }
}

namespace {

// The numeric reading shared by the integer and double readers: a boolean gives 0 or 1, an integer and
// a double go through `from_integer` and `from_double` (which may set a RangeError in *code); strings,
// arrays and objects give 0 with TypeError, a null pointer 0 with ArgError, null and undefined 0.
template <typename T, typename FromInteger, typename FromDouble>
T GetNumber(const JsonValue *value, JsonRc *rc, FromInteger from_integer, FromDouble from_double) {
  JsonRc code = kJsonOk;
  T result = 0;
  if (value == nullptr) {
    code = kJsonArgError;
  } else {
    switch (value->type) {
      case kJsonBool:
        result = value->u.boolean ? 1 : 0;
        break;
      case kJsonInteger:
        result = from_integer(value->u.integer);
        break;
      case kJsonDouble:
        // The result is kept even when the reader sets an error, so the caller gets a clamped
        // number together with its RangeError.
        result = from_double(value->u.dbl, &code);
        break;
      case kJsonString:
      case kJsonArray:
      case kJsonObject:
        code = kJsonTypeError;
        break;
      // Null and undefined leave kJsonOk, so the code does not set them apart from a real 0.
      default:
        break;
    }
  }
  if (rc != nullptr) *rc = code;
  return result;
}

}  // namespace

// 2.9 gives 2 and -2.9 gives -2, both with kJsonOk. Infinities clamp to the nearest limit with a
// RangeError, and a string such as "12" is a TypeError.
int64_t JsonValueGetInteger(const JsonValue *value, JsonRc *rc) {
  return GetNumber<int64_t>(
      value, rc, [](int64_t i) { return i; },
      [](double dbl, JsonRc *code) -> int64_t {
        // Truncation towards zero; a value outside the 64-bit range would be undefined behaviour.
        double d = std::trunc(dbl);
        // Tested first because comparisons with NaN are false, so it would pass both range checks
        // and reach the cast.
        if (std::isnan(d)) {
          *code = kJsonRangeError;
          return 0;
        }
        // This is 2^63, one more than the largest int64_t. That maximum has no exact double, hence
        // the bound with >=; below, -2^63 is itself a valid int64_t, so only smaller values are
        // refused.
        if (d >= 9223372036854775808.0) {
          *code = kJsonRangeError;
          return std::numeric_limits<int64_t>::max();
        }
        if (d < -9223372036854775808.0) {
          *code = kJsonRangeError;
          return std::numeric_limits<int64_t>::min();
        }
        return static_cast<int64_t>(d);
      });
}

// Integers beyond 2^53 may be rounded without an error: 9007199254740993 reads as
// 9007199254740992. NaN and infinities pass through unchanged.
double JsonValueGetDouble(const JsonValue *value, JsonRc *rc) {
  return GetNumber<double>(
      value, rc, [](int64_t i) { return static_cast<double>(i); }, [](double d, JsonRc *) { return d; });
}

// Takes no reference: the pointer leads into the value and is good only as long as the value
// lives.
JsonString *JsonValueGetString(JsonValue *value) {
  return value && value->type == kJsonString ? &value->u.string : nullptr;
}

JsonArray *JsonValueGetArray(JsonValue *value) {
  return value && value->type == kJsonArray ? &value->u.array : nullptr;
}

JsonObject *JsonValueGetObject(JsonValue *value) {
  return value && value->type == kJsonObject ? &value->u.object : nullptr;
}

uint32_t JsonStringLength(const JsonString *string) { return string ? string->length : 0; }

// The text may contain NULs, so its full extent comes from JsonStringLength and not from strlen.
const char *JsonStringCStr(const JsonString *string) { return string ? string->bytes : nullptr; }

}  // namespace qelvo
