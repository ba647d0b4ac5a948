/*
 * Moves settings between the ini files, the user's stored environment and the running desktop
 * session. Changes to user variables pass through ChangeUserEnvironment, which puts the write
 * between the building of a change record and the hand-over to the session; the PKCS #11 mirroring
 * is built on it. The proxy functions choose between the assistant ini and this process's
 * environment, fill one ProxySettings and log the result, with any login in the server text cut
 * off first.
 */
#include "core/settings/environment.h"

#include <atomic>
#include <cstdlib>

#include "core/app_log.h"
#include "core/settings/assistant_ini.h"
#include "core/settings/csp_settings.h"
#include "userenv/session_environment.h"
#include "userenv/user_environment.h"

namespace fennik {
namespace {

// Stops at the first character that is not a digit: "8080/x" gives 8080, "abc" and "" give 0. The
// limit is tested before the multiplication, so the result is at most 65536009 and int cannot
// overflow.
int LeadingNumber(std::string_view text) {
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > 6553600) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A variable that is set but empty counts as missing, so an empty `a` still lets `b` decide.
std::string FirstOfEnv(const char *a, const char *b) {
  for (const char *name : {a, b}) {
    if (const char *value = getenv(name); value != nullptr && value[0] != '\0') return value;
  }
  return {};
}

}  // namespace

std::string GetUserEnvironmentValue(std::string_view name) { return qelvo::GetUserEnvironmentValue(name).value_or(""); }

std::string GetSystemEnvironmentValue(std::string_view name) { return qelvo::GetSystemEnvironmentValue(name).value_or(""); }

bool ChangeUserEnvironment(const std::vector<std::string> &names, const std::function<bool()> &write) {
  // Must exist before `write` runs: the values are compared across the write to find which ones to
  // hand over.
  const qelvo::SessionEnvironmentChange change(names);
  const bool written = write();
  // The hand-over runs even when `write` failed, since part of it may have been stored. Its
  // outcome only reaches the log and never alters the result.
  switch (change.Hand()) {
    case qelvo::SessionHandOver::kNoSession: {
      static std::atomic<bool> told{false};
      // exchange() returns the earlier value, so one caller logs this even if several threads
      // arrive together.
      if (!told.exchange(true))
        WriteAppLog(kInfo, "Sem sessão D-Bus: as variáveis de ambiente valem a partir do próximo login");
      break;
    }
    case qelvo::SessionHandOver::kFailed:
      WriteAppLog(kErro, "Não foi possível passar as variáveis de ambiente para a sessão atual");
      break;
    default:
      break;
  }
  return written;
}

bool MirrorToPkcs11Variable(std::string_view name, std::string_view value) {
  return ChangeUserEnvironment({"KORVAL_PKCS11_AUTO_RECONNECT", std::string(name)}, [&] {
    return qelvo::SetUserEnvironmentValue("KORVAL_PKCS11_AUTO_RECONNECT", "1") &&
           qelvo::SetUserEnvironmentValue(name, value);
  });
}

bool CopyCspCredentialsToEnvironment() {
  MirrorToPkcs11Variable("KORVAL_PKCS11_USER", GetCSPIniValue("usr"));
  MirrorToPkcs11Variable("KORVAL_PKCS11_USER_PWD", GetCSPIniValue("pwd"));
  return MirrorToPkcs11Variable("KORVAL_PKCS11_IP", GetCSPIniValue("host"));
}

bool IsSystemProxyIgnored() {
  const std::string value = GetAssistantIniValue("proxy", "systemignore").value_or("");
  if (value.empty()) {
    SetAssistantIniValue("proxy", "systemignore", "no");
    SetAssistantIniValue("proxy", "server", "");
    SetAssistantIniValue("proxy", "port", "");
  }
  // After the defaults were written `value` is still empty, so a first run answers false, which
  // matches the stored "no".
  return value == "yes" || value == "sim";
}

bool GetProxyFromIni(std::string *server, int *port) {
  const std::string host = GetAssistantIniValue("proxy", "server").value_or("");
  const std::string port_text = GetAssistantIniValue("proxy", "port").value_or("");
  if (!host.empty() && !port_text.empty()) {
    // A server written as "user:password@host" keeps only the host: credentials never reach the log.
    const size_t at = host.rfind('@');
    *server = at == std::string::npos ? host : host.substr(at + 1);
    *port = LeadingNumber(port_text);
    return true;
  }
  SetAssistantIniValue("proxy", "server", "");
  SetAssistantIniValue("proxy", "port", "");
  server->clear();
  *port = 0;
  return false;
}

bool GetSystemProxy(ProxySettings *out) {
  std::string url = FirstOfEnv("https_proxy", "HTTPS_PROXY");
  // Filled before the early return, so the bypass list is kept even when no proxy is set.
  out->bypass = FirstOfEnv("no_proxy", "NO_PROXY");
  if (url.empty()) return false;
  if (size_t scheme = url.find("://"); scheme != std::string::npos) url.erase(0, scheme + 3);
  if (size_t slash = url.find('/'); slash != std::string::npos) url.erase(slash);
  // Credentials in the address are never kept (they would reach the log).
  if (size_t at = url.rfind('@'); at != std::string::npos) url.erase(0, at + 1);
  if (url.empty()) return true;
  // A bracketed IPv6 host has colons of its own, so its port is looked for after "]". In
  // "[::1]:3128" the match is at 4 and moves to 5, giving server "[::1]" and port 3128. Without a
  // port, colon stays npos and the whole text is the server.
  size_t colon = url[0] == '[' ? url.find("]:") : url.find(':');
  if (colon != std::string::npos && url[0] == '[') ++colon;
  out->server = url.substr(0, colon);
  out->port = colon == std::string::npos ? 0 : LeadingNumber(std::string_view(url).substr(colon + 1));
  return true;
}

bool GetProxySettings(ProxySettings *out) {
  *out = ProxySettings{};
  bool found;
  if (IsSystemProxyIgnored()) {
    WriteAppLog(kInfo, "Configuração de Proxy do sistema ignorada pelo usuário");
    found = GetProxyFromIni(&out->server, &out->port);
    if (found) {
      WriteAppLog(kInfo, "Proxy específico definido pelo usuário [%s:%d]", out->server.c_str(), out->port);
    } else {
      WriteAppLog(kInfo, "O usuario não definiu servidor de Proxy específico");
    }
  } else {
    WriteAppLog(kInfo, "Será usado o Proxy do sistema");
    found = GetSystemProxy(out);
  }
  out->auto_detect = false;
  return found;
}

void LogProxySettings() {
  ProxySettings proxy;
  // The result is not needed: without a proxy the line is still logged, with an empty server and
  // port 0.
  GetProxySettings(&proxy);
  WriteAppLog(kInfo, "Proxy settings auto detect [%d] auto config [%s] proxy [%s:%d] bypass [%s]", proxy.auto_detect ? 1 : 0,
              proxy.auto_config.c_str(), proxy.server.c_str(), proxy.port, proxy.bypass.c_str());
}

}  // namespace fennik
