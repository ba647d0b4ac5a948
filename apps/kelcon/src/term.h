// The terminal under the console: one reader of standard input for lines and single keys, input
// without echo for passwords, typed-ahead input discarded before a question, and the screen cleared.
// On a terminal these use termios; on a pipe or a file they read plain bytes and never wait for keys
// that cannot come, so the console can also be driven by a script.
#pragma once

#include <cstddef>
#include <string>

namespace kelcon::term {

bool InputIsTerminal();
bool OutputIsTerminal();

// Discards what was typed before the question is asked. Only on a terminal: on a pipe the bytes that
// follow are the answers, so nothing is dropped.
void FlushInput();

// One line of standard input without its new line (a carriage return before it is dropped too). At most
// `max` bytes are kept; the rest of a longer line is read and dropped, and *too_long (when given) is set.
// Returns false at end of input when nothing at all was read.
bool ReadLine(std::string* line, size_t max, bool* too_long = nullptr);

// One byte of standard input, or -1 at end of input.
int ReadByte();
// Drops a new line that directly follows in what was already read (the second half of a CR LF line end
// from a pipe or a file); never waits for input.
void DropPendingNewline();

// Overwrites the input already handed out (it may hold a password or a one-time password).
void ForgetConsumedInput();

// While it lives, keys arrive one at a time without echo and without signals (Ctrl+C arrives as the
// byte 3). The terminal's earlier settings come back when it ends, and also when the process is
// stopped by a signal meanwhile. Does nothing when standard input is not a terminal.
class RawKeys {
 public:
  RawKeys();
  ~RawKeys();
  RawKeys(const RawKeys&) = delete;
  RawKeys& operator=(const RawKeys&) = delete;

 private:
  bool active_ = false;
};

// Clears the screen and its scroll-back (ANSI sequences) when standard output is a terminal; nothing
// otherwise, so that redirected output stays plain text.
void ClearScreen();

// Test seam: from now on input comes from this text instead of standard input (its end is the end of
// input), and the input counts as no terminal.
void UseInputTextForTests(const std::string& text);

}  // namespace kelcon::term
