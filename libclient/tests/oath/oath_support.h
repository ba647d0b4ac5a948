// Shared pieces of the OATH tests: the outside tools (oathtool, Python's pskc package), an emulator with a
// master user and an AES master key, and the HSM clock and the library's clock set to one instant.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "hsm_admin_support.h"
#include "qelvolib.h"
#include "seams.h"
#include "test_env.h"

namespace oath_test {

// The RFC 4226 / RFC 6238 test seed "12345678901234567890".
inline const std::string kRfcSeedHex = "3132333435363738393031323334353637383930";
inline constexpr int64_t kNow = 1000000000;  // the instant both clocks show

// Standard output of a shell command, its trailing newline removed; empty when it fails.
inline std::string Run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  if (pclose(p) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// oathtool's HOTP value of `seed_hex` at `counter`.
inline std::string OathHotp(const std::string &seed_hex, uint64_t counter, int digits = 6) {
  return Run("oathtool --hotp -d " + std::to_string(digits) + " -c " + std::to_string(counter) + " " + seed_hex);
}

// oathtool's TOTP value (time step 30, T0 0) at `time`.
inline std::string OathTotp(const std::string &seed_hex, int64_t time, int digits = 6) {
  return Run("oathtool --totp -d " + std::to_string(digits) + " -N @" + std::to_string(time) + " " + seed_hex);
}

// An emulator with "master" and an AES-256 master key "mk"; the HSM's clock and the library's both at kNow.
class OathHsm : public admin_test::HsmAdmin {
 protected:
  void SetUp() override {
    HsmAdmin::SetUp();
    HKEYCTX key = nullptr;
    ASSERT_EQ(DGenerateKey(master_, "mk", ALG_AES_256, 0, &key), 0);
    DDestroyKey(&key, 0);
    SetClock(kNow);
  }
  void TearDown() override {
    qelvo::seams::SetUtcClock({});
    HsmAdmin::TearDown();
  }
  // The HSM's clock runs on from `t` (kNow is 10 s into its 30-second step); the library's stays at `t`.
  // Tests that compare an exact step the HSM computes set the clock just before.
  void SetClock(int64_t t) {
    emu_->Command("clock set=" + std::to_string(t));
    qelvo::seams::SetUtcClock([t] { return t; });
  }

  std::vector<uint8_t> Issue(uint32_t type, const OATH_PARAM_BLOB &p, const char *key = "mk") {
    std::vector<uint8_t> blob(OATH_BLOB_LEN);
    uint32_t len = OATH_BLOB_LEN;
    EXPECT_EQ(DOATHIssueBlob(master_, key, type, reinterpret_cast<const uint8_t *>(&p), sizeof p, blob.data(), &len, 0), 0);
    EXPECT_EQ(len, OATH_BLOB_LEN);
    return blob;
  }
  OATH_BLOB Info(const std::vector<uint8_t> &blob) {
    OATH_BLOB clear{};
    uint32_t len = sizeof clear;
    EXPECT_EQ(DOATHGetBlobInfo(master_, "mk", blob.data(), OATH_BLOB_LEN, OATH_BLOB_INFO_CLEAR,
                               reinterpret_cast<uint8_t *>(&clear), &len, 0),
              0);
    return clear;
  }
  // Checks `otp`; on success the blob is replaced by the HSM's answer, as an application stores it.
  int32_t Check(std::vector<uint8_t> &blob, const std::string &otp) {
    uint32_t len = OATH_BLOB_LEN;
    return DOATHCheckOTP(master_, "mk", otp.c_str(), blob.data(), &len, 0);
  }
};

inline OATH_PARAM_BLOB Param(const std::vector<uint8_t> &seed, uint8_t digits, uint16_t step = 0, uint64_t t0 = 0) {
  OATH_PARAM_BLOB p{};
  p.seed_len = static_cast<uint8_t>(seed.size());
  std::copy(seed.begin(), seed.end(), p.seed);
  p.digits = digits;
  p.time_step = step;
  p.t0 = t0;
  return p;
}

}  // namespace oath_test
