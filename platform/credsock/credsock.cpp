// The client side of the credential socket.
#include "credsock/credsock.h"

#include "places/places.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qelvo::credsock {
namespace {

void WipeString(std::string &s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// A field of the reply up to its line feed; false when there is none.
bool TakeField(std::string_view &rest, size_t limit, std::string *field) {
  size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  field->assign(rest.substr(0, std::min(lf, limit)));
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
  bool ok = TakeField(rest, kMaxUser, &out->user) && TakeField(rest, kMaxPassword, &out->password) &&
            TakeField(rest, kMaxOtp, &out->otp) && rest.empty();
  if (!ok) out->Wipe();
  return ok;
}

Answer RequestCredentials(Credentials *out) {
  out->Wipe();
  std::optional<std::string> path = SocketPath();
  if (!path) return Answer::kNoAgent;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path->size() >= sizeof addr.sun_path) return Answer::kNoAgent;
  std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);

  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Answer::kNoAgent;
  Answer answer = Answer::kNoAgent;
  char reply[kMaxMessage + 1];
  ssize_t n = -1;
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  // The server must run as this user: a socket put there by anyone else gets nothing.
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0 && peer.uid == geteuid() &&
      send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest)) {
    do {
      n = recv(fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
  }
  close(fd);
  if (n > 0 && static_cast<size_t>(n) <= kMaxMessage && ParseReply(std::string_view(reply, static_cast<size_t>(n)), out)) {
    answer = !out->user.empty() && !out->password.empty() ? Answer::kCredentials : Answer::kCancelled;
    if (answer != Answer::kCredentials) out->Wipe();
  }
  explicit_bzero(reply, sizeof reply);
  return answer;
}

}  // namespace qelvo::credsock
