// Offline HOTP against the published values of RFC 4226 and RFC 6238, the reference implementation's
// options, and oathtool on seeds and counters of every size.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "oath/oath_internal.h"
#include "oath_support.h"

namespace {

using oath_test::kRfcSeedHex;

const std::vector<uint8_t> kSeed = qelvo_test::FromHex(kRfcSeedHex);

std::string Offline(const std::vector<uint8_t> &seed, uint64_t counter, int32_t digits, int32_t check = 0,
                    int32_t offset = -1) {
  char out[16];
  memset(out, 'x', sizeof out);
  EXPECT_EQ(DGenerateHOTPOffline(seed.data(), static_cast<uint32_t>(seed.size()), counter, digits, check, offset, out), 0);
  return out;
}

TEST(OfflineHotp, PublishedValues) {
  // RFC 4226 Appendix D: 6 digits, dynamic truncation.
  const char *hotp[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t c = 0; c < 10; ++c) EXPECT_EQ(Offline(kSeed, c, 6), hotp[c]) << c;
  // RFC 6238 Appendix B (SHA-1, 8 digits): the counter is floor(T / 30). 1111111109 gives a leading zero.
  const std::pair<uint64_t, const char *> totp[] = {{59, "94287082"},          {1111111109, "07081804"},
                                                    {1111111111, "14050471"},  {1234567890, "89005924"},
                                                    {2000000000, "69279037"},  {20000000000, "65353130"}};
  for (auto &[t, value] : totp) EXPECT_EQ(Offline(kSeed, t / 30, 8), value) << t;
}

TEST(OfflineHotp, ReferenceOptions) {
  // Nine digits are eight; the check digit makes "755224" into a Luhn-valid "7552243".
  EXPECT_EQ(Offline(kSeed, 1, 9), Offline(kSeed, 1, 8));
  EXPECT_EQ(Offline(kSeed, 0, 6, 1), "7552243");
  EXPECT_EQ(qelvo::HotpChecksumDigit(0, 6), 0u);
  EXPECT_EQ(qelvo::HotpChecksumDigit(755224, 6), 3u);
  // Offsets 16 and -1 are dynamic truncation; offset 3 takes bytes 3 to 6 of the HMAC.
  EXPECT_EQ(Offline(kSeed, 4, 6, 0, 16), "338314");
  EXPECT_EQ(Offline(kSeed, 4, 6, 0, -1), "338314");
  uint8_t msg[8] = {0, 0, 0, 0, 0, 0, 0, 4}, h[20];
  unsigned n = 0;
  HMAC(EVP_sha1(), kSeed.data(), static_cast<int>(kSeed.size()), msg, 8, h, &n);
  const uint32_t bin = (uint32_t(h[3] & 0x7F) << 24) | (uint32_t(h[4]) << 16) | (uint32_t(h[5]) << 8) | h[6];
  char expected[16];
  snprintf(expected, sizeof expected, "%06u", bin % 1000000);
  EXPECT_EQ(Offline(kSeed, 4, 6, 0, 3), expected);
}

TEST(OfflineHotp, RefusesWhatHasNoValue) {
  char out[16] = "junk";
  EXPECT_EQ(DGenerateHOTPOffline(kSeed.data(), 20, 0, -1, 0, -1, out), D_INVALID_PARAM);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(DGenerateHOTPOffline(nullptr, 20, 0, 6, 0, -1, out), D_INVALID_PARAM);
  EXPECT_EQ(DGenerateHOTPOffline(kSeed.data(), 20, 0, 6, 0, -1, nullptr), D_INVALID_PARAM);
}

TEST(OfflineHotp, EqualsOathtool) {
  // Seeds from 1 to 64 bytes, counters small and past 32 bits, 6 to 8 digits.
  const std::pair<size_t, uint64_t> cases[] = {{1, 0}, {10, 7}, {20, 123456}, {32, 0xFFFFFFFFull + 5}, {64, 1ull << 40}};
  int digits = 6;
  for (auto &[size, counter] : cases) {
    std::vector<uint8_t> seed(size);
    RAND_bytes(seed.data(), static_cast<int>(seed.size()));
    const std::string hex = qelvo_test::Hex(seed.data(), seed.size());
    EXPECT_EQ(Offline(seed, counter, digits), oath_test::OathHotp(hex, counter, digits)) << hex << " " << counter;
    digits = digits == 8 ? 6 : digits + 1;
  }
}

}  // namespace
