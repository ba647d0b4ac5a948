// Runs the console as a user would: on a pseudo-terminal, waiting for each prompt before answering,
// or with its input from a pipe. Every wait has a time limit, so a console that hangs fails the test
// instead of blocking it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kelcon_test {

using Env = std::vector<std::pair<std::string, std::string>>;

class PtyConsole {
 public:
  // Starts the console with these arguments (after the program name) and extra environment values.
  PtyConsole(const std::vector<std::string>& args, const Env& env = {});
  ~PtyConsole();
  PtyConsole(const PtyConsole&) = delete;
  PtyConsole& operator=(const PtyConsole&) = delete;

  // Waits until `text` appears in the output after the last match; false after `timeout_ms`.
  bool Expect(const std::string& text, int timeout_ms = 20000);
  // Sends keys (a password or an answer ends with "\r", as the Enter key sends it).
  void Send(const std::string& keys);
  // Sends keys once the console waits in a read of its input. The console discards what was typed
  // before it asks, so an answer sent between a prompt and the read would be lost.
  void Answer(const std::string& keys);
  // Waits until the console is blocked reading its standard input; false after `timeout_ms`.
  bool WaitUntilReading(int timeout_ms = 20000);
  // Waits until the terminal no longer echoes what is typed (a password is being read); false after
  // `timeout_ms`. Answers sent before that would be echoed by the terminal itself.
  bool WaitForNoEcho(int timeout_ms = 20000);
  // Whether the terminal echoes typed keys and reads whole lines, as it does outside a password prompt.
  bool TerminalIsCooked() const;
  // Waits for the console to end; its exit code (0-255), or -1 when it had to be killed.
  int Wait(int timeout_ms = 20000);

  pid_t pid() const { return pid_; }
  // Everything the console wrote so far; what follows the last match.
  const std::string& transcript() const { return output_; }
  std::string rest() const { return output_.substr(position_); }

 private:
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  size_t position_ = 0;
  int status_ = -1;
};

struct PipeRun {
  int exit_code = -1;  // 0-255, or -1 when the run had to be killed
  std::string output;  // standard output and standard error together
};
// Runs the console with `input` on standard input (then end of input).
PipeRun RunWithPipes(const std::vector<std::string>& args, const std::string& input, const Env& env = {},
                     int timeout_ms = 30000);

}  // namespace kelcon_test
