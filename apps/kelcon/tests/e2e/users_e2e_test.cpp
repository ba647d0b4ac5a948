// The "Users" column against the emulator: users created with each second factor and then logging in
// with it (codes from oathtool, a certificate from openssl), block and type changes, the password policy,
// one's own password, and input refused before anything is sent.
#include <gtest/gtest.h>

#include <string>

#include "console_walk.h"
#include "e2e_common.h"

namespace kelcon_test {
namespace {

using hsmemu::EmulatorProcess;

// RFC 4226's test seed, as hexadecimal text.
const std::string kSeed = "3132333435363738393031323334353637383930";

std::string Otp(const std::string& args) {
  std::string code = Shell("oathtool " + args + " " + kSeed);
  while (!code.empty() && code.back() == '\n') code.pop_back();
  return code;
}

std::string UserState(EmulatorProcess& emu, const std::string& user) { return emu.Command("user-get " + user); }

// The dialogue of "Create" up to the second-factor choice, for a user of type User.
bool StartCreate(PtyConsole& c, const std::string& name, const std::string& password) {
  return Walk(c, {{"Option : ", "1"},
                  {"User ID: ", name},
                  Secret("Password: ", password),
                  Secret("Confirm password: ", password),
                  {"M of N Scheme (y/[n]): ", ""},
                  {"Require Two Factor Authentication (y/[n]): ", "y"}});
}

// The questions after the second factor: change at next logon and the five permissions, all ENTER.
bool FinishCreate(PtyConsole& c, const std::string& name) {
  return Walk(c, {{"Change Password at Next LogOn (y/[n]): ", ""},
                  {"Create/Remove Users (y/[n]): ", ""},
                  {"List Users (y/[n]): ", ""},
                  {"Monitor Remote Log (y/[n]): ", ""},
                  {"Backup/Restore (y/[n]): ", ""},
                  {"Firmware Update (y/[n]): ", ""},
                  See("User '" + name + "' successfully created.")});
}

TEST(ConsoleUsers, SecondFactorsWorkForTheirLogins) {
  TempDir dir;
  std::string key = dir / "dave.key", cert = dir / "dave.pem", hsm = dir / "hsm.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                         " -out " + cert + " -subj /CN=dave -days 2 2>/dev/null")
                            .c_str()),
            0);
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  WriteText(hsm, emu.ServerCertificatePem());
  {
    PtyConsole c(Args(emu, "alice"));
    ASSERT_TRUE(LogIn(c));

    // A time token: seed without echo, ENTER at the initial time and the step (0 and 30).
    ASSERT_TRUE(Choose(c, "16", "Users - Create"));
    ASSERT_TRUE(StartCreate(c, "bob", "secret1"));
    ASSERT_TRUE(Walk(c, {{"Option : ", "2"},
                         {"Seed Length (characters) [40]:", ""},
                         Secret("Seed Data : ", kSeed),
                         {"Initial Time (seconds) [0]: ", ""},
                         {"Time Step (seconds) [30]: ", ""}}));
    ASSERT_TRUE(FinishCreate(c, "bob"));
    EXPECT_EQ(c.transcript().find(kSeed), std::string::npos) << "the seed was shown";
    ASSERT_TRUE(Continue(c));

    // An event token, then resynchronised with two consecutive codes far ahead of its counter.
    ASSERT_TRUE(Choose(c, "16", "Users - Create"));
    ASSERT_TRUE(StartCreate(c, "carol", "secret1"));
    ASSERT_TRUE(Walk(c, {{"Option : ", "1"}, {"Seed Length (characters) [40]:", ""}, Secret("Seed Data : ", kSeed)}));
    ASSERT_TRUE(FinishCreate(c, "carol"));
    ASSERT_TRUE(Continue(c));
    ASSERT_TRUE(Choose(c, "19", "Users - Attributes"));
    ASSERT_TRUE(Walk(c, {{"User ID: ", "carol"},
                         See("Two Factor Auth      - OATH"),
                         {"Option : ", "4"},
                         {"Reset Two Factor Authentication (y/[n]): ", ""},
                         {"Synchronize OTP authentication (y/[n]): ", "y"},
                         {"Enter OTP: ", Otp("--hotp -c 500")},
                         {"Enter Next OTP: ", Otp("--hotp -c 501")},
                         See("User 'carol' successfully synchronized.")}));
    ASSERT_TRUE(Continue(c));

    // An X.509 second factor from a certificate file.
    ASSERT_TRUE(Choose(c, "16", "Users - Create"));
    ASSERT_TRUE(StartCreate(c, "dave", "secret1"));
    ASSERT_TRUE(Walk(c, {{"Option : ", "3"}, {"X.509 input file (local) : ", cert}}));
    ASSERT_TRUE(FinishCreate(c, "dave"));
    ASSERT_TRUE(Continue(c));
    EXPECT_EQ(Leave(c), 0);
  }
  EXPECT_NE(UserState(emu, "bob").find("oath=1"), std::string::npos) << UserState(emu, "bob");
  EXPECT_NE(UserState(emu, "dave").find("certificate=1"), std::string::npos) << UserState(emu, "dave");

  {
    PtyConsole bob(Args(emu, "bob", {"-o"}));
    ASSERT_TRUE(Walk(bob, {Secret("HSM User Password :", "secret1"),
                           {"OTP [optional, ENTER for none] : ", Otp("--totp")},
                           See("ID bob")}));
    EXPECT_EQ(Leave(bob), 0);
  }
  {
    PtyConsole carol(Args(emu, "carol", {"-o"}));
    ASSERT_TRUE(Walk(carol, {Secret("HSM User Password :", "secret1"),
                             {"OTP [optional, ENTER for none] : ", Otp("--hotp -c 502")},
                             See("ID carol")}));
    EXPECT_EQ(Leave(carol), 0);
  }
  {
    PtyConsole dave(Args(emu, "dave", {"-pri", key, "-pri_cer", cert, "-hsm_cer", hsm}));
    ASSERT_TRUE(Walk(dave, {Secret("Private key password :", ""), Secret("HSM User Password :", "secret1"),
                            See("ID dave")}));
    EXPECT_EQ(Leave(dave), 0);
  }
  EXPECT_GE(emu.Counter("logins.certificate"), 1);
  EXPECT_EQ(emu.Counter("logins.otp"), 2);
}

TEST(ConsoleUsers, AttributesPolicyAndOwnPassword) {
  auto emu = EmulatorProcess::Start(
      {.users = {{"alice", "secret", kOperator}, {"erin", "secret1", 0x10 | 0x40}}, .max_login_failures = 5});
  emu.Command("request-log on");
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));

  // Block, then unblock: the HSM's state follows. The library tells a blocked user by the failed logins
  // reaching the policy's limit, so the block shows once the user has failed five times.
  ASSERT_TRUE(Choose(c, "19", "Users - Attributes"));
  ASSERT_TRUE(Walk(c, {{"User ID: ", "erin"}, See("Blocked              - no"), {"Option : ", "3"},
                       {"Confirm blocking user 'erin' (y/[n]): ", "y"}, See("User 'erin' successfully blocked.")}));
  EXPECT_TRUE(emu.GetUser("erin").blocked);
  ASSERT_TRUE(Continue(c));
  emu.Command("user-set erin failures=5");
  ASSERT_TRUE(Choose(c, "19", "Users - Attributes"));
  ASSERT_TRUE(Walk(c, {{"User ID: ", "erin"}, See("Blocked              - yes"), {"Option : ", "3"},
                       {"Confirm unblocking user 'erin' (y/[n]): ", "y"}, See("User 'erin' successfully unblocked.")}));
  EXPECT_FALSE(emu.GetUser("erin").blocked);
  EXPECT_EQ(emu.GetUser("erin").failures, 0u);
  ASSERT_TRUE(Continue(c));

  // User to operator, and back with one permission.
  ASSERT_TRUE(Choose(c, "19", "Users - Attributes"));
  ASSERT_TRUE(Walk(c, {{"User ID: ", "erin"}, {"Option : ", "2"}, {"Continue (y/[n]):", "y"},
                       See("User 'erin' changed type to  'Operator' successfully.")}));
  EXPECT_NE(emu.GetUser("erin").mask & 0x80, 0u);
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Choose(c, "19", "Users - Attributes"));
  ASSERT_TRUE(Walk(c, {{"User ID: ", "erin"},
                       See(" 3 - Two Factor Authentication"),
                       {"Option : ", "1"},
                       {"Continue (y/[n]):", "y"},
                       {"Create/Remove Users (y/[n]): ", ""},
                       {"List Users (y/[n]): ", "y"},
                       {"Monitor Remote Log (y/[n]): ", ""},
                       {"Backup/Restore (y/[n]): ", "y"},
                       {"Firmware Update (y/[n]): ", ""},
                       See("User 'erin' changed type to  'User' successfully.")}));
  EXPECT_EQ(emu.GetUser("erin").mask & 0x3F0, 0x40u | 0x100u);
  ASSERT_TRUE(Continue(c));

  // The policy: one edit, then ENTER everywhere sends what was read, with byte 2 cleared.
  ASSERT_TRUE(Choose(c, "21", "Users - Password Policy"));
  ASSERT_TRUE(Walk(c, {See("Number of invalid logins before block (0 for disabled): 5"),
                       {"Do you want to edit it (y/[n]): ", "y"},
                       {"Minimal length (8-16): ", "10"},
                       {"Number of special characters : ", "1"},
                       {"Number of uppercase characters : ", "2"},
                       {"Number of lowercase characters : ", "3"},
                       {"Number of invalid logins before block (0 for disabled): ", ""},
                       {"Number of days for expiration (0 for disabled) : ", "30"},
                       See("Policy changed successfully.")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Choose(c, "21", "Users - Password Policy"));
  ASSERT_TRUE(Walk(c, {See("Minimal length : 10"), {"Do you want to edit it (y/[n]): ", "y"},
                       {"Minimal length (8-16): ", ""}, {"Number of special characters : ", ""},
                       {"Number of uppercase characters : ", ""}, {"Number of lowercase characters : ", ""},
                       {"Number of invalid logins before block (0 for disabled): ", ""},
                       {"Number of days for expiration (0 for disabled) : ", ""}, See("Policy changed successfully.")}));
  ASSERT_TRUE(Continue(c));
  // Both sets carried operation 1 and the bytes 5, 30, 0, 10, 1, 2, 3.
  EXPECT_EQ(emu.Command("request-log-find %01%05%1E%00%0A%01%02%03"), "2");

  // "My Password" twice: the second change checks the password set by the first.
  for (const auto& [old_password, new_password] : {std::pair{"secret", "PassWord#12"}, std::pair{"PassWord#12", "NewPass#Word9"}}) {
    ASSERT_TRUE(Choose(c, "22", "Users - My Password"));
    ASSERT_TRUE(Walk(c, {Secret("Old Password: ", old_password), Secret("New Password: ", new_password),
                         Secret("Confirm new password: ", new_password), See("Password changed successfully.")}));
    ASSERT_TRUE(Continue(c));
  }
  EXPECT_TRUE(emu.PasswordIs("alice", "NewPass#Word9"));
  ASSERT_TRUE(Choose(c, "22", "Users - My Password"));
  ASSERT_TRUE(Walk(c, {Secret("Old Password: ", "PassWord#12"), See("Invalid password!")}));
  ASSERT_TRUE(Continue(c));

  // Refused before anything travels: a 17-character user ID and a 39-digit seed.
  int64_t creates = emu.Counter("requests.21");
  ASSERT_TRUE(Choose(c, "16", "Users - Create"));
  ASSERT_TRUE(Walk(c, {{"Option : ", "1"}, {"User ID: ", "abcdefghijklmnopq"}, See("Invalid string length.")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Choose(c, "16", "Users - Create"));
  ASSERT_TRUE(StartCreate(c, "frank", "secret1"));
  ASSERT_TRUE(Walk(c, {{"Option : ", "1"},
                       {"Seed Length (characters) [40]:", ""},
                       Secret("Seed Data : ", kSeed.substr(1)),
                       See("Error! the Seed Data informed has 39 characters, 40 are expected."),
                       See("Operation cancelled!")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(emu.Counter("requests.21"), creates);
  EXPECT_EQ(Leave(c), 0);
}

}  // namespace
}  // namespace kelcon_test
