/*
 * Turns two sources of settings text into the values the registration-authority client works with:
 * the ini picks the environment, and the environment picks which installation key is read.
 * Installation values pass through RaInstallationValue, so a missing or empty one becomes nullopt,
 * with a log line that names the setting. Pool lists are cut at semicolons by SplitSettingList and
 * then lose their trailing slashes.
 */
#include "core/ra/ra_settings.h"

#include <strings.h>

#include "core/app_log.h"
#include "core/settings/assistant_ini.h"
#include "qelvo_common/installation_settings.h"

namespace fennik {
namespace {

// Only spaces and tabs count as blanks. The result is a view into the caller's text and must not
// outlive it.
std::string_view Trim(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

}  // namespace

RaEnvironment SelectRaEnvironment() {
  const std::string server = GetAssistantIniValue("environment", "server").value_or("");
  return server == "homologacao" ? RaEnvironment::kStaging : RaEnvironment::kProduction;
}

const char *RaAppId(RaEnvironment environment) {
  return environment == RaEnvironment::kStaging ? "Fennik" : "Fennik Prod";
}

std::optional<std::string> RaInstallationValue(const char *name) {
  auto value = qelvo::InstallationSetting(name);
  if (!value || value->empty()) {
    WriteAppLog(kErro, "Configuração da instalação ausente [%s]", name);
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> RaApplicationKey(RaEnvironment environment) {
  return RaInstallationValue(environment == RaEnvironment::kStaging ? "ra_hmac_key_staging"
                                                                     : "ra_hmac_key_production");
}

std::optional<std::string> RaSessionConstant() { return RaInstallationValue("ra_session_constant"); }

std::vector<std::string> listaServidoresAR(int environment) {
  const char *name = environment == 1 ? "ra_pools_staging" : environment == 2 ? "ra_pools_production" : nullptr;
  if (name == nullptr) return {};
  const auto list = RaInstallationValue(name);
  if (!list) return {};
  std::vector<std::string> servers;
  // A piece made of slashes alone ends up empty and is left out.
  for (std::string server : SplitSettingList(*list)) {
    while (!server.empty() && server.back() == '/') server.pop_back();
    if (!server.empty()) servers.push_back(server);
  }
  return servers;
}

std::vector<std::string> SplitSettingList(std::string_view list) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // start may equal the size, as after a final ";": for "a; b;" it takes 0, 2 and 5, the last
  // giving an empty piece that is skipped, and 6 ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view piece = Trim(list.substr(start, end - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    start = end + 1;
  }
  return pieces;
}

bool IsHttpsUrl(const std::string &url) { return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

}  // namespace fennik
