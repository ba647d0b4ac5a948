// Internal parts of the running instance: listeners and the set of open sessions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/emulator.h"

namespace hsmemu {

struct Emulator::Internal {
  std::mutex mutex;
  std::condition_variable cv;
  std::set<int> session_fds;   // open client connections (shut down at stop)
  std::set<int> control_fds;   // open control connections
  int active_threads = 0;      // connection and control threads still running
  int listen_fd = -1;
  int control_fd = -1;
  std::atomic<uint64_t> next_connection{1};
  int client_wake[2] = {-1, -1};   // a byte here wakes the client accept loop (stop, refuse switch)
  int control_wake[2] = {-1, -1};  // the same for the control accept loop
  std::atomic<bool> listener_closed{false};  // the "refuse" fault has closed the client listener
  std::atomic<bool> serving{false};          // the client accept loop runs
  int port = 0;                          // the client port, kept to reopen it after "refuse"
};

// Wakes the accept loops so that they look at the stop flag and the "refuse" fault again.
void WakeAcceptLoops(Emulator& emu);
// Blocks until the client listener is closed (closed = true) or open again, up to timeout_ms.
bool WaitListenerState(Emulator& emu, bool closed, int timeout_ms);

// Closes (held) or opens again the HSM port for a feature, and returns once the port is so. Before the
// accept loop runs (a module's start), the port is closed at once.
void HoldHsmPort(Emulator& emu, bool held);

// Opens a listening TCP socket on address:port (port 0 picks one); returns the fd and stores the port.
int OpenListener(const std::string& address, int port, int* bound_port, std::string* error);
// The accept loops; each returns when the emulator stops.
void ServeClients(Emulator& emu);
void ServeControl(Emulator& emu);

}  // namespace hsmemu
