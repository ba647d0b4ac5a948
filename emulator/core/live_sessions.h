// The logged-in connections of the instance, for the sessions list (request 515) and the statistics.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hsmemu {

class Emulator;

struct LiveSession {
  int64_t started = 0;  // seconds since 1970 when the connection was accepted
  std::string user;
  uint32_t session_id = 0;
  bool tls = false;
  std::string address;
};

class LiveSessions {
 public:
  void Add(uint64_t connection, LiveSession s);
  void Remove(uint64_t connection);
  std::vector<LiveSession> Snapshot() const;
  size_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, LiveSession> sessions_;  // by connection number, so in order of arrival
};

LiveSessions& Sessions(Emulator& emu);

}  // namespace hsmemu
