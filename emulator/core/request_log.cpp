#include "core/request_log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/registry.h"

namespace hsmemu {
namespace {

// At most this many body bytes are kept; later bodies are counted as dropped.
constexpr size_t kMaxKeptBytes = size_t{16} << 20;

struct RequestLog {
  std::atomic<bool> on{false};
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> bodies;
  size_t kept = 0;
  uint64_t dropped = 0;
};

RequestLog& Log() {
  static RequestLog log;
  return log;
}

// request-log on|off|clear -> OK bodies=N dropped=D
ControlResult CtlRequestLog(Emulator&, const ControlArgs& args) {
  RequestLog& log = Log();
  std::vector<std::string> words = args.Positional();
  std::string what = words.empty() ? "" : words[0];
  std::lock_guard<std::mutex> lock(log.mutex);
  if (what == "on") {
    log.on = true;
  } else if (what == "off") {
    log.on = false;
  } else if (what == "clear") {
    log.bodies.clear();
    log.kept = 0;
    log.dropped = 0;
  } else if (!what.empty()) {
    return ControlResult::Error("request-log on|off|clear");
  }
  return ControlResult::Ok("bodies=" + std::to_string(log.bodies.size()) + " dropped=" + std::to_string(log.dropped));
}

// request-log-find BYTES -> OK N: the number of kept bodies that hold BYTES (percent-encoded).
ControlResult CtlRequestLogFind(Emulator&, const ControlArgs& args) {
  std::vector<std::string> words = args.Positional();
  if (words.size() != 1 || words[0].empty()) return ControlResult::Error("request-log-find BYTES");
  // Bytes compared as bytes: the body's are unsigned, a string's chars may not be.
  const std::vector<uint8_t> needle(words[0].begin(), words[0].end());
  RequestLog& log = Log();
  std::lock_guard<std::mutex> lock(log.mutex);
  size_t hits = 0;
  for (const auto& body : log.bodies) {
    if (std::search(body.begin(), body.end(), needle.begin(), needle.end()) != body.end()) ++hits;
  }
  return ControlResult::Ok(std::to_string(hits));
}

}  // namespace

void RecordRequestBody(int32_t, std::span<const uint8_t> body) {
  RequestLog& log = Log();
  if (!log.on.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(log.mutex);
  if (log.kept + body.size() > kMaxKeptBytes) {
    ++log.dropped;
    return;
  }
  log.bodies.emplace_back(body.begin(), body.end());
  log.kept += body.size();
}

}  // namespace hsmemu

REGISTER_HSM_CONTROL("request-log", hsmemu::CtlRequestLog,
                     "request-log [on|off|clear] -> OK bodies=N dropped=D: keeps the bodies of later requests (tests)");
REGISTER_HSM_CONTROL("request-log-find", hsmemu::CtlRequestLogFind,
                     "request-log-find BYTES -> OK N: kept request bodies that hold BYTES (percent-encoded)");
