// The login's digests against outside references: the RFC 4493 AES-CMAC vectors, and MD5, SHA3-224
// and CMAC answers computed by OpenSSL's command line.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conn/auth.h"
#include "test_env.h"

using namespace qelvo;

namespace {

using qelvo_test::FromHex;

std::string ToHex(const uint8_t *p, size_t n) { return qelvo_test::Hex(p, n); }

// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string &cmd) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  // If the pipe can't be opened the result stays empty, and LastWord keeps it empty, so the
  // comparison with a real digest fails.
  if (!f) return out;
  char buf[512];
  while (fgets(buf, sizeof(buf), f)) out += buf;
  pclose(f);
  return out;
}

// The hex digest at the end of an "openssl dgst" / "openssl mac" line.
std::string LastWord(const std::string &line) {
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // A line such as "MD5(file)= ab12" gives "ab12", as the last space is found. A line with neither
  // separator is taken whole.
  size_t sp = s.find_last_of(" =");
  std::string w = sp == std::string::npos ? s : s.substr(sp + 1);
  // ToHex writes lower case, so upper-case output must be folded first. The cast is needed because
  // tolower is undefined for a negative char.
  for (char &c : w) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return w;
}

TEST(AesCmac, Rfc4493Vectors) {
  const auto key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto msg = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710");
  // Each case digests a prefix of the same 64 bytes. Lengths 16 and 64 end on a whole block; 0 and
  // 40 (two blocks and 8 bytes) need CMAC's padded last block.
  struct Case {
    size_t len;
    const char *mac;
  } cases[] = {
      {0, "bb1d6929e95937287fa37d129b756746"},
      {16, "070a16b46b4d4144f79bdd9dd04a287c"},
      {40, "dfa66747de9ae63030ca32611497c827"},
      {64, "51f0bebf7e3b9d92fc49741779363cfe"},
  };
  for (const Case &c : cases) {
    uint8_t out[16];
    ASSERT_TRUE(AesCmac(key.data(), key.size(), msg.data(), c.len, out)) << c.len;
    EXPECT_EQ(ToHex(out, 16), c.mac) << c.len;
  }
  uint8_t out[16];
  EXPECT_FALSE(AesCmac(key.data(), 15, msg.data(), 16, out));
}

TEST(Digests, AnswersMatchOpenSslCommandLine) {
  qelvo_test::TempDir dir;
  const std::string file = dir.path() + "/data.bin";
  std::vector<uint8_t> data(132);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  // The stream is a temporary destroyed at the end of this statement, so the file is flushed and
  // closed before openssl reads it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());

  for (const char *name : {"md5", "sha3-224"}) {
    uint8_t out[64];
    // Goes in as the room in out and comes back as the digest's size: 16 for md5, 28 for sha3-224.
    uint32_t len = sizeof(out);
    ASSERT_TRUE(DigestByName(name, data.data(), data.size(), out, &len)) << name;
    EXPECT_EQ(ToHex(out, len), LastWord(RunCommand(std::string("openssl dgst -") + name + " " + file))) << name;
    // A null output asks for the size alone, so a capacity of 0 is accepted here, while a real
    // buffer one byte short is refused below.
    uint32_t size_only = 0;
    ASSERT_TRUE(DigestByName(name, data.data(), data.size(), nullptr, &size_only));
    EXPECT_EQ(size_only, len);
    uint32_t short_len = len - 1;
    EXPECT_FALSE(DigestByName(name, data.data(), data.size(), out, &short_len));
  }
  uint32_t len = 64;
  uint8_t out[64];
  EXPECT_FALSE(DigestByName("no-such-digest", data.data(), data.size(), out, &len));

  const std::string hexkey = "000102030405060708090a0b0c0d0e0f";
  uint8_t mac[16];
  ASSERT_TRUE(AesCmac(FromHex(hexkey).data(), 16, data.data(), data.size(), mac));
  EXPECT_EQ(ToHex(mac, 16),
            LastWord(RunCommand("openssl mac -cipher AES-128-CBC -macopt hexkey:" + hexkey + " -in " + file + " CMAC")));
}

// The response of each challenge scheme, built from the digests checked above: B is K, the
// challenge, then the one-time password.
TEST(ModCoreAuthDigest, SchemesDeriveTheKeyThenDigestTheBuffer) {
  uint8_t password[16] = {'p', 'w'};
  const auto challenge = FromHex("00112233445566778899aabbccddeeff");
  const std::string otp = "123456";
  for (int32_t scheme : {kSchemeMd5, kSchemeSha3, kSchemeCmac}) {
    uint8_t buf[kDigestInputMax] = {};
    memcpy(buf + 16, challenge.data(), 16);
    memcpy(buf + 32, otp.data(), otp.size());
    // K takes bytes 0 to 15, the challenge 16 to 31 and the one-time password the rest: 32 + 6 =
    // 38 bytes.
    const uint32_t len = static_cast<uint32_t>(32 + otp.size());
    uint8_t r[16];
    ASSERT_TRUE(ModCoreAuthDigest(scheme, password, buf, len, r)) << scheme;

    uint8_t k[16], expect[16], full[64];
    uint32_t n = sizeof(full);
    uint8_t input[kDigestInputMax];
    memcpy(input, buf, len);
    if (scheme == kSchemeCmac) {
      const uint8_t zero[16] = {};
      // Here K is the CMAC of one zero block under the password, and the response is a second
      // CMAC, keyed with K, over the buffer that starts with K.
      ASSERT_TRUE(AesCmac(password, 16, zero, 16, k));
      memcpy(input, k, 16);
      ASSERT_TRUE(AesCmac(k, 16, input, len, expect));
    } else {
      const char *md = scheme == kSchemeMd5 ? "md5" : "sha3-224";
      ASSERT_TRUE(DigestByName(md, password, 16, full, &n));
      // The first 16 bytes of the digest become K, so the 28 bytes of SHA3-224 are cut while MD5
      // fits exactly.
      memcpy(k, full, 16);
      memcpy(input, k, 16);
      // The call above lowered n to the digest's size; the capacity must be restored before n is
      // used again.
      n = sizeof(full);
      ASSERT_TRUE(DigestByName(md, input, len, full, &n));
      memcpy(expect, full, 16);
    }
    EXPECT_EQ(memcmp(buf, k, 16), 0) << scheme;  // K was written into B
    EXPECT_EQ(ToHex(r, 16), ToHex(expect, 16)) << scheme;
  }
  uint8_t buf[32] = {}, r[16];
  EXPECT_FALSE(ModCoreAuthDigest(7, password, buf, 32, r));
}

}  // namespace
