/*
 * Answers SLP service requests over UDP from a list of announced services. One thread waits on a
 * unicast socket, a multicast socket and a wake-up pipe, and passes each datagram to Answer, which
 * parses it, updates the statistics and builds the reply under mutex_. Replies leave through the
 * unicast socket, whichever socket heard the request. The other methods change the announcements,
 * scopes, size limit and group membership under the same mutex, so changes apply from the next
 * request on. Start must come before SetMulticast, which needs the multicast socket.
 */
#include "slp/slp_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hsmemu::slp {
namespace {

constexpr const char* kGroup = "239.255.255.253";

// Accepts dotted IPv4 text only and resolves no host names; the port is put into network byte
// order.
sockaddr_in MakeAddress(const std::string& text, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, text.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("slp: not an IPv4 address: " + text);
  }
  return sa;
}

// Reads errno, so it has to be called straight after the failing system call.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("slp: " + what + ": " + strerror(errno)); }

}  // namespace

SlpAgent::~SlpAgent() { Stop(); }

void SlpAgent::Start(const Config& config) {
  config_ = config;
  unicast_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (unicast_fd_ < 0) Fail("socket");
  sockaddr_in local = MakeAddress(config.address, config.port);
  if (::bind(unicast_fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Fail("bind " + config.address);
  socklen_t len = sizeof local;
  ::getsockname(unicast_fd_, reinterpret_cast<sockaddr*>(&local), &len);
  // Read back from the socket because a configured port of 0 lets the system choose; the group
  // socket must then bind to that same number.
  port_ = ntohs(local.sin_port);

  // The multicast socket is bound to the group address on the same port; it hears nothing until it joins.
  multicast_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (multicast_fd_ < 0) Fail("socket");
  // On Linux, turning IP_MULTICAST_ALL off limits delivery to groups this socket joined itself;
  // otherwise memberships of other sockets on the host could let group traffic in.
  const int one = 1, zero = 0;
  ::setsockopt(multicast_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(multicast_fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  sockaddr_in group = MakeAddress(kGroup, port_);
  if (::bind(multicast_fd_, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0) Fail("bind group");

  if (::pipe2(wake_, O_CLOEXEC) != 0) Fail("pipe");
  stop_ = false;
  thread_ = std::thread([this] { Serve(); });
}

void SlpAgent::Stop() {
  if (thread_.joinable()) {
    // Set before the byte is written, so the thread finds it set however it wakes. The descriptors
    // are closed only after the join, when nothing polls them any more.
    stop_ = true;
    const char b = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    thread_.join();
  }
  // Marking each descriptor -1 lets the destructor call Stop again without closing a reused
  // number; it also cleans up after a Start that failed halfway.
  for (int* fd : {&unicast_fd_, &multicast_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void SlpAgent::SetMulticast(bool on, const std::string& interface_address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing to do when the state already matches; the interface matters only while joining.
  if (on == joined_ && (!on || interface_address == joined_interface_)) return;
  ip_mreq m{};
  inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
  // Moving to another interface means leaving the old one first, and leaving must name the
  // interface used for the join. If the new join then throws, joined_ correctly says false.
  if (joined_) {
    inet_pton(AF_INET, joined_interface_.c_str(), &m.imr_interface);
    ::setsockopt(multicast_fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
    joined_ = false;
  }
  if (on) {
    if (inet_pton(AF_INET, interface_address.c_str(), &m.imr_interface) != 1) {
      throw std::runtime_error("slp: not an IPv4 address: " + interface_address);
    }
    if (::setsockopt(multicast_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) Fail("join group");
    joined_ = true;
    joined_interface_ = interface_address;
  }
}

bool SlpAgent::multicast() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return joined_;
}

void SlpAgent::Announce(Announced a) {
  std::lock_guard<std::mutex> lock(mutex_);
  announced_.push_back(std::move(a));
}

void SlpAgent::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  announced_.clear();
}

size_t SlpAgent::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return announced_.size();
}

void SlpAgent::SetMaxDatagram(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.max_datagram = n;
}

void SlpAgent::SetScopes(const std::string& scopes) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.scopes = scopes;
}

SlpAgent::Stats SlpAgent::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

void SlpAgent::Serve() {
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    pollfd fds[3] = {{unicast_fd_, POLLIN, 0}, {multicast_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the sockets, so a stop request wins over datagrams still waiting.
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      // Does not block even after poll reported data, since the kernel may discard a datagram in
      // between, for example over a bad checksum.
      const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n > 0) Answer(buf.data(), static_cast<size_t>(n), from);
    }
  }
}

void SlpAgent::Answer(const uint8_t* data, size_t len, const sockaddr_in& from) {
  std::vector<uint8_t> reply;
  {
    // Covers parsing to reply building, because found holds pointers into announced_ that a
    // concurrent Announce or Clear would invalidate. The send happens after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string why;
    const auto rq = ReadServiceRequest({data, len}, &why);
    if (!rq) {
      ++stats_.malformed;
      return;
    }
    ++stats_.requests;
    stats_.last_xid = rq->xid;
    stats_.last_prlist = rq->prlist;
    stats_.last_type = rq->service_type;
    stats_.last_scopes = rq->scopes;
    // The requester lists the responders it has already heard, so an agent named there keeps
    // quiet.
    if (ListedAsResponder(rq->prlist, config_.address)) {
      ++stats_.silenced;
      return;
    }
    // Multicast requests get no answer unless there is something to say (RFC 2608, section 6.3).
    if (!ScopesShare(rq->scopes, config_.scopes)) {
      // Whether a request counts as multicast comes from its own contents, not from the socket it
      // arrived on. A unicast requester is told about the scope mismatch instead.
      if (rq->multicast()) return;
      bool unused;
      reply = WriteServiceReply(rq->xid, rq->lang, kErrScopeNotSupported, {}, config_.max_datagram, &unused);
    } else {
      std::vector<const Announced*> found;
      for (const Announced& a : announced_) {
        if (TypeCovers(rq->service_type, a.service_type)) found.push_back(&a);
      }
      // A unicast request that matches nothing still gets a reply with an empty list and error
      // code 0.
      if (found.empty() && rq->multicast()) return;
      bool overflowed;
      reply = WriteServiceReply(rq->xid, rq->lang, 0, found, config_.max_datagram, &overflowed);
      if (overflowed) ++stats_.overflowed;
    }
    // The early returns above skip this, so requests can exceed replies.
    ++stats_.replies;
  }
  ::sendto(unicast_fd_, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
           sizeof from);
}

}  // namespace hsmemu::slp
