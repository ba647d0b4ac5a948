// The liveness routines the operations stand on, against the emulator: a key copy follows its session
// onto the new connection when the old one dropped.
#include "provider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "hsm_emulator.h"

namespace {

using qelvop11::Credentials;
using qelvop11::P11Session;

class Liveness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DInitialize(0), 0);
    emu_.emplace(hsmemu::EmulatorProcess::Start({.users = {{"alice", "secret", 0xFFFFFFFF}}}));
    Credentials c;
    std::snprintf(c.auth.host, sizeof c.auth.host, "%s", emu_->host().c_str());
    c.auth.port = emu_->port();
    std::memcpy(c.auth.user, "alice", 5);
    std::memcpy(c.auth.password, "secret", 6);
    c.session_flags = CLEAR_CONN | LB_BYPASS | CACHE_BYPASS;
    qelvop11::Provider::Get().SetCredentials(c);
  }
  void TearDown() override {
    qelvop11::Provider::Get().SetCredentials(Credentials{});
    DFinalize();
  }
  static int32_t Sign(HKEYCTX key) {
    uint8_t hash[32] = {1, 2, 3};
    uint8_t sig[512];
    uint32_t len = sizeof sig;
    return DSignHashedData(key, hash, sizeof hash, ALG_SHA2_256, D_SIGN_HSM, sig, &len);
  }
  std::optional<hsmemu::EmulatorProcess> emu_;
};

TEST_F(Liveness, KeyCopyFollowsItsSessionOntoTheNewConnection) {
  P11Session record;
  ASSERT_EQ(qelvop11::ReconnectHsmSession(record), 0);
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(record.hsm, "signer", ALG_RSA_1024, 0, &key), 0);
  EXPECT_EQ(qelvop11::CheckHsmSessionAndBindKey(record, key), 0);  // answers: nothing changes
  EXPECT_EQ(emu_->Counter("logins"), 1);
  ASSERT_EQ(Sign(key), 0);

  emu_->Command("drop-sessions");
  emu_->WaitCounter("sessions_open", 0, "eq");
  ASSERT_EQ(qelvop11::CheckHsmSessionAndBindKey(record, key), 0);
  EXPECT_EQ(emu_->Counter("logins"), 2);
  EXPECT_EQ(Sign(key), 0);  // on the new connection

  // A reconnect without the probe, and the binding on its own.
  ASSERT_EQ(qelvop11::ReconnectHsmSession(record), 0);
  EXPECT_EQ(qelvop11::BindKeyToSession(record, key), 0);
  EXPECT_EQ(Sign(key), 0);
  EXPECT_EQ(emu_->Counter("logins"), 3);

  DDestroyKey(&key, 0);
  qelvop11::ReleaseHsmLink(record);
}

TEST_F(Liveness, NothingToReconnectAfterLogout) {
  P11Session record;
  EXPECT_EQ(qelvop11::CheckHsmSession(record), 0);  // no HSM session: nothing to probe
  qelvop11::Provider::Get().Logout();                // a PIN's password is forgotten
  EXPECT_EQ(qelvop11::ReconnectHsmSession(record), D_INVALID_STATE);
  EXPECT_EQ(record.hsm, nullptr);
  EXPECT_EQ(emu_->Counter("connections"), 0);
}

}  // namespace
