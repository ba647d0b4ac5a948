// The user's own environment values: what a program sets here reaches the programs of the user's
// later sessions, and the calling process itself at once.
//
// The values live in "$XDG_CONFIG_HOME/environment.d/60-zubera.conf" (~/.config when XDG_CONFIG_HOME
// is unset), which the user's service manager reads at login (environment.d(5)). The file has mode
// 0600; each change takes an exclusive lock on its folder, re-reads the file, changes one value and
// puts the whole file in place by rename, so concurrent writers lose nothing and a reader never sees
// half a file. Lines this module did not write (comments, other names) are kept as they are.
//
// Values are written double-quoted with '\', '"' and '`' escaped and '$' doubled, so the service
// manager reads back exactly what was set. Names are [A-Za-z_][A-Za-z0-9_]*; values must be UTF-8
// without CR, LF or NUL (anything else is refused and the file stays as it was). The service manager
// drops empty values, so setting an empty value removes the name from the file (and sets the
// calling process's variable to an empty text).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelvo {

// The file of the calling user (the path is made afresh at every call).
std::string UserEnvironmentFilePath();

bool IsValidEnvironmentName(std::string_view name);
bool IsValidEnvironmentValue(std::string_view value);

// Every value of the file, in file order (a name given twice counts once, with its last value).
std::vector<std::pair<std::string, std::string>> ListUserEnvironmentValues(const std::string &file_path);

// The value of `name` in the file; nullopt when the name is missing (or the file is).
std::optional<std::string> ReadUserEnvironmentValue(const std::string &file_path, std::string_view name);

// Sets `name` to `value` in the file (made, with its folder, when missing). False, with the file
// unchanged, for a refused name or value or a file that cannot be written.
bool WriteUserEnvironmentValue(const std::string &file_path, std::string_view name, std::string_view value);

// Removes `name` from the file; false when it was not there or the file cannot be written.
bool RemoveUserEnvironmentValue(const std::string &file_path, std::string_view name);

// The calling user's file, and the calling process: Set also sets the process's own variable (only
// when the file took the value), Delete leaves the process's variable as it is, Get reads the file.
bool SetUserEnvironmentValue(std::string_view name, std::string_view value);
bool DeleteUserEnvironmentValue(std::string_view name);
std::optional<std::string> GetUserEnvironmentValue(std::string_view name);

// The machine's environment as the login reads it: "/etc/environment" (or `file_path`), lines of
// NAME=VALUE with an optional "export " and optional quotes around the value. nullopt when missing.
std::optional<std::string> GetSystemEnvironmentValue(std::string_view name,
                                                     const std::string &file_path = "/etc/environment");

// Tells when the user environment file changes (written by this module in any process, edited,
// removed). Watches the file's folder, which it makes (mode 0700) when missing.
class UserEnvironmentWatcher {
 public:
  UserEnvironmentWatcher();  // the calling user's file
  explicit UserEnvironmentWatcher(std::string file_path);
  ~UserEnvironmentWatcher();
  UserEnvironmentWatcher(const UserEnvironmentWatcher &) = delete;
  UserEnvironmentWatcher &operator=(const UserEnvironmentWatcher &) = delete;

  bool ok() const { return fd_ >= 0 && watch_ >= 0; }
  // Readable when events are pending: hand it to poll() or a socket notifier, then call TakeChanges.
  int fd() const { return fd_; }
  // Reads the pending events without waiting; true when one of them concerned the file.
  bool TakeChanges();
  // Waits up to `limit` for a change of the file; true when one came.
  bool WaitForChange(std::chrono::milliseconds limit);

 private:
  bool Watch();

  std::string folder_;
  std::string name_;
  int fd_ = -1;
  int watch_ = -1;
};

}  // namespace qelvo
