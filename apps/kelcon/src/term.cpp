// Terminal layer over termios and the standard descriptors.
#include "term.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kelcon::term {

namespace {

// Bytes read from standard input but not handed out yet.
struct InputBuffer {
  char data[4096];
  size_t pos = 0;
  size_t len = 0;
  bool eof = false;
  bool test_source = false;
  std::string test_text;
  size_t test_pos = 0;
};

// One buffer serves every reader in this file, so bytes that a single read() brought in for
// ReadLine are still there for the next ReadByte.
InputBuffer& Input() {
  static InputBuffer buffer;
  return buffer;
}

// Makes sure at least one unread byte is buffered. It refills only once pos has caught up with
// len, so unread bytes are not overwritten. The end of input is remembered: later calls return
// false without reading again.
bool Fill() {
  InputBuffer& in = Input();
  if (in.pos < in.len) return true;
  if (in.eof) return false;
  in.pos = in.len = 0;
  if (in.test_source) {
    // A long text is served in buffer-sized pieces: 5000 bytes come as 4096, then 904, then 0,
    // which counts as the end of input.
    size_t n = std::min(sizeof in.data, in.test_text.size() - in.test_pos);
    std::memcpy(in.data, in.test_text.data() + in.test_pos, n);
    in.test_pos += n;
    in.len = n;
  } else {
    for (;;) {
      ssize_t r = read(STDIN_FILENO, in.data, sizeof in.data);
      // A read cut short by a signal is tried again; any other error is treated below like the end
      // of input.
      if (r < 0 && errno == EINTR) continue;
      in.len = r > 0 ? static_cast<size_t>(r) : 0;
      break;
    }
  }
  if (in.len == 0) {
    in.eof = true;
    return false;
  }
  return true;
}

// The settings a signal must put back while keys are read raw. Written before the handlers can see
// them and only read inside a handler.
struct termios saved_settings;
volatile sig_atomic_t raw_active = 0;
struct sigaction previous_actions[4];
const int kRestoreSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreAndReraise(int sig) {
  if (raw_active) tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
  raw_active = 0;
  // With the default action back in place, the raised signal ends the process as that signal
  // normally would, so the parent sees the true cause. The signal is blocked while its handler
  // runs, so it takes effect on return.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool InputIsTerminal() { return !Input().test_source && isatty(STDIN_FILENO) == 1; }
bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void FlushInput() {
  std::fflush(stdout);
  if (!InputIsTerminal()) return;
  tcflush(STDIN_FILENO, TCIFLUSH);
  // tcflush empties only the kernel's queue; bytes already read ahead into the buffer have to be
  // dropped as well.
  Input().pos = Input().len = 0;
}

bool ReadLine(std::string* line, size_t max, bool* too_long) {
  std::fflush(stdout);
  line->clear();
  if (too_long != nullptr) *too_long = false;
  bool any = false;
  while (Fill()) {
    InputBuffer& in = Input();
    // Tells an empty line from the end of input: a last line "abc" without a new line still
    // returns true, and the next call returns false.
    any = true;
    char c = in.data[in.pos++];
    if (c == '\n') {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    if (line->size() < max) {
      line->push_back(c);
    } else if (too_long != nullptr) {
      *too_long = true;
    }
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

int ReadByte() {
  std::fflush(stdout);
  if (!Fill()) return -1;
  InputBuffer& in = Input();
  // The cast keeps byte 0xFF as 255; as a signed char it would look like the -1 for end of input.
  return static_cast<unsigned char>(in.data[in.pos++]);
}

void ForgetConsumedInput() {
  InputBuffer& in = Input();
  if (in.pos > 0) explicit_bzero(in.data, in.pos);
}

void DropPendingNewline() {
  InputBuffer& in = Input();
  if (in.pos < in.len && in.data[in.pos] == '\n') ++in.pos;
}

RawKeys::RawKeys() {
  if (!InputIsTerminal()) return;
  struct termios raw;
  if (tcgetattr(STDIN_FILENO, &saved_settings) != 0) return;
  raw = saved_settings;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  struct sigaction action{};
  action.sa_handler = RestoreAndReraise;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 4; ++i) sigaction(kRestoreSignals[i], &action, &previous_actions[i]);
  // Set before the terminal is switched, so that a signal arriving right after the switch still
  // restores the settings.
  raw_active = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    raw_active = 0;
    for (int i = 0; i < 4; ++i) sigaction(kRestoreSignals[i], &previous_actions[i], nullptr);
    return;
  }
  active_ = true;
}

RawKeys::~RawKeys() {
  if (!active_) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
  raw_active = 0;
  for (int i = 0; i < 4; ++i) sigaction(kRestoreSignals[i], &previous_actions[i], nullptr);
}

void ClearScreen() {
  if (!OutputIsTerminal()) return;
  std::fputs("\x1b[H\x1b[2J\x1b[3J", stdout);
  std::fflush(stdout);
}

void UseInputTextForTests(const std::string& text) {
  InputBuffer& in = Input();
  in.pos = in.len = 0;
  in.eof = false;
  in.test_source = true;
  in.test_text = text;
  in.test_pos = 0;
}

}  // namespace kelcon::term
