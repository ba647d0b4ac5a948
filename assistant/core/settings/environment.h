// Environment values the assistant hands to other programs, and the proxy choice it logs at start.
//
// User values go to the user's environment store (platform/userenv: the environment.d file the
// service manager reads at login, plus this process's own environment); machine values are read from
// /etc/environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

// `GetUserEnvironmentValue`, `GetSystemEnvironmentValue`: "" when missing.
std::string GetUserEnvironmentValue(std::string_view name);
std::string GetSystemEnvironmentValue(std::string_view name);

// Runs `write` (changes of the user's values named `names`), then hands those whose value changed to the
// running desktop session, so that programs it starts from now on see them without a new login. Without a
// session bus the log says once per run that they hold from the next login on. `write`'s result.
bool ChangeUserEnvironment(const std::vector<std::string> &names, const std::function<bool()> &write);

// `MirrorToPkcs11Variable`: sets KORVAL_PKCS11_AUTO_RECONNECT to "1", then (only when that worked) the
// given variable, and hands what changed to the running session. True when both writes worked.
bool MirrorToPkcs11Variable(std::string_view name, std::string_view value);

// `CopyCspCredentialsToEnvironment`: the CSP settings' `usr`, `pwd` (stored form) and `host` into
// KORVAL_PKCS11_USER, KORVAL_PKCS11_USER_PWD and KORVAL_PKCS11_IP, handed to the running session too;
// the result of the last mirror.
bool CopyCspCredentialsToEnvironment();

// The proxy choice.
struct ProxySettings {
  bool auto_detect = false;
  std::string auto_config;  // never set on this platform
  std::string server;
  int port = 0;
  std::string bypass;
};

// `IsSystemProxyIgnored`: [proxy] systemignore of the assistant ini is "yes" or "sim" (a missing or
// empty value is first written as "no", with empty `server` and `port`).
bool IsSystemProxyIgnored();

// `GetProxyFromIni`: [proxy] server and port when both are set (the port's leading digits; 0 when
// there are none); otherwise both are written empty and the result is false.
bool GetProxyFromIni(std::string *server, int *port);

// The system's proxy: https_proxy (or HTTPS_PROXY) as a URL, scheme and any "user:password@" dropped,
// and no_proxy (or NO_PROXY) as the bypass list. False when no proxy is set.
bool GetSystemProxy(ProxySettings *out);

// `GetProxySettings`: the user's own proxy when the system's is ignored, else the system's; true when
// one was found. Logs the Part's lines on the way.
bool GetProxySettings(ProxySettings *out);

// Asks for the proxy choice and logs it: the start-up's proxy line.
void LogProxySettings();

}  // namespace fennik
