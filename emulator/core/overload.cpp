/*
 * Turns connections away with a busy answer, all on the caller's thread. Take judges the hello and
 * starts a small state machine; a connection still waiting for its peer is kept in refused_. From
 * then on the caller polls: AddPolls lists the waiting connections, Serve moves on those with
 * events, and Expire closes those past their deadline. refused_ has no lock, so these calls must
 * not overlap.
 */
#include "core/overload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/emulator.h"
#include "core/errors.h"
#include "core/ip_filter.h"
#include "core/reply.h"
#include "core/tls.h"
#include "core/trace.h"

namespace hsmemu {
namespace {

// Gives an empty text when the peer's address cannot be read.
std::string PeerAddress(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  char text[INET_ADDRSTRLEN] = {};
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

// Few bytes on a fresh connection: they fit its send buffer at once.
void SendNow(int fd, const void* data, size_t len) {
  [[maybe_unused]] ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

OverloadRefusals::OverloadRefusals(Emulator& emu) : emu_(emu) {}

OverloadRefusals::~OverloadRefusals() {
  for (Refused& r : refused_) Close(r);
}

// The descriptor belongs to this object from here on: it is either closed before the return or
// kept in refused_.
void OverloadRefusals::Take(int fd, const uint8_t hello[8], int64_t now_ms) {
  ByteReader in(std::span<const uint8_t>(hello, 8));
  const uint32_t magic = in.U32();
  const uint16_t type = in.U16();
  const uint16_t version = in.U16();
  if (magic != wire::kHelloMagic || version != wire::kHelloVersion) {
    emu_.counters().Add("bad_input");
    if (const std::string& answer = emu_.bad_hello_answer(); !answer.empty()) SendNow(fd, answer.data(), answer.size());
    close(fd);
    return;
  }
  if (!ConnectionAllowed(emu_, PeerAddress(fd))) {
    emu_.counters().Add("ip_filter_refusals");
    close(fd);
    return;
  }
  emu_.counters().Add("hellos");
  emu_.counters().Add("refused_overloaded");
  // The plain recv in Advance and the OpenSSL calls would otherwise block, and with them the
  // thread that serves all the other refusals.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  ByteWriter answer;
  answer.U32(wire::kHelloMagic);
  SendNow(fd, answer.data().data(), answer.size());
  // One deadline covers the whole stay and is not extended by progress: taken at 1000 with a
  // timeout of 5000, the connection is due at 6000 even in mid-handshake.
  Refused r{fd, nullptr, Stage::kAnswer, POLLIN, now_ms + emu_.OptionInt("first-message-timeout")};
  if ((type & 1) != 0) {
    SSL_CTX* ctx = nullptr;
    try {
      ctx = emu_.tls().context();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hsm-emulator: TLS set-up failed: %s\n", e.what());
    }
    // A context that could not be made stays null and ends in the same failure path as a failed
    // SSL_new.
    r.ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (r.ssl == nullptr || SSL_set_fd(r.ssl, fd) != 1) {
      emu_.counters().Add("tls_failures");
      Close(r);
      return;
    }
    SSL_set_accept_state(r.ssl);
    r.stage = Stage::kHandshake;
  }
  if (Advance(r, now_ms)) {
    refused_.push_back(r);
  } else {
    Close(r);
  }
}

// The loop runs through the stages until one has to wait. A plain connection reaches kDrain within
// its first call; a TLS one may return at the handshake or the write and resume there.
bool OverloadRefusals::Advance(Refused& r, int64_t now_ms) {
  // The first request's answer, whatever the request: written as soon as the connection can take it.
  ByteWriter answer;
  answer.I32(wire::kIdError).U32(0x80000000u | static_cast<uint32_t>(err::kServerBusy));
  const std::vector<uint8_t>& refusal = answer.data();
  for (;;) {
    switch (r.stage) {
      case Stage::kHandshake:
      case Stage::kAnswer: {
        if (r.ssl == nullptr) {
          SendNow(r.fd, refusal.data(), refusal.size());
          shutdown(r.fd, SHUT_WR);
          r.stage = Stage::kDrain;
          break;
        }
        const int n = r.stage == Stage::kHandshake ? SSL_do_handshake(r.ssl) : SSL_write(r.ssl, refusal.data(), static_cast<int>(refusal.size()));
        if (n > 0) {
          if (r.stage == Stage::kHandshake) {
            emu_.counters().Add("tls_handshakes");
            r.stage = Stage::kAnswer;
          } else {
            SSL_shutdown(r.ssl);
            shutdown(r.fd, SHUT_WR);
            r.stage = Stage::kDrain;
          }
          break;
        }
        // The error is read before the queue is cleared, since SSL_get_error looks at that queue.
        // It is shared by the thread's connections, so a leftover entry could spoil the verdict on
        // another one.
        const int e = SSL_get_error(r.ssl, n);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          // The event comes from OpenSSL and not from the stage, as a handshake needs both
          // directions in turn.
          r.wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          return true;
        }
        if (r.stage == Stage::kHandshake) emu_.counters().Add("tls_failures");
        return false;
      }
      case Stage::kDrain: {
        // The answer is followed by the end of the stream; what the client still sends is dropped until it
        // leaves: closing first could reset the connection before the client has read its answer.
        uint8_t sink[4096];
        ssize_t n;
        while ((n = recv(r.fd, sink, sizeof sink, 0)) > 0) {
        }
        r.wait = POLLIN;
        // A result of 0 means the client has closed its side, so the connection is finished; only
        // "nothing to read yet" keeps it, and only before the deadline.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && now_ms < r.deadline_ms;
      }
    }
  }
}

void OverloadRefusals::Close(Refused& r) {
  // SSL_free leaves a descriptor set by SSL_set_fd open, so it is closed separately below.
  if (r.ssl != nullptr) SSL_free(r.ssl);
  r.ssl = nullptr;
  close(r.fd);
}

int64_t OverloadRefusals::Expire(int64_t now_ms) {
  int64_t next = -1;
  for (size_t i = 0; i < refused_.size();) {
    if (refused_[i].deadline_ms <= now_ms) {
      Trace("connection: refused as overloaded, closed at its deadline");
      Close(refused_[i]);
      // The last entry fills the gap and i stays put, so that the moved entry is checked too.
      refused_[i] = refused_.back();
      refused_.pop_back();
      continue;
    }
    if (next < 0 || refused_[i].deadline_ms < next) next = refused_[i].deadline_ms;
    ++i;
  }
  return next;
}

void OverloadRefusals::AddPolls(std::vector<pollfd>& polls) const {
  for (const Refused& r : refused_) polls.push_back({r.fd, r.wait, 0});
}

// Results are matched by position, so neither Take nor Expire may run between AddPolls and this
// call: they change the length or order of refused_.
void OverloadRefusals::Serve(const pollfd* results, int64_t now_ms) {
  // From the back, so that removing an entry leaves the earlier ones in step with their results.
  for (size_t k = refused_.size(); k-- > 0;) {
    if (results[k].revents == 0) continue;
    if (!Advance(refused_[k], now_ms)) {
      Close(refused_[k]);
      refused_[k] = refused_.back();
      refused_.pop_back();
    }
  }
}

}  // namespace hsmemu
