// Little-endian writer and reader for request and reply bodies.
//
// ByteWriter builds a request body behind room for the 8-byte header, so that Call (conn/call.h) sends
// header and body as one byte sequence without a copy. Bodies carry passwords and key bytes: the
// writer wipes every byte it ever held when it goes (Reset wipes at once; Truncate leaves the wipe to
// the end, for a buffer refilled many times within one call, such as the piece window's batch).
//
// ByteReader reads a reply body. Every read is bounded by the bytes received: a read past the end
// reads nothing, gives zeros and leaves the reader failed (ok() false), so a short or malformed reply
// is refused with one check at the end instead of a check per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qelvo {

void Wipe(void *ptr, size_t len);  // export_helpers.h

// Little-endian words in place.
inline void PutLE16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLE32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Object names in requests: names of up to 32 characters travel in a 33-byte field, 33 to 49 characters in
// a 50-byte one.
constexpr size_t kIdFieldShort = 33;
constexpr size_t kIdFieldLong = 50;
constexpr size_t kMaxObjectIdLen = 49;

class ByteWriter {
 public:
  static constexpr size_t kHeaderRoom = 8;

  ByteWriter() : buf_(kHeaderRoom, 0) {}
  ~ByteWriter() { WipeAll(); }
  ByteWriter(const ByteWriter &) = delete;
  ByteWriter &operator=(const ByteWriter &) = delete;

  ByteWriter &U8(uint8_t v) {
    Grow(1);
    buf_.push_back(v);
    return *this;
  }
  ByteWriter &U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
  ByteWriter &U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteWriter &I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  ByteWriter &U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }
  ByteWriter &Bytes(const void *data, size_t n) {
    if (n) {
      const auto *p = static_cast<const uint8_t *>(data);
      Grow(n);
      buf_.insert(buf_.end(), p, p + n);
    }
    return *this;
  }
  ByteWriter &Zeros(size_t n) {
    Grow(n);
    buf_.insert(buf_.end(), n, 0);
    return *this;
  }
  // A zero-filled field of `width` bytes holding at most `max_chars` characters of `text` (null: empty).
  // Callers that must not cut a name check its length first.
  ByteWriter &TextField(const char *text, size_t width, size_t max_chars) {
    const size_t n = text ? strnlen(text, max_chars < width ? max_chars : width) : 0;
    Bytes(text, n);
    return Zeros(width - n);
  }
  ByteWriter &TextField(const char *text, size_t width) { return TextField(text, width, width); }

  // Bounded length of a caller's object name: strnlen up to kMaxObjectIdLen + 1 (one more than any name
  // may have, so that a longer one is seen).
  static size_t NameLen(const char *name) { return name ? strnlen(name, kMaxObjectIdLen + 1) : 0; }
  // Writes an object name of `name_len` characters as a NUL-padded id field: 33 bytes for names of up to
  // 32 characters, else 50. Returns the field width, or 0 (nothing written) when the name has more than
  // kMaxObjectIdLen characters.
  size_t IdField(const char *name, size_t name_len) {
    if (name_len > kMaxObjectIdLen) return 0;
    const size_t width = name_len < kIdFieldShort ? kIdFieldShort : kIdFieldLong;
    Bytes(name, name_len).Zeros(width - name_len);
    return width;
  }

  // Empties the body (wiped), keeping the buffer for the next one.
  void Reset() {
    Wipe(body(), size());
    buf_.resize(kHeaderRoom);
  }
  // Cuts the body back to its first `body_size` bytes without wiping the rest now: what was cut is
  // wiped with the writer (or overwritten by what follows).
  void Truncate(size_t body_size) {
    if (buf_.size() > high_) high_ = buf_.size();
    if (kHeaderRoom + body_size < buf_.size()) buf_.resize(kHeaderRoom + body_size);
  }

  // The body written so far.
  size_t size() const { return buf_.size() - kHeaderRoom; }
  uint8_t *body() { return buf_.data() + kHeaderRoom; }
  const uint8_t *body() const { return buf_.data() + kHeaderRoom; }

  // The whole frame: header room and body (Call fills in the header).
  uint8_t *frame() { return buf_.data(); }
  size_t frame_size() const { return buf_.size(); }

 private:
  // Grows by doubling while staying exact for the common single large field.
  void Grow(size_t n) {
    if (buf_.capacity() - buf_.size() < n) {
      std::vector<uint8_t> bigger;
      bigger.reserve(buf_.size() + n > 2 * buf_.capacity() ? buf_.size() + n : 2 * buf_.capacity());
      bigger.assign(buf_.begin(), buf_.end());
      WipeAll();
      buf_.swap(bigger);
      high_ = 0;
    }
  }
  // Wipes every byte the buffer held, also those cut off by Truncate.
  void WipeAll() {
    if (high_ > buf_.size()) buf_.resize(high_);
    Wipe(buf_.data(), buf_.size());
  }
  std::vector<uint8_t> buf_;
  size_t high_ = 0;  // the most bytes held before a Truncate
};

class ByteReader {
 public:
  ByteReader(const uint8_t *data, size_t len) : data_(data), len_(data ? len : 0) {}

  uint8_t U8() {
    const uint8_t *p = Take(1);
    return p ? p[0] : 0;
  }
  uint16_t U16() {
    const uint8_t *p = Take(2);
    return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
  }
  uint32_t U32() {
    const uint8_t *p = Take(4);
    return p ? static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                   static_cast<uint32_t>(p[3]) << 24
             : 0;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  uint64_t U64() {
    const uint64_t lo = U32();
    const uint64_t hi = U32();
    return ok_ ? lo | hi << 32 : 0;
  }
  // `n` bytes in place (valid while the reply lives), or null past the end.
  const uint8_t *Bytes(size_t n) { return Take(n); }
  // Copies `n` bytes into `out`; false (and nothing copied) past the end.
  bool CopyTo(void *out, size_t n) {
    const uint8_t *p = Take(n);
    if (p && n) memcpy(out, p, n);
    return p != nullptr;
  }
  void Skip(size_t n) { Take(n); }

  size_t remaining() const { return len_ - pos_; }
  bool ok() const { return ok_; }
  // True when every read fitted and nothing is left over: the reply had exactly the expected form.
  bool done() const { return ok_ && pos_ == len_; }

 private:
  const uint8_t *Take(size_t n) {
    static const uint8_t kNothing = 0;
    if (!ok_ || n > len_ - pos_) {
      ok_ = false;
      return nullptr;
    }
    if (data_ == nullptr) return &kNothing;  // n is 0 here
    const uint8_t *p = data_ + pos_;
    pos_ += n;
    return p;
  }
  const uint8_t *data_;
  size_t len_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace qelvo
