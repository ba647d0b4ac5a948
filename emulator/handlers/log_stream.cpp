// Request 500: the HSM's log stream. After {0, 0} the connection carries log records {-3, n}: each line added
// to the HSM's log from then on (by requests of any session, by the HSM's events, or by the control command
// "log-push"), until the control command "log-end" ends the streams (closing them, or with a reply of
// another id), the client goes away or the emulator stops.
#include <mutex>
#include <string>

#include "core/bytes.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "hsm_log/log_store.h"

namespace hsmemu {

REGISTER_HSM_OPTION("log-listeners", "1", "log streams (request 500) open at once; one more is refused with 5016");

namespace {

struct Listeners {
  std::mutex mutex;
  int open = 0;
  uint64_t end_generation = 0;
  int64_t end_id = 0;  // 0: close the stream; another value: send {id, 0} and end
};

void HandleStartLog(Session& s, const Request&, ReplyWriter& reply) {
  Emulator& emu = s.emu();
  auto& listeners = emu.state().Extension<Listeners>();
  hsmlog::LogStore& log = hsmlog::Log(emu);
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(listeners.mutex);
    if (listeners.open >= emu.OptionInt("log-listeners")) throw Refusal(err::kNoMoreLogSlots);
    ++listeners.open;
    generation = listeners.end_generation;
  }
  struct Leave {
    Listeners& l;
    ~Leave() {
      std::lock_guard<std::mutex> lock(l.mutex);
      --l.open;
    }
  } leave{listeners};
  s.CloseAfterReply();  // a log-stream connection carries nothing else afterwards
  uint64_t next = log.NextSequence();  // taken before the answer: every line added after it is delivered
  emu.counters().Add("log_streams");
  if (!reply.Ok()) return;
  while (!emu.stopping()) {
    for (const std::string& line : log.LinesFrom(&next, 50, nullptr))
      if (!reply.LogRecord(line)) return;
    int64_t end_id = 0;
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(listeners.mutex);
      ended = listeners.end_generation != generation;
      end_id = listeners.end_id;
    }
    if (ended) {
      if (end_id != 0) reply.Raw(static_cast<int32_t>(end_id), 0, {});
      return;
    }
    // The client sends nothing on a log stream; readable means it closed (or broke the protocol).
    if (s.WaitReadable(0)) return;
  }
}

ControlResult CtlLogPush(Emulator& emu, const ControlArgs& args) {
  hsmlog::Log(emu).Append(args.Arg(0));
  return ControlResult::Ok();
}

ControlResult CtlLogEnd(Emulator& emu, const ControlArgs& args) {
  auto& listeners = emu.state().Extension<Listeners>();
  {
    std::lock_guard<std::mutex> lock(listeners.mutex);
    listeners.end_id = args.GetInt("id", 0);
    ++listeners.end_generation;
  }
  hsmlog::Log(emu).Wake();
  return ControlResult::Ok();
}

ControlResult CtlLogListeners(Emulator& emu, const ControlArgs&) {
  auto& listeners = emu.state().Extension<Listeners>();
  std::lock_guard<std::mutex> lock(listeners.mutex);
  return ControlResult::Ok(std::to_string(listeners.open));
}

}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = 500, .fn = HandleStartLog, .name = "HandleStartLog",
                           .permission = perm::kRemoteLog});
REGISTER_HSM_CONTROL("log-push", CtlLogPush, "log-push TEXT: add a line to the HSM log (sent to every open log stream)");
REGISTER_HSM_CONTROL("log-end", CtlLogEnd, "log-end [id=N]: end open log streams: close them, or send {N, 0} first");
REGISTER_HSM_CONTROL("log-listeners", CtlLogListeners, "log-listeners -> OK number of open log streams");

}  // namespace hsmemu
