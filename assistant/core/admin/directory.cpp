/*
 * Tells whether a device works with directory accounts, reads the table pairing those accounts
 * with device users, and derives device credentials from a logon name. IsAdIntegrationActive and
 * LoadAdMap both log in through OpenAdSession. LoadAdMap passes the text it reads to ParseAdMap,
 * and the lookups then work on the resulting map without touching the device. DeriveAdCredentials
 * needs no session, only an installation setting.
 */
#include "core/admin/directory.h"

#include <openssl/evp.h>

#include <cstring>

#include "core/app_log.h"
#include "core/device/mi_client.h"
#include "core/device/wrappers.h"
#include "core/settings/csp_settings.h"
#include "core/util/text.h"
#include "places/places.h"
#include "qelvo_common/hex.h"
#include "qelvo_common/installation_settings.h"

namespace fennik {
namespace {

std::string AdPassword() {
  auto password = qelvo::InstallationSetting("ad_user_password");
  if (!password || password->empty()) {
    WriteAppLog(kErro, "Configuração da instalação ausente [%s]", "ad_user_password");
    return {};
  }
  return *password;
}

int32_t OpenAdSession(DeviceSession &session, std::string_view host) {
  const std::string where = host.empty() ? GetCSPIniValue("host") : std::string(host);
  std::string password = AdPassword();
  // Without a host or password no connection is tried. This return also means the password is not
  // empty when it is wiped below.
  if (where.empty() || password.empty()) return kMissing;
  InitNetworkClient();
  const int32_t code = OpenSession(session, where, kAdUser, password);
  explicit_bzero(password.data(), password.size());
  return code;
}

// One line of the mapping text from `pos`: up to CR, LF or the end, cut to `max` bytes; the CR LF (or a
// lone CR or LF) after it is skipped. False at the end of the text.
bool NextLine(std::string_view text, size_t &pos, size_t max, std::string *line) {
  if (pos >= text.size()) return false;
  size_t end = text.find_first_of("\r\n", pos);
  if (end == std::string_view::npos) end = text.size();
  *line = std::string(text.substr(pos, std::min(end - pos, max)));
  // Moves on from the real end of the line, not from the cut, so the excess of a long line is
  // dropped and not taken for the next line. At most one CR and one LF are skipped, so an empty
  // line counts as an empty value.
  pos = end;
  if (pos < text.size() && text[pos] == '\r') ++pos;
  if (pos < text.size() && text[pos] == '\n') ++pos;
  return true;
}

}  // namespace

bool IsAdIntegrationActive(std::string_view host) {
  DeviceSession session;
  return OpenAdSession(session, host) == 0;
}

// Five lines give one record, as the last two lack a third. An empty third value still needs its
// own line break, or the record is dropped.
AdMap ParseAdMap(std::string_view text) {
  AdMap map;
  size_t pos = 0;
  AdRecord r;
  while (NextLine(text, pos, 127, &r.device_name) && NextLine(text, pos, 255, &r.ad_name) &&
         NextLine(text, pos, 1023, &r.extra)) {
    map.push_back(r);
  }
  return map;
}

bool LoadAdMap(AdMap *map) {
  // Cleared first, so the caller gets an empty map on every failure and not the records of an
  // earlier load.
  map->clear();
  DeviceSession session;
  if (OpenAdSession(session, {}) != 0) return false;
  // The buffer starts as zeros, and the text is later taken up to the first zero byte.
  std::vector<char> text(65536, '\0');
  TextSink sink{text.data(), text.size(), 0};
  const int32_t code = ReadDeviceFile(session.get(), std::string(kAdUser) + "/addb", OnReadFileAppendText, &sink);
  session.Close();
  if (code == D_ERR_CANNOT_OPEN_OBJ) {
    WriteAppLog(kAtencao, "O base de dados 'addb' nao existe dentro do HSM/Fennik. Por enquanto nenhuma acao eh necessaria");
    return false;
  }
  if (code != 0) return false;
  *map = ParseAdMap(std::string_view(text.data(), strnlen(text.data(), text.size())));
  return true;
}

// The first matching record wins, and an empty string means that there is none.
std::string MapDeviceToAdName(const AdMap &map, std::string_view device_name) {
  for (const AdRecord &r : map) {
    if (r.device_name == device_name) return r.ad_name;
  }
  return {};
}

std::string MapAdToDeviceName(const AdMap &map, std::string_view ad_name) {
  for (const AdRecord &r : map) {
    if (r.ad_name == ad_name) return r.device_name;
  }
  return {};
}

// The result follows the order of the map, not of device_names, and names without a record are
// left out. The break keeps a name listed twice from adding the same record twice.
std::vector<std::string> TranslateToAdNames(const AdMap &map, const std::vector<std::string> &device_names) {
  std::vector<std::string> out;
  for (const AdRecord &r : map) {
    for (const std::string &name : device_names) {
      if (name != r.device_name) continue;
      out.push_back(r.ad_name);
      WriteAppLog(kInfo, "Usuario AD: %s", r.ad_name.c_str());
      WriteAppLog(kInfo, "Usuario Fennik: %s", r.device_name.c_str());
      break;
    }
  }
  return out;
}

int32_t ListUsersFromIni(std::vector<std::string> *users) {
  std::string password = GetCSPIniPassword();
  const int32_t code = ListDeviceUsers(GetCSPIniValue("host"), GetCSPIniValue("usr"), password, users);
  if (!password.empty()) explicit_bzero(password.data(), password.size());
  return code;
}

std::string LogonName() {
  std::string name = qelvo::places::UserName();
  // The prefix goes first, then the suffix: "DOM\ana@realm" becomes "ana@realm", then "ana".
  if (size_t slash = name.find('\\'); slash != std::string::npos) name.erase(0, slash + 1);
  if (size_t at = name.find('@'); at != std::string::npos) name.erase(at);
  return name;
}

DeviceCredentials DeriveAdCredentials(std::string_view logon_name) {
  DeviceCredentials out;
  auto letters = qelvo::InstallationSetting("ad_letters");
  // Exactly two letters are required because both are read by index below. On this and the digest
  // failure both fields stay empty.
  if (!letters || letters->size() != 2) {
    WriteAppLog(kErro, "Configuração da instalação ausente [%s]", "ad_letters");
    return out;
  }
  // Lower-casing makes "Ana" and "ANA" give the same credentials; only the first 127 bytes of the
  // name count.
  const std::string lower = ToLower(logon_name.substr(0, 127));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(lower.data(), lower.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) return out;
  char hex[33];
  qelvo::BytesToLowerHex(digest, 16, hex);
  // With letters "xy" and a digest starting 0123456789abcdef, the user is "x123456789abcde" and
  // the password "y213456789abcde".
  out.user = std::string(hex, 15);
  out.user[0] = (*letters)[0];
  out.password = out.user;
  out.password[0] = (*letters)[1];
  std::swap(out.password[1], out.password[2]);
  return out;
}

}  // namespace fennik
