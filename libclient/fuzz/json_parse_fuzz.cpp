// Fuzz target for the JSON parser. The first byte picks the options; the rest is the text. Whatever
// parses must also write, and the written text must parse and write back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  qelvo::JsonParseOptions options;
  options.allow_comments = (data[0] & 1) != 0;
  if (data[0] & 2) options.max_depth = static_cast<uint16_t>(1 + (data[0] >> 2));  // 1 to 64
  const char *text = reinterpret_cast<const char *>(data + 1);
  size_t length = size - 1;

  qelvo::JsonValue *value = nullptr;
  qelvo::JsonParsePosition position;
  qelvo::JsonRc rc = qelvo::JsonParseString(&value, text, length, &options, &position);
  if (position.code != rc || position.char_count > length) __builtin_trap();
  if (rc != qelvo::kJsonOk) {
    if (value != nullptr) __builtin_trap();
    return 0;
  }

  qelvo::JsonBuffer first;
  qelvo::JsonOutputOptions out;
  out.max_depth = options.max_depth;
  rc = qelvo::JsonOutputToBuffer(value, &first, &out);
  qelvo::JsonValueFree(value);
  if (rc == qelvo::kJsonOk) {
    // A character outside the Basic Multilingual Plane is the only reason a parsed value cannot be
    // written; what was written reads back and writes the same text again.
    qelvo::JsonValue *again = nullptr;
    if (qelvo::JsonParseString(&again, first.bytes, first.used, &options, nullptr) != qelvo::kJsonOk) __builtin_trap();
    qelvo::JsonBuffer second;
    if (qelvo::JsonOutputToBuffer(again, &second, &out) != qelvo::kJsonOk) __builtin_trap();
    if (second.used != first.used || std::memcmp(first.bytes, second.bytes, first.used) != 0) __builtin_trap();
    qelvo::JsonValueFree(again);
    qelvo::JsonBufferReserve(&second, 0);
  } else if (rc != qelvo::kJsonRangeError) {
    __builtin_trap();
  }
  qelvo::JsonBufferReserve(&first, 0);
  return 0;
}
