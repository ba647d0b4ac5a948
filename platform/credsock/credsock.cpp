// The client side of the credential socket.
#include "credsock/credsock.h"

#include "places/places.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qelvo::credsock {
namespace {

// Fetches a login from a local agent over a Unix socket into a Credentials the caller owns.
// RequestCredentials gets the path from SocketPath, connects, compares the peer's uid with its own
// before it sends anything, waits for one message and passes the bytes to ParseReply. The deadline
// is taken before the socket is made, so time spent connecting shortens the wait for the reply.
// The output is wiped on entry and again when a reply is rejected or incomplete, so it holds text
// after the call just when the answer is kCredentials.
void WipeString(std::string &s) {
  // The zeroing has to come before clear(), which sets the size to 0 and would leave nothing to
  // overwrite. Unlike a plain memset, explicit_bzero is not optimised away.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// A field of the reply up to its line feed; false when there is none.
void SetSendLimit(int fd, std::chrono::milliseconds limit) {
  limit = std::max(limit, std::chrono::milliseconds(1));  // zero would mean no limit at all
  timeval tv{};
  // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool TakeField(std::string_view &rest, size_t limit, std::string *field) {
  size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  field->assign(rest.substr(0, std::min(lf, limit)));
  // Skips the whole field even when the copy was cut: of a 200-byte user 128 bytes are kept, yet
  // the next field starts at offset 201.
  rest.remove_prefix(lf + 1);
  return true;
}

}  // namespace

void Credentials::Wipe() {
  WipeString(user);
  WipeString(password);
  WipeString(otp);
}

std::optional<std::string> SocketPath() {
  const std::string user = places::UserName();
  if (user.empty()) return std::nullopt;
  const std::string name = std::string(kNamePrefix) + user;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/" + name;
  const std::string folder = "/tmp/" + std::string(kNamePrefix) + std::to_string(geteuid());
  struct stat st {};
  // lstat looks at a link itself, so a link to a good folder fails S_ISDIR. The mask includes the
  // setuid, setgid and sticky bits, so 01700 is refused just like 0755.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 07777) != 0700) {
    return std::nullopt;
  }
  return folder + "/" + name;
}

bool ParseReply(std::string_view reply, Credentials *out) {
  out->Wipe();
  const std::string_view head(kReplyHead, sizeof kReplyHead - 1);
  if (reply.substr(0, head.size()) != head) return false;
  std::string_view rest = reply.substr(head.size());
  if (rest.empty() || rest.front() != '\n') return false;
  rest.remove_prefix(1);
  // The calls run left to right in wire order and stop at the first missing line feed. Fields
  // before that point are already filled, which is why a failure wipes them all.
  bool ok = TakeField(rest, kMaxUser, &out->user) && TakeField(rest, kMaxPassword, &out->password) &&
            TakeField(rest, kMaxOtp, &out->otp) && rest.empty();
  if (!ok) out->Wipe();
  return ok;
}

Answer RequestCredentials(Credentials *out, std::chrono::milliseconds limit) {
  out->Wipe();
  std::optional<std::string> path = SocketPath();
  if (!path) return Answer::kNoAgent;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path of exactly the array's size is refused too, since the copy below includes the NUL.
  if (path->size() >= sizeof addr.sun_path) return Answer::kNoAgent;
  std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Answer::kNoAgent;
  // A connect waits while the agent's queue of new connections is full: within the same limit.
  SetSendLimit(fd, limit);
  // The spare byte exposes an overlong message: it arrives cut to 1025 bytes and fails the size
  // check, whereas a 1024-byte buffer would make it look complete.
  char reply[kMaxMessage + 1];
  ssize_t n = -1;
  bool timed_out = false;
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  int connected;
  do {
    connected = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0 && (errno == EAGAIN || errno == EINPROGRESS)) timed_out = true;
  // The server must run as this user: a socket put there by anyone else gets nothing.
  if (connected == 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0 && peer.uid == geteuid() &&
      send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest)) {
    for (;;) {
      // Rounded up, because 0.4 ms left would otherwise become a poll of 0 and a timeout before
      // the deadline. Recomputed on each pass, so interruptions don't extend the wait.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) timed_out = true;
      if (ready <= 0) break;
      // MSG_DONTWAIT keeps a false wake-up from blocking past the deadline; EAGAIN goes back to
      // poll. A peer that closed gives 0, which ends the loop without counting as a timeout.
      n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
  }
  close(fd);
  // The result when no well-formed reply came: a malformed or overlong one therefore counts as no
  // agent, not as a cancel.
  Answer answer = timed_out ? Answer::kCancelled : Answer::kNoAgent;
  if (n > 0 && static_cast<size_t>(n) <= kMaxMessage &&
      ParseReply(std::string_view(reply, static_cast<size_t>(n)), out)) {
    answer = !out->user.empty() && !out->password.empty() ? Answer::kCredentials : Answer::kCancelled;
    if (answer != Answer::kCredentials) out->Wipe();
  }
  explicit_bzero(reply, sizeof reply);
  return answer;
}

}  // namespace qelvo::credsock
