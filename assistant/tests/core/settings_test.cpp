// The assistant's settings: the CSP settings file (defaults, the empty marker, mirroring into the
// user's PKCS #11 variables, refused text, the stored password), the self-test child, and the
// assistant ini's [tsa] and [pem_der].
#include "core/settings/csp_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/pdf/sheets.h"
#include "core/scrambler.h"
#include "core/settings/assistant_ini.h"
#include "support/settings_env.h"
#include "userenv/user_environment.h"

namespace fennik {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

std::optional<std::string> UserValue(const SettingsHome &home, const char *name) {
  return qelvo::ReadUserEnvironmentValue(home.EnvFile(), name);
}

TEST(CspSettings, DefaultsInOrderInAPrivateFileAndMirrored) {
  SettingsHome home;
  ScopedEnv ip("KORVAL_PKCS11_IP", std::nullopt);
  ASSERT_TRUE(EnsureCspIniUsable());
  EXPECT_EQ(Slurp(home.CspIni()), "[general]\nusr=\npwd=\nhost=0.0.0.0\nport=4433\ntimeout=0\ndebug=1000\nretpd=300\n"
                                  "log_path=" + home.root() + "/state/ZuberaNetworks/log/QX_HsmCsp.log\n"
                                  "show_dlg=0\nenc_section=1\nspb_mode=0\nkeep_alive=0\nsess_timeout=240\n"
                                  "auto_reconnect=1\nthread_safe=0\n");
  EXPECT_EQ(FileMode(home.CspIni()), 0600u);
  EXPECT_EQ(UserValue(home, "KORVAL_PKCS11_IP"), "0.0.0.0");
  EXPECT_EQ(UserValue(home, "KORVAL_PKCS11_AUTO_RECONNECT"), "1");
  EXPECT_EQ(UserValue(home, "KORVAL_PKCS11_USER"), std::nullopt) << "empty values are not kept in the store";
  EXPECT_STREQ(getenv("KORVAL_PKCS11_IP"), "0.0.0.0");
  // A usable file with its port removed gets the port back, and nothing else changes.
  ASSERT_TRUE(SetCSPIniValue("general", "port", ""));
  ASSERT_TRUE(EnsureCspIniUsable());
  EXPECT_EQ(GetCSPIniValue("port"), "4433");
  EXPECT_FALSE(RunCspSelfTest({"/bin/false"})) << "host 0.0.0.0 and no user: nothing is started";
}

TEST(CspSettings, EmptyTextRemovesAndTheMarkerStoresEmpty) {
  SettingsHome home;
  ScopedEnv user("KORVAL_PKCS11_USER", std::nullopt);
  ASSERT_TRUE(SetCSPIniValue("general", "usr", "alice"));
  EXPECT_EQ(UserValue(home, "KORVAL_PKCS11_USER"), "alice");
  ASSERT_TRUE(SetCSPIniValue("general", "usr", ""));
  EXPECT_EQ(Slurp(home.CspIni()), "[general]\n");
  EXPECT_STREQ(getenv("KORVAL_PKCS11_USER"), "alice") << "a removal mirrors nothing";
  ASSERT_TRUE(SetCSPIniValue("general", "usr", kEmptyValueMarker));
  EXPECT_EQ(Slurp(home.CspIni()), "[general]\nusr=\n");
  EXPECT_STREQ(getenv("KORVAL_PKCS11_USER"), "");
  // The mirror goes by key name, whatever the section.
  ASSERT_TRUE(SetCSPIniValue("containers", "host", "10.9.8.7"));
  EXPECT_EQ(UserValue(home, "KORVAL_PKCS11_IP"), "10.9.8.7");
}

TEST(CspSettings, RefusedTextLeavesFileAndVariablesAsTheyWere) {
  SettingsHome home;
  ASSERT_TRUE(SetCSPHost("10.0.0.5"));
  const std::string before = Slurp(home.CspIni());
  const std::string env_before = Slurp(home.EnvFile());
  for (const std::string &value : {std::string("10.0.0.6\nusr=root"), std::string("10.0.0.6\r"),
                                   std::string("10.0.0.6\0x", 10)}) {
    EXPECT_FALSE(SetCSPIniValue("general", "host", value));
    EXPECT_FALSE(SetCSPHost(value));
    EXPECT_EQ(Slurp(home.CspIni()), before);
    EXPECT_EQ(Slurp(home.EnvFile()), env_before);
  }
  EXPECT_FALSE(SetCSPIniValue("general", "a\nb", "x"));
  EXPECT_EQ(Slurp(home.CspIni()), before);
}

TEST(CspSettings, StoredPasswordUnderKeyA) {
  SettingsHome home;
  ASSERT_TRUE(SetCSPIniUserAndPassword("alice", "senha-ção"));
  const std::string stored = GetCSPIniValue("pwd");
  auto key = KeyA();
  ASSERT_TRUE(key);
  EXPECT_EQ(stored, Scramble("senha-\xe7\xe3o", *key)) << "the device's Latin-1 bytes under key A";
  EXPECT_EQ(UserValue(home, "KORVAL_PKCS11_USER_PWD"), stored);
  EXPECT_EQ(GetCSPIniPassword(), "senha-ção");
  const std::string before = Slurp(home.CspIni());
  EXPECT_FALSE(SetCSPIniUserAndPassword("alice", "sixteen-chars-pw")) << "over 15 characters";
  EXPECT_FALSE(SetCSPIniUserAndPassword("a-user-of-16-chr", "pw"));
  EXPECT_FALSE(SetCSPIniUserAndPassword("alice", "euro€"));
  EXPECT_EQ(Slurp(home.CspIni()), before);
  ASSERT_TRUE(SetCSPIniUserAndPassword("bob", ""));
  EXPECT_EQ(GetCSPIniValue("pwd"), "");
  EXPECT_EQ(GetCSPIniPassword(), "");
  EXPECT_EQ(GetCSPIniValue("usr"), "bob");
}

TEST(CspSettings, ShowDialogSwitchGivesThePreviousCharacter) {
  SettingsHome home;
  EXPECT_EQ(SetCSPShowDlg('0'), '0');
  EXPECT_EQ(GetCSPIniValue("show_dlg"), "0");
  EXPECT_EQ(SetCSPShowDlg('1'), '0');
  EXPECT_EQ(SetCSPShowDlg('0'), '1');
}

TEST(CspSettings, SelfTestJudgesTheChildsExitAndEndsAHungOne) {
  SettingsHome home;
  ASSERT_TRUE(SetCSPHost("127.0.0.1"));
  ASSERT_TRUE(SetCSPIniUserAndPassword("alice", "pw"));
  const std::string child = home.root() + "/child.sh";
  const std::string marker = home.root() + "/ran";
  struct Case {
    const char *body;
    bool expected;
  } cases[] = {{"exit 0", true}, {"exit 1", false}, {"exec sleep 30", false}};
  for (const Case &c : cases) {
    WriteText(child, std::string("#!/bin/sh\necho \"$0\" > ") + marker + "\n" + c.body + "\n");
    fs::permissions(child, fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunCspSelfTest({child, std::chrono::milliseconds(1500)}), c.expected) << c.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.body;
    EXPECT_TRUE(fs::exists(marker));
    fs::remove(marker);
  }
  EXPECT_FALSE(RunCspSelfTest({home.root() + "/missing"}));
  ASSERT_TRUE(SetCSPIniValue("general", "pwd", ""));
  EXPECT_FALSE(RunCspSelfTest({child}));
  EXPECT_FALSE(fs::exists(marker)) << "no password: nothing is started";
}

TEST(AssistantIni, TsaAndPemDerKeys) {
  SettingsHome home;
  ScopedEnv tz("TZ", "UTC");
  tzset();
  std::string url;
  bool use = true;
  GetTsaSettings(&url, &use);
  EXPECT_EQ(url, "");
  EXPECT_FALSE(use);
  ASSERT_TRUE(SetTsaSettings("https://tsa.example/ts", true));
  GetTsaSettings(&url, &use);
  EXPECT_EQ(url, "https://tsa.example/ts");
  EXPECT_TRUE(use);
  ASSERT_TRUE(SetAssistantIniValue("tsa", "utilizar", "Sim"));
  GetTsaSettings(&url, &use);
  EXPECT_FALSE(use) << "the comparison is exact";
  ASSERT_TRUE(SetPemDerUpdate(true));
  EXPECT_EQ(GetAssistantIniValue("pem_der", "atualizacao"), "0");
  EXPECT_EQ(GetAssistantIniValue("pem_der", "atualizacao_"), "Thu Jan  1 00:00:00 1970");
  EXPECT_EQ(ReadPemDerUpdate(), 0);
  ASSERT_TRUE(SetPemDerUpdate(false, 1767225600));
  EXPECT_EQ(ReadPemDerUpdate(), 1767225600);
  EXPECT_EQ(FileMode(GetAssistantIniPath()), 0600u);
  EXPECT_EQ(GetFennikUserFolder(), home.root() + "/home/Zubera Fennik");
}

// With the root folder as home there is no per-user folder: callers fail, nothing is made at the root.
TEST(AssistantIni, NoHomeFolderIsRefused) {
  SettingsHome home;
  ScopedEnv root_home("HOME", "/");
  EXPECT_EQ(GetHomeFolder(), "");
  EXPECT_EQ(GetFennikUserFolder(), "");
  EXPECT_FALSE(EnsureSheetFont());
  EXPECT_NE(WritePukPdf("ABCD-EFGH-JK12-LM34", home.root() + "/sheet.pdf"), 0);
  EXPECT_FALSE(fs::exists("/Zubera Fennik"));
  EXPECT_FALSE(fs::exists(home.root() + "/sheet.pdf"));
}

}  // namespace
}  // namespace fennik

#include "qelvocsp/config_bag.h"

namespace fennik {
namespace {

using namespace fennik::testing;

TEST(CspSettings, OurFileIsTheCspsAndTheReverse) {
  SettingsHome home;
  ASSERT_TRUE(EnsureCspIniUsable());
  ASSERT_TRUE(SetCSPHost("10.1.2.3"));
  ASSERT_TRUE(SetCSPIniUserAndPassword("alice", "s3nha"));
  ASSERT_TRUE(SetCSPIniValue("containers", "ABCDEF0123", "K1;"));
  qelvocsp::CConfigBag bag(home.CspIni());
  ASSERT_TRUE(bag.read_config_bag());
  EXPECT_STREQ(bag.usr, "alice");
  EXPECT_STREQ(bag.pwd, "s3nha") << "the stored password decodes under the same key";
  EXPECT_STREQ(bag.host, "10.1.2.3");
  EXPECT_EQ(bag.port, 4433);
  EXPECT_EQ(bag.sess_timeout, 240);
  EXPECT_EQ(bag.show_dlg, 0);
  std::string name, key;
  ASSERT_TRUE(bag.nth_container(0, 2, &name, &key));
  EXPECT_EQ(name, "ABCDEF0123");
  EXPECT_EQ(key, "K1");

  // The CSP's object writes; the assistant reads.
  std::snprintf(bag.usr, sizeof bag.usr, "%s", "bob");
  std::snprintf(bag.pwd, sizeof bag.pwd, "%s", "outra-senha");
  std::snprintf(bag.host, sizeof bag.host, "%s", "10.9.9.9");
  bag.show_dlg = 1;
  ASSERT_TRUE(bag.write());
  EXPECT_EQ(GetCSPIniValue("usr"), "bob");
  EXPECT_EQ(GetCSPIniPassword(), "outra-senha");
  EXPECT_EQ(GetCSPIniValue("host"), "10.9.9.9");
  EXPECT_EQ(SetCSPShowDlg('0'), '1');
  EXPECT_EQ(FileMode(home.CspIni()), 0600u);
}

}  // namespace
}  // namespace fennik

#include "core/admin/credentials_form.h"

namespace fennik {
namespace {

TEST(CredentialsForm, SavesAndTestsWithTheCredentialPromptOffAndThenAsItWas) {
  SettingsHome home;
  ASSERT_TRUE(EnsureCspIniUsable());
  ASSERT_TRUE(SetCSPIniValue("general", "show_dlg", "1"));
  std::string show_dlg_during;
  for (bool passes : {true, false}) {
    CredentialsForm form([&] {
      show_dlg_during = GetCSPIniValue("show_dlg");
      return passes;
    });
    EXPECT_EQ(form.Test("10.2.2.2", "", "pw"), CredentialsForm::TestResult::kMissingFields);
    EXPECT_EQ(GetCSPIniValue("host"), "0.0.0.0") << "nothing saved without both fields";
    EXPECT_EQ(form.Test("10.2.2.2", "bob", "pw"),
              passes ? CredentialsForm::TestResult::kConnected : CredentialsForm::TestResult::kFailed);
    EXPECT_EQ(show_dlg_during, "0");
    EXPECT_EQ(GetCSPIniValue("show_dlg"), "1") << "restored whatever the test gave";
    EXPECT_EQ(GetCSPIniValue("host"), "10.2.2.2");
    EXPECT_EQ(GetCSPIniValue("usr"), "bob");
    EXPECT_EQ(GetCSPIniPassword(), "pw");
    ASSERT_TRUE(SetCSPIniValue("general", "host", "0.0.0.0"));
  }
}

}  // namespace
}  // namespace fennik
