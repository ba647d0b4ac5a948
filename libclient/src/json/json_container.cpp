// JSON objects (members in insertion order) and arrays.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "json/json_internal.h"

namespace qelvo {
namespace {

// Makes room for one more item in a growable array: capacity 6 at first, then doubling.
template <typename T>
bool GrowFor(T **items, uint32_t length, uint32_t *capacity) {
  // At least one slot is free, so nothing moves; otherwise the capacity goes 6, 12, 24 and so on.
  if (length < *capacity) return true;
  uint32_t cap = *capacity == 0 ? kJsonInitialCapacity : *capacity;
  if (*capacity != 0) {
    // A doubling that would wrap the 32-bit capacity is refused and reaches the caller as an
    // allocation failure.
    if (cap > std::numeric_limits<uint32_t>::max() / 2) return false;
    cap *= 2;
  }
  // The result goes into a local first: when realloc fails the old block is still valid, so the
  // container keeps its items and its capacity unchanged.
  auto *grown = static_cast<T *>(std::realloc(*items, static_cast<size_t>(cap) * sizeof(T)));
  if (grown == nullptr) return false;
  *items = grown;
  *capacity = cap;
  return true;
}

bool KeyEquals(const JsonValue *key, const char *text, size_t len) {
  return key != nullptr && key->u.string.length == len && std::memcmp(key->u.string.bytes, text, len) == 0;
}

// Index of the first member `key`, or -1.
int64_t FindMember(const JsonObject *object, const char *key) {
  size_t len = std::strlen(key);
  for (uint32_t i = 0; i < object->length; ++i) {
    if (KeyEquals(object->items[i].key, key, len)) return i;
  }
  return -1;
}

}  // namespace

// Room is made before either reference is taken, so a failed growth leaves both counts as they
// were. Callers rely on this to free a key or value that nobody holds yet.
JsonRc JsonObjectAppendMember(JsonObject *object, JsonValue *key, JsonValue *value) {
  if (object == nullptr || key == nullptr) return kJsonArgError;
  if (!GrowFor(&object->items, object->length, &object->capacity)) return kJsonAllocError;
  JsonValueRetain(key);
  JsonValueRetain(value);
  object->items[object->length++] = JsonMember{key, value};
  return kJsonOk;
}

JsonRc JsonObjectSet(JsonObject *object, const char *key, JsonValue *value) {
  if (object == nullptr || key == nullptr || key[0] == '\0') return kJsonArgError;
  if (value == nullptr) return JsonObjectUnset(object, key);

  JsonValue *key_value = JsonNewStringValue(key, std::strlen(key));
  if (key_value == nullptr) return kJsonAllocError;

  int64_t index = FindMember(object, key);
  if (index >= 0) {
    JsonMember &member = object->items[index];
    // Take the new references before dropping the old ones: the new value may be the old one.
    JsonValueRetain(key_value);
    JsonValueRetain(value);
    JsonValue *old_key = member.key;
    JsonValue *old_value = member.value;
    member.key = key_value;
    member.value = value;
    JsonValueFree(old_key);
    JsonValueFree(old_value);
    return kJsonOk;
  }

  JsonRc rc = JsonObjectAppendMember(object, key_value, value);
  // The append failed before retaining the key, so its count is still 0 and this call releases it
  // at once. The value is not touched, because it stays the caller's.
  if (rc != kJsonOk) JsonValueFree(key_value);
  return rc;
}

JsonRc JsonObjectUnset(JsonObject *object, const char *key) {
  if (object == nullptr || key == nullptr || key[0] == '\0') return kJsonArgError;
  int64_t index = FindMember(object, key);
  if (index < 0) return kJsonNotFoundError;
  JsonMember removed = object->items[index];
  // Closes the gap so that insertion order survives. With 5 members and index 1, the 5 - 1 - 1 = 3
  // members behind it move down one place; for the last member the size is 0.
  std::memmove(&object->items[index], &object->items[index + 1],
               (object->length - static_cast<uint32_t>(index) - 1) * sizeof(JsonMember));
  --object->length;
  JsonValueFree(removed.key);
  JsonValueFree(removed.value);
  return kJsonOk;
}

JsonValue *JsonObjectGet(const JsonObject *object, const char *key) {
  if (object == nullptr || key == nullptr) return nullptr;
  int64_t index = FindMember(object, key);
  // The value is lent: no reference is taken, so it can go away once the member is replaced or
  // unset, or the object is freed.
  return index < 0 ? nullptr : object->items[index].value;
}

uint32_t JsonObjectLength(const JsonObject *object) { return object ? object->length : 0; }

JsonString *JsonObjectKeyAt(const JsonObject *object, uint32_t index) {
  if (object == nullptr || index >= object->length) return nullptr;
  // Points into the key value itself, so it lives only as long as that key does.
  return &object->items[index].key->u.string;
}

JsonValue *JsonObjectValueAt(const JsonObject *object, uint32_t index) {
  if (object == nullptr || index >= object->length) return nullptr;
  return object->items[index].value;
}

JsonRc JsonArrayAppend(JsonArray *array, JsonValue *value) {
  if (array == nullptr || value == nullptr) return kJsonArgError;
  if (!GrowFor(&array->items, array->length, &array->capacity)) return kJsonAllocError;
  JsonValueRetain(value);
  array->items[array->length++] = value;
  return kJsonOk;
}

uint32_t JsonArrayLength(const JsonArray *array) { return array ? array->length : 0; }

JsonValue *JsonArrayGet(const JsonArray *array, uint32_t index) {
  if (array == nullptr || index >= array->length) return nullptr;
  return array->items[index];
}

}  // namespace qelvo
