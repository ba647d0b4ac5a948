// Key ceremonies end to end on a pseudo-terminal against the emulator: three components for three
// custodians (each screen cleared with its scroll-back), keys under a DES/3DES key-encryption key in
// every layout, and clear keys typed in hexadecimal. Check values are checked with OpenSSL.
#include <gtest/gtest.h>

#include <string>

#include "dialog.h"
#include "e2e_common.h"

namespace kelcon_test {
namespace {

using hsmemu::EmulatorProcess;

constexpr const char* kClear = "\x1b[H\x1b[2J\x1b[3J";

std::string XorHex(const std::string& a, const std::string& b) {
  std::string x = FromHex(a), y = FromHex(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) x[i] = static_cast<char>(x[i] ^ y[i]);
  return hsmemu::ToHex(x);
}

// Reads the check value that the attributes screen shows for `name`; back at the main menu after.
std::string CheckValueOnScreen(PtyConsole& console, const std::string& name) {
  if (!Walk(console, {{"Option: ", "3"}, {"Name (HSM) : ", name}}) || !See(console, "KCV : ") || !See(console, "\n")) {
    return "";
  }
  std::string kcv = HexAfter(console.transcript(), "KCV : ");
  if (!Walk(console, {{"Option : ", "0"}}) || !Continue(console)) return "";
  return kcv;
}

TEST(ConsoleCeremonies, ComponentsOutAndInAgainForThreeCustodians) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  PtyConsole console(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "1"}, {"Option: ", "2"}, {"Key Name (HSM) : ", "zpk"}, {"Option : ", "2"},
                             {"Exportable (y/[n]):", "y"}}));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}}));
  const std::string original = CheckValueOnScreen(console, "zpk");
  ASSERT_EQ(original.size(), 6u);

  // The export: one screen per component, each hidden before the next custodian comes.
  ASSERT_TRUE(Walk(console, {{"Option: ", "5"}, {"Option: ", "1"}, {"Option: ", "4"}, {"Key Name (HSM) : ", "zpk"},
                             {"Use JCB format (y/[n]): ", ""}, {"Press ENTER key to continue...", ""}}));
  std::string components[3], checks[3];
  for (int n = 1; n <= 3; ++n) {
    const std::string heading = "Key material Part " + std::to_string(n) + ":";
    ASSERT_TRUE(See(console, "Key Check Value:"));
    ASSERT_TRUE(See(console, "Press ENTER key to continue..."));
    const std::string& t = console.transcript();
    components[n - 1] = HexAfter(t.substr(0, t.rfind("Key Check Value:")), heading);
    checks[n - 1] = HexAfter(t, "Key Check Value:");
    EXPECT_EQ(components[n - 1].size(), 48u);
    EXPECT_EQ(checks[n - 1].size(), 6u);
    // Cleared with its scroll-back right before this custodian's screen, and again before the next one.
    size_t shown = t.rfind(heading);
    EXPECT_NE(t.rfind(kClear, shown), std::string::npos);
    if (n > 1) {
      EXPECT_EQ(t.find(components[n - 2], t.rfind(kClear, shown)), std::string::npos);
    }
    console.Answer("\r");
    ASSERT_TRUE(See(console, "Part " + std::to_string(n) + " exported successfully."));
    size_t hidden = console.transcript().rfind("exported successfully.");
    EXPECT_GT(console.transcript().rfind(kClear, hidden), shown);
    ASSERT_TRUE(Walk(console, {{"Press ENTER key to continue...", ""}}));
  }
  ASSERT_TRUE(See(console, "Final Key Check Value:"));
  ASSERT_TRUE(See(console, "Key exported successfully."));
  const std::string final_check = HexAfter(console.transcript(), "Final Key Check Value:");
  EXPECT_EQ(final_check, original);
  // The key is the XOR of the three components, and OpenSSL finds the same check value for it.
  const std::string key = XorHex(XorHex(components[0], components[1]), components[2]);
  EXPECT_EQ(OpensslCheckValue("des-ede3", key, 8), original);
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}}));

  // The import: a wrong check value three times goes on to the next custodian; the ceremony then
  // ends with ENTER and nothing is made.
  const std::string wrong = checks[0] == "000000" ? "111111" : "000000";
  ASSERT_TRUE(Walk(console, {{"Option: ", "4"}, {"Option: ", "1"}, {"Option: ", "3"}, {"Option : ", "2"},
                             {"Key Name (HSM) : ", "zpk2"}, {"Option : ", "2"}, {"Press ENTER key to continue...", ""}}));
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(Walk(console, {{"Key material Part 1 (48 hexadecimal characters) :", components[0]},
                               {"Key Check Value (6 hexadecimal characters) :", wrong}}));
    ASSERT_TRUE(See(console, "Key and Check Value doesn't match. Please try again..."));
  }
  ASSERT_TRUE(Walk(console, {{"Press ENTER key to continue...", ""}, {"Key material Part 2 (48 hexadecimal characters) :", ""}}));
  ASSERT_TRUE(See(console, "Operation cancelled!"));
  ASSERT_TRUE(Continue(console));
  EXPECT_THROW(emu.Command("obj-get owner=alice name=zpk2"), hsmemu::EmulatorError);

  // Then a good ceremony, with a component typed with a character too many (refused, asked again) and
  // the HSM's answer to a probe between custodians lost: the import still ends well.
  std::vector<Step> ceremony = {{"Option: ", "3"}, {"Option : ", "2"}, {"Key Name (HSM) : ", "zpk2"},
                                {"Option : ", "2"}};
  for (int n = 0; n < 3; ++n) {
    ceremony.push_back({"Press ENTER key to continue...", ""});
    const std::string heading = "Key material Part " + std::to_string(n + 1) + " (48 hexadecimal characters) :";
    if (n == 1) ceremony.push_back({heading, components[n] + "0"});
    ceremony.push_back({n == 1 ? "Invalid input. Must be 48 hexadecimal characters" : heading, components[n]});
    ceremony.push_back({"Key Check Value (6 hexadecimal characters) :", checks[n]});
  }
  ceremony.push_back({"Press ENTER key to continue...", ""});
  ceremony.push_back({"Final Key Check Value (6 hexadecimal characters) :", final_check});
  emu.RefuseAfter(5000, 1, 1);  // the second probe of the ceremony
  ASSERT_TRUE(Walk(console, ceremony));
  ASSERT_TRUE(See(console, "Key imported successfully."));
  ASSERT_TRUE(See(console, "Key zpk2 : 3des168, 192 bits, "));
  ASSERT_TRUE(Continue(console));
  // A failure of the HSM at the end of a ceremony: reported, and the next choice works.
  ceremony[2].answer = "zpk3";
  emu.RefuseNext(5105, 30005);
  ASSERT_TRUE(Walk(console, ceremony));
  ASSERT_TRUE(See(console, "Error importing key."));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}}));
  EXPECT_EQ(CheckValueOnScreen(console, "zpk2"), original);
  EXPECT_EQ(emu.Counter("injected_refusals"), 2);  // the probe and the import were both refused
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}}));
  EXPECT_EQ(console.Wait(), 0);
}

TEST(ConsoleCeremonies, KeyEncryptionKeyLayoutsAndClearKeys) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  PutObject(emu, "alice", "kek", 3, FromHex("0123456789abcdeffedcba987654321089abcdef01234567"));
  PutObject(emu, "alice", "k112", 2, FromHex("c1c1c1c1c1c1c1c1a2a2a2a2a2a2a2a2"), 1);
  PtyConsole console(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(console));
  const std::string original = CheckValueOnScreen(console, "k112");
  ASSERT_EQ(original, OpensslCheckValue("des-ede", "c1c1c1c1c1c1c1c1a2a2a2a2a2a2a2a2", 8));

  const struct {
    const char* option;
    const char* name;
    size_t check_digits;
  } modes[] = {{"1", "Raw", 6}, {"2", "VISA 1", 6}, {"3", "JCB", 16}};
  for (const auto& mode : modes) {
    ASSERT_TRUE(Walk(console, {{"Option: ", "5"}, {"Option: ", "1"}, {"Option: ", "1"}, {"Key Name (HSM) : ", "k112"},
                               {"Key Encryption Key (DES or 3DES) (HSM): ", "kek"}, {"Option : ", mode.option}}));
    ASSERT_TRUE(See(console, "Key Check Value:"));
    ASSERT_TRUE(See(console, "Press ENTER key to continue..."));
    const std::string block = HexAfter(console.transcript(), "Out Block:");
    const std::string check = HexAfter(console.transcript(), "Key Check Value:");
    EXPECT_EQ(block.size(), 32u) << mode.name;
    EXPECT_EQ(check.size(), mode.check_digits) << mode.name;
    EXPECT_EQ(check.substr(0, 6), original) << mode.name;
    console.Answer("\r");
    const std::string imported = std::string("k112_") + mode.option;
    ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}, {"Option: ", "4"}, {"Option: ", "1"},
                               {"Option: ", "1"}, {"Key Encryption Key (DES or 3DES) (HSM): ", "kek"},
                               {"Imported Key Name (HSM): ", imported}, {"Option : ", "2"},
                               {"Exportable (y/[n]):", ""}, {"Option : ", mode.option},
                               {"Multiple keys (y/[n]): ", ""}, {"Press ENTER key to continue...", ""},
                               {"Key material Part 1 (32 hexadecimal characters) :", block},
                               {"Key Check Value (6 hexadecimal characters) :", check.substr(0, 6)},
                               {"Press ENTER key to continue...", ""}}));
    ASSERT_TRUE(See(console, std::string("Operation Type :         ") + mode.name));
    ASSERT_TRUE(See(console, "Key imported successfully."));
    ASSERT_TRUE(Continue(console));
    ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}}));
    EXPECT_EQ(CheckValueOnScreen(console, imported), original) << mode.name;
  }

  // A DES key never asks for several parts; a 3DES-168 key in three parts asks three of 16 digits.
  ASSERT_TRUE(Walk(console, {{"Option: ", "4"}, {"Option: ", "1"}, {"Option: ", "1"},
                             {"Key Encryption Key (DES or 3DES) (HSM): ", "kek"},
                             {"Imported Key Name (HSM): ", "parts"}, {"Option : ", "3"}, {"Exportable (y/[n]):", ""},
                             {"Option : ", "1"}, {"Multiple keys (y/[n]): ", "y"}, {"Press ENTER key to continue...", ""},
                             {"Press ENTER key to continue...", ""},
                             {"Key material Part 1 (16 hexadecimal characters) :", ""}}));
  ASSERT_TRUE(See(console, "Operation cancelled!"));
  EXPECT_NE(console.transcript().find("Multiple parts :         yes"), std::string::npos);
  ASSERT_TRUE(Continue(console));

  // Clear keys: an HMAC SHA-256 key of 63 digits is refused and asked again; DES is 16 digits.
  const std::string hmac(64, 'a');
  ASSERT_TRUE(Walk(console, {{"Option: ", "4"}, {"Option : ", "6"}, {"Option : ", "4"}, {"Key Name (HSM) : ", "hm"},
                             {"Exportable (y/[n]):", "y"}, {"Key material (64 hexadecimal characters) :", hmac.substr(1)},
                             {"Invalid input. Must be 64 hexadecimal characters", hmac}}));
  ASSERT_TRUE(See(console, "Key imported successfully."));
  ASSERT_TRUE(See(console, "Key hm : hmac-sha-256, 256 bits,  exportable,  encrypted"));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "4"}, {"Option : ", "2"}, {"Key Name (HSM) : ", "clear3"}, {"Option : ", "2"},
                             {"Exportable (y/[n]):", ""},
                             {"Key material (48 hexadecimal characters) :", "0123456789abcdeffedcba987654321089abcdef01234567"}}));
  ASSERT_TRUE(See(console, "Key clear3 : 3des168, 192 bits, not exportable,  encrypted"));
  ASSERT_TRUE(Continue(console));
  const std::string aes_key = "2b7e151628aed2a6abf7158809cf4f3c";
  ASSERT_TRUE(Walk(console, {{"Option: ", "4"}, {"Option : ", "4"}, {"Key Name (HSM) : ", "clearaes"}, {"Option : ", "1"},
                             {"Exportable (y/[n]):", ""}, {"Key material (32 hexadecimal characters) :", aes_key}}));
  ASSERT_TRUE(See(console, "Key clearaes : aes128, 128 bits, not exportable,  encrypted"));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}}));
  // Keys brought in through the library: their check values are OpenSSL's.
  EXPECT_EQ(CheckValueOnScreen(console, "clear3"),
            OpensslCheckValue("des-ede3", "0123456789abcdeffedcba987654321089abcdef01234567", 8));
  EXPECT_EQ(CheckValueOnScreen(console, "clearaes"), OpensslCheckValue("aes-128-ecb", aes_key, 16));

  // The LMK export of a DES-family key, and its refusal of another kind.
  ASSERT_TRUE(Walk(console, {{"Option: ", "5"}, {"Option: ", "1"}, {"Option: ", "2"}, {"Key Name (HSM) : ", "k112"},
                             {"Output File (local) (ENTER to dump on screen) : ", ""}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "2"}, {"Key Name (HSM) : ", "hm"}}));
  ASSERT_TRUE(See(console, "Error invalid key."));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}}));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}}));
  EXPECT_EQ(console.Wait(), 0);
}

}  // namespace
}  // namespace kelcon_test
