// The provider's configuration: read from the environment once per C_Initialize.
#pragma once

#include "cryptoki.h"

#include <functional>
#include <optional>
#include <string>

namespace qelvop11 {

// Reads one environment variable; nullopt when it is unset.
using EnvReader = std::function<std::optional<std::string>(const char *name)>;
EnvReader ProcessEnv();

// The decimal number at the start of a value (0 when it does not start with digits; saturates).
unsigned long LeadingNumber(const std::string &value);

struct LogSettings {
  std::optional<std::string> path;  // nullopt: leave the log as it is
  int level = 0;
  bool flush = true;
};

// HSM_LOG_DEBUG (a folder: "<folder>/qelvop11.log", level 3, flush) wins over KORVAL_PKCS11_LOG_PATH,
// _LOG_LEVEL (default 0) and _LOG_FLUSH (default 1).
LogSettings ReadLogSettings(const EnvReader &env);

// The credentials every HSM session of the provider is opened with.
struct Credentials {
  AUTH_DATA auth{};             // host, port, user and password (the first AUTH_DATA_BASE_LEN bytes count)
  uint32_t session_flags = 0;   // DOpenSession flags
  bool password_from_env = false;  // the password came from KORVAL_PKCS11_USER_PWD, not from a PIN

  bool HasPassword() const { return auth.password[0] != '\0'; }
  void WipePassword();
  void Wipe();
};

struct ProviderConfig {
  bool large_find_list = false;
  bool special_pin = false;
  bool ecc_x962 = false;
  Credentials credentials;
  bool auto_reconnect = true;
  bool non_private_objects = false;
  bool disable_conflicting_attributes = false;
  std::optional<std::string> mofn_folder;
};

struct ConfigResult {
  ProviderConfig config;
  bool ok = true;  // false: a required variable is missing or unusable (C_Initialize fails)
};

// Reads every provider variable in the documented order, logging each decision under "C_Initialize".
ConfigResult ReadProviderConfig(const EnvReader &env);

}  // namespace qelvop11
