// Handing environment values to the running desktop session (see session_environment.h).
#include "userenv/session_environment.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "userenv/user_environment.h"

// Declared outside the namespace so that it names the C library's own variable and not a new one
// in qelvo.
extern char **environ;

namespace qelvo {
namespace {

// Whether `program` is an executable file in one of PATH's folders.
bool OnPath(const std::string &program) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string folders(path);
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    // An empty PATH entry is skipped, though a shell would read it as the current folder.
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs `argv` (found on PATH) with `env`, its standard files on /dev/null, and waits up to `limit`; true
// when it ended with 0.
bool RunTool(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             std::chrono::milliseconds limit) {
  // Both arrays hold pointers into the caller's strings and need a closing null pointer, so the
  // strings must stay unchanged until the spawn call returns.
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG makes this return 0 while the tool still runs, which leads on to the deadline check.
    // The tool is looked at before the clock, so one that has just ended counts even when the
    // limit is reached.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // After the kill a blocking wait collects the child; without it a zombie would stay behind
      // for the life of this process.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A tool ended by a signal has no exit code and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first "=" ends the name, so a value may hold more of them.
std::string NameOf(const char *entry) {
  const char *eq = std::strchr(entry, '=');
  return eq == nullptr ? std::string(entry) : std::string(entry, static_cast<size_t>(eq - entry));
}

}  // namespace

bool HasDesktopSession() {
  // Any text in the variable is enough; no connection to the bus is tried.
  if (const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') return true;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  struct stat st {};
  return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Sorts the names into set and removed ones, builds one environment for the tools and then makes
// up to three runs, one after another. The limit applies to each run, so the call can block for
// about three times as long: some 15 seconds with the default of 5.
SessionHandOver HandToDesktopSession(const std::vector<SessionValue> &values, std::chrono::milliseconds limit) {
  std::vector<std::string> set, removed;
  for (const auto &[name, value] : values) {
    if (!IsValidEnvironmentName(name)) continue;
    (value && !value->empty() ? set : removed).push_back(name);
  }
  // This comes before the session check, so having nothing to hand over gives kNothingChanged even
  // where no session exists.
  if (set.empty() && removed.empty()) return SessionHandOver::kNothingChanged;
  if (!HasDesktopSession()) return SessionHandOver::kNoSession;

  // The tools' environment: this process's, with the handed names as they are to be (a removed one empty).
  std::vector<std::string> env;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string name = NameOf(*e);
    // Inherited entries with a handed name are left out, because the new value is appended below;
    // two entries for one name would leave it open which of them a tool reads.
    if (std::none_of(values.begin(), values.end(), [&](const SessionValue &v) { return v.first == name; }))
      env.emplace_back(*e);
  }
  std::vector<std::string> all;
  for (const auto &[name, value] : values) {
    if (!IsValidEnvironmentName(name)) continue;
    env.push_back(name + "=" + value.value_or(""));
    all.push_back(name);
  }

  bool handed = true;
  if (!set.empty()) {
    std::vector<std::string> argv = {"systemctl", "--user", "import-environment"};
    argv.insert(argv.end(), set.begin(), set.end());
    // RunTool stands to the left of && so that it runs in any case. The other way round, one
    // failure would skip the tools that follow.
    handed = RunTool(argv, env, limit) && handed;
  }
  if (!removed.empty()) {
    std::vector<std::string> argv = {"systemctl", "--user", "unset-environment"};
    argv.insert(argv.end(), removed.begin(), removed.end());
    handed = RunTool(argv, env, limit) && handed;
  }
  // The bus's own activation environment cannot drop a name: a removed one becomes empty there.
  if (OnPath("dbus-update-activation-environment")) {
    // Set and removed names go into a single call here. Where the tool is not installed, the
    // result rests on the systemctl runs alone.
    std::vector<std::string> argv = {"dbus-update-activation-environment"};
    argv.insert(argv.end(), all.begin(), all.end());
    handed = RunTool(argv, env, limit) && handed;
  }
  return handed ? SessionHandOver::kHanded : SessionHandOver::kFailed;
}

// The values are read at construction, so the object must be made before the environment file is
// changed; later it would find no difference.
SessionEnvironmentChange::SessionEnvironmentChange(const std::vector<std::string> &names) {
  for (const std::string &name : names) before_.emplace_back(name, GetUserEnvironmentValue(name));
}

SessionHandOver SessionEnvironmentChange::Hand(std::chrono::milliseconds limit) const {
  std::vector<SessionValue> changed;
  for (const auto &[name, value] : before_) {
    std::optional<std::string> now = GetUserEnvironmentValue(name);
    // A missing value and an empty one differ here, although both remove the name from the
    // session. before_ is not updated, so a second Hand() passes the same changes on again.
    if (now != value) changed.emplace_back(name, std::move(now));
  }
  return HandToDesktopSession(changed, limit);
}

}  // namespace qelvo
