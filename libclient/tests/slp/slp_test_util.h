// Helpers for the SLP client tests: packets written out by hand, and a scripted network of UDP peers
// on loopback that answers through the client's poll hook (no threads, no real waiting).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "slp/slp_client.h"

namespace slptest {

using Bytes = std::vector<uint8_t>;

// "02 01 000034 'en' ..." -> bytes: hex digits in groups, or ASCII between single quotes.
inline Bytes Pkt(const std::string &text) {
  Bytes out;
  size_t i = 0;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument(std::string("bad hex digit ") + c);
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) throw std::invalid_argument("unclosed quote");
      out.insert(out.end(), text.begin() + static_cast<long>(i) + 1, text.begin() + static_cast<long>(end));
      i = end + 1;
    } else {
      if (i + 1 >= text.size()) throw std::invalid_argument("odd hex");
      out.push_back(static_cast<uint8_t>(hexval(text[i]) << 4 | hexval(text[i + 1])));
      i += 2;
    }
  }
  return out;
}

// Writes the message's real size into the 24-bit length field of an SLP header.
inline Bytes WithLen(Bytes b) {
  b[2] = static_cast<uint8_t>(b.size() >> 16);
  b[3] = static_cast<uint8_t>(b.size() >> 8);
  b[4] = static_cast<uint8_t>(b.size());
  return b;
}

inline std::string Be16(size_t v) {
  char s[8];
  snprintf(s, sizeof s, "%04zx", v);
  return s;
}

// A SrvRply written field by field as RFC 2608 lays it out (section 8.2, URL entries of section 4.3).
inline Bytes Reply(uint16_t xid, const std::vector<std::pair<uint16_t, std::string>> &urls, uint16_t flags = 0) {
  std::string t = "02 02 000000 " + Be16(flags) + " 000000 " + Be16(xid) + " 0002 'en' 0000 " + Be16(urls.size());
  for (auto &[lifetime, url] : urls) t += " 00 " + Be16(lifetime) + " " + Be16(url.size()) + " '" + url + "' 00";
  return WithLen(Pkt(t));
}

// What a peer received: the request's fields read directly at their RFC 2608 offsets.
struct SeenRequest {
  Bytes raw;
  uint16_t flags = 0, xid = 0;
  std::string lang, prlist, type, scopes, predicate;
  sockaddr_in from{};  // where the request came from (the client's socket)
};

inline SeenRequest ReadRequest(const Bytes &b) {
  SeenRequest r;
  r.raw = b;
  if (b.size() < 14) return r;
  r.flags = static_cast<uint16_t>(b[5] << 8 | b[6]);
  r.xid = static_cast<uint16_t>(b[10] << 8 | b[11]);
  size_t at = 12;
  auto str = [&](std::string *s) {
    if (at + 2 > b.size()) return;
    size_t n = static_cast<size_t>(b[at] << 8 | b[at + 1]);
    at += 2;
    if (at + n > b.size()) return;
    s->assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
    at += n;
  };
  str(&r.lang);
  str(&r.prlist);
  str(&r.type);
  str(&r.scopes);
  str(&r.predicate);
  return r;
}

// UDP peers on loopback. Each peer has a listening socket (unicast at 127.0.0.1:port, or the SLP
// multicast group on lo) and answers from its own source address. The client's poll hook runs the
// peers first, then polls the client's sockets without waiting; when nothing is ready it moves the
// fake clock forward by the time the client would have waited.
class ScriptedNet {
 public:
  using Script = std::function<std::vector<Bytes>(const SeenRequest &)>;

  struct Peer {
    int listen_fd = -1;
    int reply_fd = -1;
    std::string address;
    uint16_t port = 0;
    Script script;
    std::vector<SeenRequest> seen;
  };

  ~ScriptedNet() {
    for (auto &p : peers_) {
      if (p->listen_fd >= 0) ::close(p->listen_fd);
      if (p->reply_fd >= 0 && p->reply_fd != p->listen_fd) ::close(p->reply_fd);
    }
  }

  // A unicast agent at 127.0.0.1 on a free port.
  Peer &AddUnicast(Script s) {
    auto p = std::make_unique<Peer>();
    p->listen_fd = Bound("127.0.0.1", 0);
    p->reply_fd = p->listen_fd;
    p->address = "127.0.0.1";
    p->port = PortOf(p->listen_fd);
    p->script = std::move(s);
    peers_.push_back(std::move(p));
    return *peers_.back();
  }

  // A multicast agent on lo listening on `port` of the SLP group, answering from `address`.
  Peer &AddMulticast(uint16_t port, const std::string &address, Script s) {
    auto p = std::make_unique<Peer>();
    p->listen_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1, zero = 0;
    setsockopt(p->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(p->listen_fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in g = Addr("239.255.255.253", port);
    if (::bind(p->listen_fd, reinterpret_cast<sockaddr *>(&g), sizeof g) != 0) throw std::runtime_error("bind group");
    ip_mreq m{};
    inet_pton(AF_INET, "239.255.255.253", &m.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
    if (setsockopt(p->listen_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) throw std::runtime_error("join");
    p->reply_fd = Bound(address, 0);
    p->address = address;
    p->port = port;
    p->script = std::move(s);
    peers_.push_back(std::move(p));
    return *peers_.back();
  }

  // A free UDP port (for the multicast group).
  static uint16_t FreePort() {
    int fd = Bound("127.0.0.1", 0);
    uint16_t p = PortOf(fd);
    ::close(fd);
    return p;
  }

  // A loopback port where nothing listens.
  static uint16_t ClosedPort() { return FreePort(); }

  qelvo::slp::Hooks Hooks() {
    qelvo::slp::Hooks h;
    h.now_ms = [this] { return now; };
    h.poll = [this](pollfd *fds, nfds_t n, int timeout) { return Poll(fds, n, timeout); };
    h.next_xid = [this] { return xid; };
    return h;
  }

  int64_t now = 100000;
  uint16_t xid = 0x1234;
  int polls = 0;

  static sockaddr_in Addr(const std::string &a, uint16_t port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, a.c_str(), &s.sin_addr);
    return s;
  }

 private:
  static int Bound(const std::string &a, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s = Addr(a, port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) throw std::runtime_error("bind " + a);
    return fd;
  }
  static uint16_t PortOf(int fd) {
    sockaddr_in s{};
    socklen_t l = sizeof s;
    getsockname(fd, reinterpret_cast<sockaddr *>(&s), &l);
    return ntohs(s.sin_port);
  }

  void RunPeers() {
    for (auto &p : peers_) {
      for (;;) {
        uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(p->listen_fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0) break;
        SeenRequest r = ReadRequest(Bytes(buf, buf + n));
        r.from = from;
        p->seen.push_back(r);
        for (const Bytes &d : p->script(r)) {
          sendto(p->reply_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        }
      }
    }
  }

  int Poll(pollfd *fds, nfds_t n, int timeout) {
    ++polls;
    if (polls > 10000) throw std::runtime_error("client keeps polling");
    RunPeers();
    int r = ::poll(fds, n, 0);
    if (r == 0 && timeout > 0) now += timeout;
    return r;
  }

  std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace slptest
