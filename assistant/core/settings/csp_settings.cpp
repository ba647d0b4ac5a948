/*
 * Keeps the CSP's settings file and starts the CSP self-test. The other functions build on
 * GetCSPIniValue and SetCSPIniValue for single keys; the setter also passes the user, password and
 * host on to their PKCS #11 variables. The password is converted to device text and scrambled
 * under key A on the way in, and the reverse on the way out. The path of the self-test program is
 * the one piece of shared state, guarded by a mutex.
 */
#include "core/settings/csp_settings.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/app_log.h"
#include "core/scrambler.h"
#include "core/settings/environment.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "places/places.h"
#include "qelvo_common/ini_file.h"

extern char **environ;

namespace fennik {

namespace ini = qelvo::ini;
namespace places = qelvo::places;

namespace {

// The key mirrored into a PKCS #11 variable, or null.
const char *MirrorOf(std::string_view key) {
  if (key == "usr") return "KORVAL_PKCS11_USER";
  if (key == "pwd") return "KORVAL_PKCS11_USER_PWD";
  if (key == "host") return "KORVAL_PKCS11_IP";
  return nullptr;
}

std::optional<ScrambleKey> StoredPasswordKey() {
  auto key = KeyA();
  if (!key) WriteAppLog(kErro, "Configuração da instalação ausente [%s]", "stored_password_key");
  return key;
}


std::mutex g_program_mutex;
std::string g_self_test_program = "/proc/self/exe";

}  // namespace

void SetSelfTestProgram(const std::string &path) {
  std::lock_guard<std::mutex> lock(g_program_mutex);
  g_self_test_program = path.empty() ? "/proc/self/exe" : path;
}

std::string GetCspIniPath() {
  if (const char *path = getenv("HSM_CSP_SETTINGS"); path != nullptr && path[0] != '\0') return path;
  return places::ZuberaFile(places::Folder::kAppData, "zubera_hsm_csp.ini");
}

std::string GetDefaultCspLogPath() { return places::ZuberaFile(places::Folder::kLocalAppData, "log/QX_HsmCsp.log"); }

std::string GetCSPIniValue(std::string_view key) {
  const std::string path = GetCspIniPath();
  ini::Document doc;
  const ini::Status status = path.empty() ? ini::Status::kNoFile : ini::ReadFile(path, &doc);
  std::string value = status == ini::Status::kOk ? doc.Get("general", key).value_or("") : "";
  // Only empty results are logged, so no stored value, the scrambled password included, gets into
  // this line.
  if (value.empty()) {
    const std::string key_text(key);
    WriteAppLog(kInfo, "GetCSPIniValue() [%ld] [%ld] appname [%s] keyname [%s] szValue [%s] dwSize [%d] szZuberaHsmCspIni [%s]",
                0L, status == ini::Status::kNoFile ? static_cast<long>(ENOENT) : 0L, "general", key_text.c_str(), "",
                256, path.c_str());
  }
  return value;
}

bool SetCSPIniValue(std::string_view section, std::string_view key, std::string_view value) {
  const std::string path = GetCspIniPath();
  if (path.empty()) return false;
  ini::Status status;
  // An empty value removes the key, while the marker stores the key with an empty value; the
  // defaults use the marker for usr and pwd so that both keys exist.
  std::string_view stored = value == kEmptyValueMarker ? std::string_view() : value;
  if (value.empty()) {
    status = ini::RemoveKey(path, section, key, ini::Privacy::kSecret);
  } else {
    status = ini::SetKey(path, section, key, stored, ini::Privacy::kSecret);
  }
  if (status != ini::Status::kOk) return false;
  if (!value.empty()) {
    // The variable gets the text as stored: for the password that is the scrambled form, for the
    // marker an empty text.
    if (const char *variable = MirrorOf(key)) MirrorToPkcs11Variable(variable, stored);
  }
  return true;
}

bool WriteCspDefaults() {
  const std::pair<const char *, std::string> defaults[] = {
      {"usr", std::string(kEmptyValueMarker)},
      {"pwd", std::string(kEmptyValueMarker)},
      {"host", "0.0.0.0"},
      {"port", "4433"},
      {"timeout", "0"},
      {"debug", "1000"},
      {"retpd", "300"},
      {"log_path", GetDefaultCspLogPath()},
      {"show_dlg", "0"},
      {"enc_section", "1"},
      {"spb_mode", "0"},
      {"keep_alive", "0"},
      {"sess_timeout", "240"},
      {"auto_reconnect", "1"},
      {"thread_safe", "0"},
  };
  for (const auto &[key, value] : defaults) {
    if (!SetCSPIniValue("general", key, value)) return false;
  }
  return true;
}

bool EnsureCspIniUsable() {
  const std::string path = GetCspIniPath();
  if (path.empty()) return false;
  // Defaults are written only when the file does not exist; an existing file is left alone except
  // for a missing or empty port.
  if (access(path.c_str(), F_OK) != 0 && !WriteCspDefaults()) return false;
  if (ini::GetKey(path, "general", "port").value_or("").empty()) SetCSPIniValue("general", "port", "4433");
  return true;
}

char SetCSPShowDlg(char value) {
  const std::string old = GetCSPIniValue("show_dlg");
  SetCSPIniValue("general", "show_dlg", std::string(1, value));
  // Gives the old value back for the caller to restore; a missing one comes back as '0', so
  // restoring then writes the key.
  return old.empty() ? '0' : old[0];
}

bool SetCSPHost(std::string_view host) {
  // The browser's protected-mode copy of the settings file has no counterpart here.
  const bool stored = SetCSPIniValue("general", "host", host);
  // The port write comes first in the expression so that it happens even when the host was not
  // stored; a port set earlier is replaced.
  return SetCSPIniValue("general", "port", "4433") && stored;
}

// No password, no key and a text that is not hex all give an empty password, which callers cannot
// tell apart.
std::string GetCSPIniPassword() {
  const std::string stored = GetCSPIniValue("pwd");
  if (stored.empty()) return {};
  auto key = StoredPasswordKey();
  if (!key) return {};
  auto narrow = Unscramble(stored, *key);
  return narrow ? MultiByteToWide(*narrow) : std::string();
}

bool SetCSPIniUserAndPassword(std::string_view user, std::string_view password) {
  auto user_narrow = ToDeviceText(user);
  auto password_narrow = ToDeviceText(password);
  // The limits apply to the converted texts. These checks and the key lookup come before the first
  // write, so a refusal there leaves the file unchanged.
  if (!user_narrow || !password_narrow || user_narrow->size() > kMaxUserOrPassword ||
      password_narrow->size() > kMaxUserOrPassword)
    return false;
  std::string stored;
  if (!password.empty()) {
    auto key = StoredPasswordKey();
    if (!key) return false;
    stored = Scramble(*password_narrow, *key).value_or("");
  }
  if (!password_narrow->empty()) explicit_bzero(password_narrow->data(), password_narrow->size());
  if (!SetCSPIniValue("general", "usr", user)) return false;
  // With an empty password `stored` is empty and the key is removed.
  return SetCSPIniValue("general", "pwd", stored);
}

bool RunCspSelfTest(const SelfTestOptions &options) {
  const std::string host = GetCSPIniValue("host");
  const std::string user = GetCSPIniValue("usr");
  std::string password = GetCSPIniPassword();
  // The password is unscrambled only to learn that it can be; without a host, a user and a
  // readable password no child is started.
  const bool have_password = !password.empty();
  if (have_password) explicit_bzero(password.data(), password.size());
  if (host.empty() || user.empty() || !have_password || host == "0.0.0.0") return false;
  char word[] = "csptest";
  char *argv[] = {word, nullptr};
  pid_t pid = -1;
  std::string program = options.program;
  if (program.empty()) {
    std::lock_guard<std::mutex> lock(g_program_mutex);
    program = g_self_test_program;
  }
  // The child gets csptest as its argv[0]; by default it is this same executable started again.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  return WaitForChild(pid, options.limit) == 0;
}

}  // namespace fennik
