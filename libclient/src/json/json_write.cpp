// Values to JSON text, appended to a growing buffer.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "json/json_internal.h"

namespace qelvo {

JsonRc JsonBufferReserve(JsonBuffer *buffer, size_t n) {
  if (buffer == nullptr) return kJsonArgError;
  if (n == 0) {
    std::free(buffer->bytes);
    *buffer = JsonBuffer{};
    return kJsonOk;
  }
  if (n <= buffer->capacity) return kJsonOk;
  char *grown = static_cast<char *>(std::realloc(buffer->bytes, n));
  if (grown == nullptr) return kJsonAllocError;
  std::memset(grown + buffer->capacity, 0, n - buffer->capacity);
  buffer->bytes = grown;
  buffer->capacity = n;
  ++buffer->growth_count;
  return kJsonOk;
}

namespace {

class Writer {
 public:
  Writer(JsonBuffer *buffer, const JsonOutputOptions &options) : buffer_(buffer), options_(options) {}

  JsonRc Value(const JsonValue *value, uint32_t level);
  JsonRc Append(const char *bytes, size_t n);

 private:
  JsonRc Append(const char *text) { return Append(text, std::strlen(text)); }
  JsonRc Newline(uint32_t level);
  JsonRc String(const char *bytes, size_t length);
  JsonRc Double(double d);
  JsonRc Integer(int64_t n);

  JsonBuffer *buffer_;
  JsonOutputOptions options_;
};

// Appends bytes and keeps a NUL behind the text. The buffer grows to twice the length needed
// whenever the length needed reaches its capacity.
JsonRc Writer::Append(const char *bytes, size_t n) {
  size_t needed = buffer_->used + n + 1;
  if (needed < n) return kJsonAllocError;
  if (needed >= buffer_->capacity) {
    if (needed > std::numeric_limits<size_t>::max() / 2) return kJsonAllocError;
    JsonRc rc = JsonBufferReserve(buffer_, needed * 2);
    if (rc != kJsonOk) return rc;
  }
  std::memcpy(buffer_->bytes + buffer_->used, bytes, n);
  buffer_->used += n;
  buffer_->bytes[buffer_->used] = '\0';
  return kJsonOk;
}

JsonRc Writer::Newline(uint32_t level) {
  JsonRc rc = Append("\n", 1);
  for (uint32_t i = 0; rc == kJsonOk && i < level; ++i) {
    if (options_.indent == 1) {
      rc = Append("\t", 1);
    } else {
      for (uint32_t j = 0; rc == kJsonOk && j < options_.indent; ++j) rc = Append(" ", 1);
    }
  }
  return rc;
}

JsonRc Writer::Integer(int64_t n) {
  char text[24];
  auto res = std::to_chars(text, text + sizeof(text), n);
  return Append(text, static_cast<size_t>(res.ptr - text));
}

// "%f" (six decimals, the C locale's "."), then trailing zeros removed while the character before
// the last one is not the decimal point: 2.0 stays "2.0", 1.5 becomes "1.5".
JsonRc Writer::Double(double d) {
  if (!std::isfinite(d)) return kJsonRangeError;  // JSON has no text for these
  char text[400];
  auto res = std::to_chars(text, text + sizeof(text), d, std::chars_format::fixed, 6);
  if (res.ec != std::errc()) return kJsonInternalError;
  size_t len = static_cast<size_t>(res.ptr - text);
  while (len >= 2 && text[len - 1] == '0' && text[len - 2] != '.') --len;
  return Append(text, len);
}

// Reads the string as UTF-8: one-byte characters are written as they are (the JSON escapes where
// needed), longer ones as \u of their code point; invalid sequences become U+FFFD; a code point above
// U+FFFF cannot be written. A NUL byte ends the string.
JsonRc Writer::String(const char *bytes, size_t length) {
  JsonRc rc = Append("\"", 1);
  const auto *s = reinterpret_cast<const unsigned char *>(bytes);
  size_t i = 0;
  while (rc == kJsonOk && i < length && s[i] != 0) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\b': rc = Append("\\b", 2); break;
        case '\t': rc = Append("\\t", 2); break;
        case '\n': rc = Append("\\n", 2); break;
        case '\f': rc = Append("\\f", 2); break;
        case '\r': rc = Append("\\r", 2); break;
        case '"': rc = Append("\\\"", 2); break;
        case '\\': rc = Append("\\\\", 2); break;
        case '/':
          rc = options_.escape_slash ? Append("\\/", 2) : Append("/", 1);
          break;
        default:
          if (c < 0x20) {
            // Other control characters may not stand raw in JSON text.
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            rc = Append(esc, 6);
          } else {
            char ch = static_cast<char>(c);
            rc = Append(&ch, 1);
          }
          break;
      }
      continue;
    }

    // Multi-byte sequence.
    size_t need;
    uint32_t cp;
    uint32_t min;
    if (c >= 0xC0 && c <= 0xDF) {
      need = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF7) {
      need = 3, cp = c & 0x07, min = 0x10000;
    } else {
      need = 0, cp = 0, min = 0;  // a continuation byte or an impossible lead byte
    }
    bool complete = need != 0;
    for (size_t k = 1; complete && k <= need; ++k) {
      if (i + k >= length || (s[i + k] & 0xC0) != 0x80) {
        complete = false;
      } else {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
    }
    if (!complete) {
      cp = 0xFFFD;  // the lead byte alone is dropped; what follows is read anew
      i += 1;
    } else {
      i += need + 1;
      if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF) {
        cp = 0xFFFD;
      } else if (cp > 0xFFFF) {
        return kJsonRangeError;
      }
    }
    char esc[8];
    std::snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(cp));
    rc = Append(esc, 6);
  }
  if (rc == kJsonOk) rc = Append("\"", 1);
  return rc;
}

JsonRc Writer::Value(const JsonValue *value, uint32_t level) {
  if (value == nullptr) return Append("null", 4);
  switch (value->type) {
    case kJsonUndefined:
    case kJsonNull:
      return Append("null", 4);
    case kJsonBool:
      return value->u.boolean ? Append("true", 4) : Append("false", 5);
    case kJsonInteger:
      return Integer(value->u.integer);
    case kJsonDouble:
      return Double(value->u.dbl);
    case kJsonString:
      return String(value->u.string.bytes, value->u.string.length);
    case kJsonArray:
    case kJsonObject:
      break;
    default:
      return kJsonInternalError;
  }

  if (level > options_.max_depth) return kJsonRangeError;
  bool is_object = value->type == kJsonObject;
  uint32_t count = is_object ? value->u.object.length : value->u.array.length;
  JsonRc rc = Append(is_object ? "{" : "[", 1);
  if (rc != kJsonOk) return rc;
  if (count == 0) return Append(is_object ? "}" : "]", 1);

  bool indent = options_.indent != 0 && (count > 1 || options_.indent_single_member);
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) rc = Append(",", 1);
    if (rc == kJsonOk && indent) rc = Newline(level + 1);
    if (rc != kJsonOk) return rc;
    if (is_object) {
      const JsonMember &m = value->u.object.items[i];
      rc = String(m.key->u.string.bytes, m.key->u.string.length);
      if (rc == kJsonOk) rc = options_.blank_after_colon ? Append(": ", 2) : Append(":", 1);
      if (rc == kJsonOk) rc = Value(m.value, level + 1);
    } else {
      rc = Value(value->u.array.items[i], level + 1);
    }
    if (rc != kJsonOk) return rc;
  }
  if (indent) {
    rc = Newline(level);
    if (rc != kJsonOk) return rc;
  }
  return Append(is_object ? "}" : "]", 1);
}

}  // namespace

JsonRc JsonOutputToBuffer(const JsonValue *value, JsonBuffer *buffer, const JsonOutputOptions *options) {
  if (value == nullptr || buffer == nullptr) return kJsonArgError;
  const size_t start = buffer->used;
  Writer writer(buffer, options ? *options : JsonOutputOptions{});
  JsonRc rc = writer.Value(value, 0);
  if (rc == kJsonOk && options != nullptr && options->newline_after_top) rc = writer.Append("\n", 1);
  if (rc != kJsonOk && buffer->bytes != nullptr) {
    // Leave the text as it was.
    std::memset(buffer->bytes + start, 0, buffer->capacity - start);
    buffer->used = start;
  }
  return rc;
}

}  // namespace qelvo
