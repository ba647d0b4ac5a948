// The stored-password codec against OpenSSL's RC4 (values made with `openssl enc -rc4 -provider legacy`).
#include "qelvo_common/installation_settings.h"
#include "qelvo_common/stored_password.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>

namespace {

// The same 16 bytes as the hex text in the settings file of the last test; the two must change
// together.
constexpr qelvo::StoredPasswordKey kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(StoredPassword, Rc4KeystreamEqualsOpenSsl) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // RC4 XORs its keystream with the input, so zeros bring out the bare keystream.
  const uint8_t zeros[16] = {};
  uint8_t out[16];
  qelvo::Rc4Crypt(key, sizeof key, zeros, out, sizeof out);
  const uint8_t expected[16] = {0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7,
                                0xb2, 0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b, 0x97};
  EXPECT_EQ(0, memcmp(out, expected, sizeof out));
}

TEST(StoredPassword, EncodesAsUpperHexOfRc4) {
  // Six characters give twelve digits: neither a length nor a terminator is stored.
  EXPECT_EQ(qelvo::EncodeStoredPassword("secret", kKey), "F63ECF25F753");
  EXPECT_EQ(qelvo::DecodeStoredPassword("F63ECF25F753", kKey), "secret");
  EXPECT_EQ(qelvo::DecodeStoredPassword("f63ecf25f753", kKey), "secret");
  // Empty text is a valid result here, not a refusal, which would be an empty optional.
  EXPECT_EQ(qelvo::EncodeStoredPassword("", kKey), "");
  EXPECT_EQ(qelvo::DecodeStoredPassword("", kKey), "");
}

TEST(StoredPassword, RoundTripsEveryLengthUpTo32) {
  std::string password;
  for (int n = 1; n <= 32; ++n) {
    // Stays within printable ASCII, 0x20 to 0x7e: n = 1 gives 'E', n = 2 'j' and n = 3 wraps round
    // to '0'.
    password += static_cast<char>(0x20 + (n * 37) % 95);
    auto text = qelvo::EncodeStoredPassword(password, kKey);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 2u * password.size());
    EXPECT_EQ(text->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(qelvo::DecodeStoredPassword(*text, kKey), password);
  }
  EXPECT_FALSE(qelvo::EncodeStoredPassword(std::string(33, 'x'), kKey));
}

TEST(StoredPassword, TextNotWrittenByTheCodecIsRefused) {
  // In turn: an odd number of digits, a last character that is no hex digit, no hex digits at all,
  // and 66 digits, which make 33 bytes, one over the limit.
  for (const std::string &text : {std::string("F63"), std::string("F63ECF25F75G"), std::string("zz"), std::string(66, 'A')}) {
    EXPECT_FALSE(qelvo::DecodeStoredPassword(text, kKey)) << text;
  }
}

TEST(InstallationSettings, FindsNamesAndSkipsComments) {
  const std::string text = "# keys\n[keys]\n stored_password_key = 00AA \r\n; other = 1\nother=2\nbroken line\n";
  EXPECT_EQ(qelvo::FindSetting(text, "stored_password_key"), "00AA");
  // The commented-out "other = 1" comes first and must not win.
  EXPECT_EQ(qelvo::FindSetting(text, "other"), "2");
  EXPECT_FALSE(qelvo::FindSetting(text, "missing"));
}

TEST(InstallationSettings, KeyComesFromTheFileNamedByTheEnvironment) {
  // The process id keeps test runs at the same time from sharing the file.
  auto path = std::filesystem::temp_directory_path() / ("qelvo-install-" + std::to_string(getpid()) + ".ini");
  std::ofstream(path) << "stored_password_key = 00112233445566778899AABBCCDDEEFF\n";
  setenv(qelvo::kInstallationSettingsEnv, path.c_str(), 1);
  EXPECT_EQ(qelvo::InstallationStoredPasswordKey(), kKey);
  // Two bytes instead of sixteen give no key. The changed answer also shows that the file is read
  // again at each call, not remembered.
  std::ofstream(path) << "stored_password_key = 0011\n";
  EXPECT_FALSE(qelvo::InstallationStoredPasswordKey());
  std::filesystem::remove(path);
  EXPECT_FALSE(qelvo::InstallationStoredPasswordKey());
  // The variable belongs to the whole process, so later tests would otherwise see the removed
  // file's path.
  unsetenv(qelvo::kInstallationSettingsEnv);
}

}  // namespace
