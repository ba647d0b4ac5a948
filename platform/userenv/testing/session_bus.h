// Test fixture: a desktop session of the test's own. A private session bus (dbus-daemon, stopped by its
// process id with the object) with one activatable service whose program writes the environment it was
// started with, so a test sees what a program the session starts later would see; and, first on PATH, a
// stand-in `systemctl` that records its arguments and the values of the names it is asked to import (no
// user service manager runs in CI). DBUS_SESSION_BUS_ADDRESS and PATH are set while the object lives.
//
//   qelvo_test::SessionBus bus = qelvo_test::SessionBus::Start();
//   ... the program hands values to the session ...
//   EXPECT_EQ(bus.ActivatedEnvironment().at("KORVAL_PKCS11_IP"), "10.0.0.1");
//   EXPECT_EQ(bus.SystemctlCalls(), (std::vector<std::string>{"--user import-environment KORVAL_PKCS11_IP"}));
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qelvo_test {

class SessionBus {
 public:
  // Throws std::runtime_error when the bus does not start within 20 seconds.
  static SessionBus Start();
  SessionBus(SessionBus &&other) noexcept;
  SessionBus &operator=(SessionBus &&) = delete;
  SessionBus(const SessionBus &) = delete;
  ~SessionBus();

  const std::string &address() const { return address_; }
  // The environment a service the bus starts now is given (the service activated, its program waited for).
  std::map<std::string, std::string> ActivatedEnvironment() const;
  // The stand-in systemctl's calls, one "arguments" line each, in order.
  std::vector<std::string> SystemctlCalls() const;
  // The values the stand-in systemctl found in its environment for the names it imported, in order.
  std::vector<std::string> SystemctlImported() const;

 private:
  SessionBus() = default;
  pid_t pid_ = -1;
  std::string dir_, address_;
  std::optional<std::string> old_address_, old_path_;
  bool restore_ = false;
};

}  // namespace qelvo_test
