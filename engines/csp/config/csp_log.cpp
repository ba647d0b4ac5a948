// The provider's process-wide log.
#include "qelvocsp/csp_log.h"

#include "qelvo_common/log_file.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace qelvocsp {
namespace {

// Writes the provider's log lines to one file per process, with the process id in its name.
// log_open sets the level and opens the file; log_write drops lines the level excludes without
// taking the mutex, formats the rest on its own stack and locks only to write. Until log_open sets
// a level, and after log_close, lines are dropped silently.
constexpr size_t kMaxBaseLength = 259;

struct LogState {
  std::mutex mutex;  // guards the file
  FILE *file = nullptr;
  std::atomic<int> level{kLogOff};
};

// Never destroyed: keep-alive threads may still log while the process ends.
LogState &State() {
  static LogState *state = new LogState;
  return *state;
}

char LevelLetter(int level) { return level == kLogError ? 'E' : level == kLogInfo ? 'I' : 'D'; }

// Information has the threshold of errors, so it is written at log levels 0 and 1.
bool Passes(int message_level, int log_level) {
  if (message_level < kLogError || message_level > kLogDebug || log_level == kLogOff) return false;
  int threshold = message_level == kLogInfo ? kLogError : message_level;
  return log_level >= threshold;
}

}  // namespace

std::string log_file_name(const std::string &path, long pid) {
  if (path.empty()) return {};
  size_t slash = path.rfind('/');
  // A dot counts as the start of an extension only after the last slash. With process 42,
  // "log/a.log" gives "log/a_42.log" and "/x.d/log" gives "/x.d/log_42". The length limit applies
  // to the part before the process id.
  size_t dot = path.rfind('.');
  bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  std::string base = has_ext ? path.substr(0, dot) : path;
  std::string ext = has_ext ? path.substr(dot) : std::string();
  if (base.size() > kMaxBaseLength) base.resize(kMaxBaseLength);
  return base + "_" + std::to_string(pid) + ext;
}

bool log_open(const std::string &path, int level) {
  // Any number that is not a known level switches logging off.
  if (level != kLogError && level != kLogInfo && level != kLogDebug) level = kLogOff;
  LogState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.level.store(level);
  // With a file already open only the level changes; the new path is ignored until log_close.
  if (level == kLogOff || s.file != nullptr) return true;
  std::string name = log_file_name(path, static_cast<long>(getpid()));
  if (name.empty()) return false;
  s.file = qelvo::OpenLogFile(name.c_str());
  if (s.file == nullptr) return false;
  // Unbuffered, so each line leaves the process at once and is not lost in a crash. It must come
  // before the first write to the stream.
  setvbuf(s.file, nullptr, _IONBF, 0);
  return true;
}

bool log_write(int level, const char *format, ...) {
  LogState &s = State();
  // A filtered line counts as success; false means that the line was due but no file is open.
  if (!Passes(level, s.level.load())) return true;

  char line[kLogLineSize];
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  int n = snprintf(line, sizeof line, "[%02d/%02d/%02d %02d:%02d:%02d] [%04d] %c ", local.tm_mday, local.tm_mon + 1,
                   local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                   static_cast<int>(syscall(SYS_gettid)), LevelLetter(level));
  size_t used = n > 0 ? static_cast<size_t>(n) : 0;
  // Room for the message, its line feed and the NUL.
  if (used + 2 < sizeof line) {
    va_list args;
    va_start(args, format);
    // Keeps one byte back for the line feed. vsnprintf returns the length it wanted, not what it
    // wrote, hence the min. In a 100-byte line with 40 used, at most 58 characters fit, the line
    // feed goes to index 98 and the NUL to 99.
    int m = vsnprintf(line + used, sizeof line - used - 1, format, args);
    va_end(args);
    if (m > 0) used += std::min(static_cast<size_t>(m), sizeof line - used - 2);
  }
  if (used == 0 || line[used - 1] != '\n') line[used++] = '\n';
  line[used] = '\0';

  std::lock_guard<std::mutex> lock(s.mutex);
  // Tested under the lock, since log_close may have run after the level check.
  if (s.file == nullptr) return false;
  fwrite(line, 1, used, s.file);
  return true;
}

void log_flush() {
  LogState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file != nullptr) fflush(s.file);
}

void log_close() {
  LogState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file != nullptr) fclose(s.file);
  // Null lets a later log_open open a file again and stops late writers from using the closed one.
  s.file = nullptr;
  s.level.store(kLogOff);
}

void log_caller() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink adds no NUL, so one byte was kept for it; on failure the name is empty.
  exe[n > 0 ? n : 0] = '\0';
  log_write(kLogInfo, "caller: '%s' pid: [%u]", exe, static_cast<unsigned>(getpid()));
}

int log_level() { return State().level.load(); }

}  // namespace qelvocsp
