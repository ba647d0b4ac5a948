// Start tokens: sizes, round trips, randomness, limits, and the RC4 layer checked with openssl.
#include "core/device/start_token.h"

#include <gtest/gtest.h>

#include "core/scrambler.h"
#include "support/settings_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;

// Builds tokens from a password P and a word W, reads them back, and takes one apart with openssl.
// Under the RC4 layer a token is a row of three-byte groups: a byte of P, a random byte and a byte
// of W, with 0x95 filling up the shorter part. Its text is twice as long in hexadecimal digits.
// Each test creates SettingsHome first, because the keys come from the installation settings found
// there.
TEST(StartToken, BuildsAndParsesBack) {
  SettingsHome home;
  const std::string token = BuildStartToken("s3nha-P8", "FNK42");
  EXPECT_EQ(token.size(), 48u) << "P of 8 and W of 5: 3 x 8 bytes";
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(ParseStartToken(token), (StartTokenParts{"s3nha-P8", "FNK42"}));
  const std::string again = BuildStartToken("s3nha-P8", "FNK42");
  EXPECT_NE(again, token) << "the filler is random";
  EXPECT_EQ(ParseStartToken(again), (StartTokenParts{"s3nha-P8", "FNK42"}));
  // Lower-case digits read the same; the longest parts fit 252 digits.
  std::string lower = token;
  for (char &c : lower) c = static_cast<char>(tolower(c));
  EXPECT_EQ(ParseStartToken(lower).word, "FNK42");
  // 42 groups of 3 bytes are 126 bytes, or 252 digits; the one-letter word is filled up with 41
  // bytes of 0x95.
  const std::string longest = BuildStartToken(std::string(42, 'p'), "W");
  EXPECT_EQ(longest.size(), 252u);
  EXPECT_EQ(ParseStartToken(longest), (StartTokenParts{std::string(42, 'p'), "W"}));
}

TEST(StartToken, RefusesWhatItCannotCarry) {
  SettingsHome home;
  // 0x95 marks where the shorter part ends, so a part that contains it could not be told from its
  // filling when read back.
  const std::string pad(1, static_cast<char>(0x95));
  const std::pair<std::string, std::string> refused[] = {
      {"", ""}, {std::string(43, 'p'), "W"}, {"p", std::string(43, 'w')}, {"p" + pad, "W"}, {"p", "W" + pad},
      {std::string("p\0q", 3), "W"},
  };
  for (const auto &[p, w] : refused) EXPECT_EQ(BuildStartToken(p, w), "") << p.size() << "/" << w.size();
  // In order: an odd number of digits, characters that are not digits, more than 252 digits, and
  // an odd number again. Each gives empty parts and no partial result.
  for (const std::string &bad : {std::string("0"), std::string("ZZ"), std::string(256, 'A'), std::string("ABC")}) {
    EXPECT_EQ(ParseStartToken(bad), StartTokenParts{}) << bad;
  }
  // Without key B nothing is built or read.
  WriteText(home.root() + "/installation.ini", "stored_password_key = " + std::string(kKeyAHex) + "\n");
  EXPECT_EQ(BuildStartToken("p", "W"), "");
}

TEST(StartToken, RC4LayerIsOpensslRc4UnderKeyB) {
  SettingsHome home;
  const std::string token = BuildStartToken("abcdefgh", "W1234");
  WriteText(home.root() + "/token.hex", token);
  // The digits are turned back into raw bytes before openssl deciphers them. RC4 is in the legacy
  // provider, and naming one provider stops the default from loading by itself, so both are named.
  const std::string plain = RunCommand("python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(open(sys.argv[1]).read()))' " +
                                       home.root() + "/token.hex | openssl enc -d -rc4 -provider legacy "
                                       "-provider default -nosalt -K " + std::string(kKeyBHex));
  ASSERT_EQ(plain.size(), 24u);
  // Eight groups, as P is the longer part. "W1234" ends after group 4, so groups 5 to 7 carry
  // 0x95. The middle byte is random and is not compared.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(plain[3 * i], "abcdefgh"[i]);
    EXPECT_EQ(plain[3 * i + 2], i < 5 ? "W1234"[i] : static_cast<char>(0x95));
  }
}

}  // namespace
}  // namespace fennik
