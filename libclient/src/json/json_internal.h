// Layout of JSON values, shared by the files of the JSON module only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json/json.h"

namespace qelvo {

struct JsonString {
  uint32_t length;
  const char *bytes;  // length bytes and a NUL, in the same allocation as the value
};

struct JsonArray {
  JsonValue **items;
  uint32_t length;
  uint32_t capacity;
};

struct JsonMember {
  JsonValue *key;  // a string value
  JsonValue *value;
};

struct JsonObject {
  JsonMember *items;
  uint32_t length;
  uint32_t capacity;
};

// Header and payload in one allocation; a string's bytes follow the header.
struct JsonValue {
  JsonType type;
  bool shared;        // process-wide constant: never freed, count never changes
  uint32_t refcount;  // owners
  union {
    bool boolean;
    int64_t integer;
    double dbl;
    JsonString string;
    JsonArray array;
    JsonObject object;
  } u;
};

// Member arrays start with room for this many and double when full.
constexpr uint32_t kJsonInitialCapacity = 6;

// Takes one reference (nothing for shared constants).
void JsonValueRetain(JsonValue *value);

// Appends a member without looking for an existing key (the parser keeps duplicates), taking one
// reference of `key` and of `value` on success; on failure neither is touched.
JsonRc JsonObjectAppendMember(JsonObject *object, JsonValue *key, JsonValue *value);

// A string value from bytes that may hold NULs (what the parser decodes); null when memory is short.
JsonValue *JsonNewStringValue(const char *bytes, size_t length);

}  // namespace qelvo
