// Environment values handed to the user's running desktop session, so that programs the session starts
// from now on see them without a new login: the user's service manager (`systemctl --user`) and the
// session bus's activation environment (`dbus-update-activation-environment`, where it is installed).
// The environment file (user_environment.h) still carries the values into later sessions.
//
//   qelvo::SessionEnvironmentChange change({"KORVAL_PKCS11_IP"});
//   qelvo::SetUserEnvironmentValue("KORVAL_PKCS11_IP", host);
//   if (change.Hand() == qelvo::SessionHandOver::kNoSession) ...;  // say so once
//
// The values travel in the tools' own environment and only the names on their command lines: other users
// can read a process's command line, never its environment. The tools are found on PATH.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qelvo {

enum class SessionHandOver {
  kNothingChanged,  // no value differed: nothing was run
  kHanded,          // every tool that ran took the values
  kNoSession,       // no session bus: nothing was run
  kFailed,          // a tool could not run, failed, or did not end in time
};

// A value to hand over; nullopt (or an empty text) removes the name from the session.
using SessionValue = std::pair<std::string, std::optional<std::string>>;

// A session bus is there: DBUS_SESSION_BUS_ADDRESS is set, or $XDG_RUNTIME_DIR/bus is a socket.
bool HasDesktopSession();

// Hands the values over (names that are not valid environment names are left out). Each tool run is
// given `limit` and killed past it.
SessionHandOver HandToDesktopSession(const std::vector<SessionValue> &values,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

// Notes the values the user's environment file has for `names`; Hand() later hands the session those
// whose value in the file changed since.
class SessionEnvironmentChange {
 public:
  explicit SessionEnvironmentChange(const std::vector<std::string> &names);
  SessionHandOver Hand(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  std::vector<SessionValue> before_;
};

}  // namespace qelvo
