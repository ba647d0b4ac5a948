/*
 * Reads which device users the workstation's user trusts, and keeps two sorted lists of shown
 * names in step with the changes made on the device. Read, Grant and Revoke are static and do the
 * slow device work without touching the lists; Fill, Granted and Revoked take their results and
 * update the lists. A caller therefore passes Read's snapshot to Fill, and the code of each move
 * to Granted or Revoked with the same name.
 */
#include "core/admin/trust_lists.h"

#include <algorithm>

#include "core/app_log.h"
#include "core/device/wrappers.h"
#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "core/util/text.h"

namespace fennik {
namespace {

constexpr uint32_t kTrustBits = 0x0F;
constexpr uint32_t kReadTrust = 0x02;

bool IsInternalUser(std::string_view name) { return name == "master" || name == "fennikpuk"; }

// Expects a sorted list and keeps it sorted; a name already present is inserted again.
void Insert(std::vector<std::string> &list, const std::string &name) {
  list.insert(std::upper_bound(list.begin(), list.end(), name), name);
}

bool Take(std::vector<std::string> &list, const std::string &name) {
  auto it = std::find(list.begin(), list.end(), name);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

std::vector<std::string> Shown(const NameList &narrow) {
  std::vector<std::string> out;
  for (const std::string &n : narrow) out.push_back(MultiByteToWide(n));
  return out;
}

// The device user behind a name shown: in directory mode through the mapping (empty when unmapped).
std::string DeviceName(bool directory, const std::string &shown) {
  const std::string narrow = ToDeviceText(shown).value_or("");
  if (!directory || narrow.empty()) return narrow;
  // The mapping is loaded afresh for each move, not taken from the snapshot that filled the lists.
  AdMap map;
  LoadAdMap(&map);
  return MapAdToDeviceName(map, narrow);
}

// Sends `name`'s mask as the device reports it with its trust bits replaced by `trust`.
int32_t SetTrustBits(const std::string &name, uint32_t trust) {
  DeviceSession session;
  int32_t code = OpenSessionFromIni(session);
  if (code != 0) return code;
  uint32_t mask = 0;
  // Without the current mask the change stops here: starting from 0 would clear the user's other
  // bits.
  if (!GetUserAcl(session.get(), name, &mask)) return D_ERR_GET_USR_ACL_FAILED;
  // A mask of 0x5D with read trust becomes 0x50 | 0x02 = 0x52; revoking gives 0x50.
  return SetUserTrust(session.get(), name, (mask & ~kTrustBits) | trust);
}

}  // namespace

TrustLists::Snapshot TrustLists::Read() {
  Snapshot s;
  s.own_user = GetCSPIniValue("usr");
  s.code = ListUsersFromIni(&s.users);
  if (s.code != 0) return s;
  {
    DeviceSession session;
    s.code = OpenSessionFromIni(session);
    if (s.code != 0) return s;
    s.code = DListUserTrusts(session.get(), s.own_user.c_str(), TRUST_LIST_TRUSTEES, OnListUserTrust, &s.trusted);
    if (s.code != 0) return s;
  }
  s.directory = IsAdIntegrationActive();
  if (s.directory) {
    WriteAppLog(kInfo, "Listando usuarios na integracao AD");
    LoadAdMap(&s.map);
    s.logon_name = LogonName();
  }
  return s;
}

Notice TrustLists::Fill(const Snapshot &s) {
  // Clearing comes before the code test, so a failed snapshot leaves both lists empty.
  left_.clear();
  right_.clear();
  directory_ = s.directory;
  if (s.code != 0) return Notice::Error(std::string(text::kTrustLoadFailed));
  NameList trusted;
  for (const std::string &n : s.trusted) {
    // Internal users are dropped here because the trust listing can name them too.
    if (!IsInternalUser(n)) trusted.push_back(n);
  }
  std::vector<std::string> all = Shown(s.users), shown_trusted = Shown(trusted);
  std::string own = MultiByteToWide(s.own_user);
  if (s.directory) {
    all = Shown(TranslateToAdNames(s.map, s.users));
    shown_trusted = Shown(TranslateToAdNames(s.map, trusted));
    const std::string mapped = MapDeviceToAdName(s.map, s.own_user);
    // With no mapping for the own user, the logon name, cut to 128 bytes, serves to recognise it.
    own = mapped.empty() ? s.logon_name.substr(0, 128) : MultiByteToWide(mapped);
  }
  for (const std::string &name : shown_trusted) Insert(right_, name);
  const std::string own_lower = ToLower(own);
  for (const std::string &name : all) {
    // The own user is left out of the left list, compared without regard to case.
    if (ToLower(name) == own_lower) continue;
    if (std::find(shown_trusted.begin(), shown_trusted.end(), name) != shown_trusted.end()) continue;
    Insert(left_, name);
  }
  return {};
}

int32_t TrustLists::Grant(bool directory, const std::string &shown) {
  const std::string name = DeviceName(directory, shown);
  // An unmapped or unconvertible name gives kMissing, and no mask is sent.
  return name.empty() ? kMissing : SetTrustBits(name, kReadTrust);
}

int32_t TrustLists::Revoke(bool directory, const std::string &shown) {
  const std::string name = DeviceName(directory, shown);
  return name.empty() ? kMissing : SetTrustBits(name, 0);
}

Notice TrustLists::Granted(const std::string &shown, int32_t code) {
  if (code != 0) return Notice::Error(text::WithReason(text::kTrustAddFailed, text::kTrustAddFailedReason));
  // The name enters the right list just when it was found on the left, so reporting a move twice
  // adds no duplicate.
  if (Take(left_, shown)) Insert(right_, shown);
  return {};
}

Notice TrustLists::Revoked(const std::string &shown, int32_t code) {
  if (code != 0) return Notice::Error(text::WithReason(text::kTrustRemoveFailed, text::kTrustRemoveFailedReason));
  if (Take(right_, shown)) Insert(left_, shown);
  return {};
}

}  // namespace fennik
