// The known answers of the "Hashing" test, made again by OpenSSL's command line over the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "selftests/crypto_tests.h"

namespace kelcon {
namespace {

// Recomputes each stored digest by piping the test text and its closing zero byte through an
// openssl child process, then compares the hex with the table entry at the same index.
std::string Dgst(const std::string& digest) {
  std::string command = "printf '" + std::string(kHashTestText) + "\\0' | openssl dgst -" + digest + " -r";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  pclose(p);
  return out.substr(0, out.find(' '));
}

TEST(HashingKnownAnswers, EqualOpensslOverTheTextAndItsZeroByte) {
  const char* digests[kHashKnownAnswerCount] = {"md5",    "sha1",     "",         "sha256",   "sha384",  "sha512",
                                                "sha224", "sha3-224", "sha3-256", "sha3-384", "sha3-512"};
  for (int i = 0; i < kHashKnownAnswerCount; ++i) {
    // Entry 2 has no digest name of its own: its answer is the MD5 hex followed by the SHA-1 hex,
    // 32 + 40 = 72 digits.
    std::string expected = i == 2 ? Dgst("md5") + Dgst("sha1") : Dgst(digests[i]);
    EXPECT_EQ(kHashKnownAnswers[i].digest_hex, expected) << kHashKnownAnswers[i].name;
  }
}

}  // namespace
}  // namespace kelcon
