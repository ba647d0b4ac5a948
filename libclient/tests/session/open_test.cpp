// DOpenSession, DCloseSession and the session parameters against the emulator: the record and flag
// checks, the hello's session-type word, every login form with each challenge scheme, the HSM's
// refusals and the password-change path.
#include <set>
#include <string>

#include "conn/call.h"
#include "hsm_log/log_stream.h"
#include "mng/user_requests.h"
#include "export_helpers.h"
#include "mng/session_pool.h"
#include "session_support.h"

using namespace session_test;
using hsmemu::EmulatorProcess;

namespace {

constexpr const char *kUser = "alice";
constexpr const char *kPassword = "secret-pw";

EmulatorProcess StartEmulator(const std::string &scheme = "md5", const std::string &tls_max = "") {
  hsmemu::EmulatorOptions o;
  o.scheme = scheme;
  o.tls_max = tls_max;
  o.users = {{kUser, kPassword}};
  o.tokens = {{Token('a'), 0xFFFFFFFF, kUser}};
  return EmulatorProcess::Start(o);
}

// ---- Records and arguments ---------------------------------------------------------------------

TEST(OpenSession, RecordLengthKindAndSecretChecks) {
  Library lib;
  auto emu = StartEmulator();
  AUTH_DATA a = Auth(emu, kUser, kPassword);
  static char otp[] = "123456";
  struct Case {
    const char *name;
    uint32_t kind;
    uint32_t len;
    uint32_t sub_mode;
    void *secret;
    uint32_t secret_len;
    int32_t rv;
  } cases[] = {
      {"kind2_151", AUTH_USER_PWD, 151, 0, nullptr, 0, D_INVALID_PARAM},
      {"kind2_163", AUTH_USER_PWD, 163, 0, nullptr, 0, D_INVALID_PARAM},
      {"kind2_164", AUTH_USER_PWD, 164, 0, nullptr, 0, 0},
      {"kind16_176", AUTH_USER_PWD_EX, 176, 0, nullptr, 0, D_INVALID_PARAM},
      {"kind16_179", AUTH_USER_PWD_EX, 179, 0, nullptr, 0, D_INVALID_PARAM},
      {"kind16_180", AUTH_USER_PWD_EX, 180, 0, nullptr, 0, 0},
      {"kind_unknown", 3, 180, 0, nullptr, 0, D_INVALID_PARAM},
      {"kind_zero", 0, 180, 0, nullptr, 0, D_INVALID_PARAM},
      {"otp_without_secret", AUTH_USER_PWD_EX, 180, AUTH_SUBMODE_OTP, nullptr, 6, D_INVALID_PARAM},
      {"otp_empty", AUTH_USER_PWD_EX, 180, AUTH_SUBMODE_OTP, otp, 0, D_INVALID_PARAM},
      {"cert_without_record", AUTH_USER_PWD_EX, 180, AUTH_SUBMODE_CERT, nullptr, 0, D_INVALID_PARAM},
      {"unknown_sub_mode", AUTH_USER_PWD_EX, 180, 7, nullptr, 0, D_INVALID_PARAM},
  };
  for (const Case &c : cases) {
    a.sub_mode = c.sub_mode;
    a.secret = c.secret;
    a.secret_len = c.secret_len;
    HSESSIONCTX s = reinterpret_cast<HSESSIONCTX>(0x1);  // untouched on failure
    EXPECT_EQ(DOpenSession(&s, c.kind, &a, c.len, CLEAR_CONN), c.rv) << c.name;
    if (c.rv == 0) {
      EXPECT_NE(s, nullptr) << c.name;
      EXPECT_EQ(DCloseSession(&s, 0), 0);
      EXPECT_EQ(s, nullptr);
    } else {
      EXPECT_EQ(s, reinterpret_cast<HSESSIONCTX>(0x1)) << c.name;
    }
  }
  // Refused records never reached the HSM; the unknown sub-mode is refused after the challenge.
  EXPECT_EQ(emu.Counter("logins"), 2);
  EXPECT_EQ(emu.Counter("connections"), 3);

  HSESSIONCTX s = nullptr;
  EXPECT_EQ(DOpenSession(nullptr, AUTH_USER_PWD, &a, sizeof(a), 0), D_INVALID_PARAM);
  EXPECT_EQ(DOpenSession(&s, AUTH_USER_PWD, nullptr, sizeof(a), 0), D_INVALID_PARAM);
  memset(a.host, 'h', sizeof(a.host));  // no terminator
  EXPECT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), 0), D_INVALID_PARAM);
  EXPECT_EQ(DCloseSession(nullptr, 0), 0);
  EXPECT_EQ(DCloseSession(&s, 0), 0);
}

// ---- The hello's session-type word and the channel that follows ---------------------------------

TEST(OpenSession, FlagsAndKindsGiveTheHelloTypeWord) {
  Library lib;
  auto emu = StartEmulator("md5", "1.2");
  const std::string token = Token('a');
  struct Case {
    const char *name;
    uint32_t kind;
    uint32_t flags;
    bool otp;
    int type_word;
    int32_t session_type;
  } cases[] = {
      {"flags0_tls", AUTH_USER_PWD, 0, false, 0x0001, SESSION_TYPE_TLS1_2},
      {"flags1_tls", AUTH_USER_PWD, ENCRYPTED_CONN, false, 0x0001, SESSION_TYPE_TLS1_2},
      {"flags4_plain", AUTH_USER_PWD, CLEAR_CONN, false, 0x0000, SESSION_TYPE_CLEAR},
      {"flags5_plain", AUTH_USER_PWD, ENCRYPTED_CONN | CLEAR_CONN, false, 0x0000, SESSION_TYPE_CLEAR},
      {"flags8_plain", AUTH_USER_PWD, LB_BYPASS, false, 0x0000, SESSION_TYPE_CLEAR},
      {"flags9_tls", AUTH_USER_PWD, LB_BYPASS | ENCRYPTED_CONN, false, 0x0001, SESSION_TYPE_TLS1_2},
      {"anonymous_tls", AUTH_ANONYMOUS, ENCRYPTED_CONN, false, 0x0001, SESSION_TYPE_TLS1_2},
      {"otp_plain", AUTH_USER_PWD_EX, CLEAR_CONN, true, 0x8000, SESSION_TYPE_CLEAR},
      {"otp_tls", AUTH_USER_PWD_EX, ENCRYPTED_CONN, true, 0x8001, SESSION_TYPE_TLS1_2},
      {"token_plain", AUTH_ACCESS_TOKEN, CLEAR_CONN, false, 0x4000, SESSION_TYPE_CLEAR},
      {"token_tls", AUTH_ACCESS_TOKEN, ENCRYPTED_CONN, false, 0x4001, SESSION_TYPE_TLS1_2},
  };
  for (const Case &c : cases) {
    AUTH_DATA a = c.kind == AUTH_ACCESS_TOKEN ? TokenAuth(emu, token) : Auth(emu, kUser, kPassword);
    std::string otp = std::string("otp-") + c.name;
    if (c.otp) {
      emu.AddOtp(kUser, otp);
      a.sub_mode = AUTH_SUBMODE_OTP;
      a.secret = otp.data();
      a.secret_len = static_cast<uint32_t>(otp.size());
    }
    HSESSIONCTX s = nullptr;
    ASSERT_EQ(DOpenSession(&s, c.kind, &a, sizeof(a), c.flags), 0) << c.name;
    EXPECT_EQ(emu.Counter("hello.last_type"), c.type_word) << c.name;
    EXPECT_EQ(Get32(s, SP_SESSION_TYPE), c.session_type) << c.name;
    EXPECT_EQ(Cipher(s).empty(), c.session_type == SESSION_TYPE_CLEAR) << c.name;
    EXPECT_EQ(qelvo::MinimalNotification(s, 0), 0) << c.name;
    EXPECT_EQ(DCloseSession(&s, 0), 0);
  }
  EXPECT_EQ(emu.Counter("logins.otp"), 2);
  EXPECT_EQ(emu.Counter("logins.token"), 2);
  EXPECT_EQ(emu.WaitCounter("closes", 11), 11);
}

TEST(OpenSession, TlsThirteenIsReportedAsOtherVersion) {
  Library lib;
  auto emu = StartEmulator();
  AUTH_DATA a = Auth(emu, kUser, kPassword);
  HSESSIONCTX s = nullptr;
  ASSERT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), ENCRYPTED_CONN), 0);
  EXPECT_EQ(Get32(s, SP_SESSION_TYPE), SESSION_TYPE_OTHER);
  EXPECT_EQ(emu.Counter("tls.TLSv1.3"), 1);
  DCloseSession(&s, 0);
}

// ---- Logins ------------------------------------------------------------------------------------

class LoginScheme : public ::testing::TestWithParam<const char *> {};

TEST_P(LoginScheme, PasswordOneTimePasswordAndToken) {
  Library lib;
  auto emu = StartEmulator(GetParam());
  // A 16-character password without terminator uses all 16 bytes; a 100-byte one-time password is
  // the longest accepted.
  const std::string full16 = "0123456789abcdef";
  emu.AddUser({"bob", full16});
  const std::string otp(100, 'z');
  emu.AddOtp(kUser, otp);

  AUTH_DATA pw = Auth(emu, kUser, kPassword);
  AUTH_DATA full = Auth(emu, "bob", full16);
  AUTH_DATA with_otp = Auth(emu, kUser, kPassword);
  with_otp.sub_mode = AUTH_SUBMODE_OTP;
  with_otp.secret = const_cast<char *>(otp.data());
  with_otp.secret_len = 100;
  AUTH_DATA token = TokenAuth(emu, Token('a'));

  std::set<int32_t> cids;
  for (auto [kind, rec] : {std::pair{AUTH_USER_PWD, &pw}, std::pair{AUTH_USER_PWD, &full},
                           std::pair{AUTH_USER_PWD_EX, &with_otp}, std::pair{AUTH_ACCESS_TOKEN, &token}}) {
    for (uint32_t flags : {CLEAR_CONN, ENCRYPTED_CONN}) {
      if (rec == &with_otp && flags == ENCRYPTED_CONN) emu.AddOtp(kUser, otp);
      HSESSIONCTX s = nullptr;
      ASSERT_EQ(DOpenSession(&s, kind, rec, sizeof(AUTH_DATA), flags), 0) << kind << " " << flags;
      int32_t cid = Get32(s, SP_SESSION_CID);
      EXPECT_NE(cid, 0);
      cids.insert(cid);
      char expected_cid[9];
      snprintf(expected_cid, sizeof(expected_cid), "%08x", static_cast<uint32_t>(cid));
      EXPECT_STREQ(s->login.cid, expected_cid);
      EXPECT_EQ(qelvo::MinimalNotification(s, -2371), 0);
      DCloseSession(&s, 0);
    }
  }
  EXPECT_EQ(cids.size(), 8u);
  EXPECT_EQ(emu.Counter("logins.password"), 4);
  EXPECT_EQ(emu.Counter("logins.otp"), 2);
  EXPECT_EQ(emu.Counter("logins.token"), 2);
  EXPECT_EQ(emu.Counter("login_failures"), 0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, LoginScheme, ::testing::Values("md5", "sha3", "cmac"));

TEST(Login, RefusalsAndMalformedChallenges) {
  Library lib({{"HSM_MAX_CONNECT_RETRIES", "0"}});
  auto emu = StartEmulator("cmac");
  emu.AddUser({"blocked", "pw", 0xFFFFFFFF, true});
  const std::string otp = "424242";
  emu.AddOtp(kUser, otp);

  auto open = [&](AUTH_DATA a, uint32_t kind = AUTH_USER_PWD) {
    HSESSIONCTX s = nullptr;
    int32_t rv = DOpenSession(&s, kind, &a, sizeof(a), CLEAR_CONN);
    if (s) DCloseSession(&s, 0);
    return rv;
  };
  AUTH_DATA with_otp = Auth(emu, kUser, kPassword);
  with_otp.sub_mode = AUTH_SUBMODE_OTP;
  with_otp.secret = const_cast<char *>(otp.data());
  with_otp.secret_len = static_cast<uint32_t>(otp.size());

  EXPECT_EQ(open(Auth(emu, kUser, "wrong")), 5002);
  EXPECT_EQ(open(Auth(emu, "nobody", kPassword)), 5002);
  EXPECT_EQ(open(Auth(emu, "blocked", "pw")), 5120);
  EXPECT_EQ(open(with_otp, AUTH_USER_PWD_EX), 0);
  EXPECT_EQ(open(with_otp, AUTH_USER_PWD_EX), 5122);  // the one-time password was spent
  std::string long_otp(101, 'x');
  with_otp.secret = long_otp.data();
  with_otp.secret_len = 101;
  EXPECT_EQ(open(with_otp, AUTH_USER_PWD_EX), D_INVALID_DATA_LENGTH);

  emu.SetFault("challenge-id", 7, 1);
  EXPECT_EQ(open(Auth(emu, kUser, kPassword)), D_INVALID_RESPONSE);
  emu.SetFault("challenge-len", 65, 1);
  EXPECT_EQ(open(Auth(emu, kUser, kPassword)), D_MORE_DATA);
  emu.SetFault("login-final-id", 5, 1);
  EXPECT_EQ(open(Auth(emu, kUser, kPassword)), D_AUTH_FAILED);
  emu.SetFault("login-refusal", 5120, 1);
  EXPECT_EQ(open(Auth(emu, kUser, kPassword)), 5120);
  emu.SetFault("drop-after-hello", 1, 1);
  EXPECT_EQ(open(Auth(emu, kUser, kPassword)), D_RECV_FAILED);
  emu.SetFault("refuse");
  EXPECT_EQ(open(Auth(emu, kUser, kPassword)), D_CONNECT_FAILED);
  emu.ClearFault("refuse");
  // Every failed attempt left no connection behind.
  EXPECT_EQ(emu.WaitCounter("sessions_open", 0, "eq"), 0);
  EXPECT_EQ(open(Auth(emu, kUser, kPassword)), 0);
}

TEST(Login, ZeroAnswerAndShortChallenge) {
  Library lib;
  hsmemu::EmulatorOptions o;
  o.users = {{kUser, kPassword}};
  o.login_answer = "zero";
  auto emu = EmulatorProcess::Start(o);
  AUTH_DATA a = Auth(emu, kUser, kPassword);
  HSESSIONCTX s = nullptr;
  ASSERT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), CLEAR_CONN), 0);
  EXPECT_EQ(Get32(s, SP_SESSION_CID), 0);
  EXPECT_STREQ(s->login.cid, "00000000");
  EXPECT_NE(s->login.challenge_counter, 0u);  // the first 8 bytes of the random challenge
  DCloseSession(&s, 0);
}

TEST(Login, ExpiredPasswordHandsBackASessionForTheChange) {
  Library lib;
  auto emu = StartEmulator("sha3");
  emu.AddUser({"carol", "old-pw", 0xFFFFFFFF, false, true});
  AUTH_DATA a = Auth(emu, "carol", "old-pw");
  HSESSIONCTX s = nullptr;
  ASSERT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), ENCRYPTED_CONN), D_ERR_PWD_EXPIRED);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(emu.Counter("logins.must_change"), 1);
  EXPECT_EQ(qelvo::ChangePwd(s, "new-pw"), 0);
  EXPECT_TRUE(emu.PasswordIs("carol", "new-pw"));
  EXPECT_FALSE(emu.GetUser("carol").must_change);
  EXPECT_EQ(DCloseSession(&s, 0), 0);
  EXPECT_EQ(emu.WaitCounter("closes", 1), 1);

  a = Auth(emu, "carol", "new-pw");
  ASSERT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), ENCRYPTED_CONN), 0);
  DCloseSession(&s, 0);
}

TEST(Login, ExpiredPasswordSessionIsNeverCached) {
  Library lib({{"HSM_DISABLE_SESSION_CACHE", "0"}});
  auto emu = StartEmulator();
  emu.AddUser({"carol", "old-pw", 0xFFFFFFFF, false, true});
  AUTH_DATA a = Auth(emu, "carol", "old-pw");
  for (int i = 0; i < 2; ++i) {
    HSESSIONCTX s = nullptr;
    ASSERT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), CLEAR_CONN), D_ERR_PWD_EXPIRED);
    EXPECT_EQ(DCloseSession(&s, 0), 0);
  }
  EXPECT_EQ(emu.Counter("connections"), 2);
  EXPECT_EQ(emu.WaitCounter("closes", 2), 2);
}

// ---- Session parameters ------------------------------------------------------------------------

TEST(SessionParams, GetAndSet) {
  Library lib;
  auto emu = StartEmulator("md5", "1.2");
  AUTH_DATA a = Auth(emu, kUser, kPassword);
  HSESSIONCTX tls = nullptr, plain = nullptr;
  ASSERT_EQ(DOpenSession(&tls, AUTH_USER_PWD, &a, sizeof(a), ENCRYPTED_CONN), 0);
  ASSERT_EQ(DOpenSession(&plain, AUTH_USER_PWD, &a, sizeof(a), CLEAR_CONN), 0);

  // Sizes asked with a null buffer.
  uint32_t len = 99;
  EXPECT_EQ(DGetSessionParam(plain, SP_SESSION_CIPHER, nullptr, &len, 0), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(DGetSessionParam(tls, SP_SESSION_CIPHER, nullptr, &len, 0), 0);
  EXPECT_EQ(len, strlen(tls->transport.cipher) + 1);
  EXPECT_FALSE(Cipher(tls).empty());
  len = 0;
  EXPECT_EQ(DGetSessionParam(tls, SP_SESSION_CID, nullptr, &len, 0), 0);
  EXPECT_EQ(len, 4u);

  // A short buffer leaves the length as it was.
  char small[2];
  len = sizeof(small);
  EXPECT_EQ(DGetSessionParam(tls, SP_SESSION_CIPHER, small, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 2u);
  len = 3;
  EXPECT_EQ(DGetSessionParam(tls, SP_SESSION_TYPE, small, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 3u);

  // Time-outs go to the socket and come back.
  for (uint32_t param : {SP_SEND_TIMEOUT, SP_RECV_TIMEOUT}) {
    int32_t ms = 2500;
    EXPECT_EQ(DSetSessionParam(plain, param, &ms, sizeof(ms), 0), 0);
    EXPECT_EQ(Get32(plain, param), 2500);
    EXPECT_EQ(DSetSessionParam(plain, param, &ms, 2, 0), D_INVALID_DATA_LENGTH);
  }
  int32_t ms = 10;
  EXPECT_EQ(DSetSessionParam(plain, SP_SESSION_CID, &ms, 4, 0), D_INVALID_TYPE);
  EXPECT_EQ(DSetSessionParam(plain, SP_SEND_TIMEOUT, nullptr, 4, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSetSessionParam(nullptr, SP_SEND_TIMEOUT, &ms, 4, 0), D_INVALID_CONTEXT);
  len = 4;
  EXPECT_EQ(DGetSessionParam(plain, 1, &ms, &len, 0), D_INVALID_TYPE);
  EXPECT_EQ(DGetSessionParam(nullptr, SP_SESSION_CID, &ms, &len, 0), D_INVALID_CONTEXT);

  DCloseSession(&tls, 0);
  DCloseSession(&plain, 0);
}

TEST(SessionChecks, StateAndEncryptionChecksForOperations) {
  Library lib;
  auto emu = StartEmulator();
  AUTH_DATA a = Auth(emu, kUser, kPassword);
  HSESSIONCTX plain = nullptr;
  ASSERT_EQ(DOpenSession(&plain, AUTH_USER_PWD, &a, sizeof(a), CLEAR_CONN), 0);
  EXPECT_EQ(qelvo::CheckSession(nullptr), D_INVALID_CONTEXT);
  EXPECT_EQ(qelvo::CheckSessionState(plain), 0);
  EXPECT_EQ(qelvo::CheckEncryptedSession(plain), D_INVALID_CLEAR_OP);
  ASSERT_EQ(qelvo::StartReceiveLog(plain), 0);
  EXPECT_EQ(qelvo::CheckSessionState(plain), D_INVALID_STATE);
  emu.PushLog("event one");
  std::vector<std::string> lines;
  EXPECT_EQ(qelvo::ReceiveLog(plain,
                              [&](const char *text, int32_t final_flag) {
                                lines.emplace_back(text);
                                if (!final_flag && lines.size() == 1) emu.Command("log-end");
                              }),
            D_RECV_FAILED);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "event one");
  DCloseSession(&plain, 0);
}

TEST(TempKeyName, CounterWrapsAndNamesDiffer) {
  Library lib;
  auto emu = StartEmulator();
  AUTH_DATA a = Auth(emu, kUser, kPassword);
  HSESSIONCTX s = nullptr;
  ASSERT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), CLEAR_CONN), 0);
  std::set<std::string> names;
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(s->temp_key_counter, i);  // 255 is above 254: that call starts again at 0
    char name[33];
    qelvo::GetTempKeyName(name, s);
    ASSERT_EQ(strlen(name), 32u);
    EXPECT_EQ(strspn(name, "0123456789abcdef"), 32u);
    names.insert(name);
  }
  EXPECT_EQ(s->temp_key_counter, 1);
  EXPECT_EQ(names.size(), 256u);
  DCloseSession(&s, 0);
}

}  // namespace
