// Seeds and one-time passwords never reach the library's log, at its most verbose, whatever export carried
// them.
#include <cstdlib>

#include "oath_support.h"

namespace {

using admin_test::kPlain;
using admin_test::User;

// Sends a known seed and its one-time passwords through blob import, check, resynchronisation,
// user login and offline generation, then searches the library's log for them. SetUp turns logging
// on before the emulator fixture starts, and Log reads the file back while the library is still
// running.
class OathLogTest : public oath_test::OathHsm {
 protected:
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    setenv("HSM_LOG_PATH", (dir_.path() + "/q.log").c_str(), 1);
    setenv("HSM_LOG_LEVEL", "3", 1);
    setenv("HSM_LOG_FLUSH", "1", 1);
    // The log variables must be in place before this call, and the base SetUp comes after it, so
    // the fixture's own library calls run with logging on.
    ASSERT_EQ(DInitialize(0), 0);
    initialised_ = true;
    OathHsm::SetUp();
  }
  std::string Log() {
    std::string all;
    // The process id is part of the file name: q.log is written as q_<pid>.log.
    for (auto &line : qelvo_test::ReadLines(dir_.path() + "/q_" + qelvo_test::Pid() + ".log")) all += line + "\n";
    return all;
  }
  qelvo_test::TempDir dir_;
};

TEST_F(OathLogTest, NoSeedOrOneTimePasswordIsLogged) {
  const std::string seed_text = "QELVO-SEED-NEVER-LOG";
  const std::vector<uint8_t> seed(seed_text.begin(), seed_text.end());
  const std::string seed_hex = qelvo_test::Hex(seed.data(), seed.size());
  std::vector<std::string> otps;
  // otps[i] belongs to counter i + 1, because an imported event blob starts at counter 1.
  for (uint64_t c = 1; c <= 5; ++c) otps.push_back(oath_test::OathHotp(seed_hex, c, 8));

  std::vector<uint8_t> blob = Issue(ISSUE_OATH_IMPORT_HOTP, oath_test::Param(seed, 8));
  Info(blob);
  char next[17] = {};
  ASSERT_EQ(DOATHGetNextOTP(master_, "mk", 16, blob.data(), OATH_BLOB_LEN, next, 0), 0);
  EXPECT_EQ(next, otps[0]);
  ASSERT_EQ(Check(blob, otps[0]), 0);
  uint32_t len = OATH_BLOB_LEN;
  // Counter 1 is used up by the check above; otps[2] and otps[3] are counters 3 and 4, the
  // consecutive pair a resync needs.
  ASSERT_EQ(DOATHBlobResync(master_, "mk", otps[2].c_str(), otps[3].c_str(), blob.data(), &len, 0), 0);

  ASSERT_EQ(DCreateUser(master_, User("lou", "lou-pw", 0)), 0);
  std::vector<uint8_t> data(OATH_TOKEN_DATA_LEN, 0);
  // Token data layout: byte 1 is the seed length, here 20, and the seed starts at byte 2.
  data[0] = 1;
  data[1] = static_cast<uint8_t>(seed.size());
  std::copy(seed.begin(), seed.end(), data.begin() + 2);
  ASSERT_EQ(DAssignToken(master_, "lou", AT_OATH_TOKEN, data.data(), OATH_TOKEN_DATA_LEN), 0);
  ASSERT_EQ(DOATHResync(master_, "lou", oath_test::OathHotp(seed_hex, 1).c_str(),
                        oath_test::OathHotp(seed_hex, 2).c_str(), 0),
            0);
  // The resync took counters 1 and 2, so 3 is the next value accepted.
  const std::string login_otp = oath_test::OathHotp(seed_hex, 3);
  AUTH_DATA a = Auth("lou", "lou-pw");
  a.sub_mode = AUTH_SUBMODE_OTP;
  a.secret = const_cast<char *>(login_otp.data());
  a.secret_len = static_cast<uint32_t>(login_otp.size());
  HSESSIONCTX s = nullptr;
  ASSERT_EQ(DOpenSession(&s, AUTH_USER_PWD_EX, &a, sizeof a, kPlain), 0);
  DCloseSession(&s, CLOSE_PHYSICALLY);
  char offline[16];
  ASSERT_EQ(DGenerateHOTPOffline(seed.data(), static_cast<uint32_t>(seed.size()), 5, 8, 0, -1, offline), 0);
  EXPECT_EQ(offline, otps[4]);

  const std::string log = Log();
  ASSERT_NE(log.find("DOATHCheckOTP"), std::string::npos);  // the log was written
  // This export was called last, so its name shows that the log reaches the end of the run; an
  // empty log would pass the searches below.
  ASSERT_NE(log.find("DGenerateHOTPOffline"), std::string::npos);
  for (const std::string &secret : {seed_text, seed_hex, otps[0], otps[2], otps[3], otps[4]}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
