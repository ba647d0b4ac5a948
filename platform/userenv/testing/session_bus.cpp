/*
 * Gives a test its own D-Bus session bus in a temporary folder, along with a fake systemctl that
 * logs its calls. Start() writes the files, launches dbus-daemon, reads the bus address from a
 * pipe and then points DBUS_SESSION_BUS_ADDRESS and PATH of the test process at them. The code
 * under test runs against these, after which the query methods read back what reached the bus and
 * systemctl. The two variables belong to the whole process and stay changed until the destructor
 * puts them back.
 */
#include "session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qelvo_test {
namespace {

// The service file and the dbus-send call must use the same name, since the bus finds the probe by
// it.
constexpr const char *kProbeName = "org.zubera.test.EnvProbe";

void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
  // The stream is a temporary that closes at the end of this statement, so the text is on file
  // before the mode is set and before a script can be run.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// A missing file reads as empty text, so a log that was never written gives no lines.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keeps an unset variable apart from an empty one, so that Restore can remove it again.
std::optional<std::string> Env(const char *name) {
  const char *value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void Restore(const char *name, const std::optional<std::string> &value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

// The folder and the process id are stored in bus as soon as they exist, so if a later step
// throws, the destructor clears them away.
SessionBus SessionBus::Start() {
  SessionBus bus;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qelvo-bus-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  bus.dir_ = tmpl;
  const std::string &dir = bus.dir_;
  std::filesystem::create_directories(dir + "/services");
  std::filesystem::create_directories(dir + "/bin");
  // The probe never takes its name; it ends with 1 so that the bus answers the activation at once.
  WriteFile(dir + "/probe", "#!/bin/sh\nenv -0 > '" + dir + "/activated.tmp' && mv '" + dir + "/activated.tmp' '" + dir +
                                "/activated.env'\nexit 1\n",
            0755);
  WriteFile(dir + "/services/" + kProbeName + ".service",
            std::string("[D-BUS Service]\nName=") + kProbeName + "\nExec=" + dir + "/probe\n");
  // For "--user import-environment A" with A=1, the script logs the arguments to systemctl.calls,
  // shifts the first two away and logs "A=1" to systemctl.imported. The value comes from the
  // script's own environment, which shows whether the caller passed it on. It exits with 0 for
  // every call.
  WriteFile(dir + "/bin/systemctl",
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir + "/systemctl.calls'\n"
            "if [ \"$2\" = import-environment ]; then\n  shift 2\n"
            "  for n in \"$@\"; do printf '%s=%s\\n' \"$n\" \"$(printenv \"$n\")\" >> '" + dir + "/systemctl.imported'; done\n"
            "fi\nexit 0\n",
            0755);
  WriteFile(dir + "/bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" + dir + "/bus</listen>\n"
            "  <servicedir>" + dir + "/services</servicedir>\n"
            "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");

  int out[2];
  // Both ends close on exec. The copy that dup2 puts on descriptor 1 does not, so the daemon keeps
  // just that one.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string config = "--config-file=" + dir + "/bus.conf";
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);  // it complains that it may not raise its file limit
    // A bare environment: what its services see comes from the values handed to it, nothing else.
    const std::string home = "HOME=" + dir;
    char *const env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), const_cast<char *>(home.c_str()), nullptr};
    // --nofork keeps the daemon in the forked process, so pid_ is the one to stop later. The
    // address is printed to descriptor 1, which is the pipe.
    execle("/usr/bin/dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr, env);
    // Reached only when exec fails; _exit leaves the exit handlers copied from the test process
    // alone.
    _exit(127);
  }
  // While the parent held a write end, read would see no end of file if the daemon died, and the
  // loop would wait out its full 20 seconds.
  close(out[1]);
  bus.pid_ = pid;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Waking every 200 ms lets the loop check the deadline even when nothing arrives.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (line.find('\n') == std::string::npos) throw std::runtime_error("the session bus did not start");
  bus.address_ = line.substr(0, line.find('\n'));

  bus.old_address_ = Env("DBUS_SESSION_BUS_ADDRESS");
  bus.old_path_ = Env("PATH");
  bus.restore_ = true;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address_.c_str(), 1);
  // The bin folder goes first so that a plain "systemctl" finds the fake one; the old PATH behind
  // it keeps the other tools within reach.
  setenv("PATH", (dir + "/bin:" + bus.old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  return bus;
}

SessionBus::SessionBus(SessionBus &&other) noexcept
    : pid_(other.pid_),
      dir_(std::move(other.dir_)),
      address_(std::move(other.address_)),
      old_address_(std::move(other.old_address_)),
      old_path_(std::move(other.old_path_)),
      restore_(other.restore_) {
  // The moved-from object must not stop the daemon, delete the folder or reset the variables when
  // it is destroyed. dir_ is cleared by hand because a moved-from string may hold anything.
  other.pid_ = -1;
  other.dir_.clear();
  other.restore_ = false;
}

SessionBus::~SessionBus() {
  if (restore_) {
    Restore("DBUS_SESSION_BUS_ADDRESS", old_address_);
    Restore("PATH", old_path_);
  }
  // The daemon is stopped and waited for before its folder goes, since its socket and service
  // files lie in there.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::map<std::string, std::string> SessionBus::ActivatedEnvironment() const {
  const std::string file = dir_ + "/activated.env";
  // A file left by an earlier call would end the wait below at once and show old values.
  std::filesystem::remove(file);
  const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + address_ + "' dbus-send --session --print-reply --dest=" +
                              kProbeName + " / " + kProbeName + ".Ping >/dev/null 2>&1";
  // The probe exits without taking its name, so dbus-send is expected to fail and its status is
  // ignored; -1 means that the command could not be started at all.
  if (std::system(command.c_str()) == -1) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The probe writes to a temporary name and renames it, so once the file exists it is complete.
  // If it never appears, the result is an empty map.
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::map<std::string, std::string> env;
  const std::string text = ReadFile(file);
  for (size_t i = 0; i < text.size();) {
    // Entries end with NUL and not with a line break, so values of several lines stay whole.
    size_t end = text.find('\0', i);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(i, end - i);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    i = end + 1;
  }
  return env;
}

// One line per call, in call order, counted from Start(): the log is appended to and not cleared
// in between.
std::vector<std::string> SessionBus::SystemctlCalls() const { return Lines(ReadFile(dir_ + "/systemctl.calls")); }

std::vector<std::string> SessionBus::SystemctlImported() const {
  return Lines(ReadFile(dir_ + "/systemctl.imported"));
}

}  // namespace qelvo_test
