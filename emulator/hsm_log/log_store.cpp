#include "hsm_log/log_store.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "core/emulator.h"
#include "core/registry.h"
#include "core/session.h"
#include "handlers/hsm_state.h"

namespace hsmemu::hsmlog {

REGISTER_HSM_OPTION("log-max-bytes", "16777216",
                    "largest size of the HSM log text; older lines drop off its front beyond it");

namespace {

constexpr size_t kFollowerWindow = 100000;  // lines kept for followers that fall behind

// The leading 13 characters: the year minus 1900 in three digits, then month, day, hour, minute, second.
// Every request adds a line, many within one second: each thread keeps the stamp of its last second.
const char* Stamp(int64_t when) {
  thread_local int64_t last = INT64_MIN;
  thread_local char text[32];
  if (when != last) {
    time_t t = static_cast<time_t>(when);
    struct tm tm {};
    gmtime_r(&t, &tm);
    std::snprintf(text, sizeof text, "%03d%02d%02d%02d%02d%02d", tm.tm_year % 1000, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = when;
  }
  return text;
}

std::string Field(const std::string& text) {
  std::string f = text.substr(0, 8);
  f.resize(8, ' ');
  return f;
}

}  // namespace

void LogStore::Append(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(line).push_back('\n');
    if (text_.size() > limit_) {
      // A quarter of the limit goes at once, so that a full log does not move all its text for every
      // line added.
      size_t cut = text_.size() - limit_ + limit_ / 4;
      size_t eol = cut >= text_.size() ? std::string::npos : text_.find('\n', cut - 1);
      text_.erase(0, eol == std::string::npos ? text_.size() : eol + 1);
    }
    recent_.push_back(std::move(line));
    if (recent_.size() > kFollowerWindow) {
      recent_.pop_front();
      ++first_sequence_;
    }
  }
  cv_.notify_all();
}

uint64_t LogStore::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_.size();
}

std::string LogStore::Range(uint64_t first, uint64_t end) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (first >= text_.size() || end <= first) return {};
  return text_.substr(first, std::min<uint64_t>(end, text_.size()) - first);
}

void LogStore::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.clear();
}

void LogStore::SetLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = bytes;
}

uint64_t LogStore::NextSequence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_sequence_ + recent_.size();
}

std::vector<std::string> LogStore::LinesFrom(uint64_t* sequence, int timeout_ms, const bool* wake_flag) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
               [&] { return *sequence < first_sequence_ + recent_.size() || (wake_flag && *wake_flag); });
  if (*sequence < first_sequence_) *sequence = first_sequence_;
  std::vector<std::string> lines;
  for (; *sequence < first_sequence_ + recent_.size(); ++*sequence) lines.push_back(recent_[*sequence - first_sequence_]);
  return lines;
}

void LogStore::Wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  cv_.notify_all();
}

LogStore& Log(Emulator& emu) { return emu.state().Extension<LogStore>(); }

namespace {

// The decimal digits of `v` at the end of `out` (room for 11), returning where they start.
char* Decimal(int32_t v, char* end) {
  uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  return p;
}

void AppendDecimal(std::string& line, int32_t v, size_t width) {
  char digits[12];
  char* end = digits + sizeof digits;
  const char* p = Decimal(v, end);
  const size_t n = static_cast<size_t>(end - p);
  if (n < width) line.append(width - n, ' ');
  line.append(p, n);
}

}  // namespace

std::string RequestLine(int64_t when, uint32_t session_id, int32_t opcode, const std::string& user, int32_t result) {
  // A line goes in for every request, every piece of a stream included: built by hand into one string,
  // as "%s%-8s|%08X%8d|user %s request %d result %d" would write it.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(64 + user.size());
  line.append(Stamp(when));
  line.append(result == 0 ? "INFO    |" : "ERROR   |");
  char hex[8];
  for (int i = 0; i < 8; ++i) hex[i] = kHex[(session_id >> (28 - 4 * i)) & 0xF];
  line.append(hex, sizeof hex);
  AppendDecimal(line, opcode, 8);
  line.append("|user ");
  if (user.empty()) {
    line.push_back('-');
  } else {
    line.append(user.c_str());  // up to a NUL, as %s
  }
  line.append(" request ");
  AppendDecimal(line, opcode, 0);
  line.append(" result ");
  AppendDecimal(line, result, 0);
  return line;
}

std::string EventLine(int64_t when, const std::string& text) {
  return std::string(Stamp(when)) + Field("SYSTEM") + "|" + text;
}

void LogEvent(Emulator& emu, const std::string& text) { Log(emu).Append(EventLine(HsmNow(emu), text)); }

namespace {

// Every request answered goes into the log, except those that read the log: reading it leaves it as it
// was, so a size followed by a fetch sees the same text.
void LogRequest(Session& s, int32_t opcode, int32_t result) {
  if (opcode == 501 || opcode == 502) return;
  Log(s.emu()).Append(RequestLine(HsmNow(s.emu()), s.session_id(), opcode, s.user(), result));
}

void StartLog(Emulator& emu) {
  Log(emu).SetLimit(static_cast<uint64_t>(std::max<int64_t>(emu.OptionInt("log-max-bytes"), 4096)));
  LogEvent(emu, "hsm-emulator " + emu.Option("version") + " started");
}

void StopLog(Emulator& emu) { Log(emu).Wake(); }

}  // namespace

REGISTER_HSM_REQUEST_OBSERVER(LogRequest);
REGISTER_HSM_MODULE("hsm-log", StartLog, StopLog);

}  // namespace hsmemu::hsmlog
