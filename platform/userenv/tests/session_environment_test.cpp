// Values handed to a running desktop session: a real session bus whose activated service shows what a
// program started afterwards sees, and a stand-in systemctl (no user service manager runs here).
#include "userenv/session_environment.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "session_bus.h"
#include "userenv/user_environment.h"

namespace fs = std::filesystem;
using namespace qelvo;
using Lines = std::vector<std::string>;

namespace {

// Passes name and value pairs, or a before-and-after comparison of the user's file, to the
// hand-over and checks the outcome together with the recorded systemctl calls or the environment
// of an activated service. SessionBus comes first in each test because it sets the bus address and
// PATH that later overrides change. Locals are undone in reverse order, so a variable is restored
// before the folder it points to is deleted.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "session_env_test_XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::optional<std::string> &value) : name_(name) {
    // The old value is copied, because the pointer from getenv may not survive the setenv below; a
    // variable that was unset stays nullopt and is unset again at the end.
    if (const char *old = getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Characters that a shell or a quoting layer would change, plus a non-ASCII letter and a tab; they
// must arrive byte for byte.
const std::string kOdd = "a \"quoted\" $HOME `cmd` \\ back, ç and a tab\there";

TEST(SessionEnvironment, ProgramsStartedAfterwardsSeeTheValuesThatNeverWentOnACommandLine) {
  qelvo_test::SessionBus bus = qelvo_test::SessionBus::Start();
  EXPECT_EQ(bus.ActivatedEnvironment().count("ZB_PLAIN"), 0u) << "the session starts without them";

  EXPECT_EQ(HandToDesktopSession({{"ZB_PLAIN", "10.0.0.1"},
                                  {"ZB_ODD", kOdd},
                                  {"ZB_GONE", std::nullopt},
                                  {"ZB_EMPTY", ""},
                                  {"not a name", "x"}}),
            SessionHandOver::kHanded);
  // Only names appear as arguments. The empty value is unset together with the null one, and the
  // invalid name is in neither call.
  EXPECT_EQ(bus.SystemctlCalls(), (Lines{"--user import-environment ZB_PLAIN ZB_ODD",
                                         "--user unset-environment ZB_GONE ZB_EMPTY"}));
  EXPECT_EQ(bus.SystemctlImported(), (Lines{"ZB_PLAIN=10.0.0.1", "ZB_ODD=" + kOdd}));
  const auto env = bus.ActivatedEnvironment();
  EXPECT_EQ(env.at("ZB_PLAIN"), "10.0.0.1");
  EXPECT_EQ(env.at("ZB_ODD"), kOdd);
  EXPECT_EQ(env.count("ZB_GONE") == 0 || env.at("ZB_GONE").empty(), true) << "removed: empty at most";
  EXPECT_EQ(env.count("not a name"), 0u);
}

TEST(SessionEnvironment, WithoutASessionBusNothingRuns) {
  qelvo_test::SessionBus bus = qelvo_test::SessionBus::Start();
  TempDir runtime;
  {
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv folder("XDG_RUNTIME_DIR", runtime.path);
    EXPECT_FALSE(HasDesktopSession());
    EXPECT_EQ(HandToDesktopSession({{"ZB_PLAIN", "1"}}), SessionHandOver::kNoSession);
    EXPECT_TRUE(bus.SystemctlCalls().empty());

    // The user's bus socket in the runtime folder is a session too.
    const std::string socket_path = runtime.path + "/bus";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed addr and the one byte held back provide it.
    socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_TRUE(HasDesktopSession());
    close(fd);
  }
  // The block has ended and the bus address is back, so the empty list, not a missing session,
  // decides the outcome.
  EXPECT_EQ(HandToDesktopSession({}), SessionHandOver::kNothingChanged);
  EXPECT_TRUE(bus.SystemctlCalls().empty());
}

TEST(SessionEnvironment, OnlyTheValuesThatChangedAreHandedAndAFailingToolIsTold) {
  qelvo_test::SessionBus bus = qelvo_test::SessionBus::Start();
  TempDir config;
  ScopedEnv home("XDG_CONFIG_HOME", config.path);
  ASSERT_TRUE(SetUserEnvironmentValue("ZB_SAME", "1"));
  ASSERT_TRUE(SetUserEnvironmentValue("ZB_DROPPED", "x"));
  // Takes the starting point: ZB_SAME is "1", ZB_DROPPED is "x" and ZB_NEW is missing. Writing "1"
  // to ZB_SAME again is therefore no change.
  SessionEnvironmentChange change({"ZB_SAME", "ZB_NEW", "ZB_DROPPED"});
  ASSERT_TRUE(SetUserEnvironmentValue("ZB_SAME", "1"));
  ASSERT_TRUE(SetUserEnvironmentValue("ZB_NEW", "2"));
  ASSERT_TRUE(DeleteUserEnvironmentValue("ZB_DROPPED"));
  EXPECT_EQ(change.Hand(), SessionHandOver::kHanded);
  EXPECT_EQ(bus.SystemctlCalls(), (Lines{"--user import-environment ZB_NEW", "--user unset-environment ZB_DROPPED"}));
  EXPECT_EQ(SessionEnvironmentChange({"ZB_SAME", "ZB_NEW"}).Hand(), SessionHandOver::kNothingChanged);
  EXPECT_EQ(bus.SystemctlCalls().size(), 2u);

  // A service manager that refuses.
  TempDir bin;
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is run.
  std::ofstream(bin.path + "/systemctl") << "#!/bin/sh\nexit 1\n";
  chmod((bin.path + "/systemctl").c_str(), 0755);
  // Goes ahead of the fixture's own systemctl, which would succeed.
  ScopedEnv path("PATH", bin.path + ":" + getenv("PATH"));
  EXPECT_EQ(HandToDesktopSession({{"ZB_PLAIN", "1"}}), SessionHandOver::kFailed);
}

}  // namespace
