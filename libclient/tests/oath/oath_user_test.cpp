// OATH tokens of HSM users: assignment, logins with the token's one-time passwords (made by oathtool)
// in and out of the window, replays, resynchronisation, a time token, and removal.
#include "oath_support.h"

namespace {

using admin_test::kPlain;
using admin_test::kTls;
using admin_test::User;
using oath_test::kNow;
using oath_test::kRfcSeedHex;
using oath_test::OathHotp;
using oath_test::OathTotp;

class OathUserTest : public oath_test::OathHsm {
 protected:
  // A login of `user` with its password and a one-time password; the code it ends with.
  int32_t LoginWithOtp(const std::string &user, const std::string &password, const std::string &otp) {
    AUTH_DATA a = Auth(user, password);
    a.sub_mode = AUTH_SUBMODE_OTP;
    a.secret = const_cast<char *>(otp.data());
    a.secret_len = static_cast<uint32_t>(otp.size());
    HSESSIONCTX s = nullptr;
    int32_t rv = DOpenSession(&s, AUTH_USER_PWD_EX, &a, sizeof a, kPlain);
    if (s) DCloseSession(&s, CLOSE_PHYSICALLY);
    return rv;
  }
  std::vector<uint8_t> TokenData(const std::string &seed_hex, bool time, uint16_t step = 30, int64_t t0 = 0) {
    std::vector<uint8_t> seed = qelvo_test::FromHex(seed_hex);
    std::vector<uint8_t> d(time ? OATH_TOKEN_DATA_TOTP_LEN : OATH_TOKEN_DATA_LEN, 0);
    d[0] = 1;
    d[1] = static_cast<uint8_t>(seed.size());
    std::copy(seed.begin(), seed.end(), d.begin() + 2);
    d[130] = 16;
    if (time) {
      memcpy(&d[131], &step, 2);
      memcpy(&d[133], &t0, 8);
    }
    return d;
  }
  std::string UserState(const std::string &name) { return emu_->Command("user-get " + name); }
};

TEST_F(OathUserTest, EventTokenLoginWindowReplayResyncAndRemoval) {
  ASSERT_EQ(DCreateUser(master_, User("otto", "otto-pw", 0)), 0);
  const std::vector<uint8_t> data = TokenData(kRfcSeedHex, false);
  // Wrong lengths and plain sessions are refused before anything is sent.
  const int64_t sent = Requests(70003);
  EXPECT_EQ(DAssignToken(master_, "otto", AT_OATH_TOKEN, data.data(), OATH_TOKEN_DATA_TOTP_LEN), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DAssignToken(master_, "otto", 9, data.data(), OATH_TOKEN_DATA_LEN), D_INVALID_PARAM);
  HSESSIONCTX plain = Open("master", "master-pw", kPlain);
  EXPECT_EQ(DAssignToken(plain, "otto", AT_OATH_TOKEN, data.data(), OATH_TOKEN_DATA_LEN), D_INVALID_CLEAR_OP);
  EXPECT_EQ(Requests(70003), sent);
  ASSERT_EQ(DAssignToken(master_, "otto", AT_OATH_TOKEN, data.data(), OATH_TOKEN_DATA_LEN), 0);
  EXPECT_NE(UserState("otto").find("oath=1"), std::string::npos);
  uint32_t mask = 0;
  ASSERT_EQ(DGetUserAcl(master_, "otto", &mask), 0);
  EXPECT_TRUE(mask & ACL_SECOND_FACTOR_OATH);

  // The password alone no longer logs in; with the token's value it does, once.
  int32_t rv = 0;
  EXPECT_EQ(Open("otto", "otto-pw", kPlain, &rv), nullptr);
  EXPECT_EQ(rv, D_ERR_ACCESS_DENIED);
  EXPECT_EQ(LoginWithOtp("otto", "otto-pw", OathHotp(kRfcSeedHex, 0)), 0);
  EXPECT_EQ(LoginWithOtp("otto", "otto-pw", OathHotp(kRfcSeedHex, 0)), D_ERR_REPLAY_DETECTED);
  EXPECT_EQ(LoginWithOtp("otto", "wrong-pw", OathHotp(kRfcSeedHex, 1)), D_ERR_ACCESS_DENIED);
  EXPECT_EQ(LoginWithOtp("otto", "otto-pw", OathHotp(kRfcSeedHex, 10)), 0);  // the window's last counter
  EXPECT_EQ(LoginWithOtp("otto", "otto-pw", OathHotp(kRfcSeedHex, 30)), D_ERR_ACCESS_DENIED);

  // Resynchronised by the administrator with two consecutive values, then in step again.
  EXPECT_EQ(DOATHResync(master_, "otto", OathHotp(kRfcSeedHex, 40).c_str(), OathHotp(kRfcSeedHex, 42).c_str(), 0),
            D_ERR_OPERATION_FAILED);
  ASSERT_EQ(DOATHResync(master_, "otto", OathHotp(kRfcSeedHex, 40).c_str(), OathHotp(kRfcSeedHex, 41).c_str(), 0), 0);
  EXPECT_EQ(LoginWithOtp("otto", "otto-pw", OathHotp(kRfcSeedHex, 42)), 0);

  // Without the token the password logs in again.
  ASSERT_EQ(DUnassignToken(master_, AT_OATH_TOKEN, "otto"), 0);
  EXPECT_NE(Open("otto", "otto-pw", kPlain), nullptr);
  EXPECT_NE(UserState("otto").find("oath=0"), std::string::npos);
  ASSERT_EQ(DGetUserAcl(master_, "otto", &mask), 0);
  EXPECT_FALSE(mask & ACL_SECOND_FACTOR_OATH);
  EXPECT_EQ(DOATHResync(master_, "otto", "1", "2", 0), D_ERR_CANNOT_OPEN_OBJ);
}

TEST_F(OathUserTest, TimeTokenLogsInWithTheCurrentValue) {
  ASSERT_EQ(DCreateUser(master_, User("tina", "tina-pw", 0)), 0);
  const std::string seed = "3132333435363738393031323334353637383930313233343536373839303132";
  const std::vector<uint8_t> data = TokenData(seed, true);
  ASSERT_EQ(DAssignToken(master_, "tina", AT_OATH_TOKEN_TOTP, data.data(), OATH_TOKEN_DATA_TOTP_LEN), 0);
  // Eight-digit values are taken as well as six-digit ones.
  EXPECT_EQ(LoginWithOtp("tina", "tina-pw", OathTotp(seed, kNow, 8)), 0);
  EXPECT_EQ(LoginWithOtp("tina", "tina-pw", OathTotp(seed, kNow - 30)), D_ERR_REPLAY_DETECTED);
  EXPECT_EQ(LoginWithOtp("tina", "tina-pw", OathTotp(seed, kNow + 300)), D_ERR_ACCESS_DENIED);
  SetClock(kNow + 30);
  EXPECT_EQ(LoginWithOtp("tina", "tina-pw", OathTotp(seed, kNow + 30)), 0);
  // A time token needs a time step, and its T0 may not lie ahead of the HSM's clock.
  EXPECT_EQ(DAssignToken(master_, "tina", AT_OATH_TOKEN_TOTP, TokenData(seed, true, 0).data(), OATH_TOKEN_DATA_TOTP_LEN),
            D_ERR_INVALID_OATH_TIMESTEP);
  EXPECT_EQ(DAssignToken(master_, "tina", AT_OATH_TOKEN_TOTP, TokenData(seed, true, 30, kNow + 3600).data(),
                         OATH_TOKEN_DATA_TOTP_LEN),
            D_ERR_INVALID_OATH_EPOCH);
}

TEST_F(OathUserTest, TokenAndItsCounterSurviveARestart) {
  qelvo_test::TempDir dir;
  Start({.extra = {{"state-dir", dir.path()}}});
  ASSERT_EQ(DCreateUser(master_, User("otto", "otto-pw", 0)), 0);
  const std::vector<uint8_t> data = TokenData(kRfcSeedHex, false);
  ASSERT_EQ(DAssignToken(master_, "otto", AT_OATH_TOKEN, data.data(), OATH_TOKEN_DATA_LEN), 0);
  ASSERT_EQ(LoginWithOtp("otto", "otto-pw", OathHotp(kRfcSeedHex, 3)), 0);
  emu_->Command("state-save");
  Start({.extra = {{"state-dir", dir.path()}}});
  EXPECT_EQ(LoginWithOtp("otto", "otto-pw", OathHotp(kRfcSeedHex, 3)), D_ERR_REPLAY_DETECTED);
  EXPECT_EQ(LoginWithOtp("otto", "otto-pw", OathHotp(kRfcSeedHex, 4)), 0);
  // The token goes with its user.
  ASSERT_EQ(DRemoveUser(master_, "otto"), 0);
  ASSERT_EQ(DCreateUser(master_, User("otto", "otto-pw", 0)), 0);
  EXPECT_NE(UserState("otto").find("oath=0"), std::string::npos);
  EXPECT_EQ(emu_->Stop(), 0);  // writes the state while its folder is still there
}

}  // namespace
