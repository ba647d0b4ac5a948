// The provider log: settings, file name, line format and level filter.
#include "log.h"

#include "qelvo_common/hex.h"
#include "qelvo_common/log_file.h"
#include "rv.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace qelvop11 {
namespace {

// The limits are in characters. kLineMax also sizes the buffer in Format, so a single message is
// cut to 2047 characters before LogLine adds anything to it.
constexpr size_t kPathMax = 511;
constexpr size_t kLineMax = 2048;
constexpr size_t kTagWidth = 50;
constexpr const char *kIndent = "   ";

// Everything but `threshold` is read and written under `mutex`. `file` stays null until the first
// line is written, and again after each change of settings.
struct LogState {
  std::mutex mutex;
  std::string path;
  int level = 0;
  bool flush = false;
  FILE *file = nullptr;
  // The highest level written, -1 with logging off (error lines are written even without a path, to
  // "_<pid>"): every entry point asks, from every thread, so the answer is read without the lock (which
  // only the writing of a line needs).
  std::atomic<int> threshold{0};
};

LogState &State() {
  static LogState *state = new LogState;  // lives until the process ends: lines may come from any thread
  return *state;
}

// Shared by all the printf-style helpers. A null format, LogReturn's default, gives an empty
// message.
std::string Format(const char *format, va_list args) {
  if (format == nullptr) return {};
  char buffer[kLineMax];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // vsnprintf returns the length the whole text would have had: for 3000 characters the buffer
  // holds 2047, and taking n as it is would read past its end.
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

std::string Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = Format(format, args);
  va_end(args);
  return out;
}

}  // namespace

void SetLogConfig(std::string path, int level, bool flush) {
  LogState &s = State();
  std::lock_guard lock(s.mutex);
  if (path.size() > kPathMax) path.resize(kPathMax);
  s.path = std::move(path);
  s.level = level;
  s.flush = flush;
  // kLogOff is 1000, which as a threshold would let every level through, so it becomes -1, below
  // even kLogError.
  s.threshold.store(s.level != kLogOff ? s.level : -1);
  // The next LogLine finds no open file and opens one under the new path.
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
}

// Relaxed order is enough: the number guards no other data, and a thread that sees a change late
// only writes or skips a line.
bool LogEnabled(int level) { return level <= State().threshold.load(std::memory_order_relaxed); }

// For process 42, "p11.log" gives "p11_42.log" and "p11" gives "p11_42", so processes sharing one
// setting write to separate files.
std::string LogFileName(std::string_view path, pid_t pid) {
  std::string id = "_" + std::to_string(pid);
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::string(path) + id;
  return std::string(path.substr(0, dot)) + id + std::string(path.substr(dot));
}

// All the helpers end here. The line is built before the lock is taken, so threads wait for each
// other only to open the file and write.
int LogLine(int level, std::string_view tag, std::string_view indent, std::string_view prefix,
            std::string_view message, std::string_view suffix) {
  if (!LogEnabled(level)) return 0;

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = Printf("[%04d/%02d/%02d %02d:%02d:%02d] [%u] %s [", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                            static_cast<unsigned>(syscall(SYS_gettid)), level == kLogError ? "E" : "D");
  line.append(tag);
  line += ']';
  // "C_Login" has 7 characters and gets 43 blanks; a tag of 50 or more gets none.
  if (tag.size() < kTagWidth) line.append(kTagWidth - tag.size(), ' ');
  line.append(indent).append(prefix).append(message).append(suffix);
  // Cut to 2047 before the newline is added, so even a cut line ends properly, at 2048 characters
  // at most.
  if (line.size() > kLineMax - 1) line.resize(kLineMax - 1);
  line += '\n';

  LogState &s = State();
  std::lock_guard lock(s.mutex);
  if (s.file == nullptr) {
    s.file = qelvo::OpenLogFile(LogFileName(s.path, getpid()).c_str());
    // `file` stays null, so the next line tries to open it again.
    if (s.file == nullptr) return -1;
  }
  std::fwrite(line.data(), 1, line.size(), s.file);
  if (s.flush) std::fflush(s.file);
  return static_cast<int>(line.size());
}

void Log(int level, const char *tag, const char *format, ...) {
  if (!LogEnabled(level)) return;
  va_list args;
  va_start(args, format);
  std::string message = Format(format, args);
  va_end(args);
  LogLine(level, tag, kIndent, level == kLogError ? "Error: " : "", message);
}

void LogEntry(const char *tag, const char *format, ...) {
  if (!LogEnabled(kLogTrace)) return;
  va_list args;
  va_start(args, format);
  std::string message = Format(format, args);
  va_end(args);
  LogLine(kLogTrace, tag, {}, {}, message);
}

// `rv` comes back unchanged whether or not a line is written, so an entry point can log and return
// in one statement.
CK_RV LogReturn(const char *tag, CK_RV rv, const char *format, ...) {
  // The result is part of the trace of the call; what went wrong has its own error line.
  if (!LogEnabled(kLogTrace)) return rv;
  va_list args;
  va_start(args, format);
  std::string message = Format(format, args);
  va_end(args);
  LogLine(kLogTrace, tag, {}, Printf("Return: %lu [%s] ", rv, P11RetName(rv)), message);
  return rv;
}

void LogResult(const char *tag, const char *format, ...) {
  if (!LogEnabled(kLogTrace)) return;
  va_list args;
  va_start(args, format);
  std::string message = Format(format, args);
  va_end(args);
  LogLine(kLogTrace, tag, {}, "Return: ", message);
}

namespace {

// "Error: <code> [<name>][<message>] ", the library's words for a code.
std::string LibraryCodeText(int32_t code) {
  // Zeroed, so both read as empty texts if the library writes nothing.
  char name[D_ERROR_NAME_MAX] = {};
  char text[D_ERROR_MESSAGE_MAX] = {};
  DGetErrorString(code, name, text);
  return Printf("Error: %d [%s][%s] ", code, name, text);
}

}  // namespace

void LogLibError(const char *tag, int32_t code, const char *format, ...) {
  if (!LogEnabled(kLogError)) return;
  va_list args;
  va_start(args, format);
  std::string message = Format(format, args);
  va_end(args);
  LogLine(kLogError, tag, kIndent, LibraryCodeText(code), message);
}

// As with LogReturn, the caller's `rv` is handed back even when logging is off.
CK_RV LogLibErrorRv(const char *tag, int32_t code, CK_RV rv, const char *format, ...) {
  if (!LogEnabled(kLogError)) return rv;
  va_list args;
  va_start(args, format);
  std::string message = Format(format, args);
  va_end(args);
  LogLine(kLogError, tag, kIndent, LibraryCodeText(code) + Printf("%lu [%s] ", rv, P11RetName(rv)), message);
  return rv;
}

void LogDump(const char *tag, const char *label, const void *data, size_t len) {
  if (data == nullptr || len == 0 || !LogEnabled(kLogDump)) return;
  // Two digits a byte plus one place for a terminator, which pop_back removes: 3 bytes need 7
  // characters and leave 6.
  std::string hex(2 * len + 1, '\0');
  qelvo::BytesToHex(static_cast<const uint8_t *>(data), len, hex.data());
  hex.pop_back();
  // A dump longer than a line is cut with the line; the lengths say how long it was.
  LogLine(kLogDump, tag, kIndent, {},
          Printf("DUMP %s (p: %p, len: %lu hexlen: %lu): ", label, data, static_cast<unsigned long>(len),
                 static_cast<unsigned long>(2 * len + 1)),
          hex);
}

void LogCaller(const char *tag) {
  if (!LogEnabled(kLogTrace)) return;
  char path[4096];
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  Log(kLogTrace, tag, "Caller:'%s' PID:[%lu]", path, static_cast<unsigned long>(getpid()));
}

}  // namespace qelvop11
