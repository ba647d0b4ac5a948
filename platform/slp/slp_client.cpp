/*
 * Runs one service search at a time per handle, on the caller's thread. FindSrvs fills in the
 * request from its arguments and the handle's settings and gives it to a Search, whose Run asks
 * the configured agents by unicast or, when there are none, the multicast group. Both ways send,
 * wait in Poll and pass waiting datagrams through Drain to HandleDatagram, which sorts out strays,
 * counts what it met in the handle's report and gives new URLs to the callback. A callback that
 * returns false sets stopped_, which unwinds the loops without a closing call.
 */
#include "slp/slp_client.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <unordered_set>

#include "slp/slp_wire.h"

namespace qelvo::slp {

class Handle {
 public:
  std::string lang;
  Config config;
  Hooks hooks;
  SearchReport report;
  // Set by FindSrvs for the length of a search, so that a call from inside the callback gets
  // kHandleInUse instead of resetting the report in use.
  bool in_search = false;
};

namespace {

// Takes 1 to 35 ASCII letters, digits and hyphens: "en" and "pt-BR" pass, "pt_BR" and the empty
// string do not.
bool ValidLangTag(const char *lang) {
  if (lang == nullptr) return false;
  const size_t n = std::strlen(lang);
  if (n == 0 || n > 35) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = lang[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

uint16_t RandomXid() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd &operator=(Fd &&o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// One FindSrvs call.
class Search {
 public:
  Search(Handle *h, SrvRqst rq, SrvUrlCallback cb, void *cookie)
      : h_(h), rq_(std::move(rq)), cb_(cb), cookie_(cookie), buf_(65536) {}

  Error Run() {
    const Error rc = h_->config.targets.empty() ? RunMulticast() : RunUnicast();
    // The callback asked to stop and must not be called again, so neither a failure code nor
    // kLastCall is passed on.
    if (stopped_) return kOk;
    if (rc != kOk) {
      cb_(h_, "", 0, rc, cookie_);
      return rc;
    }
    cb_(h_, "", 0, kLastCall, cookie_);
    return kOk;
  }

 private:
  int64_t Now() const {
    if (h_->hooks.now_ms) return h_->hooks.now_ms();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  int Poll(pollfd *fds, nfds_t n, int timeout) const {
    return h_->hooks.poll ? h_->hooks.poll(fds, n, timeout) : ::poll(fds, n, timeout);
  }
  static int WaitMs(int64_t until, int64_t now) {
    const int64_t d = until - now;
    if (d <= 0) return 0;
    // The cap keeps the cast within int. The loops work out the wait afresh each turn, so a
    // shortened wait only costs one more turn.
    return d > 1000000 ? 1000000 : static_cast<int>(d);
  }

  // Handles one datagram. `accepted` tells whether it was a reply to this search. Returns false
  // when the callback asked to stop.
  bool HandleDatagram(size_t n, bool *accepted) {
    *accepted = false;
    SearchReport &rep = h_->report;
    uint8_t fn;
    uint16_t xid;
    if (!PeekHeader(buf_.data(), n, &fn, &xid)) {
      ++rep.bad_replies;
      return true;
    }
    // A late reply to an earlier search carries another XID and lands here; it must not finish a
    // unicast peer or join the responder list.
    if (fn != kFnSrvRply || xid != rq_.xid) {
      ++rep.foreign_replies;
      return true;
    }
    SrvRply r;
    if (DecodeSrvRply(buf_.data(), n, &r) != DecodeStatus::kOk) {
      ++rep.bad_replies;
      return true;
    }
    *accepted = true;
    ++rep.replies;
    rep.dropped_urls += r.dropped_urls;
    if (r.overflow()) ++rep.overflowed_replies;
    // An agent that reports an error has still answered: `accepted` stays true, so unicast stops
    // asking it and multicast counts it as a responder.
    if (r.error_code != 0) {
      ++rep.error_replies;
      return true;
    }
    for (UrlEntry &e : r.urls) {
      if (seen_.count(e.url) != 0) {
        ++rep.duplicate_urls;
        continue;
      }
      if (seen_.size() >= kMaxDistinctUrls || seen_bytes_ + e.url.size() > kMaxUrlBytes) {
        ++rep.dropped_urls;
        continue;
      }
      // Counted before the move below, which may leave e.url empty.
      seen_bytes_ += e.url.size();
      auto it = seen_.insert(std::move(e.url)).first;
      // The pointer stays good for the whole search, because growing an unordered_set does not
      // move its elements.
      if (!cb_(h_, it->c_str(), e.lifetime, kOk, cookie_)) {
        stopped_ = true;
        return false;
      }
    }
    return true;
  }

  // Reads what is waiting on `fd`. `from` receives each datagram's source. Stops early when a
  // datagram was accepted and `one` is set, and once the clock reaches `until` (a sender that keeps
  // the socket fed cannot hold the search past its time-out). Returns false when the callback asked
  // to stop; `sock_err` gets a socket error other than "nothing left".
  bool Drain(int fd, bool one, int64_t until, bool *accepted_any, int *sock_err,
             std::vector<in_addr> *sources = nullptr) {
    *accepted_any = false;
    *sock_err = 0;
    for (bool first = true;; first = false) {
      // The first read is made even when the time is up, so a datagram that poll announced is not
      // passed over.
      if (!first && Now() >= until) return true;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&from), &from_len);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) *sock_err = errno;
        return true;
      }
      if (static_cast<size_t>(n) > buf_.size()) {  // cannot happen with IPv4 UDP; refuse it all the same
        ++h_->report.bad_replies;
        continue;
      }
      bool accepted;
      if (!HandleDatagram(static_cast<size_t>(n), &accepted)) return false;
      if (accepted) {
        *accepted_any = true;
        if (sources && from.sin_family == AF_INET) sources->push_back(from.sin_addr);
        if (one) return true;
      }
    }
  }

  bool Encode(std::vector<uint8_t> *out) { return EncodeSrvRqst(rq_, out); }

  Error RunUnicast() {
    // One connected socket per agent: the kernel then passes on only that agent's datagrams and
    // reports its ICMP refusals as socket errors.
    struct Peer {
      Fd fd;
      bool done = false;
      int64_t next_send = 0;
      uint32_t interval = kFirstRetryMs;
    };
    std::vector<uint8_t> req;
    rq_.multicast = false;
    if (!Encode(&req)) return kParameterBad;

    std::vector<Peer> peers(h_->config.targets.size());
    size_t local_failures = 0;
    const int64_t start = Now();
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer &p = peers[i];
      p.fd = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (p.fd.get() < 0) return kNetworkInitFailed;
      const sockaddr_in &t = h_->config.targets[i];
      if (::connect(p.fd.get(), reinterpret_cast<const sockaddr *>(&t), sizeof t) != 0 ||
          ::send(p.fd.get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) {
        p.done = true;
        if (errno != ECONNREFUSED) ++local_failures;  // refused: nobody there, which is an answer too
        continue;
      }
      ++h_->report.requests_sent;
      p.next_send = start + p.interval;
    }
    // Gives up when every first send failed for a local reason. If all were refused instead, the
    // loop below ends at once with kOk and no URLs.
    if (local_failures == peers.size()) return kNetworkError;

    const int64_t deadline = start + h_->config.timeout_ms;
    std::vector<pollfd> fds;
    std::vector<size_t> idx;
    for (;;) {
      fds.clear();
      idx.clear();
      int64_t next = deadline;
      for (size_t i = 0; i < peers.size(); ++i) {
        if (peers[i].done) continue;
        fds.push_back(pollfd{peers[i].fd.get(), POLLIN, 0});
        idx.push_back(i);
        if (peers[i].next_send < next) next = peers[i].next_send;
      }
      int64_t now = Now();
      if (fds.empty() || now >= deadline) break;
      const int r = Poll(fds.data(), fds.size(), WaitMs(next, now));
      if (r < 0 && errno != EINTR) return kNetworkError;
      for (size_t k = 0; r > 0 && k < fds.size(); ++k) {
        // Any event counts, not just POLLIN: reading the socket is what fetches a pending error,
        // and that ends the peer.
        if (fds[k].revents == 0) continue;
        Peer &p = peers[idx[k]];
        bool accepted;
        int err;
        // The limit is `next`, not the deadline, so one chatty agent cannot hold up another's
        // repeat.
        if (!Drain(p.fd.get(), true, next, &accepted, &err)) return kOk;
        if (accepted || err != 0) p.done = true;  // one reply per agent; a socket error ends it too
      }
      now = Now();
      for (size_t i : idx) {
        Peer &p = peers[i];
        if (p.done || now < p.next_send || now >= deadline) continue;
        if (::send(p.fd.get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) {
          p.done = true;
          continue;
        }
        ++h_->report.requests_sent;
        // With the 500 ms first wait, sends fall at about 0, 500 and 1500 ms; the next, at 3500,
        // is past the default 3000 ms time-out.
        p.interval *= 2;
        p.next_send = now + p.interval;
      }
    }
    return kOk;
  }

  Error RunMulticast() {
    const Config &c = h_->config;
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return kNetworkInitFailed;
    if (c.has_interface) {
      ip_mreqn m{};
      // Index 0 leaves the choice to the address; a non-zero index picks the interface itself.
      m.imr_address = c.interface_addr;
      m.imr_ifindex = c.interface_index;
      if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) return kNetworkInitFailed;
    }
    const int ttl = 255;  // RFC 2608's default multicast TTL
    const int loop = 1;   // agents on this host hear us too
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
      return kNetworkInitFailed;
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(c.multicast_port);
    inet_pton(AF_INET, kSlpMulticastGroup, &group.sin_addr);

    rq_.multicast = true;
    rq_.prlist.clear();
    std::vector<uint8_t> req;
    if (!Encode(&req)) return kParameterBad;
    if (::sendto(fd.get(), req.data(), req.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&group),
                 sizeof group) < 0) {
      return kNetworkError;
    }
    ++h_->report.requests_sent;

    std::unordered_set<in_addr_t> responders;
    bool prlist_full = false;
    bool new_in_round = false;
    int round = 0;
    uint32_t interval = kFirstRetryMs;
    const int64_t start = Now();
    const int64_t deadline = start + c.timeout_ms;
    // Rounds last 500 ms, then 1000, then 2000. If nobody answers, the request goes out at 0 and
    // 500 ms, and the search ends at about 1500 ms because round 1 brought no one new.
    int64_t round_end = start + interval;
    std::vector<in_addr> sources;
    for (;;) {
      int64_t now = Now();
      if (now >= deadline) break;
      if (now >= round_end) {
        // Converged when a repeated request brought no one new, or when the list of those who
        // answered no longer fits in a request.
        if ((round >= 1 && !new_in_round) || prlist_full) break;
        // Encoded again so that the request carries the responders listed so far; agents that find
        // themselves in it stay silent.
        if (!Encode(&req)) return kParameterBad;
        if (::sendto(fd.get(), req.data(), req.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&group),
                     sizeof group) < 0) {
          break;  // keep what was found
        }
        ++h_->report.requests_sent;
        ++round;
        interval *= 2;
        round_end = now + interval;
        new_in_round = false;
        continue;
      }
      pollfd p{fd.get(), POLLIN, 0};
      const int64_t until = round_end < deadline ? round_end : deadline;
      const int r = Poll(&p, 1, WaitMs(until, now));
      if (r < 0 && errno != EINTR) return kNetworkError;
      if (r <= 0) continue;
      sources.clear();
      bool accepted;
      int err;
      if (!Drain(fd.get(), false, until, &accepted, &err, &sources)) return kOk;
      for (const in_addr &a : sources) {
        if (!responders.insert(a.s_addr).second) continue;
        new_in_round = true;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        std::string grown = rq_.prlist.empty() ? text : rq_.prlist + "," + text;
        const size_t grown_size = req.size() + (grown.size() - rq_.prlist.size());
        if (prlist_full || grown_size > kMaxMulticastRequest) {
          prlist_full = true;
          continue;
        }
        rq_.prlist = std::move(grown);
      }
    }
    return kOk;
  }

  Handle *h_;
  SrvRqst rq_;
  SrvUrlCallback cb_;
  void *cookie_;
  std::vector<uint8_t> buf_;
  std::unordered_set<std::string> seen_;
  size_t seen_bytes_ = 0;
  bool stopped_ = false;
};

}  // namespace

Error OpenWithConfig(const char *lang, const Config &config, const Hooks &hooks, Handle **out) {
  if (out == nullptr) return kParameterBad;
  *out = nullptr;
  if (!ValidLangTag(lang)) return kLanguageNotSupported;
  Handle *h = new (std::nothrow) Handle;
  if (h == nullptr) return kMemoryAllocFailed;
  h->lang = lang;
  h->config = config;
  h->hooks = hooks;
  *out = h;
  return kOk;
}

Error Open(const char *lang, bool is_async, Handle **out, std::string *problem, const Hooks &hooks) {
  if (out == nullptr) return kParameterBad;
  *out = nullptr;
  if (is_async) return kNotImplemented;
  if (!ValidLangTag(lang)) return kLanguageNotSupported;
  Config c;
  const Error rc = ReadConfig(EnvFn{}, hooks, &c, problem);
  if (rc != kOk) return rc;
  return OpenWithConfig(lang, c, hooks, out);
}

// Not to be called from a callback: Run and FindSrvs still use the handle after the callback
// returns.
void Close(Handle *h) { delete h; }

const Config &GetConfig(const Handle *h) { return h->config; }

// The reference points into the handle: the next search overwrites the report and Close ends its
// life.
const SearchReport &LastSearchReport(const Handle *h) { return h->report; }

Error FindSrvs(Handle *h, const char *service_type, const char *scope_list, const char *filter,
               SrvUrlCallback callback, void *cookie) {
  if (h == nullptr || callback == nullptr || service_type == nullptr || *service_type == '\0') {
    return kParameterBad;
  }
  // Must come before the report is reset, or a nested call would wipe the counts of the search
  // that is running.
  if (h->in_search) return kHandleInUse;
  SrvRqst rq;
  rq.lang = h->lang;
  rq.service_type = service_type;
  // "printer" becomes "service:printer"; "Service:printer" is left alone, as the comparison
  // ignores case.
  if (strncasecmp(service_type, "service:", 8) != 0) rq.service_type = "service:" + rq.service_type;
  rq.scopes = (scope_list && *scope_list) ? scope_list : h->config.scopes;
  rq.predicate = filter ? filter : "";
  rq.xid = h->hooks.next_xid ? h->hooks.next_xid() : RandomXid();
  // SLPv2 stores string lengths in 16 bits. The check follows the prefixing, so the 8 added
  // characters are counted. A refusal up to here does not reach the callback and leaves the last
  // report as it was.
  if (rq.service_type.size() > 0xFFFF || rq.scopes.size() > 0xFFFF || rq.predicate.size() > 0xFFFF) {
    return kParameterBad;
  }
  h->report = SearchReport{};
  h->in_search = true;
  Search s(h, std::move(rq), callback, cookie);
  const Error rc = s.Run();
  h->in_search = false;
  return rc;
}

}  // namespace qelvo::slp
