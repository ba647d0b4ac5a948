// A session whose connection failed never answers again: after a time-out, a broken connection or a
// reply that breaks the framing, every later call fails at once without reaching the HSM, and the
// session is not cached. Replies are bounded in time as a whole, not read by read.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hsm_emulator.h"
#include "qelvolib.h"
#include "test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Fault {
  const char *name;
  int64_t value;
  int32_t first_rv;  // what the call that meets the fault gives
};

struct Case {
  Fault fault;
  uint32_t flags;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.fault.name << (c.flags & ENCRYPTED_CONN ? " over TLS" : " in clear");
}

class Hsm : public ::testing::Test {
 protected:
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    setenv("HSM_RECV_TIMEOUT", "500", 1);
    ASSERT_EQ(DInitialize(0), 0);
    // An EC certificate: the emulator makes it at the first TLS connection without a long key generation.
    emu_.emplace(hsmemu::EmulatorProcess::Start({.users = {{"alice", "secret", 0xFFFFFFFF}}, .tls_key_type = "ec"}));
  }
  void TearDown() override {
    DFinalize();
    emu_.reset();
  }

  HSESSIONCTX Open(uint32_t flags) {
    AUTH_DATA auth{};
    snprintf(auth.host, sizeof auth.host, "%s", emu_->host().c_str());
    auth.port = emu_->port();
    memcpy(auth.user, "alice", 5);
    memcpy(auth.password, "secret", 6);
    HSESSIONCTX s = nullptr;
    EXPECT_EQ(DOpenSession(&s, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, flags), 0);
    return s;
  }
  // The receive time-out of one session (HSM_RECV_TIMEOUT gives every new session 500 ms): a long one
  // while a test prepares, so that a slow machine does not fail what is not under test.
  static void SetRecvTimeout(HSESSIONCTX s, int32_t ms) {
    ASSERT_EQ(DSetSessionParam(s, SP_RECV_TIMEOUT, &ms, sizeof ms, 0), 0);
  }
  // A key generated in the HSM, with the session's time-out back at 500 ms.
  static HKEYCTX NewKey(HSESSIONCTX s) {
    HKEYCTX key = nullptr;
    SetRecvTimeout(s, 30000);
    EXPECT_EQ(DGenerateKey(s, "signer", ALG_RSA_1024, 0, &key), 0);
    SetRecvTimeout(s, 500);
    return key;
  }
  static int32_t Sign(HKEYCTX key, uint8_t fill, Bytes *sig) {
    const Bytes hash(32, fill);
    sig->assign(512, 0);
    uint32_t len = static_cast<uint32_t>(sig->size());
    int32_t rv = DSignHashedData(key, hash.data(), 32, ALG_SHA2_256, D_SIGN_HSM, sig->data(), &len);  // request 68
    sig->resize(rv == 0 ? len : 0);
    return rv;
  }

  std::optional<hsmemu::EmulatorProcess> emu_;
};

class FailedSession : public Hsm, public ::testing::WithParamInterface<Case> {};

// With the emulator's "delay" fault, the late signature of hash A used to become the answer to the next
// signature request, over hash B: a wrong signature reported as a success.
TEST_P(FailedSession, NeverAnswersAgainAndIsNotCached) {
  const Case &c = GetParam();
  HSESSIONCTX s = Open(c.flags);
  HKEYCTX key = NewKey(s);
  ASSERT_NE(key, nullptr);

  emu_->SetFault(c.fault.name, c.fault.value, 1, 68);
  Bytes sig;
  EXPECT_EQ(Sign(key, 0xAA, &sig), c.fault.first_rv);
  const int64_t requests = emu_->Counter("requests");
  for (int i = 0; i < 3; ++i) {
    const int32_t rv = Sign(key, 0xBB, &sig);
    EXPECT_TRUE(rv == D_SEND_FAILED || rv == D_RECV_FAILED) << rv;
    EXPECT_TRUE(sig.empty());
  }
  uint8_t random[16];
  EXPECT_EQ(DGetRandom(s, random, sizeof random), D_SEND_FAILED);
  emu_->WaitCounter("sessions_open", 0, "eq");  // the library closed the connection
  EXPECT_EQ(emu_->Counter("requests"), requests);
  EXPECT_EQ(emu_->Counter("closes"), 0);  // no close message on a connection that failed
  DDestroyKey(&key, 0);
  DCloseSession(&s, 0);

  // The failed session was not cached: a new one opens a new connection and signs as asked.
  const int64_t connections = emu_->Counter("connections");
  HSESSIONCTX fresh = Open(c.flags);
  EXPECT_EQ(emu_->Counter("connections"), connections + 1);
  SetRecvTimeout(fresh, 30000);
  ASSERT_EQ(DGetUserKey(fresh, "signer", 0, &key), 0);
  Bytes sig_a, sig_b, again_b;
  ASSERT_EQ(Sign(key, 0xAA, &sig_a), 0);
  ASSERT_EQ(Sign(key, 0xBB, &sig_b), 0);
  ASSERT_EQ(Sign(key, 0xBB, &again_b), 0);
  EXPECT_NE(sig_a, sig_b);
  EXPECT_EQ(sig_b, again_b);  // PKCS #1 v1.5: the same hash, the same signature
  DDestroyKey(&key, 0);
  DCloseSession(&fresh, 0);
}

constexpr Fault kLate{"delay", 800, D_RECV_FAILED};
constexpr Fault kCut{"drop-mid-reply", 1, D_RECV_FAILED};
constexpr Fault kBadLength{"reply-length", -5, D_INVALID_PACKAGE_SIZE};

INSTANTIATE_TEST_SUITE_P(Faults, FailedSession,
                         ::testing::Values(Case{kLate, CLEAR_CONN}, Case{kLate, ENCRYPTED_CONN},
                                           Case{kCut, CLEAR_CONN}, Case{kCut, ENCRYPTED_CONN},
                                           Case{kBadLength, CLEAR_CONN}, Case{kBadLength, ENCRYPTED_CONN}));

// A peer that sends a byte every 100 ms never lets a single read time out; the reply as a whole must
// still arrive within its limit (2 x 500 ms for a short reply), or the call fails as a time-out.
class TricklingReply : public Hsm, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TricklingReply, EndsWithinTheReplyLimit) {
  HSESSIONCTX s = Open(GetParam());
  HKEYCTX key = NewKey(s);
  ASSERT_NE(key, nullptr);
  emu_->SetFault("trickle", 100);
  Bytes sig;
  const auto start = Clock::now();
  EXPECT_EQ(Sign(key, 0xAA, &sig), D_RECV_FAILED);
  // The whole 136-byte reply would take about 14 s; the limit ends the call after about 1 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  emu_->ClearFault("trickle");
  uint8_t random[16];
  EXPECT_EQ(DGetRandom(s, random, sizeof random), D_SEND_FAILED);
  DDestroyKey(&key, 0);
  DCloseSession(&s, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, TricklingReply, ::testing::Values(CLEAR_CONN, ENCRYPTED_CONN));

// Key and hash handles that outlive their session: once DCloseSession has freed a failed session, or a
// session that is never cached, every use of such a handle gives an error (no use of freed memory, as
// AddressSanitizer would report), and destroying them releases them.
struct Closing {
  const char *name;
  uint32_t flags;
  bool fail_first;  // the session fails (its connection cut in a reply) before it is closed
};

void PrintTo(const Closing &c, std::ostream *os) { *os << c.name; }

class HandlesAfterClose : public Hsm, public ::testing::WithParamInterface<Closing> {};

TEST_P(HandlesAfterClose, GiveAnErrorAndAreReleased) {
  const Closing &c = GetParam();
  HSESSIONCTX s = Open(c.flags);
  HKEYCTX key = NewKey(s), temp = nullptr;
  ASSERT_NE(key, nullptr);
  SetRecvTimeout(s, 30000);  // the fault below cuts the connection: no time-out is under test
  ASSERT_EQ(DGenerateKey(s, "temp", ALG_AES_128, TEMPORARY_KEY, &temp), 0);
  HHASHCTX hash = nullptr, copy = nullptr;
  ASSERT_EQ(DCreateHash(s, ALG_SHA2_256, nullptr, 0, &hash), 0);
  const Bytes data(100, 0x5A);
  ASSERT_EQ(DHashData(hash, data.data(), static_cast<uint32_t>(data.size()), 0), 0);
  ASSERT_EQ(DDuplicateHash(hash, 0, &copy), 0);
  Bytes sig;
  if (c.fail_first) {
    emu_->SetFault("drop-mid-reply", 1, 1, 68);
    EXPECT_EQ(Sign(key, 0xAA, &sig), D_RECV_FAILED);
  }
  ASSERT_EQ(DCloseSession(&s, 0), 0);
  EXPECT_EQ(s, nullptr);
  // The emulator has seen the end of the connection (and counted a close message) before the count.
  emu_->WaitCounter("sessions_open", 0, "eq");
  const int64_t requests = emu_->Counter("requests");

  EXPECT_EQ(Sign(key, 0xBB, &sig), D_SEND_FAILED);
  const Bytes more(8192, 0xA5);  // more than the library keeps back before sending a piece
  EXPECT_EQ(DHashData(hash, more.data(), static_cast<uint32_t>(more.size()), 0), D_SEND_FAILED);
  uint8_t value[32];
  uint32_t value_len = sizeof value;
  EXPECT_NE(DGetHashParam(copy, DHP_HASH_VALUE, value, &value_len, 0), 0);
  EXPECT_EQ(emu_->Counter("requests"), requests);  // nothing reached the HSM

  EXPECT_EQ(DDestroyHash(&hash), 0);  // broken by the failed data: nothing left to end
  EXPECT_EQ(hash, nullptr);
  DDestroyHash(&copy);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(DDestroyKey(&temp, 0), 0);  // its object can no longer be removed through the session
  EXPECT_EQ(temp, nullptr);
  EXPECT_EQ(DDestroyKey(&key, REMOVE_FROM_HSM), D_INVALID_STATE);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(emu_->Counter("requests"), requests);
}

INSTANTIATE_TEST_SUITE_P(Sessions, HandlesAfterClose,
                         ::testing::Values(Closing{"failed_in_clear", CLEAR_CONN, true},
                                           Closing{"failed_over_tls", ENCRYPTED_CONN, true},
                                           Closing{"never_cached", CLEAR_CONN | CACHE_BYPASS, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
