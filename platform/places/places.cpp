// Per-user folders after the XDG base-directory rules, and the user's name.
#include "places/places.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace qelvo::places {
namespace {

// Works out per-user folders from the environment, falling back to the account database, and
// creates them on request. FolderPath picks a variable and a default for each Folder; XdgFolder
// takes the variable when it is absolute and otherwise builds on Home. An empty string stands for
// "unknown" and passes up through ZuberaFolder and ZuberaFile, so no caller ends up with a path
// relative to the current folder. Trailing slashes are stripped from folders taken from outside,
// except for "/" itself, which is why code that appends to the home folder treats "/" as a special
// case.
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An XDG variable counts only when it holds an absolute path.
std::string AbsoluteEnv(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return StripTrailingSlashes(value);
}

struct Account {
  std::string name;
  std::string home;
};

Account ThisAccount() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd *found = nullptr;
  // ERANGE means the entry didn't fit, so the buffer doubles until it reaches 1 MiB: from 16384
  // bytes that is six doublings. Other errors end the loop with found still null.
  while (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return {};
  // The fields of found point into buf, so they are copied into strings before buf goes away.
  return {found->pw_name != nullptr ? found->pw_name : "", found->pw_dir != nullptr ? found->pw_dir : ""};
}

std::string Home() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  std::string dir = ThisAccount().home;
  return dir.empty() || dir[0] != '/' ? std::string() : StripTrailingSlashes(dir);
}

std::string XdgFolder(const char *variable, const char *below_home) {
  std::string value = AbsoluteEnv(variable);
  if (!value.empty()) return value;
  std::string home = Home();
  if (home.empty()) return {};
  // With "/" as home this gives "/.config" instead of "//.config".
  return (home == "/" ? std::string() : home) + "/" + below_home;
}

// XDG_DESKTOP_DIR of user-dirs.dirs: a line XDG_DESKTOP_DIR="$HOME/Desktop" or ="/absolute/path".
std::string DesktopFromUserDirs(const std::string &home) {
  std::string config = XdgFolder("XDG_CONFIG_HOME", ".config");
  if (config.empty()) return {};
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DESKTOP_DIR=";
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    // The key must be the first text on the line, so comments and other variables are skipped. The
    // first line that matches decides: if its value is unusable the search ends with "".
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return {};
    value = value.substr(1, value.size() - 2);
    // The character after $HOME is checked so that a longer name such as $HOMEDIR is not expanded;
    // that value then fails the absolute-path test below.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      value = home + value.substr(5);
    }
    // Refuses two dots anywhere, even inside a name such as "a..b".
    if (value.empty() || value[0] != '/' || value.find("..") != std::string::npos) return {};
    return StripTrailingSlashes(value);
  }
  return {};
}

}  // namespace

std::string FolderPath(Folder folder) {
  switch (folder) {
    case Folder::kAppData: return XdgFolder("XDG_CONFIG_HOME", ".config");
    case Folder::kLocalAppData: return XdgFolder("XDG_STATE_HOME", ".local/state");
    case Folder::kData: return XdgFolder("XDG_DATA_HOME", ".local/share");
    case Folder::kProfile: return Home();
    case Folder::kDesktop: {
      std::string home = Home();
      if (home.empty()) return {};
      std::string desktop = DesktopFromUserDirs(home);
      return desktop.empty() ? (home == "/" ? std::string() : home) + "/Desktop" : desktop;
    }
  }
  return {};
}

std::string ZuberaFolder(Folder folder) {
  std::string base = FolderPath(folder);
  return base.empty() ? std::string() : base + "/" + kZuberaFolderName;
}

std::string ZuberaFile(Folder folder, std::string_view relative) {
  std::string dir = ZuberaFolder(folder);
  if (dir.empty()) return {};
  return dir + "/" + std::string(relative);
}

// Creates the path from the top down, as mkdir makes one level at a time. For "/a/b" the parts are
// "/a" and "/a/b"; the search starts at 1 to step over the leading slash.
bool MakeFolders(const std::string &path, mode_t mode) {
  if (path.empty()) return false;
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string part = path.substr(0, pos);
    // EEXIST is also reported for a plain file, so the stat at the end decides whether the last
    // part is a folder. A file higher up makes the next mkdir fail.
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An unknown folder arrives as an empty path, which MakeFolders refuses, so the result is false
// and nothing is created.
bool MakeZuberaFolder(Folder folder) { return MakeFolders(ZuberaFolder(folder), 0700); }

std::string UserName() { return ThisAccount().name; }

}  // namespace qelvo::places
