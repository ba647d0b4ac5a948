/*
 * Runs a program as a child process and reduces its end to one number. The starter passes the new
 * pid to the waiter, which collects the exit status itself, so callers must not wait for that pid
 * again.
 */
#include "core/util/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char **environ;

namespace fennik {

int WaitForChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A pidfd becomes readable when the child ends, so poll() wakes at once. Where the kernel gives
  // none, the loop checks at least every 20 ms or so instead.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      // A killed child stays a zombie until it is collected, hence this second, blocking wait.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      status = -1;
      break;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunChild(const std::vector<std::string> &argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return -1;
  std::vector<char *> args;
  // The pointers borrow the strings of argv, which must stay unchanged until the spawn returns.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return WaitForChild(pid, limit);
}

}  // namespace fennik
