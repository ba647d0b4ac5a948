// The assistant's access to the CSP settings file (format and meaning are the CSP's): one key at a
// time through the shared settings-file layer, read afresh at every access, written under the file's
// lock, mode 0600. `usr`, `pwd` and `host` are mirrored into the user's PKCS #11 variables.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace fennik {

// Stands for "store an empty value"; an empty text given to the writer removes the key.
inline constexpr std::string_view kEmptyValueMarker = "___vazio___";
// Typed user names and passwords are at most this long (a device login carries 15 characters).
inline constexpr size_t kMaxUserOrPassword = 15;

// `GetCspIniPath`: $HSM_CSP_SETTINGS when set, otherwise
// <roaming application data>/ZuberaNetworks/zubera_hsm_csp.ini ("" when no home folder is known).
std::string GetCspIniPath();
// <local application data>/ZuberaNetworks/log/QX_HsmCsp.log, the CSP's default log.
std::string GetDefaultCspLogPath();

// `GetCSPIniValue`: the value of a key of [general], "" when missing or empty (then logged at Info).
std::string GetCSPIniValue(std::string_view key);

// `SetCSPIniValue`: writes one value ("" removes the key, the marker stores an empty value); then,
// when it stored a value, mirrors `usr`, `pwd` and `host` (whatever the section). False when the
// write failed or was refused (CR, LF or NUL in a name or value): the file is then unchanged.
bool SetCSPIniValue(std::string_view section, std::string_view key, std::string_view value);

// `WriteCspDefaults`: the assistant's fifteen [general] defaults, in order; false at the first
// failure (the values before it stay).
bool WriteCspDefaults();

// `EnsureCspIniUsable`: writes the defaults when the file is missing, and `port` when it has none.
bool EnsureCspIniUsable();

// `SetCSPShowDlg`: sets `show_dlg` to one character; the previous first character ('0' when empty).
char SetCSPShowDlg(char value);

// `SetCSPHost`: writes `host` (mirrored) and `port` = 4433. True when both were written.
bool SetCSPHost(std::string_view host);

// `GetCSPIniPassword`: the stored password, decoded ("" when none, or when it cannot be decoded).
std::string GetCSPIniPassword();

// `SetCSPIniUserAndPassword`: writes `usr`, then `pwd` in its stored form ("" removes `pwd`). Names
// and passwords over 15 characters, or holding a character a device cannot carry, are refused
// before anything is written. The result is that of the last write.
bool SetCSPIniUserAndPassword(std::string_view user, std::string_view password);

// `RunCspSelfTest`: starts this program again with the single word "csptest" and waits for it, at
// most `limit` (a child still running then is killed and the test counts as failed). False without
// starting anything when `host`, `usr` or the password is missing or `host` is "0.0.0.0".
struct SelfTestOptions {
  std::string program;  // empty: this program (or the one SetSelfTestProgram named)
  std::chrono::milliseconds limit = std::chrono::seconds(120);
};
bool RunCspSelfTest(const SelfTestOptions &options = {});
// The program a self-test runs when none is given: this program unless set (tests that are not the
// assistant name it here).
void SetSelfTestProgram(const std::string &path);

}  // namespace fennik
