// The scrambler: RC4 against RFC 6229 and the openssl command line, byte values, hex rules, limits.
#include "core/scrambler.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace fennik {
namespace {

using testing::RunCommand;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

std::vector<uint8_t> Keystream(const std::vector<uint8_t> &key, size_t n) {
  std::vector<uint8_t> zeros(n), out(n);
  qelvo::Rc4Crypt(key.data(), key.size(), zeros.data(), out.data(), n);
  return out;
}

TEST(Scrambler, Rc4MatchesRfc6229) {
  // RFC 6229, keys 0x0102030405 and 0x0102...10: keystream bytes 0 to 15.
  EXPECT_EQ(BytesToHexLower(Keystream({1, 2, 3, 4, 5}, 16).data(), 16), "b2396305f03dc027ccc3524a0a1118a8");
  std::vector<uint8_t> key16;
  for (uint8_t b = 1; b <= 16; ++b) key16.push_back(b);
  EXPECT_EQ(BytesToHexLower(Keystream(key16, 16).data(), 16), "9ac7cc9a609d1ef7b2932899cde41b97");
}

TEST(Scrambler, ScrambledFormIsOpensslRc4InUpperHex) {
  TempDir dir;
  const ScrambleKey key = {0x8e, 0x21, 0x05, 0x77, 0xc3, 0x19, 0xf0, 0x4a, 0x6b, 0xd2, 0x3e, 0x90, 0x11, 0xa7, 0x5c, 0xe8};
  const std::string key_hex = BytesToHexUpper(key.data(), key.size());
  for (const std::string &value : {std::string("s3nh@"), std::string("fennik-initialisation-password-of-42-chars"),
                                   std::string("\x01\x7f\x80\xff", 4)}) {
    WriteText(dir.path + "/in", value);
    std::string openssl = RunCommand("openssl enc -rc4 -provider legacy -provider default -nosalt -K " + key_hex +
                                     " -in " + dir.path + "/in | od -An -tx1 | tr -d ' \\n' | tr a-f A-F");
    EXPECT_EQ(Scramble(value, key), openssl) << value;
  }
}

TEST(Scrambler, EveryByteValueRoundTripsUnderKeyA) {
  TempDir dir;
  WriteText(dir.path + "/installation.ini", "stored_password_key = 00112233445566778899AABBCCDDEEFF\n"
                                            "start_token_key = FFEEDDCCBBAA99887766554433221100\n");
  ScopedEnv settings("HSM_INSTALLATION_SETTINGS", dir.path + "/installation.ini");
  auto key_a = KeyA();
  auto key_b = KeyB();
  ASSERT_TRUE(key_a && key_b);
  EXPECT_NE(*key_a, *key_b);
  // Every byte value 0x01 to 0xFF, in texts of at most 127 bytes.
  std::string low, high;
  for (int b = 0x01; b <= 0x7F; ++b) low.push_back(static_cast<char>(b));
  for (int b = 0x80; b <= 0xFE; ++b) high.push_back(static_cast<char>(b));
  for (const std::string &value : {low, high, std::string("\xff"), std::string()}) {
    auto hex = Scramble(value, *key_a);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), 2 * value.size());
    EXPECT_EQ(hex->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(Unscramble(*hex, *key_a), value);
    EXPECT_EQ(Unscramble([&] { std::string l = *hex; for (char &c : l) c = static_cast<char>(tolower(c)); return l; }(), *key_a), value) << "lower-case digits read the same";
  }
}

TEST(Scrambler, LimitsAndHexRules) {
  const ScrambleKey key{};
  EXPECT_TRUE(Scramble(std::string(127, 'p'), key));
  EXPECT_FALSE(Scramble(std::string(128, 'p'), key)) << "refused, never cut";
  EXPECT_FALSE(Unscramble(std::string(256, 'A'), key));
  EXPECT_FALSE(Unscramble("0G", key));
  EXPECT_EQ(HexToBytes("0aFfA"), (std::vector<uint8_t>{0x0a, 0xff, 0x0a}));
  EXPECT_EQ(HexToBytes(""), std::vector<uint8_t>{});
  EXPECT_FALSE(HexToBytes("zz"));
  EXPECT_EQ(BytesToHexUpper(HexToBytes("0aff")->data(), 2), "0AFF");
  // The installation's keys: missing or malformed settings give none.
  TempDir dir;
  WriteText(dir.path + "/installation.ini", "start_token_key = 0011\n");
  ScopedEnv settings("HSM_INSTALLATION_SETTINGS", dir.path + "/installation.ini");
  EXPECT_FALSE(KeyA());
  EXPECT_FALSE(KeyB());
}

}  // namespace
}  // namespace fennik
