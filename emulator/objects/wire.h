// Object names on the wire: reading them from request bodies, sending lists of them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "objects/store.h"

namespace hsmemu {
class ReplyWriter;
}

namespace hsmemu::objects {

// Object-id field widths: names of up to 32 characters travel in 33 bytes, names of 33 to 49 in 50.
inline constexpr size_t kShortIdField = 33;
inline constexpr size_t kLongIdField = 50;

// A NUL-padded name field of `width` bytes. A field without a NUL, or an empty one, names no object
// (5023).
inline std::string ReadIdField(ByteReader& reader, size_t width) {
  auto bytes = reader.Bytes(width);
  size_t n = 0;
  while (n < width && bytes[n] != 0) ++n;
  if (n == 0 || n == width) throw Refusal(code::kInvalidName);
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

// The id field width of a body that is `fixed` bytes plus the field: 33 or 50; anything else is a
// malformed request (5021).
inline size_t IdFieldWidth(size_t body_size, size_t fixed) {
  if (body_size == fixed + kShortIdField) return kShortIdField;
  if (body_size == fixed + kLongIdField) return kLongIdField;
  throw Refusal(code::kInvalidPayload);
}

// A name list: one reply per name (NUL-terminated), then the end-of-list reply.
void SendNameList(ReplyWriter& reply, const std::vector<std::string>& names);

}  // namespace hsmemu::objects
