// Little-endian readers and writers for request and reply bodies.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/registry.h"

namespace hsmemu {

// Reads a request body; any read past the end throws Refusal(5021), which answers the request with
// D_ERR_INVALID_PAYLOAD.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }

  uint8_t U8() { return Take(1)[0]; }
  uint16_t U16() { auto p = Take(2); return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
  uint32_t U32() {
    auto p = Take(4);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  uint64_t U64() { uint64_t lo = U32(); uint64_t hi = U32(); return lo | (hi << 32); }
  std::span<const uint8_t> Bytes(size_t n) { return Take(n); }
  // A fixed-width text field: the bytes up to the first NUL (or the whole field).
  std::string FixedText(size_t width) {
    auto p = Take(width);
    size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p.data()), n);
  }
  std::span<const uint8_t> Rest() { return Take(remaining()); }

 private:
  std::span<const uint8_t> Take(size_t n) {
    if (n > remaining()) throw Refusal(err::kInvalidPayload);
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Builds a reply body.
class ByteWriter {
 public:
  ByteWriter& U8(uint8_t v) { out_.push_back(v); return *this; }
  ByteWriter& U16(uint16_t v) { U8(v & 0xFF); return U8(v >> 8); }
  ByteWriter& U32(uint32_t v) { for (int i = 0; i < 4; ++i) U8((v >> (8 * i)) & 0xFF); return *this; }
  ByteWriter& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  ByteWriter& U64(uint64_t v) { U32(static_cast<uint32_t>(v)); return U32(static_cast<uint32_t>(v >> 32)); }
  ByteWriter& Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); return *this; }
  ByteWriter& Text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); return *this; }
  // A fixed-width text field, zero-filled; longer text is cut to the width.
  ByteWriter& FixedText(std::string_view s, size_t width) {
    size_t n = s.size() < width ? s.size() : width;
    out_.insert(out_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    out_.insert(out_.end(), width - n, 0);
    return *this;
  }
  ByteWriter& Zeros(size_t n) { out_.insert(out_.end(), n, 0); return *this; }
  const std::vector<uint8_t>& data() const { return out_; }
  std::vector<uint8_t>& data() { return out_; }
  std::span<const uint8_t> span() const { return out_; }
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t> out_;
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace hsmemu
