// Per-user places: the folders where the CSP, the agent, the assistant and the updater keep their files, and
// the user's name. Each folder follows the XDG base-directory rules; a variable that is unset, empty or not
// an absolute path is ignored, and the home folder is $HOME, or the account's home when $HOME is unset.
//
//   #include "places/places.h"
//
//   std::string ini = qelvo::places::ZuberaFile(qelvo::places::Folder::kAppData, "zubera_hsm_csp.ini");
//   // ~/.config/ZuberaNetworks/zubera_hsm_csp.ini, or "" when no home folder is known
//   if (!qelvo::places::MakeZuberaFolder(qelvo::places::Folder::kAppData)) ...;  // creates it, mode 0700
//   std::string log = qelvo::places::ZuberaFile(qelvo::places::Folder::kLocalAppData, "log/QX_HsmCsp.log");
//   std::string who = qelvo::places::UserName();
//
// Nothing is cached: every call reads the environment afresh, so tests can point the folders elsewhere.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qelvo::places {

enum class Folder {
  kAppData,       // $XDG_CONFIG_HOME, default ~/.config (roaming application data)
  kLocalAppData,  // $XDG_STATE_HOME, default ~/.local/state (local application data: logs)
  kData,          // $XDG_DATA_HOME, default ~/.local/share (the certificate store)
  kProfile,       // the home folder
  kDesktop,       // XDG_DESKTOP_DIR of user-dirs.dirs, default ~/Desktop
};

// The folder with no trailing "/", or "" when no home folder is known.
std::string FolderPath(Folder folder);

// The name of the folder the suite's files live in under AppData, LocalAppData and Data.
inline constexpr const char *kZuberaFolderName = "ZuberaNetworks";

// <folder>/ZuberaNetworks, or "" when the folder is unknown.
std::string ZuberaFolder(Folder folder);
// <folder>/ZuberaNetworks/<relative>, or "" when the folder is unknown.
std::string ZuberaFile(Folder folder, std::string_view relative);

// Creates every missing folder of `path` (mode `mode` for each one created; folders that exist are left as
// they are). True when `path` is a folder at the end.
bool MakeFolders(const std::string &path, mode_t mode = 0700);
// MakeFolders(ZuberaFolder(folder)) with mode 0700.
bool MakeZuberaFolder(Folder folder);

// The effective user's login name (getpwuid(geteuid())), or "" when the account has none.
std::string UserName();

}  // namespace qelvo::places
