#include "core/cred_server.h"

#include "core/agent_ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "qelvo_common/new_file.h"

namespace kelagent {
namespace cs = qelvo::credsock;

namespace {

// A client that connects and then says nothing must not hold the server (and the agent's shutdown) forever.
constexpr int kReadLimitSeconds = 10;

void SetReceiveLimit(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool SamePeer(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer && peer.uid == geteuid();
}

bool SendAll(int fd, const char *data, size_t size) {
  ssize_t n;
  do {
    n = send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

bool Equals(const char *message, ssize_t n, const char *expected, size_t size) {
  return n == static_cast<ssize_t>(size) && std::memcmp(message, expected, size) == 0;
}

}  // namespace

bool PrepareSocketFolder() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return true;
  const std::string folder = "/tmp/" + std::string(cs::kNamePrefix) + std::to_string(geteuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777) == 0700;
}

std::unique_ptr<CredentialServer> CredentialServer::Start(PromptFn prompt, StartError *error) {
  StartError ignored;
  StartError &err = error != nullptr ? *error : ignored;
  err = StartError::kNoPlace;
  if (!PrepareSocketFolder()) return nullptr;
  std::optional<std::string> path = cs::SocketPath();
  sockaddr_un addr{};
  if (!path || path->size() >= sizeof addr.sun_path) return nullptr;

  std::unique_ptr<CredentialServer> server(new CredentialServer());
  server->prompt_ = std::move(prompt);
  server->path_ = *path;
  err = StartError::kSocket;
  server->lock_fd_ = qelvo::OpenLockFile(*path + ".lock");
  if (server->lock_fd_ < 0) return nullptr;
  if (flock(server->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) err = StartError::kAlreadyRunning;
    return nullptr;
  }
  // Holding the lock, a socket file there is one that a dead agent left.
  struct stat st {};
  if (lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || unlink(path->c_str()) != 0) return nullptr;
  }
  server->listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (server->listen_fd_ < 0) return nullptr;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
  if (bind(server->listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return nullptr;
  if (chmod(path->c_str(), 0600) != 0 || lstat(path->c_str(), &st) != 0 || listen(server->listen_fd_, 16) != 0) {
    unlink(path->c_str());
    return nullptr;
  }
  server->socket_dev_ = st.st_dev;
  server->socket_ino_ = st.st_ino;
  server->serving_ = true;
  server->thread_ = std::thread([s = server.get()] { s->Serve(); });
  err = StartError::kNone;
  return server;
}

CredentialServer::~CredentialServer() {
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

void CredentialServer::Serve() {
  for (;;) {
    int connection = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        continue;
      }
      break;
    }
    bool stop = false;
    // Another user's program gets nothing, not even a read of what it sent.
    if (SamePeer(connection)) {
      SetReceiveLimit(connection, kReadLimitSeconds);
      char message[cs::kMaxMessage];
      ssize_t n;
      do {
        // MSG_TRUNC gives the message's real length, so a longer one never passes for a shorter one.
        n = recv(connection, message, sizeof message, MSG_TRUNC);
      } while (n < 0 && errno == EINTR);
      if (Equals(message, n, cs::kStopRequest, sizeof cs::kStopRequest)) {
        SendAll(connection, cs::kReplyHead, sizeof cs::kReplyHead);
        stop = true;
      } else if (Equals(message, n, cs::kRequest, sizeof cs::kRequest)) {
        Answer(connection);
      }
      explicit_bzero(message, sizeof message);
    }
    close(connection);
    if (stop) break;
  }
  serving_ = false;
}

void CredentialServer::Answer(int connection) {
  cs::Credentials typed;
  typed.user.reserve(cs::kMaxUser);
  typed.password.reserve(cs::kMaxPassword);
  typed.otp.reserve(cs::kMaxOtp);
  bool ok = prompt_ && prompt_(ReadLastUser(), &typed);
  if (typed.user.size() >= cs::kMaxUser) typed.user.resize(cs::kMaxUser - 1);
  if (typed.password.size() >= cs::kMaxPassword) typed.password.resize(cs::kMaxPassword - 1);
  if (typed.otp.size() >= cs::kMaxOtp) typed.otp.resize(cs::kMaxOtp - 1);
  if (ok && !typed.user.empty() && !typed.password.empty()) {
    WriteLastUser(typed.user);
  } else {
    typed.Wipe();
  }
  char reply[cs::kMaxMessage + 1];
  size_t n = 0;
  auto put = [&](const char *data, size_t size) {
    std::memcpy(reply + n, data, size);
    n += size;
  };
  put(cs::kReplyHead, sizeof cs::kReplyHead - 1);
  put("\n", 1);
  for (const std::string *field : {&typed.user, &typed.password, &typed.otp}) {
    put(field->data(), field->size());
    put("\n", 1);
  }
  SendAll(connection, reply, n);
  explicit_bzero(reply, sizeof reply);
  typed.Wipe();
}

void CredentialServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (serving_) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      // Bounded: should the thread have ended meanwhile, nobody would answer.
      SetReceiveLimit(fd, kReadLimitSeconds + 5);
      char reply[cs::kMaxMessage];
      if (SendAll(fd, cs::kStopRequest, sizeof cs::kStopRequest)) {
        while (recv(fd, reply, sizeof reply, 0) < 0 && errno == EINTR) {
        }
      }
    }
    if (fd >= 0) close(fd);
  }
  if (serving_) shutdown(listen_fd_, SHUT_RDWR);  // the stop request was not heard: end the accept instead
  if (thread_.joinable()) thread_.join();
  // The socket goes only when it is still the one this server made.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_) unlink(path_.c_str());
}

}  // namespace kelagent
