// The HSM's side of a session played from a fuzz input, in memory: the library's plain-session transport
// is replaced (seams::SetTransport), so replies are read straight from the input and requests are taken
// and dropped, with no socket and no system call per byte. A session made here stands logged in as far
// as the library is concerned (state open), so every input goes to the exports under test.
//
//   extern "C" int LLVMFuzzerInitialize(int *, char ***) { fuzz::Install(); return 0; }
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
//     fuzz::Input in(data, size);
//     uint8_t which = in.Byte();            // choices first, then what the "HSM" answers
//     fuzz::Session s(in.Rest());
//     ... exports on s.get() ...
//   }
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mng/session_pool.h"
#include "qelvolib.h"
#include "seams.h"
#include "session.h"

namespace fuzz {

// What the "HSM" still has to say in the current input.
struct HsmBytes {
  const uint8_t *data = nullptr;
  size_t len = 0;
  size_t pos = 0;
};
inline HsmBytes &Hsm() {
  static HsmBytes bytes;
  return bytes;
}

inline ssize_t Recv(int, void *buf, size_t n) {
  HsmBytes &h = Hsm();
  const size_t k = std::min(n, h.len - h.pos);
  if (k > 0) std::memcpy(buf, h.data + h.pos, k);
  h.pos += k;
  return static_cast<ssize_t>(k);  // 0 once the input is spent: the connection ends
}
inline ssize_t Send(int, const void *, size_t n) { return static_cast<ssize_t>(n); }

// Once per fuzz program: the library started, the in-process transport in place.
inline void Install() {
  DInitialize(0);
  qelvo::seams::SetTransport(Recv, Send);
}

// Reads the choices at the front of an input; what is left is the "HSM"'s.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
  // The next `n` bytes (fewer at the end) as a text or a block.
  std::string Text(size_t n) {
    n = std::min(n, size_ - pos_);
    std::string t(reinterpret_cast<const char *>(data_ + pos_), n);
    pos_ += n;
    return t;
  }
  const uint8_t *rest() const { return data_ + pos_; }
  size_t rest_size() const { return size_ - pos_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// A plain session whose replies are `len` bytes at `data`.
class Session {
 public:
  Session(const uint8_t *data, size_t len) {
    Hsm() = HsmBytes{data, len, 0};
    s_ = qelvo::NewSession();
    s_->transport.socket = open("/dev/null", O_RDWR | O_CLOEXEC);  // a descriptor the session may close
    s_->state = qelvo::kSessionOpen;
    s_->auth_kind = AUTH_USER_PWD;
    std::memcpy(s_->login.user, "fuzz", 4);
  }
  explicit Session(const Input &in) : Session(in.rest(), in.rest_size()) {}
  ~Session() {
    s_->failed = true;
    s_->in_stream = false;
    qelvo::FreeSession(s_);
    Hsm() = HsmBytes{};
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  SESSION_CTX *get() const { return s_; }

 private:
  SESSION_CTX *s_;
};

}  // namespace fuzz
