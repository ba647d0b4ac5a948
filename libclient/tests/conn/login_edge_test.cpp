// Login edges against the emulator: challenge lengths other than 16 (the response covers the first
// 16 bytes, zero-filled; the session counter needs 8), and arguments the exchange refuses before
// anything is sent.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "conn/auth.h"
#include "hsm_emulator.h"
#include "peer.h"
#include "qelvolib.h"
#include "test_env.h"

namespace {

// Drives logins through the public calls against an emulator process, and calls the authentication
// routine directly on a socket pair for the refusals. The fixture sets the environment first and
// then initializes the library, and finalizes it after each test. The challenge test builds one
// password record and one token record, sets the challenge length on the emulator before each
// open, and reads the session's counter while the session is still open. The refusal test needs no
// emulator: its peer end only has to show that no bytes arrived.
class LoginEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    ASSERT_EQ(DInitialize(0), 0);
  }
  void TearDown() override { DFinalize(); }

  // Zeroing first keeps the host terminated and pads short credentials with zeros. User and
  // password are copied by their own length, so they must fit their fields; empty strings leave
  // both fields zero for the caller to fill.
  static AUTH_DATA Record(const hsmemu::EmulatorProcess &emu, const std::string &user, const std::string &pw) {
    AUTH_DATA a;
    memset(&a, 0, sizeof(a));
    strncpy(a.host, emu.host().c_str(), sizeof(a.host) - 1);
    a.port = emu.port();
    memcpy(a.user, user.data(), user.size());
    memcpy(a.password, pw.data(), pw.size());
    return a;
  }
};

TEST_F(LoginEdges, ChallengeLengthsUpToTheLimitLogIn) {
  std::string token(32, '\0');
  memcpy(token.data(), "edge-token-id\0\0\0", 16);
  // Bytes 16 to 31 become 0xB0 to 0xBF, so the two halves of the token differ.
  for (int i = 16; i < 32; ++i) token[i] = static_cast<char>(0xA0 + i);
  hsmemu::EmulatorOptions o;
  o.scheme = "sha3";
  o.users = {{"erin", "pw-erin"}};
  o.tokens = {{token, 0xFFFFFFFF, "erin"}};
  auto emu = hsmemu::EmulatorProcess::Start(o);

  AUTH_DATA pw = Record(emu, "erin", "pw-erin");
  AUTH_DATA tok = Record(emu, "", "");
  memcpy(tok.user, token.data(), 16);
  memcpy(tok.password, token.data() + 16, 16);

  struct Case {
    int64_t challenge_len;
    bool counter_set;  // at least 8 challenge bytes
  } cases[] = {{0, false}, {4, false}, {7, false}, {8, true}, {64, true}};
  for (const Case &c : cases) {
    for (auto [kind, rec] : {std::pair{AUTH_USER_PWD, &pw}, std::pair{AUTH_ACCESS_TOKEN, &tok}}) {
      // Set again for each login, so both credential kinds meet each length.
      emu.SetFault("challenge-len", c.challenge_len, 1);
      HSESSIONCTX s = nullptr;
      ASSERT_EQ(DOpenSession(&s, kind, rec, sizeof(AUTH_DATA), CLEAR_CONN), 0) << c.challenge_len << " " << kind;
      // A random challenge of 8 bytes or more leaves a counter that is not 0 (odds 2^-64).
      EXPECT_EQ(s->login.challenge_counter != 0, c.counter_set) << c.challenge_len << " " << kind;
      DCloseSession(&s, 0);
    }
  }
  EXPECT_EQ(emu.Counter("login_failures"), 0);
}

TEST(LoginArguments, MissingCredentialsAreRefusedBeforeSending) {
  conn_test::PeerPair pair;
  const uint8_t field[16] = {'u'};
  EXPECT_EQ(qelvo::Mod_Core_Authenticate(pair.session(), nullptr, field, nullptr, 0, nullptr, 0, false),
            D_INVALID_PARAM);
  EXPECT_EQ(qelvo::Mod_Core_Authenticate(pair.session(), field, nullptr, nullptr, 0, nullptr, 0, false),
            D_INVALID_PARAM);
  EXPECT_EQ(qelvo::Mod_Core_Authenticate(pair.session(), nullptr, nullptr, nullptr, 0, nullptr, 0, true),
            D_INVALID_PARAM);
  // Checked after all three calls: a request sent by any one of them would still be waiting here.
  EXPECT_EQ(pair.Pending(), 0u);
}

}  // namespace
