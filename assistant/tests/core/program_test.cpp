// The fennik program itself: verbs run without any window (no display here), with their exit codes,
// and every run's log starts with the start, version and proxy lines and ends with "Log parado".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <regex>

#include "core/settings/csp_settings.h"
#include "hsm_emulator.h"
#include "loopback.h"
#include "session_bus.h"
#include "support/settings_env.h"
#include "userenv/user_environment.h"

namespace fs = std::filesystem;

namespace fennik {
namespace {

using namespace fennik::testing;

std::string Fennik() { return std::string(getenv("QELVO_BUILD_DIR")) + "/assistant/fennik"; }

int RunFennik(const std::string &args) {
  int status = system(("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Program, VerbsRunWithoutWindowsAndLogTheirFrame) {
  SettingsHome home;
  fs::remove_all(home.root() + "/config/ZuberaNetworks");
  EXPECT_EQ(RunFennik("bash -c 'exec -a update " + Fennik() + "'"), 0);
  EXPECT_EQ(RunFennik("bash -c 'exec -a csptest " + Fennik() + "'"), 1) << "no CSP settings: not acquired";
  EXPECT_EQ(RunFennik(Fennik() + " jarcopy"), 0);
  EXPECT_EQ(FileMode(home.root() + "/config/ZuberaNetworks"), 0700u) << "the start made the folder";

  const std::string log = Slurp(home.Zubera("assistentefennik.log"));
  std::vector<std::string> messages;
  std::istringstream in(log);
  const std::regex prefix(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[[0-9a-f]+\] \[\w*\] )");
  for (std::string line; std::getline(in, line);) messages.push_back(std::regex_replace(line, prefix, ""));
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Log iniciado\r");
  EXPECT_EQ(messages[1].rfind("Vers\xe3o 1.5.2 - ", 0), 0u);
  size_t runs = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i] != "Log iniciado\r") continue;
    ++runs;
    // Each run: start, version, the proxy choice's lines, and the proxy line.
    size_t j = i + 2;
    while (j < messages.size() && messages[j].rfind("Proxy settings auto detect", 0) != 0) ++j;
    EXPECT_LT(j, messages.size());
    EXPECT_LE(j, i + 4) << "the proxy line follows the version line";
  }
  EXPECT_EQ(runs, 3u);
  EXPECT_EQ(messages.back(), "Log parado\r");
}

TEST(Program, CspTestAsksTheRegisteredProviderAndCopiesTheCredentials) {
  SettingsHome home;
  ASSERT_TRUE(SetCSPHost("10.4.4.4"));
  ASSERT_TRUE(SetCSPIniUserAndPassword("alice", "pw"));
  const std::string stored = GetCSPIniValue("pwd");
  fs::remove(home.EnvFile());
  const std::string providers = home.root() + "/providers.ini";
  ScopedEnv registry("HSM_CSP_PROVIDERS", providers);
  WriteText(providers, "[Another Provider]\ntype=1\npath=" FAKE_PROVIDER_PATH "\n");
  EXPECT_EQ(RunFennik("bash -c 'exec -a csptest " + Fennik() + "'"), 1) << "the provider is not registered";
  EXPECT_FALSE(fs::exists(home.EnvFile()));
  WriteText(providers, "[Zubera HSM Cryptographic Provider]\ntype=1\npath=" FAKE_PROVIDER_PATH "\n");
  EXPECT_EQ(RunFennik("bash -c 'exec -a csptest " + Fennik() + "'"), 0);
  EXPECT_EQ(qelvo::ReadUserEnvironmentValue(home.EnvFile(), "KORVAL_PKCS11_USER"), "alice");
  EXPECT_EQ(qelvo::ReadUserEnvironmentValue(home.EnvFile(), "KORVAL_PKCS11_USER_PWD"), stored);
  EXPECT_EQ(qelvo::ReadUserEnvironmentValue(home.EnvFile(), "KORVAL_PKCS11_IP"), "10.4.4.4");
  // The self-test runs exactly that child.
  EXPECT_TRUE(RunCspSelfTest({Fennik()}));
  WriteText(providers, "");
  EXPECT_FALSE(RunCspSelfTest({Fennik()}));
}

// Programs the running session starts afterwards see the credentials without a new login: a service of a
// session bus of the test's own; the service manager is a stand-in systemctl.
TEST(Program, CspTestHandsTheCredentialsToTheRunningSession) {
  SettingsHome home;
  ASSERT_TRUE(SetCSPHost("10.4.4.4"));
  ASSERT_TRUE(SetCSPIniUserAndPassword("alice", "pw"));
  const std::string stored = GetCSPIniValue("pwd");
  const std::string providers = home.root() + "/providers.ini";
  ScopedEnv registry("HSM_CSP_PROVIDERS", providers);
  WriteText(providers, "[Zubera HSM Cryptographic Provider]\ntype=1\npath=" FAKE_PROVIDER_PATH "\n");
  const std::string csptest = "bash -c 'exec -a csptest " + Fennik() + "'";
  // Without a session bus the values wait for the next login, and the log says so once (this test's own
  // settings writes above logged it too: the run's log starts afresh).
  fs::remove(home.EnvFile());
  fs::remove(home.Zubera("assistentefennik.log"));
  EXPECT_EQ(RunFennik(csptest), 0);
  const std::string log = Slurp(home.Zubera("assistentefennik.log"));
  ASSERT_NE(log.find("Sem sess\xe3o D-Bus"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sem sess\xe3o D-Bus"), log.rfind("Sem sess\xe3o D-Bus"));

  fs::remove(home.EnvFile());
  qelvo_test::SessionBus bus = qelvo_test::SessionBus::Start();
  EXPECT_EQ(RunFennik(csptest), 0);
  EXPECT_EQ(bus.SystemctlCalls(),
            (std::vector<std::string>{"--user import-environment KORVAL_PKCS11_AUTO_RECONNECT KORVAL_PKCS11_USER",
                                      "--user import-environment KORVAL_PKCS11_USER_PWD",
                                      "--user import-environment KORVAL_PKCS11_IP"}));
  EXPECT_EQ(bus.SystemctlImported(),
            (std::vector<std::string>{"KORVAL_PKCS11_AUTO_RECONNECT=1", "KORVAL_PKCS11_USER=alice",
                                      "KORVAL_PKCS11_USER_PWD=" + stored, "KORVAL_PKCS11_IP=10.4.4.4"}));
  const std::map<std::string, std::string> env = bus.ActivatedEnvironment();
  EXPECT_EQ(env.count("KORVAL_PKCS11_IP") ? env.at("KORVAL_PKCS11_IP") : "", "10.4.4.4");
  EXPECT_EQ(env.count("KORVAL_PKCS11_USER") ? env.at("KORVAL_PKCS11_USER") : "", "alice");
  EXPECT_EQ(env.count("KORVAL_PKCS11_USER_PWD") ? env.at("KORVAL_PKCS11_USER_PWD") : "", stored);

  // The same values again: nothing to hand over.
  EXPECT_EQ(RunFennik(csptest), 0);
  EXPECT_EQ(bus.SystemctlCalls().size(), 3u);
}

// Through the real CSP against the emulator. Afterwards a PKCS #11 program that the running session starts
// (pkcs11-tool with the environment of a service of the session's bus, and the installation's settings) finds
// the HSM, with no new login.
TEST(Program, CspTestThroughTheCspAgainstTheEmulator) {
  if (!CSP_PROVIDER_REAL) GTEST_SKIP() << "the CSP's library is not part of this build";
  SettingsHome home;
  auto hsm = hsmemu::EmulatorProcess::Start(
      {.users = {{"alice", "alice-pw", 0xFF}}, .address = hsmemu::UniqueLoopbackAddress(), .port = 4433});
  const std::string providers = home.root() + "/providers.ini";
  ScopedEnv registry("HSM_CSP_PROVIDERS", providers);
  WriteText(providers, "[Zubera HSM Cryptographic Provider]\ntype=1\npath=" CSP_PROVIDER_PATH "\n");
  ASSERT_TRUE(EnsureCspIniUsable());
  ASSERT_TRUE(SetCSPHost(hsm.host()));
  ASSERT_TRUE(SetCSPIniUserAndPassword("alice", "wrong-pw"));
  fs::remove(home.EnvFile());
  EXPECT_EQ(RunFennik("bash -c 'exec -a csptest " + Fennik() + "'"), 1) << "a wrong password";
  EXPECT_FALSE(fs::exists(home.EnvFile())) << "nothing copied";
  ASSERT_TRUE(SetCSPIniUserAndPassword("alice", "alice-pw"));
  fs::remove(home.EnvFile());
  qelvo_test::SessionBus bus = qelvo_test::SessionBus::Start();
  EXPECT_EQ(RunFennik("bash -c 'exec -a csptest " + Fennik() + "'"), 0);
  EXPECT_EQ(qelvo::ReadUserEnvironmentValue(home.EnvFile(), "KORVAL_PKCS11_USER"), "alice");
  EXPECT_EQ(qelvo::ReadUserEnvironmentValue(home.EnvFile(), "KORVAL_PKCS11_USER_PWD"), GetCSPIniValue("pwd"));
  EXPECT_EQ(qelvo::ReadUserEnvironmentValue(home.EnvFile(), "KORVAL_PKCS11_IP"), hsm.host());
  EXPECT_GE(hsm.Counter("logins"), 1);

  std::string command = "env -i";
  for (const auto &[name, value] : bus.ActivatedEnvironment()) command += " '" + name + "=" + value + "'";
  command += std::string(" HSM_INSTALLATION_SETTINGS='") + getenv("HSM_INSTALLATION_SETTINGS") + "'";
  if (std::string(QELVOP11_ASAN_RUNTIME).size() > 0)
    command += std::string(" LD_PRELOAD=") + QELVOP11_ASAN_RUNTIME + " ASAN_OPTIONS=detect_leaks=0";
  command += " pkcs11-tool --module " QELVOP11_PATH " --list-token-slots 2>&1";
  const std::string out = RunCommand(command);
  EXPECT_NE(out.find("token label        : hsm-emulator"), std::string::npos) << out;
}

}  // namespace
}  // namespace fennik
