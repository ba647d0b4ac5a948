// Request 500: the HSM's log stream. After {0, 0} the connection carries log records {-3, n}: first every
// record pushed so far, then each new one as it is pushed (control "log-push"), until the control command
// "log-end" ends the streams (closing them, or with a reply of another id), the client goes away or the
// emulator stops.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "core/bytes.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"

namespace hsmemu {

REGISTER_HSM_OPTION("log-listeners", "1", "log streams (request 500) open at once; one more is refused with 5016");

namespace {

constexpr size_t kMaxRecords = 100000;

struct LogBus {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> records;
  uint64_t first_index = 0;  // index of records.front() (old records drop off past kMaxRecords)
  int listeners = 0;
  uint64_t end_generation = 0;
  int64_t end_id = 0;  // 0: close the stream; another value: send {id, 0} and end
};

void HandleStartLog(Session& s, const Request&, ReplyWriter& reply) {
  Emulator& emu = s.emu();
  auto& bus = emu.state().Extension<LogBus>();
  uint64_t next, generation;
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    if (bus.listeners >= emu.OptionInt("log-listeners")) throw Refusal(err::kNoMoreLogSlots);
    ++bus.listeners;
    next = bus.first_index;
    generation = bus.end_generation;
  }
  emu.counters().Add("log_streams");
  struct Leave {
    LogBus& bus;
    ~Leave() {
      std::lock_guard<std::mutex> lock(bus.mutex);
      --bus.listeners;
    }
  } leave{bus};
  s.CloseAfterReply();  // a log-stream connection carries nothing else afterwards
  if (!reply.Ok()) return;
  std::vector<std::string> batch;
  while (!emu.stopping()) {
    int64_t end_id = 0;
    bool ended = false;
    {
      std::unique_lock<std::mutex> lock(bus.mutex);
      bus.cv.wait_for(lock, std::chrono::milliseconds(50), [&] {
        return next < bus.first_index + bus.records.size() || bus.end_generation != generation;
      });
      if (next < bus.first_index) next = bus.first_index;
      for (; next < bus.first_index + bus.records.size(); ++next) batch.push_back(bus.records[next - bus.first_index]);
      if (bus.end_generation != generation) {
        ended = true;
        end_id = bus.end_id;
      }
    }
    for (auto& r : batch)
      if (!reply.LogRecord(r)) return;
    batch.clear();
    if (ended) {
      if (end_id != 0) reply.Raw(static_cast<int32_t>(end_id), 0, {});
      return;
    }
    // The client sends nothing on a log stream; readable means it closed (or broke the protocol).
    if (s.WaitReadable(0)) return;
  }
}

ControlResult CtlLogPush(Emulator& emu, const ControlArgs& args) {
  auto& bus = emu.state().Extension<LogBus>();
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.records.push_back(args.Arg(0));
    if (bus.records.size() > kMaxRecords) {
      bus.records.pop_front();
      ++bus.first_index;
    }
  }
  bus.cv.notify_all();
  return ControlResult::Ok();
}

ControlResult CtlLogEnd(Emulator& emu, const ControlArgs& args) {
  auto& bus = emu.state().Extension<LogBus>();
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.end_id = args.GetInt("id", 0);
    ++bus.end_generation;
  }
  bus.cv.notify_all();
  return ControlResult::Ok();
}

ControlResult CtlLogListeners(Emulator& emu, const ControlArgs&) {
  auto& bus = emu.state().Extension<LogBus>();
  std::lock_guard<std::mutex> lock(bus.mutex);
  return ControlResult::Ok(std::to_string(bus.listeners));
}

}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = 500, .fn = HandleStartLog, .name = "HandleStartLog",
                           .permission = perm::kRemoteLog});
REGISTER_HSM_CONTROL("log-push", CtlLogPush, "log-push TEXT: add a log record (sent to every open log stream)");
REGISTER_HSM_CONTROL("log-end", CtlLogEnd, "log-end [id=N]: end open log streams: close them, or send {N, 0} first");
REGISTER_HSM_CONTROL("log-listeners", CtlLogListeners, "log-listeners -> OK number of open log streams");

}  // namespace hsmemu
