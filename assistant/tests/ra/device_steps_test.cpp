// The issuance's device steps against the emulator: the key and its request, what a refused random
// draw or request leaves behind, and the digital term's signature text.
#include <gtest/gtest.h>

#include <regex>

#include "core/device/wrappers.h"
#include "core/ra/issuance.h"
#include "core/settings/csp_settings.h"
#include "support/device_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;

constexpr int32_t kRandomOpcode = 15, kCsrOpcode = 44;

TEST(IssuanceDevice, KeyRequestAndDigitalTerm) {
  DeviceHome home;
  auto emu = home.StartEmulator({{"alice", "alice-pw", 0xFF}});
  ASSERT_TRUE(SetCSPHost(emu.host()));
  ASSERT_TRUE(SetCSPIniUserAndPassword("alice", "alice-pw"));
  auto objects = [] {
    NameList names;
    ListDeviceObjects(&names);
    return names;
  };

  std::string key, csr;
  ASSERT_EQ(GenerateKeyAndCsr(&key, &csr), 0);
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{12}"))) << key;
  EXPECT_EQ(csr.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  EXPECT_NE(csr.back(), '\n') << "the final line feed is dropped";
  WriteText(home.root() + "/req.csr", csr + "\n");
  EXPECT_NE(RunCommand("openssl req -in " + home.root() + "/req.csr -verify -noout -subject 2>&1")
                .find("verify OK\nsubject="),
            std::string::npos)
      << "signed by the key, empty subject";
  EXPECT_EQ(objects(), NameList{key});

  // A refused random draw makes no key (never one without a name); a refused request removes its key.
  emu.RefuseNext(5008, kRandomOpcode);
  std::string other;
  EXPECT_EQ(GenerateKeyAndCsr(&other, &csr), kMissing);
  EXPECT_EQ(other, "");
  emu.RefuseNext(5021, kCsrOpcode);
  EXPECT_EQ(GenerateKeyAndCsr(&other, &csr), 5021);
  EXPECT_EQ(objects(), NameList{key});

  // The digital term: a PKCS #1 signature of the hash in its armour; nothing for a hash that is not hex.
  const std::string hash(64, 'a');
  auto signature = SignDigitalTerm(key, hash);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(std::regex_match(*signature, std::regex("-----BEGIN PKCS1-----\n[A-Za-z0-9+/]{342}==\n-----END PKCS1-----\n")))
      << *signature;
  for (const std::string &bad : std::vector<std::string>{"", "abc", "zz", std::string(64, 'g')}) {
    EXPECT_FALSE(SignDigitalTerm(key, bad).has_value()) << bad;
  }
  EXPECT_FALSE(SignDigitalTerm("000000000000", hash).has_value()) << "no such key";
}

}  // namespace
}  // namespace fennik
