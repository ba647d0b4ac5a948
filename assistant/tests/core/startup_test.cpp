// Start-up: the verbs of the whole command line, and what every start writes to the log.
#include "core/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/test_env.h"

namespace fennik {
namespace {

using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;

TEST(Startup, VerbsComeFromTheWholeCommandLine) {
  const std::pair<std::vector<std::string>, Verb> cases[] = {
      {{"csptest"}, Verb::kCspTest},
      {{"csptest", "more", "words"}, Verb::kCspTest},
      {{"/usr/bin/fennik", "csptest"}, Verb::kWizard},
      {{"update"}, Verb::kUpdate},
      {{"/usr/bin/fennik", "javaprovider"}, Verb::kJavaProvider},
      {{"/usr/bin/fennik", "jarcopy"}, Verb::kJarCopy},
      {{"/usr/bin/fennik", "javaprovider-remove"}, Verb::kJavaProviderRemove},
      {{"/usr/bin/fennik", "jarcopy", "x"}, Verb::kWizard},
      {{"/usr/bin/fennik", "x", "javaprovider"}, Verb::kWizard},
      {{"/usr/bin/fennik", "CSPTEST"}, Verb::kWizard},
      {{"/usr/bin/fennik"}, Verb::kWizard},
      {{}, Verb::kWizard},
  };
  for (const auto &[words, verb] : cases) EXPECT_EQ(ParseVerbs(words), verb) << ::testing::PrintToString(words);
}

TEST(Startup, RunsTheVerbAndLogsItsFrame) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path);
  ScopedEnv special("KORVAL_PKCS11_SPECIAL_PWD", std::nullopt);
  ScopedEnv receive("HSM_RECV_TIMEOUT", std::nullopt);
  ScopedEnv send("HSM_SEND_TIMEOUT", "700");
  std::filesystem::create_directories(dir.path + "/ZuberaNetworks");
  int wizards = 0, acquired = 0, copied = 0;
  bool acquire_answer = true;
  StartupHooks hooks;
  hooks.run_wizard = [&] { ++wizards; };
  hooks.acquire_csp = [&] { ++acquired; return acquire_answer; };
  hooks.copy_credentials = [&] { ++copied; };
  hooks.log_proxy = [] {};

  EXPECT_EQ(RunStartup({"csptest"}, hooks), 0);
  acquire_answer = false;
  EXPECT_EQ(RunStartup({"csptest"}, hooks), 1);
  EXPECT_EQ(RunStartup({"/bin/fennik", "jarcopy"}, hooks), 0);
  EXPECT_EQ(RunStartup({"/bin/fennik"}, hooks), 0);
  EXPECT_EQ(acquired, 2);
  EXPECT_EQ(copied, 1) << "credentials are copied only when the CSP answered";
  EXPECT_EQ(wizards, 1);
  EXPECT_STREQ(getenv("KORVAL_PKCS11_SPECIAL_PWD"), "1");
  EXPECT_STREQ(getenv("KORVAL_PKCS11_AUTO_RECONNECT"), "1");
  EXPECT_STREQ(getenv("HSM_RECV_TIMEOUT"), "15000") << "device operations never wait without end";
  EXPECT_STREQ(getenv("HSM_SEND_TIMEOUT"), "700") << "the user's own setting stays";

  std::string log = Slurp(dir.path + "/ZuberaNetworks/assistentefennik.log");
  std::vector<std::string> messages;
  std::istringstream in(log);
  const std::regex prefix(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[[0-9a-f]+\] \[\w*\] )");
  for (std::string line; std::getline(in, line);) messages.push_back(std::regex_replace(line, prefix, ""));
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Log iniciado\r");
  EXPECT_EQ(messages[1].rfind("Vers\xe3o 1.5.2 - ", 0), 0u) << messages[1];
  EXPECT_EQ(messages.back(), "Log parado\r");
}

}  // namespace
}  // namespace fennik
