// Sessions and login against the emulator, through the loaded module.
#include "provider_harness.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using p11test::Functions;

// Keeps tests apart although the module is loaded once per process: SetUp gives a test a cleared
// environment and an emulator of its own, and TearDown finalizes the provider. SetUp leaves
// C_Initialize to the test, so that a test can change variables first.
class ProviderSessions : public ::testing::Test {
 protected:
  // The clearing comes first because it also removes the address and user set below.
  void SetUp() override {
    p11test::ClearProviderEnv();
    // The fourth value of a user is the block, which LoginAfterLogoutIsCheckedByTheHsm switches on
    // and off; the fifth marks the password as expired, so the right password is answered with
    // CKR_PIN_EXPIRED.
    hsm_.emplace(p11test::StartHsm({.users = {{"alice", "secret"},
                                              {"sixteen", "0123456789abcdef"},
                                              {"expired", "oldpass", 0xFFFFFFFF, false, true}}}));
    setenv("KORVAL_PKCS11_IP", hsm_->host().c_str(), 1);
    setenv("KORVAL_PKCS11_USER", "alice", 1);
  }
  void TearDown() override {
    // The result is ignored because some tests have finalized already or stopped before
    // C_Initialize succeeded. The emulator is still running here, since hsm_ is destroyed with the
    // fixture after TearDown.
    Functions()->C_Finalize(nullptr);
    p11test::ClearProviderEnv();
  }

  // Uses EXPECT because a gtest ASSERT cannot return from a function with a value; a failed open
  // is reported and the test goes on. The session is read-write, hence the CKS_RW_ states expected
  // throughout.
  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f()->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  // The length is passed separately, so a PIN may hold a NUL byte. The cast is there only because
  // C_Login takes a non-const pointer.
  CK_RV Login(CK_SESSION_HANDLE h, const std::string &pin) {
    return f()->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pin.data())), pin.size());
  }
  // Not a passive read: C_GetSessionInfo probes a connected session and may reconnect it, so a
  // call here can change the emulator's counters.
  CK_STATE State(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f()->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 1u);
    return info.state;
  }
  static CK_FUNCTION_LIST *f() { return Functions(); }

  // Empty until SetUp. A new emulator for each test means that the expected counter values start
  // from zero.
  std::optional<hsmemu::EmulatorProcess> hsm_;
};

// The PIN is a std::string rather than a C string so that a row can carry an embedded NUL.
struct PinCase {
  const char *user;
  std::string pin;
  CK_RV expected;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of PinCase. It
// prints the PIN's length, which also tells "secret" (6) from the same text with a NUL (7).
void PrintTo(const PinCase &c, std::ostream *os) {
  *os << c.user << " with a PIN of " << c.pin.size() << " bytes";
}

class PlainPinLogin : public ProviderSessions, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PlainPinLogin, AgainstTheHsm) {
  const PinCase &c = GetParam();
  // Replaces the "alice" of SetUp, and has to come before C_Initialize like the other settings in
  // these tests.
  setenv("KORVAL_PKCS11_USER", c.user, 1);
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(hsm_->Counter("logins"), 0);  // no password yet: the PIN brings it
  EXPECT_EQ(Login(h, c.pin), c.expected);
  // A refused login must leave the session open and public, not merely return an error.
  EXPECT_EQ(State(h), c.expected == CKR_OK ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
}

// The rows mark the edges of the PIN rules. A trailing NUL is tolerated, and the explicit length 7
// keeps it in the string; a trailing "X" is not. Sixteen bytes are accepted and seventeen give
// CKR_PIN_LEN_RANGE, in line with the ulMaxPinLen of 16 in the token info. An empty PIN counts as
// a wrong one, not as a bad argument.
INSTANTIATE_TEST_SUITE_P(
    Table, PlainPinLogin,
    ::testing::Values(PinCase{"alice", "secret", CKR_OK}, PinCase{"alice", std::string("secret\0", 7), CKR_OK},
                      PinCase{"alice", "secretX", CKR_PIN_INCORRECT}, PinCase{"alice", "wrong", CKR_PIN_INCORRECT},
                      PinCase{"alice", "", CKR_PIN_INCORRECT}, PinCase{"sixteen", "0123456789abcdef", CKR_OK},
                      PinCase{"sixteen", "0123456789abcdefX", CKR_PIN_LEN_RANGE},
                      PinCase{"expired", "oldpass", CKR_PIN_EXPIRED}));

TEST_F(ProviderSessions, WrongPinThenRightPin) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(Login(h, "wrong"), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(h, "secret"), CKR_OK);
  // A second session opened now connects at once with the proven credentials.
  CK_SESSION_HANDLE second = Open();
  EXPECT_EQ(State(second), CKS_RW_USER_FUNCTIONS);
  // The counter covers accepted logins only: 0 for the wrong PIN, 1 for the right one and 1 for
  // the second session.
  EXPECT_EQ(hsm_->Counter("logins"), 2);
}

TEST_F(ProviderSessions, ExpiredPasswordKeepsNoSession) {
  setenv("KORVAL_PKCS11_USER", "expired", 1);
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(Login(h, "oldpass"), CKR_PIN_EXPIRED);
  // The repeat must give the same answer, which shows that the first refusal left no login behind.
  EXPECT_EQ(Login(h, "oldpass"), CKR_PIN_EXPIRED);
  EXPECT_EQ(f()->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
  // Waits instead of reading once, because the emulator may notice a closed connection a little
  // after the call has returned.
  hsm_->WaitCounter("sessions_open", 0, "eq");
}

TEST_F(ProviderSessions, ConfiguredPasswordConnectsAtOpen) {
  // Created before C_Initialize, because the stored password set on the next line can only be read
  // with the key in this file.
  p11test::InstallationKey key;
  setenv("KORVAL_PKCS11_USER_PWD", p11test::InstallationKey::kStoredSecret, 1);
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(hsm_->Counter("logins"), 1);
  // The HSM login and the PKCS #11 login are separate: the connection is already authenticated,
  // yet the session stays public until C_Login.
  EXPECT_EQ(State(h), CKS_RW_PUBLIC_SESSION);
  // The environment's credentials are the gate: any PIN is accepted without another login.
  EXPECT_EQ(Login(h, "anything"), CKR_OK);
  EXPECT_EQ(hsm_->Counter("logins"), 1);
  EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(f()->C_Logout(h), CKR_OK);
  EXPECT_EQ(State(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(Login(h, "anything"), CKR_OK);  // reconnects with the environment's password
  EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS);
}

TEST_F(ProviderSessions, LogoutForgetsThePinPassword) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "secret"), CKR_OK);
  ASSERT_EQ(f()->C_Logout(h), CKR_OK);
  // Opened while the first session still exists. Had the PIN survived the logout, this session
  // would start logged in, as the second one does in WrongPinThenRightPin.
  CK_SESSION_HANDLE later = Open();
  EXPECT_EQ(State(later), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(Login(later, "wrong"), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(later, "secret"), CKR_OK);
}

// After a logout nothing of the old connection answers for the next login: the administrator's change of
// password and block are seen at once, by a login that reaches the HSM each time.
TEST_F(ProviderSessions, LoginAfterLogoutIsCheckedByTheHsm) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "secret"), CKR_OK);
  ASSERT_EQ(f()->C_Logout(h), CKR_OK);
  hsm_->UpdateUser({"alice", "renewed", 0xFFFFFFFF, true});
  // Refused logins do not move "logins", so the test watches this request counter, which must grow
  // even when the answer is a refusal.
  int64_t logins = hsm_->Counter("requests.17");
  // The PIN is out of date as well, but the block decides the answer.
  EXPECT_EQ(Login(h, "secret"), CKR_PIN_LOCKED);
  EXPECT_GT(hsm_->Counter("requests.17"), logins);
  hsm_->UpdateUser({"alice", "renewed", 0xFFFFFFFF, false});
  // Read again so that the requests of the blocked attempt cannot satisfy the next comparison.
  logins = hsm_->Counter("requests.17");
  EXPECT_EQ(Login(h, "secret"), CKR_PIN_INCORRECT);
  EXPECT_GT(hsm_->Counter("requests.17"), logins);
  EXPECT_EQ(Login(h, "renewed"), CKR_OK);
  EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS);
}

TEST_F(ProviderSessions, LoginReconnectsOtherSessionsAndClosingTheLastLogsOut) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE a = Open();
  CK_SESSION_HANDLE b = Open();
  ASSERT_EQ(Login(a, "secret"), CKR_OK);
  // Login belongs to the token, so logging in through one session changes the state of the other.
  EXPECT_EQ(State(b), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(f()->C_CloseSession(a), CKR_OK);
  // Closing the session that logged in does not log out while another one is open; only closing
  // the last does, as the public state of the third session shows.
  EXPECT_EQ(State(b), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(f()->C_CloseSession(b), CKR_OK);
  EXPECT_EQ(f()->C_CloseSession(b), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE c = Open();
  EXPECT_EQ(State(c), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(f()->C_CloseAllSessions(1), CKR_OK);
  EXPECT_EQ(f()->C_CloseSession(c), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f()->C_Finalize(nullptr), CKR_OK);
  hsm_->WaitCounter("sessions_open", 0, "eq");
}

TEST_F(ProviderSessions, BadArguments) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(f()->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  // Without CKF_SERIAL_SESSION the open is refused, even though the slot and the output pointer
  // are valid.
  EXPECT_EQ(f()->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(f()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  h = Open();
  EXPECT_EQ(f()->C_Login(h, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
  // Only one session is open, so the next number is no handle. Here and in the 9999 case below,
  // the handle is checked before the null pointer matters.
  EXPECT_EQ(f()->C_Login(h + 1, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f()->C_Login(0, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f()->C_GetSessionInfo(h, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f()->C_GetSessionInfo(9999, nullptr), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f()->C_CloseAllSessions(7), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(f()->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(ProviderSessions, SpecialPinNamesUserPasswordAndHost) {
  unsetenv("KORVAL_PKCS11_USER");
  unsetenv("KORVAL_PKCS11_IP");
  // In this mode the PIN has the form user:password@host, so the test removes the user and address
  // that SetUp had set.
  setenv("KORVAL_PKCS11_SPECIAL_PWD", "1", 1);
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  // In order: no host part, empty user, empty password, empty host, and a well-formed PIN with the
  // wrong password. They share one error code, so the caller cannot tell a malformed PIN from a
  // refused one.
  for (const std::string &bad : {std::string("alice:secret"), std::string(":secret@") + hsm_->host(),
                                 std::string("alice:@") + hsm_->host(), std::string("alice:secret@"),
                                 std::string("alice:wrong@") + hsm_->host()}) {
    EXPECT_EQ(Login(h, bad), CKR_PIN_INCORRECT) << bad;
  }
  EXPECT_EQ(Login(h, "alice:secret@" + hsm_->host()), CKR_OK);
  EXPECT_EQ(hsm_->Counter("logins"), 1);
}

TEST_F(ProviderSessions, UnreachableHsm) {
  p11test::InstallationKey key;
  // With a configured password C_OpenSession has to log in, so the refusal shows at the open
  // itself rather than at a later C_Login.
  setenv("KORVAL_PKCS11_USER_PWD", p11test::InstallationKey::kStoredSecret, 1);
  // No retries, so that a refused connection fails at once.
  setenv("HSM_MAX_CONNECT_RETRIES", "0", 1);
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  hsm_->SetFault("refuse");
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(f()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_DEVICE_REMOVED);
  // Left uninitialised on purpose of the checks below: even when the call fails, the provider must
  // fill in the flags and the default label.
  CK_TOKEN_INFO token;
  EXPECT_EQ(f()->C_GetTokenInfo(1, &token), CKR_DEVICE_REMOVED);
  EXPECT_EQ(token.flags, static_cast<CK_FLAGS>(CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED));
  EXPECT_EQ(p11test::Trimmed(token.label, 32), "Zubera HSM");
  hsm_->ClearFault("refuse");
  // The same initialised provider recovers once the HSM answers; no new C_Initialize is needed.
  EXPECT_EQ(f()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ(h, 1u);  // the failed open kept no handle
}

TEST_F(ProviderSessions, ChildAfterForkStartsUninitialised) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "secret"), CKR_OK);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child counts failures instead of using gtest macros, whose results would stay in its own
  // copy of the process. The eight checks add 0 or 1 each, so the sum fits an exit status.
  if (child == 0) {
    CK_ULONG count = 0;
    CK_SESSION_HANDLE s = 0;
    int failures = 0;
    failures += f()->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED;
    failures += f()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_CRYPTOKI_NOT_INITIALIZED;
    failures += f()->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED;
    failures += f()->C_Initialize(nullptr) != CKR_OK;
    failures += f()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK;
    failures += s != 1;  // the parent's records are gone
    failures += Login(s, "secret") != CKR_OK;
    failures += f()->C_Finalize(nullptr) != CKR_OK;
    // Skips exit handlers and static destructors; otherwise the child would delete the scratch
    // folder that holds the parent's log.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False if a signal ended the child, in which case the exit status would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS);  // the parent goes on as before
  // One login by the parent and one by the child. A third would mean that the child had broken the
  // parent's connection and the state check above had quietly reconnected it.
  EXPECT_EQ(hsm_->Counter("logins"), 2);
}

// Session liveness: C_GetSessionInfo probes the HSM session with the keep-alive and, with auto-reconnect
// on (the default), opens and logs in again a session whose connection dropped.
CK_SESSION_INFO Info(CK_SESSION_HANDLE h) {
  CK_SESSION_INFO info{};
  EXPECT_EQ(Functions()->C_GetSessionInfo(h, &info), CKR_OK);
  return info;
}

TEST_F(ProviderSessions, KeepAliveReconnectsADroppedSession) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "secret"), CKR_OK);
  EXPECT_EQ(Info(h).ulDeviceError, 0u);
  EXPECT_EQ(hsm_->Counter("requests.1"), 1);  // the probe reached the HSM
  EXPECT_EQ(hsm_->Counter("logins"), 1);

  EXPECT_EQ(hsm_->Command("drop-sessions"), "1");
  // The cut must be complete before the next probe, which could otherwise still be answered on the
  // old connection.
  hsm_->WaitCounter("sessions_open", 0, "eq");
  CK_SESSION_INFO info = Info(h);
  EXPECT_EQ(info.ulDeviceError, 0u);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  // Logged in again with the PIN given to C_Login, and probed on the new connection.
  EXPECT_EQ(hsm_->Counter("logins"), 2);
  // One probe before the drop and one after the reconnect; the probe that met the dead connection
  // reached no HSM session and is not counted.
  EXPECT_EQ(hsm_->Counter("requests.1"), 2);
  EXPECT_EQ(hsm_->Counter("sessions_open"), 1);
}

TEST_F(ProviderSessions, WithoutAutoReconnectTheDropIsReported) {
  setenv("KORVAL_PKCS11_AUTO_RECONNECT", "0", 1);
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "secret"), CKR_OK);
  hsm_->Command("drop-sessions");
  hsm_->WaitCounter("sessions_open", 0, "eq");
  // Taken after the cut, so that both probes below must leave it unchanged.
  const int64_t requests = hsm_->Counter("requests");
  // The failed probe closed the connection: later probes fail at once, with no request sent.
  const CK_ULONG first = Info(h).ulDeviceError;
  // 10000 minus the library's code: -14 for the failed receive (or -13 for a send that met the cut).
  EXPECT_TRUE(first == 10014u || first == 10013u) << first;
  EXPECT_EQ(Info(h).ulDeviceError, 10013u);  // -13: the send on a closed connection
  EXPECT_EQ(hsm_->Counter("requests"), requests);
  EXPECT_EQ(hsm_->Counter("logins"), 1);
}

TEST_F(ProviderSessions, ReconnectToAnUnreachableHsmLeavesTheSessionForLogin) {
  setenv("HSM_MAX_CONNECT_RETRIES", "0", 1);
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "secret"), CKR_OK);
  // The probe below needs both conditions: the cut makes it fail, and the refusal makes the
  // reconnect fail too. The error shown is then that of the reconnect, 10000 - (-12) = 10012.
  hsm_->SetFault("refuse");
  hsm_->Command("drop-sessions");
  hsm_->WaitCounter("sessions_open", 0, "eq");
  CK_SESSION_INFO info = Info(h);
  EXPECT_EQ(info.ulDeviceError, 10012u);  // -12: the HSM refuses connections
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);  // no HSM session any more
  EXPECT_EQ(Info(h).ulDeviceError, 0u);          // nothing left to probe
  hsm_->ClearFault("refuse");
  // CKR_OK rather than CKR_USER_ALREADY_LOGGED_IN: losing the HSM session also ended the login.
  EXPECT_EQ(Login(h, "secret"), CKR_OK);
  EXPECT_EQ(Info(h).state, CKS_RW_USER_FUNCTIONS);
}

TEST_F(ProviderSessions, ThreadsOpenLoginAndClose) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Thread t logs out in the rounds where t + i is a multiple of 3: thread 0 in rounds 0 and
      // 3, thread 1 in round 2. Logouts therefore fall among the other threads' logins.
      for (int i = 0; i < 5; ++i) {
        CK_SESSION_HANDLE h = 0;
        if (f()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) ++failures;
        // The token's login is one for every session: another thread may hold it already.
        CK_RV login = Login(h, "secret");
        if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) ++failures;
        CK_SESSION_INFO info;
        // Must succeed whatever the login state is, since another thread may log the token out
        // between these calls.
        if (f()->C_GetSessionInfo(h, &info) != CKR_OK) ++failures;
        // Another thread's logout may have logged the token out already.
        CK_RV rv = (t + i) % 3 == 0 ? f()->C_Logout(h) : CKR_OK;
        if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) ++failures;
        if (f()->C_CloseSession(h) != CKR_OK) ++failures;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(f()->C_Finalize(nullptr), CKR_OK);
  hsm_->WaitCounter("sessions_open", 0, "eq");
}

}  // namespace

namespace {

class ProviderToken : public ProviderSessions {};

TEST_F(ProviderToken, SlotAndTokenFromTheHsmOverAnAnonymousSession) {
  // Values are percent-encoded because spaces separate the fields of the command. No model is
  // given, so that field is expected to be blank.
  hsm_->Command("token-info label=Bank%20HSM manufacturerID=Acme serialNumber=SN-0042 firmwareVersion=5.0.23 "
                "hardwareVersion=2.1 utcTime=2026121708000000");
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO token;
  ASSERT_EQ(f()->C_GetTokenInfo(1, &token), CKR_OK);
  // Compares the full width because PKCS #11 text fields are padded with spaces and have no
  // terminator: 8 characters and 24 spaces make 32.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(token.label), 32), "Bank HSM" + std::string(24, ' '));
  EXPECT_EQ(p11test::Trimmed(token.manufacturerID, 32), "Acme");
  EXPECT_EQ(p11test::Trimmed(token.serialNumber, 16), "SN-0042");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(token.utcTime), 16), "2026121708000000");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(token.model), 16), std::string(16, ' '));
  // CK_VERSION holds only a major and a minor number, so 5.0.23 becomes 5 and 0, and the 23 is
  // dropped.
  EXPECT_EQ(token.firmwareVersion.major, 5);
  EXPECT_EQ(token.firmwareVersion.minor, 0);
  EXPECT_EQ(token.hardwareVersion.major, 2);
  EXPECT_EQ(token.hardwareVersion.minor, 1);
  // No CKF_WRITE_PROTECTED here, unlike the answer for an unreachable HSM.
  EXPECT_EQ(token.flags, static_cast<CK_FLAGS>(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                                               CKF_TOKEN_INITIALIZED));
  EXPECT_EQ(token.ulMaxPinLen, 16u);
  EXPECT_EQ(token.ulMinPinLen, 0u);
  EXPECT_EQ(token.ulTotalPrivateMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(token.ulFreePublicMemory, CK_UNAVAILABLE_INFORMATION);

  CK_SLOT_INFO slot;
  ASSERT_EQ(f()->C_GetSlotInfo(1, &slot), CKR_OK);
  // The slot description stays at the default name although the HSM reports a label of its own;
  // the manufacturer and versions do come from the HSM.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(slot.slotDescription), 64), "Zubera HSM" + std::string(54, ' '));
  EXPECT_EQ(p11test::Trimmed(slot.manufacturerID, 32), "Acme");
  EXPECT_EQ(slot.flags, static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
  EXPECT_EQ(slot.firmwareVersion.major, 5);
  EXPECT_EQ(slot.hardwareVersion.minor, 1);

  // One request for the token info and one for the slot info: the second call does not reuse the
  // first answer.
  EXPECT_EQ(hsm_->Counter("requests.57"), 2);
  EXPECT_EQ(hsm_->Counter("logins"), 0);  // no login is needed to read it
}

TEST_F(ProviderToken, LabelsThatCannotBeShownGiveTheDefault) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  // An empty label, one that starts with a space, and one of 33 characters, a single character too
  // long for the 32-byte field. The provider stays initialised between rounds, so each change must
  // be picked up by the next call.
  for (const std::string &label : {std::string(""), std::string(" x"), std::string(33, 'L')}) {
    hsm_->Command("token-info label=" + hsmemu::EmulatorProcess::Encode(label) + " manufacturerID=");
    CK_TOKEN_INFO token;
    ASSERT_EQ(f()->C_GetTokenInfo(1, &token), CKR_OK) << label;
    EXPECT_EQ(p11test::Trimmed(token.label, 32), "Zubera HSM") << label;
    EXPECT_EQ(p11test::Trimmed(token.manufacturerID, 32), "Zubera networks") << label;
  }
}

}  // namespace
