// The rules of the backup and restore dialogs: the pass phrase derived from the user's password, the
// backup file's default name and extension, the typed confirmation of a restore, the run of a backup or
// restore (dialog 206) and the grant of the backup right by an authorised user (dialog 214). The device
// steps are slow: callers run them off the GUI thread. The device writes and reads the backup file
// through the client library, which writes it whole or not at all, mode 0600.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/admin/notice.h"

namespace fennik::backup {

enum class Mode : uint32_t { kBackup = 0, kRestore = 1 };

// Access-mask bits: the backup right, and what an authoriser must hold one of.
inline constexpr uint32_t kBackupRight = 0x100;
inline constexpr uint32_t kAuthoriserBits = 0x180;

// The options page's backup-right check: the workstation's user (the CSP settings' session) holds the
// backup right or 0x80; false when its mask cannot be read. Slow: off the GUI thread.
bool HoldsRight();

// `BackupPin`: the password repeated until it has at least 8 characters, then cut to 31 when it has
// more than 32. An empty password gives an empty pass phrase.
std::string BackupPin(std::string_view password);

// "HSMFennik_<host>.bhf", each "." of the host (and any "/") replaced by "_".
std::string DefaultFileName(std::string_view host);

// A backup's file: ".bhf" appended unless the name already ends so (in any letter case).
std::string WithExtension(std::string path);

// Dialog 208: the restore goes ahead only for exactly "RESTAURAR".
bool IsConfirmWord(std::string_view typed);

// Dialog 206, before anything else: the box when the password, the file or the user is missing, or the
// password holds what a device cannot carry.
std::optional<Notice> CheckFields(const std::string &user, const std::string &password, const std::string &path);

// Dialog 206: logs in as `user` with `password` at the CSP settings' host, backs the device up into
// `path` or restores it from there, and gives the box that tells how it went (families 1, 2 and 3 of
// the failure texts: wrong pass phrase, the operation failed, the login failed).
Notice Run(Mode mode, const std::string &user, const std::string &password, const std::string &path);

// Dialog 214, before anything else: the box when the user or the password is missing.
std::optional<Notice> CheckGrantFields(const std::string &user, const std::string &password);

struct Grant {
  Notice notice;
  bool granted = false;  // the dialog then closes with OK
};
// Dialog 214: on the authoriser's session, gives the workstation's user (the CSP settings' `usr`) the
// backup right: its mask as the device reports it there, with the right added, so that its own rights and
// the trust relation between the two stay as they are. Checked afterwards: a device that ignored the
// change is a failure.
Grant GrantRight(const std::string &authoriser, const std::string &password);

}  // namespace fennik::backup
