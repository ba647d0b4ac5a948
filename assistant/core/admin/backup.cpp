/*
 * Holds the input rules of the backup, restore and grant dialogs, and runs their device steps,
 * turning each outcome into a notice. Run and GrantRight each open their own session at the host
 * from the CSP settings and return at the first step that fails. GrantRight repeats its field
 * check itself, but Run does not call CheckFields, so its caller has to do that first.
 */
#include "core/admin/backup.h"

#include <algorithm>
#include <cstring>

#include "core/device/mi_client.h"
#include "core/device/wrappers.h"
#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "core/util/text.h"

namespace fennik::backup {
namespace {

constexpr size_t kMinPin = 8, kMaxPin = 32, kCutPin = 31;

// Uses explicit_bzero because the compiler may drop a plain memset on a buffer that is not read
// again.
void Wipe(std::string &s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

// The text of a failure of family 1 (wrong pass phrase), 2 (the operation) or 3 (the login).
std::string Failure(int family, int32_t code) {
  // Only family 1 has a heading of its own; families 2 and 3 share one and are told apart by the
  // number in the reason.
  return text::WithReason(family == 1 ? text::kBackupWrongPin : text::kBackupFailed,
                          text::Fill(text::kBackupFailedReason, {std::to_string(family), std::to_string(code)}));
}

std::string GrantFailure(int32_t code) {
  return std::string(text::kPermissionFailed) + "\"" + text::Fill(text::kPermissionFailedReason, {std::to_string(code)}) +
         "\"" + text::SupportBlock();
}

}  // namespace

bool HoldsRight() {
  uint32_t mask = 0;
  return GetCurrentUserAcl(&mask) && (mask & kAuthoriserBits) != 0;
}

// The string is doubled, not extended by one copy at a time: "abc" grows from 3 to 6 to 12
// characters, where adding single copies would stop at 9.
std::string BackupPin(std::string_view password) {
  std::string pin(password);
  // Doubling an empty string never makes it longer, so without this return the loop below would
  // not end.
  if (pin.empty()) return pin;
  while (pin.size() < kMinPin) pin += pin;
  // Exactly 32 characters stay whole, while 33 become 31. Changing either limit would give some
  // passwords a different pass phrase from the one their existing backups were made with.
  if (pin.size() > kMaxPin) pin.resize(kCutPin);
  return pin;
}

std::string DefaultFileName(std::string_view host) {
  std::string part(host);
  std::replace(part.begin(), part.end(), '.', '_');
  std::replace(part.begin(), part.end(), '/', '_');
  return "HSMFennik_" + part + ".bhf";
}

std::string WithExtension(std::string path) {
  // The size test comes first because size() - 4 would wrap around for a shorter name. "a.BHF" is
  // kept, and "copy.bak" becomes "copy.bak.bhf".
  if (path.size() < 4 || ToLower(std::string_view(path).substr(path.size() - 4)) != ".bhf") path += ".bhf";
  return path;
}

bool IsConfirmWord(std::string_view typed) { return typed == text::kConfirmWord; }

std::optional<Notice> CheckFields(const std::string &user, const std::string &password, const std::string &path) {
  if (password.empty() || path.empty() || user.empty()) return Notice::Error(std::string(text::kFillPasswordAndFile));
  if (!ToDeviceText(password)) return Notice::Error(std::string(text::kDeviceCharacters));
  return std::nullopt;
}

Notice Run(Mode mode, const std::string &user, const std::string &password, const std::string &path) {
  InitNetworkClient();
  DeviceSession session;
  int32_t code = OpenSession(session, GetCSPIniValue("host"), user, password);
  // A refused login has its own box, so family 3 reports only the other login errors.
  if (code == D_ERR_ACCESS_DENIED) return Notice::Error(std::string(text::kBackupWrongPassword));
  if (code != 0) return Notice::Error(Failure(3, code));
  // The pass phrase is the password's bytes as the device takes them (one byte per character).
  std::string narrow = ToDeviceText(password).value_or("");
  std::string pin = BackupPin(narrow);
  // The value of Mode goes to the device as it is, so its 0 and 1 must not be renumbered.
  code = DBackupData(session.get(), path.c_str(), pin.c_str(), static_cast<uint32_t>(mode));
  Wipe(pin);
  Wipe(narrow);
  session.Close();
  if (code == 0) {
    return Notice::Info(mode == Mode::kRestore ? std::string(text::kRestoreDone) + text::SupportBlock()
                                               : std::string(text::kBackupDone));
  }
  return Notice::Error(Failure(code == D_ERR_INVALID_BACKUP_PIN_OR_LEN ? 1 : 2, code));
}

std::optional<Notice> CheckGrantFields(const std::string &user, const std::string &password) {
  if (user.empty() || password.empty()) return Notice::Error(std::string(text::kPermissionFillFields));
  return std::nullopt;
}

Grant GrantRight(const std::string &authoriser, const std::string &password) {
  if (auto missing = CheckGrantFields(authoriser, password)) return {*missing, false};
  InitNetworkClient();
  DeviceSession session;
  if (OpenSession(session, GetCSPIniValue("host"), authoriser, password) != 0)
    return {Notice::Error(std::string(text::kPermissionNoConnection)), false};
  uint32_t own = 0;
  // A mask that cannot be read counts as no rights and ends in the "not authorised" box.
  // GetUserAcl gives true on success, unlike OpenSession, which gives 0.
  if (!GetUserAcl(session.get(), authoriser, &own)) own = 0;
  if ((own & kAuthoriserBits) == 0) return {Notice::Error(std::string(text::kPermissionNotAuthorised)), false};

  // The user's mask as the device reports it to the authoriser: its rights, and in the trust bits the
  // trust the authoriser already grants it (sent back unchanged).
  const std::string user = GetCSPIniValue("usr");
  uint32_t mask = 0;
  if (!GetUserAcl(session.get(), user, &mask)) return {Notice::Error(GrantFailure(D_ERR_GET_USR_ACL_FAILED)), false};
  // The bit is added to the mask just read: 0x3 is sent as 0x103, and a mask that already has the
  // bit is sent unchanged.
  int32_t code = SetUserTrust(session.get(), user, mask | kBackupRight);
  if (code == 0) {
    uint32_t after = 0;
    // A missing bit, or a mask that cannot be read again, is turned into an error code so that it
    // leaves through the same failure return as a refused change.
    if (!GetUserAcl(session.get(), user, &after) || (after & kBackupRight) == 0) code = D_ERR_ACCESS_DENIED;
  }
  if (code != 0) return {Notice::Error(GrantFailure(code)), false};
  return {Notice::Info(std::string(text::kPermissionGranted)), true};
}

}  // namespace fennik::backup
