// Start and end of the provider, its information and function list, through the loaded module.
#include "provider_harness.h"
#include "qelvo/version.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstddef>

namespace {

using p11test::Functions;

// Provider state belongs to the whole process, so each test begins with a cleared environment and
// ends with the provider stopped. A test that needs a running provider sets the user name itself
// and then calls C_Initialize.
class ProviderFrame : public ::testing::Test {
 protected:
  void SetUp() override { p11test::ClearProviderEnv(); }
  void TearDown() override {
    // The answer is ignored: a test that never started the provider, or already stopped it, gets
    // an error here. This also runs after a failed ASSERT, so the next test does not meet a
    // provider still started.
    Functions()->C_Finalize(nullptr);
    p11test::ClearProviderEnv();
  }
};

TEST_F(ProviderFrame, FunctionListBeforeInitialize) {
  CK_FUNCTION_LIST *f = Functions();
  EXPECT_EQ(f->version.major, 2);
  EXPECT_EQ(f->version.minor, 40);
  // Counting from C_Initialize leaves out the version and any padding after it. With 8-byte
  // pointers, 544 bytes remain, which gives 68 entries.
  constexpr size_t kEntries = (sizeof(CK_FUNCTION_LIST) - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void *);
  ASSERT_EQ(kEntries, 68u);
  // The members from C_Initialize on are function pointers in a row, so they can be walked as an
  // array. The count is asserted first because it bounds the loop.
  auto *entries = reinterpret_cast<void *const *>(&f->C_Initialize);
  for (size_t i = 0; i < kEntries; ++i) EXPECT_NE(entries[i], nullptr) << i;
  EXPECT_EQ(f->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ProviderFrame, InfoAfterInitialize) {
  CK_INFO info;
  // Before the start, nothing but the function list and the start itself answers.
  EXPECT_EQ(Functions()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  // Must come before C_Initialize, which fails without a user name.
  setenv("KORVAL_PKCS11_USER", "alice", 1);
  ASSERT_EQ(Functions()->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(Functions()->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
  // The field is 32 bytes, padded with blanks and without a terminator, so the length is given: 15
  // characters of text and 17 blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.manufacturerID), 32), "Zubera networks" + std::string(17, ' '));
  EXPECT_EQ(p11test::Trimmed(info.libraryDescription, 32), "Zubera HSM");
  EXPECT_EQ(info.libraryVersion.major, QELVO_VERSION_MAJOR);
  EXPECT_EQ(info.libraryVersion.minor, QELVO_VERSION_MINOR);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(Functions()->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ProviderFrame, FailedInitializeLeavesTheProviderUninitialised) {
  CK_FUNCTION_LIST *f = Functions();
  // A failed start must leave nothing half started: the calls after it, C_Finalize included,
  // answer as if it had never been made.
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_GENERAL_ERROR);  // no user name anywhere
  CK_ULONG count = 0;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

  setenv("KORVAL_PKCS11_USER", "alice", 1);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  int reserved = 0;
  // The reserved argument must be null. The refused call leaves the provider running, as the slot
  // list after it shows.
  EXPECT_EQ(f->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  // The environment is read again by the next start.
  setenv("KORVAL_PKCS11_USER", std::string(16, 'u').c_str(), 1);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
  // The 16-character name is still set, and this setting alone turns the refusal into a start. No
  // C_Finalize is needed between the two, since the failed start left nothing to end.
  setenv("KORVAL_PKCS11_SPECIAL_PWD", "1", 1);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

TEST_F(ProviderFrame, SlotListAndFixedAnswers) {
  setenv("KORVAL_PKCS11_USER", "alice", 1);
  CK_FUNCTION_LIST *f = Functions();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slots[2] = {0, 0};
  CK_ULONG count = 0;
  // With a buffer given, count is its capacity on entry and the number of slots on return: 0 is
  // too small for the one slot, and count comes back as 1.
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  count = 2;
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(slots[0], 1u);
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, nullptr), CKR_ARGUMENTS_BAD);
  CK_SLOT_INFO slot;
  CK_TOKEN_INFO token;
  // The only slot is number 1, so these are its neighbours on both sides.
  for (CK_SLOT_ID bad : {0ul, 2ul}) {
    EXPECT_EQ(f->C_GetSlotInfo(bad, &slot), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_GetTokenInfo(bad, &token), CKR_SLOT_ID_INVALID);
  }
  EXPECT_EQ(f->C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);

  CK_UTF8CHAR pin[] = "1234";
  // The HSM and its users are set up by its administration: these do nothing and say so.
  EXPECT_EQ(f->C_InitToken(1, pin, 4, pin), CKR_FUNCTION_NOT_SUPPORTED);
  // The slot is checked before the call is turned down as unsupported; C_SetPIN below does the
  // same with its session handle.
  EXPECT_EQ(f->C_InitToken(2, pin, 4, pin), CKR_SLOT_ID_INVALID);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ(f->C_InitPIN(h, pin, 4), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f->C_SetPIN(h + 1, pin, 4, pin, 4), CKR_SESSION_HANDLE_INVALID);
  CK_SLOT_ID event_slot;
  // Without CKF_DONT_BLOCK this call could wait for an event and hang the test.
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event_slot, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(f->C_GetFunctionStatus(h), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(f->C_CancelFunction(h), CKR_FUNCTION_NOT_PARALLEL);
  // Functions of a session check its handle first, then the login.
  EXPECT_EQ(f->C_GenerateRandom(h + 1, pin, 4), CKR_SESSION_HANDLE_INVALID);
  // The handle is valid here, so the missing login decides the answer. The PIN array only serves
  // as a 4-byte output buffer.
  EXPECT_EQ(f->C_GenerateRandom(h, pin, 4), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(ProviderFrame, Mechanisms) {
  CK_FUNCTION_LIST *f = Functions();
  CK_ULONG count = 0;
  EXPECT_EQ(f->C_GetMechanismList(1, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  setenv("KORVAL_PKCS11_USER", "alice", 1);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f->C_GetMechanismList(2, nullptr, &count), CKR_SLOT_ID_INVALID);
  ASSERT_EQ(f->C_GetMechanismList(1, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 41u);
  // One entry short of the 41. The refused call sets count to 41, which is then the right capacity
  // once the list has grown.
  std::vector<CK_MECHANISM_TYPE> list(40);
  count = 40;
  EXPECT_EQ(f->C_GetMechanismList(1, list.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 41u);
  list.resize(41);
  EXPECT_EQ(f->C_GetMechanismList(1, list.data(), &count), CKR_OK);
  // Fixes the order of the list as well as its length: index 22 is the 23rd entry.
  EXPECT_EQ(list[22], static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS));
  CK_MECHANISM_INFO info;
  ASSERT_EQ(f->C_GetMechanismInfo(1, CKM_SHA256_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 512u);
  EXPECT_EQ(info.ulMaxKeySize, 4096u);
  // CKF_HW (0x1), CKF_SIGN (0x800) and CKF_VERIFY (0x2000) together.
  EXPECT_EQ(info.flags, 0x2801u);
  EXPECT_EQ(f->C_GetMechanismInfo(1, CKM_ECDSA_SHA224, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(f->C_GetMechanismInfo(1, CKM_SHA256, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_GetMechanismList(1, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ProviderFrame, LogFileCarriesTheCallsButNoPin) {
  qelvo_test::TempDir dir;
  // The value is a folder; the log's file name inside it carries the process number, as the read
  // below expects.
  setenv("HSM_LOG_DEBUG", dir.path().c_str(), 1);
  setenv("KORVAL_PKCS11_USER", "alice", 1);
  CK_FUNCTION_LIST *f = Functions();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE session;
  ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  // Seven characters without the terminator, matching the length passed to C_Login. The %s would
  // act as a conversion if the PIN were ever used as a format.
  CK_UTF8CHAR pin[] = "my%sPin";
  f->C_Login(session, CKU_USER, pin, 7);  // no HSM to reach: fails, the PIN must not show either way
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  std::string text;
  for (const auto &line : qelvo_test::ReadLines(dir.path() + "/qelvop11_" + qelvo_test::Pid() + ".log")) {
    text += line + "\n";
  }
  EXPECT_NE(text.find("[C_Initialize]"), std::string::npos) << text;
  EXPECT_NE(text.find("User name: alice"), std::string::npos);
  // Comes from C_OpenSession: the first session after a start has handle 1.
  EXPECT_NE(text.find("Return: 0 [CKR_OK] hSession: 1"), std::string::npos);
  EXPECT_EQ(text.find("my%sPin"), std::string::npos);
}

}  // namespace
