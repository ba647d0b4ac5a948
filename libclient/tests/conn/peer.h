// A scripted HSM peer on a local socket pair: the test writes the reply bytes and reads the request
// bytes; the library side is a plain session on the other end.
//
// With SOCK_SEQPACKET every write arrives as its own read on the session side, so Trickle() delivers a
// reply exactly one byte per receive.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conn/framing.h"
#include "mng/session_pool.h"

namespace conn_test {

using Bytes = std::vector<uint8_t>;

inline Bytes Header(int32_t id, int32_t len) {
  Bytes b(8);
  qelvo::EncodeHeader(b.data(), id, len);
  return b;
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Filled(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}
// {id, len} followed by the payload.
inline Bytes Reply(int32_t id, const Bytes &payload) {
  return Concat({Header(id, static_cast<int32_t>(payload.size())), payload});
}

class PeerPair {
 public:
  explicit PeerPair(int type = SOCK_STREAM) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
    session_ = qelvo::NewSession();
    session_->transport.socket = fds[0];
    session_->state = qelvo::kSessionOpen;
    peer_ = fds[1];
  }
  ~PeerPair() {
    qelvo::FreeSession(session_);
    ClosePeer();
  }
  PeerPair(const PeerPair &) = delete;
  PeerPair &operator=(const PeerPair &) = delete;

  SESSION_CTX *session() const { return session_; }
  int peer() const { return peer_; }

  void Write(const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = send(peer_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  // One write per byte (use with SOCK_SEQPACKET: one byte per receive on the session side).
  void Trickle(const Bytes &b) {
    for (uint8_t byte : b) ASSERT_EQ(send(peer_, &byte, 1, MSG_NOSIGNAL), 1);
  }
  // Reads exactly n bytes that the session sent (stream pairs) or one packet (packet pairs).
  Bytes Read(size_t n) {
    Bytes b(n);
    size_t done = 0;
    while (done < n) {
      ssize_t r = recv(peer_, b.data() + done, n - done, 0);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    b.resize(done);
    return b;
  }
  // Bytes the session sent that are waiting, without blocking.
  size_t Pending() {
    uint8_t buf[65536];
    ssize_t r = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

 private:
  SESSION_CTX *session_ = nullptr;
  int peer_ = -1;
};

}  // namespace conn_test
