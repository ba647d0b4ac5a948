// Where the registration-authority client finds its environment and the values agreed with the RA
// service: the environment chosen in the assistant ini ([environment] server), and the application keys,
// the session-request constant, the discovery pools and the CA's contacts from the installation settings
// (never from the program's text, never logged).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

enum class RaEnvironment { kStaging = 1, kProduction = 2 };

// "homologacao" exactly (case and blanks count) selects staging; anything else, a missing ini or key
// included, production.
RaEnvironment SelectRaEnvironment();

// "Fennik" (staging) or "Fennik Prod" (production).
const char *RaAppId(RaEnvironment environment);

// The installation value of `name`; nullopt (with one error line in the log) when it is missing or empty.
std::optional<std::string> RaInstallationValue(const char *name);

// The application key of an environment (`ra_hmac_key_staging` / `ra_hmac_key_production`).
std::optional<std::string> RaApplicationKey(RaEnvironment environment);

// The session-request constant (`ra_session_constant`).
std::optional<std::string> RaSessionConstant();

// `listaServidoresAR`: the pool servers of an environment (1 staging, 2 production), in order, from
// `ra_pools_staging` / `ra_pools_production` (";"-separated origins, blanks around them ignored, a
// trailing "/" dropped); empty for any other value or a missing setting.
std::vector<std::string> listaServidoresAR(int environment);

// The pieces of a ";"-separated setting, blanks around them dropped, empty ones left out.
std::vector<std::string> SplitSettingList(std::string_view list);

// True for a URL whose scheme is https (no other scheme ever carries the RA user's requests).
bool IsHttpsUrl(const std::string &url);

}  // namespace fennik
