// The options page's rules: the chain's order, the access checks, dialog 151's enabling rule and texts,
// and the user's JAVA_TOOL_OPTIONS kept and given back (also after a run that was killed).
#include "core/options/options.h"

#include <gtest/gtest.h>

#include "core/admin/password_forms.h"
#include "core/java/tool_options.h"
#include "core/settings/csp_settings.h"
#include "core/settings/assistant_ini.h"
#include "support/settings_env.h"
#include "userenv/user_environment.h"

namespace fennik {
namespace {

using namespace fennik::testing;

// Covers the rules behind the options page without opening it. RecordingSteps stands in for the
// page's real steps and notes a number for each call, so the chain's order can be compared as a
// list, while ChainFlags carries what has already run from one chain to the next. The other tests
// feed tables to the access and password rules, or take JAVA_TOOL_OPTIONS through save, set and
// restore, an order that matters because the set overwrites the user's value.
struct RecordingSteps : ChainSteps {
  std::vector<int> order;
  std::vector<bool> directory_checks;
  void Title(bool check_directory) override {
    order.push_back(1);
    directory_checks.push_back(check_directory);
  }
  void PukRecords() override { order.push_back(2); }
  void ConvertCertificates() override { order.push_back(3); }
  void JavaProvider() override { order.push_back(4); }
  void DeviceStartToken() override { order.push_back(5); }
  void InstallationDate() override { order.push_back(6); }
};

TEST(OptionsChain, FirstActivationThenLaterOnesThenAUserChange) {
  // Shared by all four runs below, as within one process; a fresh one would bring steps 2 and 3
  // back in the second run.
  ChainFlags flags;
  RecordingSteps steps;
  RunChain(kStepTitle, steps, flags);
  EXPECT_EQ(steps.order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  steps.order.clear();
  RunChain(kStepTitle, steps, flags);
  EXPECT_EQ(steps.order, (std::vector<int>{1, 4, 5, 6})) << "the PUK and conversion steps only once per process";
  steps.order.clear();
  // Starting at the PUK step runs 2 and 3 again although they are marked as done. The title is
  // left out, so `directory_checks` still has two entries.
  RunChain(kStepPukRecords, steps, flags);
  EXPECT_EQ(steps.order, (std::vector<int>{2, 3, 4, 5, 6})) << "a new workstation user";
  EXPECT_EQ(steps.directory_checks, (std::vector<bool>{true, false})) << "the directory check once per process";
  // A stop asked between steps ends the chain there.
  steps.order.clear();
  int asked = 0;
  // The question comes before each step that would run. The first two answers are no, letting 1
  // and 4 through; the third (3 > 2) stops the chain before 5.
  RunChain(kStepTitle, steps, flags, [&] { return ++asked > 2; });
  EXPECT_EQ(steps.order, (std::vector<int>{1, 4}));
}

TEST(OptionsRules, AccessChecksAndCaptions) {
  const struct {
    // Bit 0x80 grants both rights, 0x10 just the creating of users and 0x100 just the backup. 0x5F
    // contains 0x10 but neither of the other two, hence true and false.
    std::optional<uint32_t> mask;
    bool create, backup;
  } cases[] = {
      {0x80, true, true}, {0x10, true, false}, {0x100, false, true}, {0x0, false, false},
      {0x5F, true, false}, {std::nullopt, false, false},  // a session that does not open
  };
  for (const auto &c : cases) {
    // For a session without a mask the -1 is converted to unsigned, so a failure message shows
    // 4294967295.
    EXPECT_EQ(MayCreateUsers(c.mask), c.create) << (c.mask ? *c.mask : -1);
    EXPECT_EQ(HasBackupRight(c.mask), c.backup) << (c.mask ? *c.mask : -1);
  }
  EXPECT_EQ(BackupCaption(true), "Criar ou restaurar um Backup de todo o conteúdo do HSM/Fennik.");
  EXPECT_EQ(BackupCaption(false), "Criar ou restaurar um Backup (o seu usuário não tem permissão).");
}

TEST(OptionsRules, OptionsTitleInBothModes) {
  SettingsHome home;
  ASSERT_TRUE(SetCSPIniUserAndPassword("alice", "alice-pw"));
  ASSERT_TRUE(SetCSPHost("10.1.2.3"));
  EXPECT_EQ(BuildOptionsTitle(false), "Assistente do HSM/Fennik v1.5.2  -  Zubera Networks  -  10.1.2.3  -  alice");
  const std::string directory = BuildOptionsTitle(true);
  EXPECT_EQ(directory.rfind("Assistente do HSM/Fennik v1.5.2  -  Zubera Networks  -  10.1.2.3  -  ", 0), 0u);
  // The ending is 21 characters long: 5 for the separator and 16 for "Active Directory". What
  // stands between it and the host is not compared.
  EXPECT_EQ(directory.substr(directory.size() - 21), "  -  Active Directory");
}

TEST(PasswordForms, ChangeEnablingRuleAndRefusalTexts) {
  // The rows sit on the limits: 6 characters pass for the current password and 5 fail, 8 pass for
  // the new one and 7 fail. The repeat must match in case too, and a new password of 15 letters is
  // still accepted.
  const struct {
    const char *current, *next, *repeat;
    bool enabled;
  } cases[] = {
      {"123456", "abcdefgh", "abcdefgh", true},   {"12345", "abcdefgh", "abcdefgh", false},
      {"123456", "abcdefg", "abcdefg", false},    {"123456", "abcdefgh", "abcdefgH", false},
      {"", "", "", false},                        {"123456", "abcdefghijklmno", "abcdefghijklmno", true},
  };
  for (const auto &c : cases) EXPECT_EQ(ChangePasswordAllowed(c.current, c.next, c.repeat), c.enabled) << c.current << "/" << c.next;
  EXPECT_EQ(ChangePasswordFailureText(5002), "A senha atual não confere. Digite novamente.");
  const std::string policy = ChangePasswordFailureText(5177);
  EXPECT_NE(policy.find("não atende a política de segurança do HSM/Fennik"), std::string::npos);
  EXPECT_NE(policy.find("\"Erro na alteração da senha do usuário por não atender a política de segurança - código 5177\"."),
            std::string::npos);
  // 5004 gets the general sentence with its number filled in, while 5002 and 5177 have wordings of
  // their own.
  EXPECT_NE(ChangePasswordFailureText(5004).find("\"Erro na alteração da senha do usuário código 5004\"."),
            std::string::npos);
}

TEST(JavaToolOptions, KeptAndGivenBackExactly) {
  SettingsHome home;
  const std::optional<std::string> before[] = {
      std::nullopt,
      "-Xmx1g  -Dx=\"a b\"",
      std::string("-Dy=1 ") + kJavaToolOptionsValue,  // already holding the option: given back as it was
  };
  for (const auto &value : before) {
    ScopedEnv process("JAVA_TOOL_OPTIONS", std::nullopt);
    if (value) {
      ASSERT_TRUE(qelvo::SetUserEnvironmentValue("JAVA_TOOL_OPTIONS", *value));
    } else {
      // Clears the stored value, so this round really begins with none.
      qelvo::DeleteUserEnvironmentValue("JAVA_TOOL_OPTIONS");
    }
    ASSERT_TRUE(SaveJavaToolOptions());
    ASSERT_TRUE(SetJavaToolOptionsForProvider());
    // The user's value is replaced, not extended: the result is the same for all three rows, even
    // after -Xmx1g.
    EXPECT_EQ(qelvo::GetUserEnvironmentValue("JAVA_TOOL_OPTIONS"), kJavaToolOptionsValue);
    // The running process gets the value as well, so programs it starts inherit it.
    EXPECT_STREQ(getenv("JAVA_TOOL_OPTIONS"), kJavaToolOptionsValue);
    ASSERT_TRUE(RestoreJavaToolOptions());
    // For the first row this demands that the variable is gone again, not left behind as an empty
    // text.
    EXPECT_EQ(qelvo::GetUserEnvironmentValue("JAVA_TOOL_OPTIONS"), value);
    EXPECT_FALSE(JavaToolOptionsSaved());
  }
}

TEST(JavaToolOptions, AKillBetweenSetAndRestoreIsMendedAtTheNextStart) {
  SettingsHome home;
  ScopedEnv process("JAVA_TOOL_OPTIONS", std::nullopt);
  ASSERT_TRUE(qelvo::SetUserEnvironmentValue("JAVA_TOOL_OPTIONS", "-Dmine=1"));
  ASSERT_TRUE(SaveJavaToolOptions());
  ASSERT_TRUE(SetJavaToolOptionsForProvider());
  // The run ends here without giving the value back. The next run saves again before its own set: the
  // value kept from the first run stays the user's.
  ASSERT_TRUE(SaveJavaToolOptions());
  EXPECT_EQ(GetAssistantIniValue("java", "saved"), "1");
  ASSERT_TRUE(RestoreJavaToolOptions());
  EXPECT_EQ(qelvo::GetUserEnvironmentValue("JAVA_TOOL_OPTIONS"), "-Dmine=1");
  // Nothing waits any more: a restore changes nothing.
  ASSERT_TRUE(qelvo::SetUserEnvironmentValue("JAVA_TOOL_OPTIONS", "-Dlater=2"));
  // Returns true with nothing kept, so a caller need not ask first whether a value is waiting.
  ASSERT_TRUE(RestoreJavaToolOptions());
  EXPECT_EQ(qelvo::GetUserEnvironmentValue("JAVA_TOOL_OPTIONS"), "-Dlater=2");
}

}  // namespace
}  // namespace fennik
