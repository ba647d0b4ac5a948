/*
 * Both checks read one filter, kept as an extension of the emulator's state, and hold its mutex
 * from the switch test to the end of the search.
 */
#include "core/ip_filter.h"

#include "core/emulator.h"

namespace hsmemu {

IpFilter& Filter(Emulator& emu) { return emu.state().Extension<IpFilter>(); }

bool ConnectionAllowed(Emulator& emu, const std::string& address) {
  IpFilter& f = Filter(emu);
  std::lock_guard<std::mutex> lock(f.mutex);
  if (!f.enabled || f.entries.empty()) return true;
  for (const auto& e : f.entries)
    if (e.address == address) return true;
  return false;
}

bool UserAddressAllowed(Emulator& emu, const std::string& user, const std::string& address) {
  IpFilter& f = Filter(emu);
  std::lock_guard<std::mutex> lock(f.mutex);
  if (!f.enabled || f.entries.empty()) return true;
  // An entry without a user admits everyone from its address, even beside entries there bound to
  // others.
  for (const auto& e : f.entries)
    if (e.address == address && (e.user.empty() || e.user == user)) return true;
  return false;
}

}  // namespace hsmemu
