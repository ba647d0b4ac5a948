#include "core/clock.h"

#include <atomic>
#include <ctime>

#include "core/registry.h"

namespace hsmemu {
namespace {

// Seconds added to the system's time; one emulator instance per process.
std::atomic<int64_t> g_offset{0};

// clock [advance=N] [set=T] -> OK <now>: moves the HSM's clock by N seconds or to T seconds since 1970.
ControlResult CtlClock(Emulator&, const ControlArgs& args) {
  if (args.Has("set")) g_offset = args.GetInt("set", 0) - static_cast<int64_t>(std::time(nullptr));
  if (args.Has("advance")) g_offset += args.GetInt("advance", 0);
  return ControlResult::Ok(std::to_string(NowSeconds()));
}

}  // namespace

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)) + g_offset.load(); }

}  // namespace hsmemu

REGISTER_HSM_CONTROL("clock", hsmemu::CtlClock,
                     "clock [advance=SECONDS] [set=SECONDS_SINCE_1970] -> OK <now>: the HSM's clock (token expirations, "
                     "object times)");
