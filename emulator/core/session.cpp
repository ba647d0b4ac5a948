#include "core/session.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_map>

#include "core/emulator.h"
#include "core/ip_filter.h"
#include "core/live_sessions.h"
#include "core/registry_internal.h"
#include "core/reply.h"
#include "core/request_log.h"
#include "core/tls.h"
#include "core/trace.h"

namespace hsmemu {

REGISTER_HSM_OPTION("max-request", "67108864", "largest request body in bytes; a longer one closes the connection");

namespace {

constexpr size_t kMaxReadBuffer = 256u << 10;

inline void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Counters every request touches, looked up once.
struct HotCounters {
  Counters::Cell& requests;
  Counters::Cell& unknown;
  Counters::Cell& bad_input;
  Counters::Cell& hellos;
  Counters::Cell& last_type;
  Counters::Cell& tls_handshakes;
  Counters::Cell& tls_failures;
  Counters::Cell& idle_timeouts;
  int64_t max_request;
  int64_t idle_ms;
  explicit HotCounters(Emulator& e)
      : requests(e.counters().Get("requests")),
        unknown(e.counters().Get("requests.unknown")),
        bad_input(e.counters().Get("bad_input")),
        hellos(e.counters().Get("hellos")),
        last_type(e.counters().Get("hello.last_type", true)),
        tls_handshakes(e.counters().Get("tls_handshakes")),
        tls_failures(e.counters().Get("tls_failures")),
        idle_timeouts(e.counters().Get("idle_timeouts")),
        max_request(e.OptionInt("max-request")),
        idle_ms(e.OptionInt("idle-timeout")) {}
};

HotCounters& Hot(Emulator& e) {
  static HotCounters h(e);
  return h;
}

// Per-opcode request counters, shared by all sessions; created under a lock the first time an opcode is seen.
Counters::Cell& OpcodeCounter(Emulator& e, int32_t opcode) {
  static std::mutex mu;
  static std::unordered_map<int32_t, Counters::Cell*> cells;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cells.find(opcode);
  if (it != cells.end()) return *it->second;
  Counters::Cell* c = &e.counters().Get("requests." + std::to_string(opcode));
  cells.emplace(opcode, c);
  return *c;
}

}  // namespace

Session::Session(Emulator& emu, int fd, uint64_t number)
    : emu_(emu), fd_(fd), number_(number), rbuf_(16384), started_(static_cast<int64_t>(time(nullptr))) {
  const int64_t idle = Hot(emu).idle_ms;
  idle_ms_ = idle > 0 && idle < INT32_MAX ? static_cast<int>(idle) : 0;
  if (idle_ms_ > 0) {
    // A client that takes none of its replies for that long is let go: a write that moves no byte in the
    // time fails, and the connection (with what it holds) goes.
    // The same bound holds for the TLS handshake, which reads the socket itself.
    timeval tv{idle_ms_ / 1000, static_cast<suseconds_t>(idle_ms_ % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    peer_address_ = text;
  }
}

Session::~Session() {
  if (logged_in()) Sessions(emu_).Remove(number_);
  if (ssl_ != nullptr) SSL_free(ssl_);
  ERR_clear_error();
}

void Session::SetLogin(LoginKind kind, std::string user, uint32_t mask, bool must_change, uint32_t session_id) {
  login_ = kind;
  user_ = std::move(user);
  mask_ = mask;
  must_change_ = must_change;
  session_id_ = session_id;
  Sessions(emu_).Add(number_, LiveSession{started_, user_, session_id_, tls(), peer_address_});
}

bool Session::InputBuffered() const {
  if (ssl_ != nullptr) return SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1;
  return rpos_ < rlen_;
}

bool Session::FlushHeld() {
  if (held_.empty()) return true;
  const bool ok = WriteAll(held_.data(), held_.size());
  held_.clear();
  if (held_.capacity() > (1u << 20)) std::vector<uint8_t>().swap(held_);
  return ok;
}

void Session::SetHello(const uint8_t hello[8]) {
  std::memcpy(hello_, hello, sizeof hello_);
  hello_given_ = true;
}

long Session::RawRead(void* buffer, size_t n) {
  // About to wait for the client: what it is owed goes out first.
  if (!InputBuffered() && !FlushHeld()) return -1;
  // A client that leaves the connection silent for --idle-timeout is let go.
  if (idle_ms_ > 0 && !InputBuffered()) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, idle_ms_);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      Hot(emu_).idle_timeouts.fetch_add(1, std::memory_order_relaxed);
      Trace("connection %llu: idle for %d ms, closing", static_cast<unsigned long long>(number_), idle_ms_);
      return -1;
    }
  }
  if (ssl_ != nullptr) {
    int r = SSL_read(ssl_, buffer, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
    return r > 0 ? r : -1;
  }
  if (rpos_ < rlen_) {
    size_t k = std::min(n, rlen_ - rpos_);
    std::memcpy(buffer, rbuf_.data() + rpos_, k);
    rpos_ += k;
    return static_cast<long>(k);
  }
  for (;;) {
    // Large reads go straight to the caller; small ones are served from the session buffer.
    bool direct = n >= rbuf_.size();
    ssize_t r = recv(fd_, direct ? buffer : rbuf_.data(), direct ? n : rbuf_.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    if (direct) return r;
    rpos_ = 0;
    rlen_ = static_cast<size_t>(r);
    // A client that keeps the buffer full is streaming: later reads take more at once (fewer reads, and
    // the replies of what arrived together go out together), up to 256 KiB.
    if (rlen_ == rbuf_.size() && rbuf_.size() < kMaxReadBuffer) {
      std::vector<uint8_t> bigger(rbuf_.size() * 2);
      std::memcpy(bigger.data(), rbuf_.data(), rlen_);
      rbuf_.swap(bigger);
    }
    size_t k = std::min(n, rlen_);
    std::memcpy(buffer, rbuf_.data(), k);
    rpos_ = k;
    return static_cast<long>(k);
  }
}

bool Session::ReadExact(void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    long r = RawRead(p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool Session::ReadHeader(int32_t& id, int32_t& length_word) {
  uint8_t h[8];
  if (!ReadExact(h, 8)) return false;
  id = static_cast<int32_t>(GetLe32(h));
  length_word = static_cast<int32_t>(GetLe32(h + 4));
  return true;
}

bool Session::WriteAll(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    if (ssl_ != nullptr) {
      int w = SSL_write(ssl_, p, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    } else {
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  return true;
}

bool Session::WaitReadable(int timeout_ms) {
  if (rpos_ < rlen_) return true;
  FlushHeld();
  if (ssl_ != nullptr && (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1)) return true;
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  return r > 0;
}

bool Session::WriteMaybeTrickled(const uint8_t* data, size_t n, int64_t trickle_ms) {
  if (trickle_ms < 0) return WriteAll(data, n);
  for (size_t i = 0; i < n; ++i) {
    if (!WriteAll(data + i, 1)) return false;
    if (trickle_ms > 0 && i + 1 < n && !emu_.SleepMs(trickle_ms)) return false;
  }
  return true;
}

bool Session::SendReply(int32_t id, int32_t length_word, std::span<const uint8_t> body) {
  if (faults_.reply_length) {
    length_word = static_cast<int32_t>(*faults_.reply_length);
    faults_.reply_length.reset();
  }
  if (faults_.delay_ms > 0 && !emu_.SleepMs(faults_.delay_ms)) return false;
  std::vector<uint8_t> damaged;
  if (faults_.damage && !body.empty()) {
    // The body cut short or lengthened with zeros, its length word following it.
    const int64_t d = *faults_.damage;
    faults_.damage.reset();
    damaged.assign(body.begin(), body.end());
    if (d > 0) damaged.resize(damaged.size() > static_cast<size_t>(d) ? damaged.size() - static_cast<size_t>(d) : 0);
    if (d < 0) damaged.resize(damaged.size() + static_cast<size_t>(-d), 0);
    if (static_cast<size_t>(length_word) == body.size()) length_word = static_cast<int32_t>(damaged.size());
    body = std::span<const uint8_t>(damaged.data(), damaged.size());
    emu_.counters().Add("damaged_replies");
  }
  wbuf_.resize(8 + body.size());
  PutLe32(wbuf_.data(), static_cast<uint32_t>(id));
  PutLe32(wbuf_.data() + 4, static_cast<uint32_t>(length_word));
  if (!body.empty()) std::memcpy(wbuf_.data() + 8, body.data(), body.size());
  // A client that sent several requests at once gets their replies in few writes: a reply is held back
  // while the next request is already here, and goes out with the later ones, in order, before the
  // connection next waits for the client (or once 64 KiB are held). Fault injection writes at once.
  const bool plain_reply = faults_.delay_ms <= 0 && faults_.trickle_ms < 0 && !faults_.drop_mid_reply;
  if (plain_reply && (InputBuffered() || !held_.empty())) {
    held_.insert(held_.end(), wbuf_.begin(), wbuf_.end());
    if (InputBuffered() && held_.size() < (64u << 10)) return true;
    if (!FlushHeld()) {
      close_after_reply_ = true;
      return false;
    }
    return true;
  }
  if (!FlushHeld()) {
    close_after_reply_ = true;
    return false;
  }
  if (faults_.drop_mid_reply) {
    faults_.drop_mid_reply = false;
    size_t cut = body.empty() ? 4 : 8 + body.size() / 2;
    WriteMaybeTrickled(wbuf_.data(), cut, faults_.trickle_ms);
    emu_.counters().Add("dropped_replies");
    shutdown(fd_, SHUT_RDWR);
    close_after_reply_ = true;
    return false;
  }
  if (!WriteMaybeTrickled(wbuf_.data(), wbuf_.size(), faults_.trickle_ms)) {
    close_after_reply_ = true;
    return false;
  }
  return true;
}

bool Session::DoHello() {
  // Read exactly the 8 hello bytes straight from the socket: what follows may be a TLS handshake, which
  // reads the socket itself.
  uint8_t hello[8];
  if (hello_given_) {
    std::memcpy(hello, hello_, sizeof hello);
  } else {
    size_t got = 0;
    while (got < sizeof hello) {
      ssize_t r = recv(fd_, hello + got, sizeof hello - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
  }
  uint32_t magic = GetLe32(hello);
  uint16_t type = static_cast<uint16_t>(hello[4] | (hello[5] << 8));
  uint16_t version = static_cast<uint16_t>(hello[6] | (hello[7] << 8));
  auto& hot = Hot(emu_);
  if (magic != wire::kHelloMagic || version != wire::kHelloVersion) {
    hot.bad_input.fetch_add(1, std::memory_order_relaxed);
    Trace("connection %llu: bad hello (magic %08x version %u)", static_cast<unsigned long long>(number_), magic, version);
    if (const std::string& answer = emu_.bad_hello_answer(); !answer.empty()) WriteAll(answer.data(), answer.size());
    return false;
  }
  session_type_ = type;
  hot.hellos.fetch_add(1, std::memory_order_relaxed);
  hot.last_type.store(type);
  emu_.counters().Add("hello.type." + std::to_string(type));
  Faults& f = emu_.faults();
  if (f.any()) {
    if (f.Take("drop-after-hello")) {
      emu_.counters().Add("dropped_hellos");
      return false;
    }
    if (auto d = f.Take("hello-delay"); d && !emu_.SleepMs(*d)) return false;
  }
  uint8_t answer[4];
  PutLe32(answer, wire::kHelloMagic);
  int64_t trickle = -1;
  if (f.any()) {
    if (auto t = f.Peek("trickle")) trickle = *t;
  }
  return WriteMaybeTrickled(answer, sizeof answer, trickle);
}

bool Session::DoTls() {
  bool certificate = (session_type_ & 3) == 3;
  SSL_CTX* ctx = nullptr;
  try {
    TlsServer& t = emu_.tls();
    ctx = certificate ? t.client_certificate_context() : t.context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hsm-emulator: TLS set-up failed: %s\n", e.what());
  }
  auto& hot = Hot(emu_);
  if (ctx == nullptr) {
    hot.tls_failures.fetch_add(1);
    return false;
  }
  ssl_ = SSL_new(ctx);
  // Reading ahead takes the requests a client sent together in one read, so that their replies are
  // gathered into few writes as on a plain connection (InputBuffered sees what was read ahead).
  if (ssl_ != nullptr) SSL_set_read_ahead(ssl_, 1);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
    hot.tls_failures.fetch_add(1);
    Trace("connection %llu: TLS handshake failed: %s", static_cast<unsigned long long>(number_), OpenSslError().c_str());
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  hot.tls_handshakes.fetch_add(1);
  emu_.counters().Add(std::string("tls.") + SSL_get_version(ssl_));
  if (certificate) {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer != nullptr) {
      char subject[512];
      X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
      peer_subject_ = subject;
      unsigned char* der = nullptr;
      int n = i2d_X509(peer, &der);
      if (n > 0) peer_der_.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
      peer_from_ca_ = SSL_get_verify_result(ssl_) == X509_V_OK;
      X509_free(peer);
      emu_.counters().Add("client_certificates");
    }
  }
  return true;
}

void Session::Run() {
  if (!ConnectionAllowed(emu_, peer_address_)) {
    emu_.counters().Add("ip_filter_refusals");
    Trace("connection %llu: %s is not in the IP filter", static_cast<unsigned long long>(number_), peer_address_.c_str());
    return;
  }
  if (!DoHello()) return;
  if ((session_type_ & 1) != 0 && !DoTls()) return;
  ServeRequests();
  FlushHeld();
}

void Session::ServeRequests() {
  int32_t id = 0, length_word = 0;
  while (!emu_.stopping()) {
    if (!ReadHeader(id, length_word)) return;
    if (!ServeOne(id, length_word)) return;
    if (close_after_reply_) return;
  }
}

bool Session::ServeOne(int32_t opcode, int32_t length_word) {
  auto& hot = Hot(emu_);
  hot.requests.fetch_add(1, std::memory_order_relaxed);
  const HandlerSpec* handler = FindHandler(opcode);
  if (handler != nullptr) {
    auto it = opcode_counters_.find(opcode);
    if (it == opcode_counters_.end()) it = opcode_counters_.emplace(opcode, &OpcodeCounter(emu_, opcode)).first;
    it->second->fetch_add(1, std::memory_order_relaxed);
  } else {
    hot.unknown.fetch_add(1, std::memory_order_relaxed);
  }

  // Without a handler the length word is taken as a body size, as most requests have it.
  int64_t body_size = handler != nullptr ? handler->body(length_word) : length_word;
  if (body_size < 0 || body_size > hot.max_request) {
    hot.bad_input.fetch_add(1, std::memory_order_relaxed);
    Trace("connection %llu: request %d with bad length %d, closing", static_cast<unsigned long long>(number_), opcode,
          length_word);
    return false;
  }
  faults_ = RequestFaults{};
  ReplyWriter reply(*this);
  Faults& f = emu_.faults();
  if (body_size > 0 && f.any()) {
    if (auto code = f.Take("early-refusal", opcode)) {
      // Answer before the body has come, then read and drop the body: the connection stays in step for a
      // client that sends it all, and ends when the client hangs up instead.
      if (!reply.Error(static_cast<int32_t>(*code)) || !FlushHeld()) return false;
      emu_.counters().Add("injected_refusals");  // counted once the answer is on its way
      uint8_t sink[16384];
      for (int64_t left = body_size; left > 0;) {
        const size_t chunk = static_cast<size_t>(std::min<int64_t>(left, sizeof sink));
        if (!ReadExact(sink, chunk)) return false;
        left -= static_cast<int64_t>(chunk);
      }
      return !close_after_reply_;
    }
  }
  // Grow the body as it arrives, so a large announced length costs memory only once its bytes come.
  body_.clear();
  while (body_.size() < static_cast<size_t>(body_size)) {
    size_t old = body_.size();
    size_t chunk = std::min<size_t>(static_cast<size_t>(body_size) - old, size_t{1} << 20);
    body_.resize(old + chunk);
    if (!ReadExact(body_.data() + old, chunk)) return false;
  }
  RecordRequestBody(opcode, body_);

  if (f.any()) {
    if (f.Take("stall", opcode)) {
      // Stop answering: keep the connection open, read and drop whatever comes, until the peer leaves.
      emu_.counters().Add("stalled");
      uint8_t sink[4096];
      while (!emu_.stopping()) {
        if (WaitReadable(50) && RawRead(sink, sizeof sink) <= 0) return false;
      }
      return false;
    }
    if (auto d = f.Take("delay", opcode)) faults_.delay_ms = *d;
    if (auto t = f.Peek("trickle")) faults_.trickle_ms = *t;
    if (f.Take("drop-mid-reply", opcode)) faults_.drop_mid_reply = true;
    if (auto l = f.Take("reply-length", opcode)) faults_.reply_length = *l;
    if (auto d = f.Take("damage-reply", opcode)) faults_.damage = *d;
    if (opcode != wire::kIdClose) {
      if (auto code = f.Take("refusal", opcode)) {
        emu_.counters().Add("injected_refusals");
        reply.Error(static_cast<int32_t>(*code));
        return !close_after_reply_;
      }
    }
  }

  if (handler == nullptr) {
    Trace("connection %llu: unknown opcode %d", static_cast<unsigned long long>(number_), opcode);
    reply.Error(err::kNotImplemented);
    return !close_after_reply_;
  }
  if ((handler->flags & kNeedsLogin) != 0 && !logged_in()) {
    reply.Error(err::kAccessDenied);
  } else if (must_change_ && (handler->flags & kDuringPasswordChange) == 0) {
    reply.Error(err::kPasswordExpired);
  } else if (handler->permission != kNoPermission && !HasPermission(handler->permission)) {
    emu_.counters().Add("permission_refusals");
    reply.Error(err::kAccessDenied);
  } else if ((handler->flags & kNeedsTls) != 0 && !tls()) {
    reply.Error(err::kNoTlsUsed);
  } else {
    Request request{opcode, length_word, std::span<const uint8_t>(body_.data(), body_.size())};
    try {
      handler->fn(*this, request, reply);
    } catch (const Refusal& r) {
      reply.Error(r.code);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hsm-emulator: handler %s (opcode %d) failed: %s\n", handler->name, opcode, e.what());
      reply.Error(err::kUnknown);
    }
  }
  NotifyRequestObservers(*this, opcode, reply.last_error());
  // Keep big request buffers from piling up across a long-lived connection.
  if (body_.capacity() > (1u << 20)) std::vector<uint8_t>().swap(body_);
  if (wbuf_.capacity() > (1u << 20)) std::vector<uint8_t>().swap(wbuf_);
  return !close_after_reply_;
}

}  // namespace hsmemu
