// The dispatcher: finding a registered provider, forwarding each call with the provider's own handles,
// handles that never come back, and the last error that provider and caller share.
#include "capi/crypt_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Runs the dispatcher against a fake provider library that records the last call it received, and
// compares that record with what the test passed in. The fixture writes a registration file to a
// temporary directory and points the environment variable at it, so each test must acquire its
// provider after SetUp. Last() reads the record straight out of the loaded library, so this struct
// must match the library's layout field for field. The final test needs no provider and checks
// only the per-thread error.
struct FakeLastCall {
  char function[32];
  uintptr_t prov, first, second;
  char container[64];
  char provider_name[64];
  DWORD provider_type;
  DWORD flags;
  uintptr_t given;
};

constexpr const char *kName = "Test Provider";

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/capi_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Order matters: the type 24 section comes first, so a lookup by type 1 has to skip it, and
    // the working provider is the first of type 1. The last entry is the dispatcher's own library,
    // which loads but lacks the CP* entry points.
    Register("[Other]\ntype=24\npath=/nonexistent/lib.so\n"
             "[" + std::string(kName) + "]\ntype=1\npath=" FAKE_PROVIDER_PATH "\n"
             "[Relative]\ntype=1\npath=lib/libqelvocsp.so\n"
             "[Missing]\ntype=1\npath=/nonexistent/libqelvocsp.so\n"
             "[Not a provider]\ntype=1\npath=" QELVOCAPI_PATH "\n");
  }
  void TearDown() override {
    unsetenv(QELVO_CSP_PROVIDERS_ENV);
    std::filesystem::remove_all(dir_);
  }
  void Register(const std::string &text) {
    std::ofstream(dir_ + "/providers.ini") << text;
    setenv(QELVO_CSP_PROVIDERS_ENV, (dir_ + "/providers.ini").c_str(), 1);
  }
  // What the fake provider saw last; it is loaded by then.
  static const FakeLastCall &Last() {
    // RTLD_NOLOAD finds the library only if it is already loaded. dlclose drops just the reference
    // taken here; the dispatcher never unloads a provider it accepted, so the returned record
    // stays valid.
    void *lib = dlopen(FAKE_PROVIDER_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    auto *last = static_cast<FakeLastCall *>(dlsym(lib, "fake_last_call"));
    dlclose(lib);
    return *last;
  }
  HCRYPTPROV Acquire() {
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextA(&prov, "c", kName, PROV_RSA_FULL, 0)) << std::hex << GetLastError();
    return prov;
  }

  std::string dir_;
};

TEST_F(DispatchTest, ProvidersAreFoundByNameOrType) {
  struct Row {
    const char *name;
    DWORD type;
    DWORD error;  // 0: acquired
  } rows[] = {
      {kName, PROV_RSA_FULL, 0},
      {"test PROVIDER", PROV_RSA_FULL, 0},  // names in any case
      {nullptr, PROV_RSA_FULL, 0},           // the first of the type
      {kName, 24, NTE_PROV_TYPE_NO_MATCH},
      {"Unknown", PROV_RSA_FULL, NTE_KEYSET_NOT_DEF},
      {nullptr, 99, NTE_PROV_TYPE_NOT_DEF},
      {"Relative", PROV_RSA_FULL, NTE_PROV_DLL_NOT_FOUND},
      {"Missing", PROV_RSA_FULL, NTE_PROV_DLL_NOT_FOUND},
      {"Not a provider", PROV_RSA_FULL, NTE_PROVIDER_DLL_FAIL},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name != nullptr ? row.name : "(null)");
    // A non-zero start value proves that a failed acquire clears the output.
    HCRYPTPROV prov = 0xdead;
    SetLastError(0);
    BOOL ok = CryptAcquireContextA(&prov, "c", row.name, row.type, 0);
    EXPECT_EQ(ok, row.error == 0);
    EXPECT_EQ(GetLastError(), row.error);
    if (ok) {
      EXPECT_NE(prov, 0u);
      EXPECT_STREQ(Last().provider_name, kName);  // the name as registered
      EXPECT_EQ(Last().provider_type, PROV_RSA_FULL);
      EXPECT_TRUE(CryptReleaseContext(prov, 0));
    } else {
      EXPECT_EQ(prov, 0u);
    }
  }
  unsetenv(QELVO_CSP_PROVIDERS_ENV);
  // A registration file that cannot be read gives the same error as a type no provider has.
  setenv(QELVO_CSP_PROVIDERS_ENV, (dir_ + "/none.ini").c_str(), 1);
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(CryptAcquireContextA(&prov, "c", kName, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);
}

TEST_F(DispatchTest, CallsReachTheProviderWithItsOwnHandles) {
  HCRYPTPROV prov = Acquire();
  // `given` is the handle the provider has just handed out. It must be saved now, because the next
  // provider call overwrites the record.
  const uintptr_t prov_inner = Last().given;
  EXPECT_NE(prov, prov_inner);  // the dispatcher's numbers are its own
  EXPECT_STREQ(Last().container, "c");

  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(prov, CALG_AES_128, 0, &key));
  EXPECT_STREQ(Last().function, "CPGenKey");
  EXPECT_EQ(Last().prov, prov_inner);
  const uintptr_t key_inner = Last().given;

  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
  const uintptr_t hash_inner = Last().given;
  ASSERT_TRUE(CryptEncrypt(key, hash, TRUE, 0, nullptr, nullptr, 0));
  EXPECT_STREQ(Last().function, "CPEncrypt");
  EXPECT_EQ(Last().prov, prov_inner);
  EXPECT_EQ(Last().first, key_inner);
  EXPECT_EQ(Last().second, hash_inner);

  // Here the hash is the first handle and the key the second, the reverse of CryptEncrypt, so a
  // swapped pair would show.
  ASSERT_TRUE(CryptVerifySignatureA(hash, nullptr, 0, key, nullptr, 0));
  EXPECT_EQ(Last().first, hash_inner);
  EXPECT_EQ(Last().second, key_inner);
  ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, "description", 0, nullptr, nullptr));
  EXPECT_EQ(Last().second, 1u);  // the description arrived widened

  HCRYPTKEY copy = 0;
  ASSERT_TRUE(CryptDuplicateKey(key, nullptr, 0, &copy));
  const uintptr_t copy_inner = Last().given;
  ASSERT_TRUE(CryptExportKey(copy, key, PUBLICKEYBLOB, 0, nullptr, nullptr));
  EXPECT_EQ(Last().first, copy_inner);
  EXPECT_EQ(Last().second, key_inner);

  // A destroyed handle is gone, and no later handle takes its number.
  ASSERT_TRUE(CryptDestroyKey(key));
  EXPECT_STREQ(Last().function, "CPDestroyKey");
  EXPECT_EQ(Last().first, key_inner);
  EXPECT_FALSE(CryptGetKeyParam(key, KP_ALGID, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  HCRYPTKEY again = 0;
  // If the context has number N, then key, hash and copy took N+1 to N+3, so this handle is N+4
  // even though N+1 was freed by the destroy.
  ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &again));
  EXPECT_NE(again, key);

  // Handles of one kind are refused as another.
  EXPECT_FALSE(CryptHashData(key, nullptr, 0, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
  EXPECT_FALSE(CryptGenRandom(hash, 0, nullptr));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);

  // Releasing the context ends its keys and hashes too, even when the provider answers FALSE.
  EXPECT_FALSE(CryptReleaseContext(prov, 1));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_EQ(Last().prov, prov_inner);
  EXPECT_FALSE(CryptDestroyHash(hash));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
  // The copy was made from `key`, which is already destroyed, yet it ends here because it was
  // filed under the context.
  EXPECT_FALSE(CryptDestroyKey(copy));
  EXPECT_FALSE(CryptReleaseContext(prov, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST_F(DispatchTest, ProvidersLastErrorReachesTheCaller) {
  HCRYPTPROV prov = 0xdead;
  EXPECT_FALSE(CryptAcquireContextA(&prov, "refused", kName, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);  // set inside the provider
  EXPECT_EQ(prov, 0u);

  // Deleting a key set succeeds and gives no context.
  prov = 0xdead;
  // The provider returns no handle in this case, so nothing is added to the table and there is
  // nothing to release.
  EXPECT_TRUE(CryptAcquireContextA(&prov, "c", kName, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(prov, 0u);

  EXPECT_FALSE(CryptAcquireContextA(nullptr, "c", kName, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LastError, IsTheCallingThreadsOwn) {
  SetLastError(1);
  DWORD seen = 0;
  // The new thread starts with 0 although this one has set 1, and its own 2 must not show here.
  // Joining first makes `seen` ready to read.
  std::thread([&] {
    seen = GetLastError();
    SetLastError(2);
  }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), 1u);
}

}  // namespace
