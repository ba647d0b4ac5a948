// Request 511: set the HSM's date and time. The emulator keeps the date it was given (control "date") and
// runs its clock on from there.
#include "handlers/hsm_state.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/bytes.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"

namespace hsmemu {

namespace {

// Keeps the date a client sets and derives a running clock from it. HandleSetDate stores both the
// given fields and their distance from the host's time; CtlDate prints the fields as they were
// given, while HsmNow adds the distance to the current host time. One mutex guards them all, so a
// reader never sees a half-changed date.
struct HsmClock {
  std::mutex mutex;
  bool set = false;
  unsigned day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  int64_t offset = 0;  // the set time minus the host's time when it was set
};

void HandleSetDate(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 8) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  // The reads must stay in wire order: day 2 bytes, month 1, year 2, then hour, minute and second
  // 1 each, 8 in all.
  unsigned day = in.U16(), month = in.U8(), year = in.U16(), hour = in.U8(), minute = in.U8(), second = in.U8();
  if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1970 || hour > 23 || minute > 59 || second > 60) {
    throw Refusal(err::kInvalidPayload);
  }
  auto& clock = s.emu().state().Extension<HsmClock>();
  {
    std::lock_guard<std::mutex> lock(clock.mutex);
    clock.set = true;
    clock.day = day, clock.month = month, clock.year = year;
    clock.hour = hour, clock.minute = minute, clock.second = second;
    std::tm t{};
    t.tm_year = static_cast<int>(year) - 1900, t.tm_mon = static_cast<int>(month) - 1, t.tm_mday = static_cast<int>(day);
    t.tm_hour = static_cast<int>(hour), t.tm_min = static_cast<int>(minute), t.tm_sec = static_cast<int>(second);
    // timegm reads the fields as UTC, so the host's time zone plays no part. A date one hour ahead
    // of the host gives 3600, one hour behind gives -3600.
    clock.offset = static_cast<int64_t>(timegm(&t)) - static_cast<int64_t>(std::time(nullptr));
  }
  reply.Ok();
}

ControlResult CtlDate(Emulator& emu, const ControlArgs&) {
  auto& clock = emu.state().Extension<HsmClock>();
  std::lock_guard<std::mutex> lock(clock.mutex);
  if (!clock.set) return ControlResult::Ok("unset");
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", clock.year, clock.month, clock.day, clock.hour,
                clock.minute, clock.second);
  return ControlResult::Ok(text);
}

}  // namespace

// Until a date is set the offset is 0 and this is the host's own time.
int64_t HsmNow(Emulator& emu) {
  auto& clock = emu.state().Extension<HsmClock>();
  std::lock_guard<std::mutex> lock(clock.mutex);
  return static_cast<int64_t>(std::time(nullptr)) + clock.offset;
}

REGISTER_HSM_HANDLER_SPEC({.opcode = 511, .fn = HandleSetDate, .name = "set-date-time", .permission = perm::kAll});
REGISTER_HSM_CONTROL("date", CtlDate, "date -> OK YYYY-MM-DD hh:mm:ss as last set by request 511, or OK unset");

}  // namespace hsmemu
