// Reading the provider's environment variables.
#include "config.h"

#include "log.h"
#include "qelvo_common/stored_password.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace qelvop11 {
namespace {

// The reading functions below log under this name, since the configuration is read as part of that
// call.
constexpr const char *kTag = "C_Initialize";
constexpr int32_t kHsmPort = 4433;
constexpr size_t kMaxUser = 15;
constexpr size_t kMaxHost = 127;
// Limits the encoded text, not the password; the decoded bytes are measured against the
// credentials field separately.
constexpr size_t kMaxPasswordText = 64;

// Reads an on/off variable that is off when unset. With equal_to_one only a leading number of 1
// turns it on, so "2" is off; without it any number but 0 does, so "2" is on. Text such as "yes"
// has no leading digits, reads as 0 and stays off in both cases.
bool Flag(const EnvReader &env, const char *name, bool equal_to_one, const char *on_text, const char *off_text) {
  auto value = env(name);
  bool on = false;
  if (value) on = equal_to_one ? LeadingNumber(*value) == 1 : LeadingNumber(*value) != 0;
  Log(kLogTrace, kTag, "%s", on ? on_text : off_text);
  return on;
}

// Set and numbering 0 turns it off; unset leaves it on.
bool DefaultOn(const EnvReader &env, const char *name) {
  auto value = env(name);
  return !value || LeadingNumber(*value) != 0;
}

// Decodes the stored password into the credentials. No problem here fails the configuration: each
// one is logged and returns with the password unset, leaving password_from_env false.
void ReadPassword(const EnvReader &env, Credentials &credentials) {
  constexpr const char *kName = "KORVAL_PKCS11_USER_PWD";
  auto text = env(kName);
  if (!text) {
    Log(kLogTrace, kTag, "User name password environment variable %s not set.", kName);
    return;
  }
  if (text->size() > kMaxPasswordText) {
    Log(kLogError, kTag, "User encoded password set in environment variable %s must have the maximum size of %lu chars.",
        kName, static_cast<unsigned long>(sizeof credentials.auth.password));
    return;
  }
  auto key = qelvo::InstallationStoredPasswordKey();
  if (!key) {
    Log(kLogError, kTag, "User password in environment variable %s cannot be read: the installation has no stored-password key.",
        kName);
    return;
  }
  auto password = qelvo::DecodeStoredPassword(*text, *key);
  // The decoding key is wiped before the result is checked, so it is cleared even when decoding
  // fails.
  explicit_bzero(key->data(), key->size());
  if (!password) {
    Log(kLogError, kTag, "User password in environment variable %s is not a stored password (hex digits in pairs).", kName);
    return;
  }
  if (password->size() > sizeof credentials.auth.password) {
    Log(kLogError, kTag, "User password set in environment variable %s must have the maximum size of %lu chars.", kName,
        static_cast<unsigned long>(sizeof credentials.auth.password));
  } else {
    // Clearing the field first leaves zeros after a password shorter than the field.
    std::memset(credentials.auth.password, 0, sizeof credentials.auth.password);
    std::memcpy(credentials.auth.password, password->data(), password->size());
    // A password that decodes to nothing does not count as supplied by the environment.
    credentials.password_from_env = !password->empty();
    Log(kLogTrace, kTag, "User password: set");
  }
  // Reached for a password that was too long as well as for one that was stored, so the decoded
  // copy is cleared in both cases.
  explicit_bzero(password->data(), password->size());
}

}  // namespace

EnvReader ProcessEnv() {
  return [](const char *name) -> std::optional<std::string> {
    const char *value = std::getenv(name);
    // getenv returns null for an unset variable; it must become nullopt here, because building a
    // std::string from null is undefined.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Reads digits until the first other character: "42abc" goes 4, 42 and stops, and "abc" gives 0.
unsigned long LeadingNumber(const std::string &value) {
  unsigned long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    unsigned long digit = static_cast<unsigned long>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. With a 64-bit long, 1844674407370955161
    // followed by 5 still fits exactly, while a following 6 returns ULONG_MAX.
    if (n > (ULONG_MAX - digit) / 10) return ULONG_MAX;
    n = n * 10 + digit;
  }
  return n;
}

// Clears the password but keeps user, host, port and session flags, so the credentials can take
// another password. Wipe clears all of them.
void Credentials::WipePassword() {
  explicit_bzero(auth.password, sizeof auth.password);
  password_from_env = false;
}

void Credentials::Wipe() {
  explicit_bzero(&auth, sizeof auth);
  session_flags = 0;
  password_from_env = false;
}

LogSettings ReadLogSettings(const EnvReader &env) {
  LogSettings settings;
  // Returns at once, so the other log variables are not even read: a folder of /tmp gives
  // /tmp/qelvop11.log at trace level with flushing on.
  if (auto folder = env("HSM_LOG_DEBUG")) {
    settings.path = *folder + "/qelvop11.log";
    settings.level = kLogTrace;
    settings.flush = true;
    return settings;
  }
  if (auto path = env("KORVAL_PKCS11_LOG_PATH")) {
    settings.path = *path;
    // Capped before the cast, since LeadingNumber can return ULONG_MAX, which does not fit an int.
    // Level and flush count only when a path is set.
    if (auto level = env("KORVAL_PKCS11_LOG_LEVEL")) settings.level = static_cast<int>(std::min(LeadingNumber(*level), 100000UL));
    if (auto flush = env("KORVAL_PKCS11_LOG_FLUSH")) settings.flush = LeadingNumber(*flush) != 0;
  }
  return settings;
}

// Reads everything even after a failure, so one run logs all the problems, and reports them
// through ok. The order matters in two places: special_pin is read before the user name check that
// depends on it, and the host is stored before the load-balance flag is derived from it.
ConfigResult ReadProviderConfig(const EnvReader &env) {
  ConfigResult result;
  ProviderConfig &c = result.config;
  c.large_find_list = Flag(env, "KORVAL_PKCS11_LARGE_FIND_LIST", true, "Large objects list: Enabled.",
                           "Large objects list: Disabled.");
  c.special_pin = Flag(env, "KORVAL_PKCS11_SPECIAL_PWD", true, "Special password string input: Enabled.",
                       "Special password string input: Disabled.");
  c.ecc_x962 = Flag(env, "HSM_PKCS11_ECC_SIG_X9_62", true, "ECC signature X9.64: Enabled.",
                    "ECC signature X9.64: Disabled.");

  Credentials &cred = c.credentials;
  cred.auth.port = kHsmPort;
  ReadPassword(env, cred);

  constexpr const char *kUser = "KORVAL_PKCS11_USER";
  auto user = env(kUser);
  if (!user) {
    Log(kLogError, kTag, "User name not set in environment variable %s.", kUser);
    // A missing or overlong user name is fatal only without the special password input.
    if (!c.special_pin) result.ok = false;
  } else if (user->size() > kMaxUser) {
    Log(kLogError, kTag, "User name set in environment variable %s must have the maximum size of %lu chars.", kUser,
        static_cast<unsigned long>(kMaxUser));
    if (!c.special_pin) result.ok = false;
  } else {
    // Copies no terminator; the zeros after the name come from auth being zero-initialised.
    std::memcpy(cred.auth.user, user->data(), user->size());
    Log(kLogTrace, kTag, "User name: %s", user->c_str());
  }

  constexpr const char *kIp = "KORVAL_PKCS11_IP";
  if (auto host = env(kIp)) {
    if (host->size() > kMaxHost) {
      // A cut address would name another host: refuse it rather than connect elsewhere.
      Log(kLogError, kTag, "Server set in environment variable %s must have the maximum size of %lu chars.", kIp,
          static_cast<unsigned long>(kMaxHost));
      result.ok = false;
    } else {
      std::memcpy(cred.auth.host, host->data(), host->size());
      Log(kLogTrace, kTag, "Server: %s. Load balance disabled.", host->c_str());
    }
  } else {
    Log(kLogTrace, kTag, "IP address not specified in environment variable %s. Load balance must be specified.", kIp);
  }

  bool encrypted = true;
  // Encryption is on unless the variable is set and its leading number is 0.
  if (auto value = env("KORVAL_PKCS11_ENCRYPTED")) encrypted = LeadingNumber(*value) != 0;
  if (encrypted) cred.session_flags |= ENCRYPTED_CONN;
  Log(kLogTrace, kTag, "%s", encrypted ? "Encrypted session." : "Session not encrypted.");
  // A named server is the one to use even when the library's load-balance lists are active.
  if (cred.auth.host[0] != '\0') cred.session_flags |= LB_BYPASS;

  c.auto_reconnect = DefaultOn(env, "KORVAL_PKCS11_AUTO_RECONNECT");
  Log(kLogTrace, kTag, "%s", c.auto_reconnect ? "Auto-Reconnect Enabled." : "Auto-Reconnect Disabled.");
  c.non_private_objects = Flag(env, "HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT", false,
                               "Non private objects support: Enabled.", "Non private objects support: Disabled.");
  c.disable_conflicting_attributes = Flag(env, "HSM_PKCS11_DISABLE_CONFLICTING_ATTR", false,
                                          "Disable conflicting attributes: Enabled.",
                                          "Disable conflicting attributes: Disabled.");
  c.mofn_folder = env("HSM_PKCS11_MXN_SUPPORT");
  // The variable's presence turns M-of-N on, and its value is the folder handed to the
  // authorisation calls.
  if (c.mofn_folder) {
    Log(kLogTrace, kTag, "MxN support: Enabled. Path: %s", c.mofn_folder->c_str());
  } else {
    Log(kLogTrace, kTag, "MxN support: Disabled.");
  }
  return result;
}

}  // namespace qelvop11
