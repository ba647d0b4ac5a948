/*
 * Keeps a table of sessions by connection number behind one mutex, reached as an extension of the
 * emulator's state.
 */
#include "core/live_sessions.h"

#include "core/emulator.h"

namespace hsmemu {

void LiveSessions::Add(uint64_t connection, LiveSession s) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A number added again has its entry replaced.
  sessions_[connection] = std::move(s);
}

void LiveSessions::Remove(uint64_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(connection);
}

std::vector<LiveSession> LiveSessions::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LiveSession> out;
  // Copies, so the caller can use the list after the lock is gone.
  for (auto& [n, s] : sessions_) out.push_back(s);
  return out;
}

size_t LiveSessions::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

LiveSessions& Sessions(Emulator& emu) { return emu.state().Extension<LiveSessions>(); }

}  // namespace hsmemu
