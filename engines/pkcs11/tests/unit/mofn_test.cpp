// M-of-N markers, with a fake agent that removes markers at the provider's pause between checks.
#include "cryptoki.h"
#include "hsm_emulator.h"
#include "mofn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using namespace qelvop11;
namespace fs = std::filesystem;

class MofN : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qelvop11-mofn-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ResetMxNStateForTests();
    // The agent: sees which markers exist, removes them after the second check.
    SetMxNPauseForTests([this] {
      ++pauses_;
      for (const char *m : {kAuthorizeMarker, kUnauthorizeMarker}) {
        fs::path p = dir_.string() + m;
        if (fs::is_regular_file(p) && ++checks_ == 2) {
          seen_.push_back(m);
          fs::remove(p);
          checks_ = 0;
        }
      }
    });
  }
  void TearDown() override {
    SetMxNPauseForTests([] {});
    ResetMxNStateForTests();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  int pauses_ = 0;
  int checks_ = 0;
  std::vector<std::string> seen_;
};

TEST_F(MofN, EachStateChangeAsksOnceAndWaitsForTheAgent) {
  std::optional<std::string> folder = dir_.string();
  MxNAuthorize(folder);
  MxNAuthorize(folder);
  MxNUnauthorize(folder);
  MxNUnauthorize(folder);
  MxNAuthorize(folder);
  EXPECT_EQ(seen_, (std::vector<std::string>{kAuthorizeMarker, kUnauthorizeMarker, kAuthorizeMarker}));
  EXPECT_EQ(pauses_, 6);  // two checks per marker: the call returned only after the removal
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(MofN, WithoutAFolderNothingHappens) {
  MxNAuthorize(std::nullopt);
  MxNUnauthorize(std::nullopt);
  EXPECT_EQ(pauses_, 0);
}

TEST_F(MofN, ALinkAtTheMarkerNameIsNotFollowed) {
  fs::path target = dir_ / "victim";
  { std::ofstream(target) << "keep me"; }
  fs::create_symlink(target, dir_.string() + kAuthorizeMarker);
  MxNAuthorize(dir_.string());
  EXPECT_EQ(pauses_, 0);  // the marker could not be made: no wait
  EXPECT_EQ(fs::file_size(target), 7u);
}

// The functions that use keys ask for the authorised state, those that manage keys leave it: each
// change once, in the order the application's calls need them.
TEST_F(MofN, EntryPointsAskForTheStateTheirWorkNeeds) {
  std::optional<hsmemu::EmulatorProcess> hsm;
  for (int attempt = 0; !hsm; ++attempt) {
    try {
      hsm.emplace(hsmemu::EmulatorProcess::Start({.users = {{"alice", "secret"}},
                                                  .address = "127.77." + std::to_string(getpid() % 200 + 2) + "." +
                                                             std::to_string(attempt + 2),
                                                  .port = 4433}));
    } catch (const hsmemu::EmulatorError &) {
      if (attempt == 20) throw;
    }
  }
  setenv("KORVAL_PKCS11_USER", "alice", 1);
  setenv("KORVAL_PKCS11_IP", hsm->host().c_str(), 1);
  setenv("HSM_PKCS11_MXN_SUPPORT", dir_.c_str(), 1);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_UTF8CHAR pin[] = "secret";
  ASSERT_EQ(C_Login(s, CKU_USER, pin, 6), CKR_OK);
  CK_MECHANISM gen{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0}, hmac{CKM_SHA256_HMAC, nullptr, 0};
  CK_ULONG len = 32;
  CK_ATTRIBUTE t{CKA_VALUE_LEN, &len, sizeof len};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(C_GenerateKey(s, &gen, &t, 1, &key), CKR_OK);  // not authorised yet: nothing to leave
  EXPECT_TRUE(seen_.empty());
  CK_BYTE data[] = "data", mac[32];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(C_SignInit(s, &hmac, key), CKR_OK);
    CK_ULONG n = sizeof mac;
    ASSERT_EQ(C_Sign(s, data, 4, mac, &n), CKR_OK);
  }
  EXPECT_EQ(seen_, std::vector<std::string>{kAuthorizeMarker});
  ASSERT_EQ(C_GenerateKey(s, &gen, &t, 1, &key), CKR_OK);
  ASSERT_EQ(C_SignInit(s, &hmac, key), CKR_OK);
  CK_ULONG n = sizeof mac;
  ASSERT_EQ(C_Sign(s, data, 4, mac, &n), CKR_OK);
  ASSERT_EQ(C_DestroyObject(s, key), CKR_OK);
  EXPECT_EQ(seen_, (std::vector<std::string>{kAuthorizeMarker, kUnauthorizeMarker, kAuthorizeMarker,
                                             kUnauthorizeMarker}));
  // A call on a session that is not there still asks first.
  EXPECT_EQ(C_SignInit(s + 99, &hmac, key), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(seen_.size(), 5u);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  for (const char *name : {"KORVAL_PKCS11_USER", "KORVAL_PKCS11_IP", "HSM_PKCS11_MXN_SUPPORT"}) unsetenv(name);
}

}  // namespace
