// Login helpers that need no HSM: the access-token decoder and the local login digest.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "login.h"
#include "qelvolib.h"

namespace kelcon {
namespace {

TEST(ConsoleAccessToken, DecodesExactlyThirtyTwoBytes) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"YWxpY2UAAAAAAAAAAAAAADAxMjM0NTY3ODlBQkNERUY=", true},  // "alice" padded to 16, then 16 key bytes
      {"YWxpY2UAAAAAAAAAAAAAADAxMjM0NTY3ODlBQkNERQ==", false},  // 31 bytes
      {"YWxpY2UAAAAAAAAAAAAAADAxMjM0NTY3ODlBQkNERUZH", false},  // 33 bytes
      {"not*base64", false},
      {"", false},
      {"QQ", false},
  };
  for (const auto& c : cases) {
    uint8_t token[32] = {};
    EXPECT_EQ(DecodeAccessToken(c.text, token) == 0, c.ok) << c.text;
    if (c.ok) {
      EXPECT_STREQ(reinterpret_cast<const char*>(token), "alice");
      EXPECT_EQ(std::memcmp(token + 16, "0123456789ABCDEF", 16), 0);
    }
  }
}

TEST(ConsoleLoginDigest, ComputedLocallyAsSha1OfPasswordAndSalt) {
  // No session: the digest of the login password never needs the HSM.
  uint8_t input[37] = {};
  std::memcpy(input, "secret", 6);
  for (int i = 0; i < 20; ++i) input[16 + i] = static_cast<uint8_t>(i * 13 + 1);
  uint8_t* digest = nullptr;
  uint32_t digest_len = 0;
  ASSERT_EQ(HashLoginPassword(nullptr, ALG_SHA1, input, sizeof input, &digest, &digest_len, D_OFFLINE_HASH), 0);
  uint8_t expected[SHA_DIGEST_LENGTH];
  SHA1(input, sizeof input, expected);
  ASSERT_EQ(digest_len, sizeof expected);
  EXPECT_EQ(std::memcmp(digest, expected, sizeof expected), 0);
  DFree(digest);
}

}  // namespace
}  // namespace kelcon
