// The HSM's IP filter (request 519): while it is enabled and holds entries, only the addresses it lists may
// connect, and an entry bound to a user lets that user (and only that user, among the entries of the
// address) log in from its address. An enabled filter without entries filters nothing, so enabling it first
// and adding entries afterwards never shuts the administrator out on the way.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace hsmemu {

class Emulator;

struct IpFilterEntry {
  std::string user;     // empty: any user
  std::string address;  // dotted IPv4 text
};

struct IpFilter {
  std::mutex mutex;
  bool enabled = false;
  std::vector<IpFilterEntry> entries;
};

IpFilter& Filter(Emulator& emu);
// A new connection from `address` is served (checked before the hello).
bool ConnectionAllowed(Emulator& emu, const std::string& address);
// `user` may log in from `address`.
bool UserAddressAllowed(Emulator& emu, const std::string& user, const std::string& address);

}  // namespace hsmemu
