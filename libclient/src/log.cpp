// The library log: a plain text file opened lazily in append mode, one line per call.
#include "log.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "qelvo_common/hex.h"
#include "qelvo_common/log_file.h"
#include "session.h"

namespace qelvo {
namespace {

// Measured before the arguments are expanded, so a written line can be longer than this.
constexpr size_t kMaxLine = 2047;
constexpr size_t kMaxContextField = 511;

// The lock guards all the other fields. The counter is not reset when the log is reconfigured or
// closed, so line numbers run on from one file to the next.
struct LogState {
  std::mutex lock;
  std::string path;
  bool flush = false;
  FILE *file = nullptr;
  uint32_t counter = 0;
};

LogState &State() {
  static LogState *state = new LogState();  // lives as long as the process: lines may be written at exit
  return *state;
}

// Formats into the stack buffer first and allocates only when the text does not fit: 511
// characters fit, 512 need the second pass. Each pass walks its own copy, since an argument list
// cannot be reused once vsnprintf has consumed it. A formatting error gives an empty string.
std::string Format(const char *fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  // One character more than the text, for the terminator vsnprintf writes; the resize below
  // removes it.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  vsnprintf(out.data(), out.size(), fmt, copy);
  va_end(copy);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string FormatV(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = Format(fmt, args);
  va_end(args);
  return s;
}

void AppendHex32(std::string &out, uint32_t v) {
  char buf[9];
  snprintf(buf, sizeof(buf), "%08X", v);
  out.append(buf, 8);
}

// The 32-bit thread id written as its four bytes in memory order (least significant first).
void AppendThreadId(std::string &out) {
  // Thread 4660 (0x1234) is written as 34120000.
  uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  char buf[9];
  snprintf(buf, sizeof(buf), "%02X%02X%02X%02X", tid & 0xFF, (tid >> 8) & 0xFF, (tid >> 16) & 0xFF,
           (tid >> 24) & 0xFF);
  out.append(buf, 8);
}

void AppendTimestamp(std::string &out) {
  time_t now = time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char buf[64];
  snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
           tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  out.append(buf);
}

const char *PosField(int pos) {
  switch (pos) {
    case kPosEntry:
      return "fpos=\"i\"";
    case kPosExit:
      return "fpos=\"e\"";
    default:
      return "fpos=\"m\"";
  }
}

}  // namespace

// Starts as off, so nothing is logged before ConfigureLog() sets a level. It is atomic because it
// is read without the log's lock.
std::atomic<int> g_log_level{kLogOff};

// Puts the process id before the extension, so that processes sharing a configured path write
// separate files. With pid 42, "/tmp/a.log" becomes "/tmp/a_42.log" and "/tmp/x.d/log" becomes
// "/tmp/x.d/log_42".
std::string LogFileNameFor(const char *path, unsigned pid) {
  std::string p = path ? path : "";
  std::string suffix = "_" + std::to_string(pid);
  // Only a dot in the last component marks an extension: a dot in a folder name is left alone.
  size_t slash = p.find_last_of('/');
  size_t dot = p.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return p + suffix;
  return p.substr(0, dot) + suffix + p.substr(dot);
}

void ConfigureLog(const char *path, int level, bool flush) {
  LogState &st = State();
  std::lock_guard<std::mutex> lock(st.lock);
  // A line written after the last DFinalize may have opened the file again under the old settings:
  // the new settings start with a new file, opened by the next line.
  if (st.file) {
    fclose(st.file);
    st.file = nullptr;
  }
  st.path = path ? path : "";
  st.flush = flush;
  g_log_level.store(level, std::memory_order_relaxed);
}

// Path, level and flush setting are kept, so a later line opens the file again.
void CloseLog() {
  LogState &st = State();
  std::lock_guard<std::mutex> lock(st.lock);
  if (st.file) {
    fclose(st.file);
    st.file = nullptr;
  }
}

// Builds the whole line and writes it under the lock, opening the file on first use. The order is
// time, thread, counter, cid, level, function, position, result, message, formatted text, context.
void LogVaList(int level, const char *func, const char *msg, const char *cid, int pos,
               const char *result_field, const char *context_field, const char *fmt, va_list args) {
  if (!LogEnabled(level)) return;
  LogState &st = State();
  bool opened_now = false;
  std::string path_for_note;
  int level_for_note = 0;
  bool flush_for_note = false;
  {
    std::lock_guard<std::mutex> lock(st.lock);
    if (!st.file) {
      std::string name = LogFileNameFor(st.path.c_str(), static_cast<unsigned>(getpid()));
      st.file = OpenLogFile(name.c_str());
      // The line is dropped, and the next call tries to open the file again. The counter has not
      // moved yet, so dropped lines leave no gap in the numbering.
      if (!st.file) return;
      opened_now = true;
      // Copied under the lock, because the settings may change before the note below is written
      // without it.
      path_for_note = st.path;
      level_for_note = g_log_level.load(std::memory_order_relaxed);
      flush_for_note = st.flush;
    }
    uint32_t counter = st.counter++;

    std::string head;
    head.reserve(256);
    AppendTimestamp(head);
    head += ' ';
    AppendThreadId(head);
    head += ' ';
    AppendHex32(head, counter);
    head += ' ';
    head += (cid && *cid) ? cid : "00000000";
    head += (level == kLogError) ? " error " : " debug ";
    head += func ? func : "";
    head += ' ';
    head += PosField(pos);
    if (result_field && *result_field) {
      head += ' ';
      head += result_field;
    }
    if (msg) {
      head += " msg=\"";
      head += msg;
      head += '"';
    }
    std::string tail;
    if (context_field && *context_field) {
      tail += ' ';
      tail += context_field;
    }
    // The length limit applies to the line with the format text in place of its expansion.
    size_t unexpanded = head.size() + tail.size() + 1 + (fmt ? 1 + strlen(fmt) : 0);
    std::string line;
    if (unexpanded > kMaxLine) {
      // Ended with a newline so that the next line does not run on into this one.
      line = "msg=\"Failed to format log.\"\n";
    } else {
      line = std::move(head);
      if (fmt) {
        line += ' ';
        line += Format(fmt, args);
      }
      line += tail;
      line += '\n';
    }
    // A single write under the lock keeps lines of different threads from mixing.
    fwrite(line.data(), 1, line.size(), st.file);
    if (st.flush) fflush(st.file);
  }
  // Must stay outside the locked block: the note goes through LogWithSession() back into this
  // function, which takes the same non-recursive mutex. It therefore follows the line that opened
  // the file. The nested call normally finds the file open and writes no further note.
  if (opened_now) {
    std::string note = FormatV("log_file=\"%s\" log_level=%d log_flush=%d", path_for_note.c_str(),
                               level_for_note, flush_for_note ? 1 : 0);
    LogWithSession(kLogDebug, "LogVaList", "log.cpp", __LINE__, nullptr, nullptr, kPosMiddle, 0, false,
                   "%s", note.c_str());
  }
}

void LogUserText(const char user[16], bool token, char out[2 * 16 + 1]) {
  if (token) {
    snprintf(out, 2 * 16 + 1, "%s", kTokenUserMark);
  } else {
    // The user field may fill all 16 bytes without a terminator, so the length is bounded and the
    // terminator added in the output.
    const size_t n = strnlen(user, 16);
    memcpy(out, user, n);
    out[n] = '\0';
  }
}

// Returns one of its inputs or a constant, not a copy, so the result lives only as long as user_id
// does. The token mark replaces the id only when it is the session's own user.
const char *LoggedUserId(const SESSION_CTX *session, const char *user_id) {
  if (user_id == nullptr) return "NULL";
  if (session != nullptr && session->auth_kind == AUTH_ACCESS_TOKEN &&
      strncmp(user_id, session->login.user, sizeof(session->login.user) - 1) == 0) {
    return kTokenUserMark;
  }
  return user_id;
}

void LogWithSession(int level, const char *func, const char *file, int line, const char *msg,
                    const SESSION_CTX *session, int pos, int32_t rv, bool print_rv, const char *fmt,
                    ...) {
  if (!LogEnabled(level)) return;
  std::string result_field;
  if (print_rv) result_field = "rv=" + std::to_string(rv);
  std::string context_field;
  // Connection details are added to error lines with a session only; debug lines carry just the
  // session's cid.
  if (level == kLogError && session) {
    char user[2 * 16 + 1];
    LogUserText(session->login.user, session->auth_kind == AUTH_ACCESS_TOKEN, user);
    context_field = FormatV(
        "file=\"%s\" line=%d user_id=\"%s\" source_address=\"%s\" server_list=%u server_id=%u "
        "dest_host_id=\"%s\" dest_address=\"%s\" socket_id=%d",
        file ? file : "", line, user, session->transport.local_address, session->lb.list_index,
        session->lb.server_id, session->transport.dest_host, session->transport.peer_address, session->transport.socket);
    // Cuts the end, so long addresses cost the last fields, such as socket_id, first.
    if (context_field.size() > kMaxContextField) context_field.resize(kMaxContextField);
  }
  if (result_field.size() > kMaxContextField) result_field.resize(kMaxContextField);
  const char *cid = session ? session->login.cid : nullptr;
  va_list args;
  va_start(args, fmt);
  LogVaList(level, func, msg, cid, pos, result_field.c_str(), context_field.c_str(), fmt, args);
  va_end(args);
}

}  // namespace qelvo
