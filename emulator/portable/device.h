// The portable device stand-in: its management line protocol (TLS on port 3344) and its state. The HSM
// protocol on port 4433 is the core's, open only while the device's security service runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hsmemu {

class Emulator;

namespace portable {

enum class Phase { kFactory, kStopped, kRunning };

const char* PhaseName(Phase phase);
bool ParsePhase(const std::string& text, Phase* phase);

// The device, shared by every management connection (an Extension of the emulator's state).
struct Device {
  std::mutex mutex;
  bool enabled = false;          // --portable
  Phase phase = Phase::kFactory;
  std::string password;          // the registered initialisation password (empty: none)
  bool master_made = false;      // the first start made the administrator
  std::string profile;           // the MI_HW_PROFILE answer, line end included
  std::vector<std::string> lines;  // every request line received, MI_MINI_AUTH's password masked
};

// One management connection's own state.
struct Conversation {
  bool authenticated = false;
  bool close = false;  // MI_CLOSE answered: end the connection
};

// The answer to one request line (without its line feed), or an empty text for none. Changes the device
// (registration, service start) as the request says.
std::string AnswerLine(Emulator& emu, Device& device, Conversation& conversation, const std::string& line);

// "MI_ACK %08d \n".
std::string Ack(int code);

// Starts the device's security service: the HSM port opens, and the first start makes the administrator.
// Call with device.mutex held.
void StartService(Emulator& emu, Device& device);
// Moves the device to a phase (the HSM port follows). Call with device.mutex held.
void SetPhase(Emulator& emu, Device& device, Phase phase);

}  // namespace portable
}  // namespace hsmemu
