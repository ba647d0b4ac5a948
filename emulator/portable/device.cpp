// The management line protocol's answers and the device's state changes.
#include "portable/device.h"

#include <shared_mutex>

#include "core/emulator.h"
#include "core/server.h"
#include "core/users.h"

namespace hsmemu::portable {
namespace {

constexpr size_t kMaxPassword = 42;
constexpr uint32_t kAdministratorMask = 0x80;

}  // namespace

// The names serve both ways: ParsePhase compares with them, and the control replies and the saved
// device section contain them, so renaming one makes older saved sections fail to load.
const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kFactory: return "factory";
    case Phase::kStopped: return "stopped";
    case Phase::kRunning: return "running";
  }
  return "factory";
}

// Matches the whole text, case included, and leaves *phase untouched when it returns false.
bool ParsePhase(const std::string& text, Phase* phase) {
  for (Phase p : {Phase::kFactory, Phase::kStopped, Phase::kRunning}) {
    if (text == PhaseName(p)) {
      *phase = p;
      return true;
    }
  }
  return false;
}

std::string Ack(int code) {
  char text[32];
  // Pads the code to eight digits, so Ack(1) is "MI_ACK 00000001 \n" with the blank before the
  // line feed.
  std::snprintf(text, sizeof text, "MI_ACK %08d \n", code);
  return text;
}

void SetPhase(Emulator& emu, Device& device, Phase phase) {
  device.phase = phase;
  // The flag outlives later phase changes, so stopping and starting again makes no second
  // administrator.
  if (phase == Phase::kRunning && !device.master_made) {
    device.master_made = true;
    UserRecord master;
    master.name = MasterUser(emu);
    master.mask = kAdministratorMask;
    SetPassword(emu, master, emu.Option("factory-admin-password"));
    // The state mutex is taken while the caller holds device.mutex; taking them the other way
    // round elsewhere could deadlock.
    std::unique_lock lock(emu.state().mutex());
    emu.state().users.emplace(master.name, master);  // a user of that name already there stays as it is
  }
  HoldHsmPort(emu, phase != Phase::kRunning);
}

void StartService(Emulator& emu, Device& device) { SetPhase(emu, device, Phase::kRunning); }

std::string AnswerLine(Emulator& emu, Device& device, Conversation& conversation, const std::string& line) {
  const std::string command = line.substr(0, line.find(' '));
  std::lock_guard<std::mutex> lock(device.mutex);
  // Recorded before the line is interpreted, so refused and unknown lines are kept too, up to
  // 10000.
  if (device.lines.size() < 10000) device.lines.push_back(command == "MI_MINI_AUTH" && line.size() > command.size() ? "MI_MINI_AUTH ***" : line);
  if (line == "MI_HELLO") return Ack(0);
  // For the two queries 1 means yes, whereas for commands it means refused.
  if (line == "MI_SVC_STATUS") return Ack(device.phase == Phase::kRunning ? 1 : 0);
  if (line == "MI_FIRST_BOOT") return Ack(device.phase == Phase::kFactory ? 1 : 0);
  if (line == "MI_HW_PROFILE") return device.profile;
  if (line == "MI_CLOSE") {
    conversation.close = true;
    return Ack(0);
  }
  if (line == "MI_SVC_START") {
    if (!conversation.authenticated) return Ack(1);
    if (device.phase != Phase::kRunning) StartService(emu, device);
    return Ack(0);
  }
  if (command == "MI_MINI_AUTH" && line.size() > command.size()) {
    // Everything after the first blank is the password, so "MI_MINI_AUTH ab cd" gives "ab cd".
    const std::string password = line.substr(command.size() + 1);
    if (password.empty() || password.size() > kMaxPassword) return Ack(1);
    // In the factory phase the first acceptable password is registered instead of compared, and it
    // authenticates this connection at once.
    if (device.phase == Phase::kFactory) {
      device.password = password;
      device.phase = Phase::kStopped;
      conversation.authenticated = true;
      return Ack(0);
    }
    // A wrong password also takes away an authentication gained earlier on the same connection.
    conversation.authenticated = !device.password.empty() && password == device.password;
    return Ack(conversation.authenticated ? 0 : 1);
  }
  return Ack(1);
}

}  // namespace hsmemu::portable
