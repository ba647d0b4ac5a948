#include "core/cred_server.h"

#include "core/agent_ini.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

#include "qelvo_common/new_file.h"

namespace kelagent {
namespace cs = qelvo::credsock;

namespace {

using Clock = std::chrono::steady_clock;

// Connections whose message has not arrived yet: past this many, the oldest is dropped.
constexpr size_t kMaxUnread = 32;
// Credential requests waiting for their prompt: past this many, a new one is answered as cancelled at once.
constexpr size_t kMaxQueued = 64;
// After the process ran out of descriptors, new connections are left waiting this long.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Bytes on the loop's wake pipe.
constexpr char kPromptDone = 'p';
constexpr char kStopByte = 's';

bool SamePeer(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer && peer.uid == geteuid();
}

void Send(int fd, const char *data, size_t size) {
  ssize_t n;
  do {
    n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
}

bool Equals(const char *message, ssize_t n, const char *expected, size_t size) {
  return n == static_cast<ssize_t>(size) && std::memcmp(message, expected, size) == 0;
}

// The credential reply: the head, then each field followed by a line feed (all empty: cancelled).
void SendCredentials(int fd, const cs::Credentials &typed) {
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
  Send(fd, reply, n);
  explicit_bzero(reply, sizeof reply);
}

void SendCancelled(int fd) { SendCredentials(fd, cs::Credentials{}); }

int PollTimeout(std::optional<Clock::time_point> deadline, Clock::time_point now) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000));
}

}  // namespace

// What the serving thread keeps between two waits.
struct CredentialServer::Loop {
  struct Unread {
    int fd;
    Clock::time_point deadline;
  };
  std::deque<Unread> unread;
  std::deque<int> queued;
  Clock::time_point accept_paused_until{};
  bool stop = false;

  // The prompt being shown: its client, its thread and what the thread hands back (written by the thread
  // before it wakes the loop, read by the loop after joining it).
  int prompt_fd = -1;
  Clock::time_point prompt_deadline{};
  std::thread prompt_thread;
  std::atomic<bool> abandoned{false};
  bool prompt_ok = false;
  cs::Credentials typed;
};

bool PrepareSocketFolder() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return true;
  const std::string folder = "/tmp/" + std::string(cs::kNamePrefix) + std::to_string(geteuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777) == 0700;
}

std::unique_ptr<CredentialServer> CredentialServer::Start(PromptFn prompt, StartError *error, Limits limits) {
  StartError ignored;
  StartError &err = error != nullptr ? *error : ignored;
  err = StartError::kNoPlace;
  if (!PrepareSocketFolder()) return nullptr;
  std::optional<std::string> path = cs::SocketPath();
  sockaddr_un addr{};
  if (!path || path->size() >= sizeof addr.sun_path) return nullptr;

  std::unique_ptr<CredentialServer> server(new CredentialServer());
  server->prompt_ = std::move(prompt);
  server->limits_ = limits;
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
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  server->wake_read_ = wake[0];
  server->wake_write_ = wake[1];
  server->listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  try {
    server->thread_ = std::thread([s = server.get()] { s->Serve(); });
  } catch (const std::system_error &) {
    server->serving_ = false;
    unlink(path->c_str());
    return nullptr;
  }
  err = StartError::kNone;
  return server;
}

CredentialServer::~CredentialServer() {
  Stop();
  for (int fd : {listen_fd_, lock_fd_, wake_read_, wake_write_}) {
    if (fd >= 0) close(fd);
  }
}

void CredentialServer::Stop() {
  if (thread_.joinable()) {
    const char byte = kStopByte;
    ssize_t ignored = write(wake_write_, &byte, 1);
    (void)ignored;
    thread_.join();
  }
}

void CredentialServer::EndServing() {
  // The socket goes first (only when it is still the one this server made), so that a client from now on
  // finds no agent at once; then the lock, so that a new agent may start.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_) unlink(path_.c_str());
  close(listen_fd_);
  listen_fd_ = -1;
  close(lock_fd_);
  lock_fd_ = -1;
  serving_ = false;
}

void CredentialServer::Serve() {
  Loop loop;

  // The next credential request in line gets its prompt, on a thread of its own.
  auto start_prompt = [&] {
    while (loop.prompt_fd < 0 && !loop.queued.empty()) {
      const int fd = loop.queued.front();
      loop.queued.pop_front();
      loop.abandoned = false;
      loop.prompt_ok = false;
      loop.typed.Wipe();
      try {
        loop.prompt_thread = std::thread([this, &loop] {
          cs::Credentials &typed = loop.typed;
          typed.user.reserve(cs::kMaxUser);
          typed.password.reserve(cs::kMaxPassword);
          typed.otp.reserve(cs::kMaxOtp);
          bool ok = prompt_ && prompt_(ReadLastUser(), loop.abandoned, &typed);
          if (typed.user.size() >= cs::kMaxUser) typed.user.resize(cs::kMaxUser - 1);
          if (typed.password.size() >= cs::kMaxPassword) typed.password.resize(cs::kMaxPassword - 1);
          if (typed.otp.size() >= cs::kMaxOtp) typed.otp.resize(cs::kMaxOtp - 1);
          ok = ok && !loop.abandoned && !typed.user.empty() && !typed.password.empty();
          if (ok) {
            WriteLastUser(typed.user);
          } else {
            typed.Wipe();
          }
          loop.prompt_ok = ok;
          const char byte = kPromptDone;
          ssize_t ignored = write(wake_write_, &byte, 1);
          (void)ignored;
        });
      } catch (const std::system_error &) {
        SendCancelled(fd);
        close(fd);
        continue;
      }
      loop.prompt_fd = fd;
      loop.prompt_deadline = Clock::now() + limits_.prompt;
    }
  };

  // The prompt's thread has ended: its answer goes to its client, if still there.
  auto finish_prompt = [&] {
    if (loop.prompt_thread.joinable()) loop.prompt_thread.join();
    if (loop.prompt_fd < 0) return;
    if (loop.prompt_ok) {
      SendCredentials(loop.prompt_fd, loop.typed);
    } else {
      SendCancelled(loop.prompt_fd);
    }
    loop.typed.Wipe();
    close(loop.prompt_fd);
    loop.prompt_fd = -1;
  };

  // One message of a connection of this user; false while it has not arrived yet.
  auto take_message = [&](int fd) {
    char message[cs::kMaxMessage];
    ssize_t n;
    do {
      // MSG_TRUNC gives the message's real length, so a longer one never passes for a shorter one.
      n = recv(fd, message, sizeof message, MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return false;
    if (Equals(message, n, cs::kStopRequest, sizeof cs::kStopRequest)) {
      Send(fd, cs::kReplyHead, sizeof cs::kReplyHead);
      loop.stop = true;
      close(fd);
    } else if (Equals(message, n, cs::kRequest, sizeof cs::kRequest)) {
      if (loop.queued.size() < kMaxQueued) {
        loop.queued.push_back(fd);
      } else {
        SendCancelled(fd);
        close(fd);
      }
    } else {
      close(fd);  // anything else: no reply
    }
    explicit_bzero(message, sizeof message);
    return true;
  };

  auto accept_all = [&](Clock::time_point now) {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) && !loop.unread.empty()) {
          close(loop.unread.front().fd);
          loop.unread.pop_front();
          continue;
        }
        if (errno != EAGAIN) loop.accept_paused_until = now + kAcceptPause;
        return;
      }
      // Another user's program gets nothing, not even a read of what it sent.
      if (!SamePeer(fd)) {
        close(fd);
        continue;
      }
      if (take_message(fd)) continue;
      loop.unread.push_back({fd, now + limits_.read});
      if (loop.unread.size() > kMaxUnread) {
        close(loop.unread.front().fd);
        loop.unread.pop_front();
      }
    }
  };

  std::vector<pollfd> fds;
  while (!loop.stop) {
    const Clock::time_point now = Clock::now();
    const bool accepting = now >= loop.accept_paused_until;
    std::optional<Clock::time_point> deadline;
    if (!accepting) deadline = loop.accept_paused_until;
    fds.clear();
    fds.push_back({wake_read_, POLLIN, 0});
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    for (const Loop::Unread &u : loop.unread) {
      fds.push_back({u.fd, POLLIN, 0});
      if (!deadline || u.deadline < *deadline) deadline = u.deadline;
    }
    // Waiting clients and the prompted one are watched only for going away.
    for (int fd : loop.queued) fds.push_back({fd, POLLRDHUP, 0});
    fds.push_back({loop.prompt_fd, POLLRDHUP, 0});
    if (loop.prompt_fd >= 0 && !loop.abandoned && (!deadline || loop.prompt_deadline < *deadline)) {
      deadline = loop.prompt_deadline;
    }

    if (poll(fds.data(), fds.size(), PollTimeout(deadline, now)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const Clock::time_point after = Clock::now();
    const size_t unread_at = 2, queued_at = unread_at + loop.unread.size(), prompt_at = queued_at + loop.queued.size();

    // Waiting clients that went away lose their turn; a prompted one that went away, or a prompt open past
    // its limit, is abandoned.
    std::deque<int> still_queued;
    for (size_t i = 0; i < loop.queued.size(); ++i) {
      if (fds[queued_at + i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        close(loop.queued[i]);
      } else {
        still_queued.push_back(loop.queued[i]);
      }
    }
    loop.queued.swap(still_queued);
    if (loop.prompt_fd >= 0 && !loop.abandoned &&
        ((fds[prompt_at].revents & (POLLRDHUP | POLLHUP | POLLERR)) || after >= loop.prompt_deadline)) {
      loop.abandoned = true;
    }

    // Connections whose message arrived (or that closed), and those past their limit.
    std::deque<Loop::Unread> still_unread;
    for (size_t i = 0; i < loop.unread.size(); ++i) {
      const Loop::Unread &u = loop.unread[i];
      const short events = fds[unread_at + i].revents;
      if (events != 0 && take_message(u.fd)) continue;
      if ((events & (POLLHUP | POLLERR)) || after >= u.deadline) {
        close(u.fd);
      } else {
        still_unread.push_back(u);
      }
    }
    loop.unread.swap(still_unread);

    if (fds[0].revents & POLLIN) {
      char bytes[16];
      ssize_t n;
      while ((n = read(wake_read_, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (bytes[i] == kPromptDone) finish_prompt();
          if (bytes[i] == kStopByte) loop.stop = true;
        }
      }
    }
    if (fds[1].revents & POLLIN) accept_all(after);
    if (fds[1].revents & (POLLERR | POLLNVAL)) break;
    if (!loop.stop) start_prompt();
  }

  EndServing();
  // Nobody is served any more: an open prompt is abandoned, waiting requests get the cancelled reply.
  loop.abandoned = true;
  finish_prompt();
  for (int fd : loop.queued) {
    SendCancelled(fd);
    close(fd);
  }
  for (const Loop::Unread &u : loop.unread) close(u.fd);
}

}  // namespace kelagent
