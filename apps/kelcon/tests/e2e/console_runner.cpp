// Pseudo-terminal and pipe runs of the console.
#include "console_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelcon_test {

namespace {

using Clock = std::chrono::steady_clock;

// Runs in the child after a fork and never comes back: execv replaces the process, and if it fails
// the parent sees exit code 127. _exit is used so the child doesn't run the test program's exit
// handlers or flush stdio buffers copied by the fork.
[[noreturn]] void ExecConsole(const std::vector<std::string>& args, const Env& env) {
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  // By convention the first entry is the program itself, and execv needs a null pointer at the
  // end. The strings still belong to `args`.
  argv.push_back(const_cast<char*>(KELCON_PATH));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(KELCON_PATH, argv.data());
  _exit(127);
}

// Clamped to 0 because a negative timeout makes poll wait without limit. Part milliseconds are cut
// off, so 0.9 ms left counts as 0.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the child; kills it at the deadline. 0-255, or -1 when killed.
int WaitChild(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    // WNOHANG lets the loop look at the deadline every 10 ms; after SIGKILL the blocking waitpid
    // reaps the child so that no zombie stays. A child ended by another signal also gives -1.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
}

}  // namespace

PtyConsole::PtyConsole(const std::vector<std::string>& args, const Env& env) {
  struct winsize size{};
  size.ws_row = 60;
  size.ws_col = 160;
  // The child gets the terminal as its standard input, output and error; the parent keeps the
  // master side.
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ == 0) ExecConsole(args, env);
  // Non-blocking, so a read can't hang past the time limits that poll enforces.
  if (master_ >= 0) fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyConsole::~PtyConsole() {
  // Expect and Wait set pid_ to -1 once they have reaped the child, so no signal goes to a process
  // number the system may have given away again.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtyConsole::ReadSome(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  ssize_t n = read(master_, buffer, sizeof buffer);
  // On Linux a master whose other side is closed fails with EIO, so the end looks like a timeout
  // here; Expect asks waitpid to tell them apart.
  if (n <= 0) return false;
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool PtyConsole::Expect(const std::string& text, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Searching from position_ on the gathered output finds a text split over two reads, and lets
    // one printed prompt satisfy only one Expect.
    size_t found = output_.find(text, position_);
    if (found != std::string::npos) {
      position_ = found + text.size();
      return true;
    }
    if (Remaining(deadline) == 0) return false;
    // Waits at most 200 ms at a time, so the end of the console is noticed long before a 20-second
    // limit.
    if (!ReadSome(std::min(Remaining(deadline), 200))) {
      // The console may have ended: nothing more will come.
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child can be reaped only once, so its code is kept for a later Wait, which then
        // skips its loop.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        while (ReadSome(50)) {
        }
        found = output_.find(text, position_);
        if (found != std::string::npos) {
          position_ = found + text.size();
          return true;
        }
        return false;
      }
    }
  }
}

void PtyConsole::Send(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    // write may take only a part: if 4 of 10 bytes went, the next round sends the 6 from offset 4.
    ssize_t n = write(master_, keys.data() + done, keys.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

bool PtyConsole::WaitUntilReading(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
  for (;;) {
    // "0 0x0 ...": the system call read (0 on x86-64) on descriptor 0.
    char text[64] = {};
    if (FILE* f = std::fopen(path.c_str(), "r"); f != nullptr) {
      size_t n = std::fread(text, 1, sizeof text - 1, f);
      text[n] = '\0';
      std::fclose(f);
    }
    if (std::strncmp(text, "0 0x0 ", 6) == 0) return true;
    if (pid_ <= 0 || Remaining(deadline) == 0) return false;
    // Output is read while waiting; otherwise a console blocked on a full terminal buffer would
    // never reach its read.
    ReadSome(5);
  }
}

void PtyConsole::Answer(const std::string& keys) {
  WaitUntilReading();
  Send(keys);
}

bool PtyConsole::WaitForNoEcho(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    struct termios settings{};
    // The settings belong to the terminal pair, so the master side sees the echo flag the console
    // changed.
    if (tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO) == 0) return true;
    if (Remaining(deadline) == 0) return false;
    ReadSome(10);
  }
}

bool PtyConsole::TerminalIsCooked() const {
  struct termios settings{};
  if (tcgetattr(master_, &settings) != 0) return false;
  return (settings.c_lflag & (ECHO | ICANON | ISIG)) == (ECHO | ICANON | ISIG);
}

int PtyConsole::Wait(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid_ > 0) {
    ReadSome(50);
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      break;
    }
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = -1;
      break;
    }
  }
  // Collects what the console wrote just before it ended.
  while (ReadSome(20)) {
  }
  return status_;
}

PipeRun RunWithPipes(const std::vector<std::string>& args, const std::string& input, const Env& env, int timeout_ms) {
  PipeRun run;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(in[0]);
    // With its own copy of the write end open, the child would never see the end of its input.
    close(in[1]);
    close(out[0]);
    close(out[1]);
    ExecConsole(args, env);
  }
  close(in[0]);
  // Otherwise the read below would not report the end of output after the child has ended.
  close(out[1]);
  // A console that ends before reading its input would else kill the test program at the write.
  // The setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  // The input is small: it fits the pipe, and its end is the end of the console's input.
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int left = Remaining(deadline);
    if (left == 0 || poll(&p, 1, left) <= 0) break;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  // Shares the deadline of the read loop, so a console that used up the time is killed at once.
  run.exit_code = WaitChild(pid, deadline);
  return run;
}

}  // namespace kelcon_test
