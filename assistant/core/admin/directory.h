// Directory mode: a device whose users are the accounts of a directory is marked by the internal user
// `IntegracaoAD` (password: installation setting `ad_user_password`), which also owns the mapping object
// "IntegracaoAD/addb" between directory accounts and device users. The assistant only reads it. And the
// plain listing of device users that several dialogs share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

inline constexpr const char *kAdUser = "IntegracaoAD";

struct AdRecord {
  std::string ad_name;
  std::string extra;  // kept, never used
  std::string device_name;
  bool operator==(const AdRecord &) const = default;
};
using AdMap = std::vector<AdRecord>;

// `IsAdIntegrationActive`: a session as IntegracaoAD opens at `host` (empty: the CSP settings' host).
bool IsAdIntegrationActive(std::string_view host = {});

// The mapping text's records: three lines each (device user, directory account, a third value), each
// ended by CR LF; lines longer than 127, 255 and 1023 bytes are cut; a record cut short ends the text.
AdMap ParseAdMap(std::string_view text);
// `LoadAdMap`: reads and parses "IntegracaoAD/addb" (at most 65535 bytes kept).
bool LoadAdMap(AdMap *map);
std::string MapDeviceToAdName(const AdMap &map, std::string_view device_name);
std::string MapAdToDeviceName(const AdMap &map, std::string_view ad_name);
std::vector<std::string> TranslateToAdNames(const AdMap &map, const std::vector<std::string> &device_names);

// `ListUsersFromIni`: the device's users (but master and fennikpuk) with the CSP settings' credentials.
int32_t ListUsersFromIni(std::vector<std::string> *users);

// The workstation's logon name: the effective user's login name without a "DOMAIN\" prefix or an
// "@realm" suffix.
std::string LogonName();

// The device credentials of a directory account: the MD5 of the lower-cased logon name in lower-case hex,
// its first character replaced by the first of the two letters (installation setting `ad_letters`) and
// cut to 15 characters is the user; the user with its first character replaced by the second letter and
// its second and third characters exchanged is the password. Empty when the letters are not set.
struct DeviceCredentials {
  std::string user;
  std::string password;
};
DeviceCredentials DeriveAdCredentials(std::string_view logon_name);

}  // namespace fennik
