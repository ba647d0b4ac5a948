// Socket set-up, name look-up, connect with retries, the hello, and the socket time-outs.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstring>

#include "conn/connection.h"
#include "conn/framing.h"
#include "log.h"
#include "seams.h"
#include "settings.h"

namespace qelvo {
namespace {

// Spreads the retries of many clients that lost the same HSM at the same time.
constexpr uint32_t kRetryWaits[16] = {0, 200, 345, 450, 723, 932, 573, 333, 1000, 810, 398, 576, 811, 265, 999, 1000};

// Attempts count from 1, so entry 0 is not reached. The clamp keeps the index inside the 16
// entries: a sixteenth attempt, the most AttemptLimit allows, reuses entry 15.
uint32_t RetryEntry(int attempt) {
  if (attempt < 1) attempt = 1;
  if (attempt > 15) attempt = 15;
  return kRetryWaits[attempt];
}

// Retry settings are bounded to 0..16 by DInitialize; a setting of 0 still allows one attempt.
int AttemptLimit(int setting) {
  if (setting < 1) return 1;
  if (setting > 16) return 16;
  return setting;
}

// An address that cannot be formatted gives an empty string, so `out` needs room for at least the
// terminator.
void AddressText(const sockaddr_in &addr, char *out, size_t out_size) {
  if (!inet_ntop(AF_INET, &addr.sin_addr, out, static_cast<socklen_t>(out_size))) out[0] = '\0';
}

// connect(), finishing an attempt that a signal interrupted.
int ConnectOnce(int fd, const sockaddr_in &addr) {
  int r = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
  // After EINTR the kernel carries on connecting in the background, and a second connect() would
  // fail with EALREADY or EISCONN. So the code waits until the socket is writable and asks it for
  // the outcome.
  if (r == 0 || errno != EINTR) return r;
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  // SO_ERROR hands the result over as a value and leaves errno alone. Copying it there lets
  // ConnectSocket read this failure as it reads one from connect() itself.
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

// The reply time limit runs on the real monotonic clock: it bounds real waits on the socket.
int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Starts the limit that ReadSocket enforces, from the receive time-out in force now. Without a
// time-out, reply_due_ms becomes 0, which ReadSocket takes as no limit. Clearing reply_bytes keeps
// bytes of an earlier reply from lengthening this one.
void StartReplyClock(SESSION_CTX *session) {
  const int32_t t = session->transport.recv_timeout_ms;
  session->transport.reply_due_ms = t > 0 ? MonotonicMs() + t : 0;
  session->transport.reply_bytes = 0;
}

namespace {

// The limit of what is being read now: one time-out after it became due, plus the bytes that arrived since
// at the floor rate.
int64_t ReplyDeadlineMs(const SessionTransport &t) {
  // The product with 1000 makes the allowance milliseconds: each kFloorRate bytes received move
  // the deadline back by one second.
  return t.reply_due_ms + static_cast<int64_t>(t.reply_bytes * 1000 / kFloorRate);
}

}  // namespace

// Returns as recv() does: the byte count, 0 when the peer has closed, or -1 with errno set. Both
// the hello and the TLS BIO read through here, so one clock and one byte count cover them.
ssize_t ReadSocket(SESSION_CTX *session, void *buf, size_t n) {
  const int fd = session->transport.socket;
  if (seams::InProcessTransport()) return seams::TransportRecv(fd, buf, n);
  for (;;) {
    if (session->transport.reply_due_ms != 0) {
      // Wait for bytes no longer than one receive time-out and never past the reply's limit, so that a
      // peer sending a byte now and then cannot hold the caller beyond the limit.
      const int64_t left = ReplyDeadlineMs(session->transport) - MonotonicMs();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      // With a time-out of 30000 ms and 12000 left, poll waits 12000 and its expiry is ETIMEDOUT,
      // the reply's limit. If received bytes have stretched what is left to 45000, it waits 30000
      // and a silent peer gives EAGAIN, as an expired SO_RCVTIMEO would.
      const int64_t wait = left < session->transport.recv_timeout_ms ? left : session->transport.recv_timeout_ms;
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(wait));
      // Going round again recomputes what is left from the clock, so repeated signals cannot
      // lengthen the wait.
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        errno = left <= session->transport.recv_timeout_ms ? ETIMEDOUT : EAGAIN;
        return -1;
      }
      if (r < 0) return -1;
    }
    ssize_t got = recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // Counting after the read credits only bytes that really arrived, and the next pass or call
    // sees the later deadline.
    if (got > 0) session->transport.reply_bytes += static_cast<uint64_t>(got);
    return got;
  }
}

// Attempt 1 waits 200 + 1000 = 1200 ms here and 5200 ms before a new connect; the longest waits
// are 2000 and 6000 ms.
uint32_t SocketRetryWaitMs(int attempt) { return RetryEntry(attempt) + 1000; }
uint32_t ConnectRetryWaitMs(int attempt) { return RetryEntry(attempt) + 5000; }

// Splits milliseconds into a timeval: 1500 becomes 1 s and 500000 us. Zero is valid and means no
// time-out to the kernel.
int32_t SetSocketTimeout(SESSION_CTX *session, int option, int32_t ms) {
  if (ms < 0) return D_SETSOCKOPT_FAILED;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  if (session->transport.socket < 0 || setsockopt(session->transport.socket, SOL_SOCKET, option, &tv, sizeof(tv)) != 0) {
    return D_SETSOCKOPT_FAILED;
  }
  // ReadSocket and StartReplyClock use this copy instead of asking the kernel, so it changes only
  // once the socket has accepted the value.
  if (option == SO_RCVTIMEO) session->transport.recv_timeout_ms = ms;
  return 0;
}

int32_t GetSocketTimeout(SESSION_CTX *session, int option, int32_t *ms) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (session->transport.socket < 0 || getsockopt(session->transport.socket, SOL_SOCKET, option, &tv, &len) != 0) {
    return D_GETSOCKOPT_FAILED;
  }
  // The sum is 64-bit so that a long time-out cannot overflow before it is capped at INT32_MAX.
  int64_t v = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  *ms = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
  return 0;
}

int32_t SetUpSocket(SESSION_CTX *session, int32_t port) {
  const Settings &settings = GetSettings();
  const int limit = AttemptLimit(settings.max_socket_retries);
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) break;
    // Saved at once, because logging and sleeping may change errno.
    int err = errno;
    if (attempt >= limit) {
      QLOG_ERROR(session, "Can't allocate socket.", D_SOCKET_FAILED, "retry=%d socket_error=%d", attempt, err);
      return D_SOCKET_FAILED;
    }
    QLOG_DEBUG(session, nullptr, "retry_count=%d socket_error=%d", attempt, err);
    seams::SleepMs(SocketRetryWaitMs(attempt));
  }
  session->transport.socket = fd;
  // Cleared first, so that a receive time-out that is not configured or cannot be set leaves no
  // limit from an earlier socket. Failing to set either time-out is logged but does not fail the
  // set-up.
  session->transport.recv_timeout_ms = 0;

  if (settings.send_timeout_ms != 0 && SetSocketTimeout(session, SO_SNDTIMEO, settings.send_timeout_ms) != 0) {
    QLOG_ERROR(session, "Can't set send timeout.", D_SETSOCKOPT_FAILED, "socket_error=%d", errno);
  }
  if (settings.recv_timeout_ms != 0 && SetSocketTimeout(session, SO_RCVTIMEO, settings.recv_timeout_ms) != 0) {
    QLOG_ERROR(session, "Can't set receive timeout.", D_SETSOCKOPT_FAILED, "socket_error=%d", errno);
  }
  return 0;
}

// Gives the IPv4 addresses in the resolver's order. A null or empty name and a failed look-up all
// give an empty list, which ConnectSocket reports as D_GETHOSTNAME_FAILED.
std::vector<in_addr> QX_GetHostByName(const char *host) {
  std::vector<in_addr> out;
  if (!host || !*host) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rc = seams::Resolve(host, nullptr, &hints, &res);
  if (rc != 0 || !res) {
    QLOG_ERROR(nullptr, "Can't resolve HSM address(reentrant nix).", D_GETHOSTNAME_FAILED, "socket_error=%d", rc);
    if (res) freeaddrinfo(res);
    return out;
  }
  for (addrinfo *p = res; p; p = p->ai_next) {
    // The family and length are checked before the cast, and the address is copied out because
    // freeaddrinfo releases the list.
    if (p->ai_family == AF_INET && p->ai_addr && p->ai_addrlen >= sizeof(sockaddr_in)) {
      out.push_back(reinterpret_cast<const sockaddr_in *>(p->ai_addr)->sin_addr);
    }
  }
  freeaddrinfo(res);
  return out;
}

// Needs the socket made by SetUpSocket. The host name is kept in dest_host because CheckHsmName
// later compares the HSM's certificate with it.
int32_t ConnectSocket(SESSION_CTX *session, const char *host, int32_t port) {
  const Settings &settings = GetSettings();
  const char *name = host ? host : "";
  strncpy(session->transport.dest_host, name, sizeof(session->transport.dest_host) - 1);
  session->transport.dest_host[sizeof(session->transport.dest_host) - 1] = '\0';

  std::vector<in_addr> addrs = QX_GetHostByName(name);
  if (addrs.empty()) {
    QLOG_ERROR(session, "Can't resolve HSM address.", D_GETHOSTNAME_FAILED, "host_name=%s host_ptr=%p", name,
               static_cast<const void *>(host));
    return D_GETHOSTNAME_FAILED;
  }
  // The range check must precede the cast to 16 bits below, where 65536 would turn into port 0.
  if (port <= 0 || port > 65535) {
    QLOG_ERROR(session, "Connect error.", D_CONNECT_FAILED, "port_number=%d", port);
    return D_CONNECT_FAILED;
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Every attempt goes to the first address; the others are not tried.
  addr.sin_addr = addrs.front();

  // The raw setting is kept beside the limit because 0 and 1 both allow one attempt but are logged
  // differently. With a setting of 3, failures wait 5200 and then 5345 ms, and the third returns
  // the error.
  const int setting = settings.max_connect_retries;
  const int limit = AttemptLimit(setting);
  for (int attempt = 1;; ++attempt) {
    int r = ConnectOnce(session->transport.socket, addr);
    int err = r == 0 ? 0 : errno;
    QLOG_DEBUG(session, nullptr,
               "session_connected=\"%s\" socket_ret=%d retry_count=%d lib_error=%d socket_error=%d",
               r == 0 ? "yes" : "no", r, attempt, err, err);
    if (r == 0) break;
    if (setting <= 0) {
      QLOG_ERROR(session, "Connect error.", D_CONNECT_FAILED, "socket_error=%d", err);
      return D_CONNECT_FAILED;
    }
    if (attempt >= limit) {
      QLOG_ERROR(session, "Connect error.", D_CONNECT_FAILED, "retry_count=%d socket_error=%d", attempt, err);
      return D_CONNECT_FAILED;
    }
    seams::SleepMs(ConnectRetryWaitMs(attempt));
  }

  // The connection is already up, so a failure in the steps from here on is logged and the connect
  // still succeeds.
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  if (getpeername(session->transport.socket, reinterpret_cast<sockaddr *>(&peer), &len) == 0) {
    AddressText(peer, session->transport.peer_address, sizeof(session->transport.peer_address));
  } else {
    QLOG_ERROR(session, "Failed to get peer address.", 0, "socket_error=%d", errno);
  }
  sockaddr_in local{};
  len = sizeof(local);
  if (getsockname(session->transport.socket, reinterpret_cast<sockaddr *>(&local), &len) == 0) {
    AddressText(local, session->transport.local_address, sizeof(session->transport.local_address));
  } else {
    QLOG_ERROR(session, "Failed to get local address.", 0, "socket_error=%d", errno);
  }
  // The option has the opposite sense of the setting: TCP_NODELAY is 1 when Nagle is off.
  int nodelay = settings.enable_nagle != 0 ? 0 : 1;
  if (setsockopt(session->transport.socket, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay)) != 0) {
    QLOG_ERROR(session, "Can't disable Nagle algorithm.", 0, "socket_error=%d", errno);
  }
  return 0;
}

// Sends eight little-endian bytes in the clear: the magic in 0 to 3, the session type in 4 and 5,
// the version in 6 and 7. It has to run after ConnectSocket and before the TLS handshake.
int32_t Hnd_Shake(SESSION_CTX *session, uint16_t type_word) {
  QLOG_DEBUG(session, "Initiating server handshake", "session_type=%u", type_word);
  uint8_t hello[8];
  PutLE32(hello, kHelloMagic);
  PutLE16(hello + 4, type_word);
  PutLE16(hello + 6, kHelloVersion);
  if (SendEx(session, hello, sizeof(hello), false) != static_cast<int32_t>(sizeof(hello))) {
    QLOG_ERROR(session, "Send error.", D_SEND_FAILED, nullptr);
    return D_SEND_FAILED;
  }
  // The answer is read straight from the socket, exactly, so that none of it is left in the session
  // buffer or reaches the TLS layer.
  uint8_t answer[kHelloAnswerSize];
  uint32_t got = 0;
  // TCP may deliver the answer in parts, so the loop asks only for the rest. A peer that closes
  // early gives 0 and is logged with socket_error 0, as errno then says nothing.
  while (got < sizeof(answer)) {
    ssize_t n = ReadSocket(session, answer + got, sizeof(answer) - got);
    if (n <= 0) {
      QLOG_ERROR(session, "Receive error.", D_RECV_FAILED, "bytes_received=%u socket_error=%d", got,
                 n < 0 ? errno : 0);
      return D_RECV_FAILED;
    }
    got += static_cast<uint32_t>(n);
  }
  return 0;
}

}  // namespace qelvo
