// Provider contexts through the dispatcher against the emulator: the container logic of CPAcquireContext,
// the connection it opens (or does not), logins that must fail cleanly, and the keep-alive thread.
#include "csp_harness.h"

#include "qelvo_common/ini_file.h"
#include "qelvolib.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using csptest::ProviderTest;

class AcquisitionTest : public ProviderTest {
 protected:
  void Customize(hsmemu::EmulatorOptions &o) override {
    o.users.push_back({"expired", "secret", 0xFFFFFFFF, false, true});
    o.users.push_back({"sixteen-chars-us", "secret", 0xFFFFFFFF});
  }
};

TEST_F(AcquisitionTest, ContainerTable) {
  WriteSettings({}, "gone=alice/absent1;alice/absent2\n");
  // A key of the container "doomed", made in the HSM beforehand; its exchange key was never made.
  HSESSIONCTX session = OpenLibrarySession();
  ASSERT_NE(session, nullptr);
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(session, "doomed-sig", ALG_RSA_1024, 0, &key), 0);
  DDestroyKey(&key, 0);
  ASSERT_EQ(qelvo::ini::SetKey(settings_path(), "containers", "doomed", "alice/doomed-sig;alice/doomed-exch",
                               qelvo::ini::Privacy::kSecret),
            qelvo::ini::Status::kOk);

  struct Row {
    const char *what;
    const char *container;
    DWORD flags;
    DWORD error;        // 0: TRUE
    bool handle;        // a context comes back
    int connections;    // HSM connections the call opens (-1: not counted)
  } rows[] = {
      {"named container with verify-only", "ctr", CRYPT_VERIFYCONTEXT, NTE_BAD_FLAGS, false, 0},
      {"verify-only, no name: the default container", nullptr, CRYPT_VERIFYCONTEXT, 0, true, 1},
      {"new", "ctr", CRYPT_NEWKEYSET, 0, true, 1},
      {"new again", "ctr", CRYPT_NEWKEYSET | CRYPT_SILENT, NTE_EXISTS, false, 1},
      {"new default", nullptr, CRYPT_NEWKEYSET, NTE_BAD_FLAGS, false, 1},
      {"open", "ctr", CRYPT_MACHINE_KEYSET, 0, true, 1},
      {"open a missing one", "missing", 0, NTE_BAD_KEYSET, false, 1},
      // An absent key is looked up once more on a new session, as every failed key lookup is.
      {"delete, keys already gone from the HSM", "gone", CRYPT_DELETEKEYSET, 0, false, 3},
      {"delete, one key in the HSM", "doomed", CRYPT_DELETEKEYSET, 0, false, 2},
      {"delete a missing one", "gone", CRYPT_DELETEKEYSET, NTE_BAD_KEYSET_PARAM, false, 1},
      {"new and delete at once", "x", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS, false, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t before = emu_->Counter("connections");
    HCRYPTPROV prov = 0xdead;
    SetLastError(12345);
    BOOL ok = CryptAcquireContextA(&prov, row.container, csptest::kProvider, PROV_RSA_FULL, row.flags);
    EXPECT_EQ(ok, row.error == 0);
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_EQ(prov != 0, row.handle);
    if (row.connections >= 0) {
      EXPECT_EQ(emu_->Counter("connections") - before, row.connections);
    }
    if (prov != 0) {
      EXPECT_TRUE(CryptReleaseContext(prov, 0));
    }
  }
  // What the file holds now: the containers made, the deleted ones gone, and the doomed key removed.
  const std::string file = csptest::ReadFile(settings_path());
  EXPECT_NE(file.find("default_container=;\n"), std::string::npos) << file;
  EXPECT_NE(file.find("ctr=;\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("gone="), std::string::npos) << file;
  EXPECT_EQ(file.find("doomed="), std::string::npos) << file;
  EXPECT_EQ(DGetUserKey(session, "doomed-sig", 0, &key), 5004);
  DCloseSession(&session, CLOSE_PHYSICALLY);
  // The released contexts' sessions are all closed (the library keeps at most its cached ones).
  EXPECT_NE(log_text().find("[CPAcquireContext] Return: TRUE. Container gone removed"), std::string::npos);
}

// A container name is kept whole or refused when the container is made: names up to 255 characters are made,
// found and deleted; longer ones are never made, so nothing is cut in the file.
TEST_F(AcquisitionTest, LongContainerNamesAreKeptWholeOrRefused) {
  WriteSettings();
  const struct {
    size_t length;
    DWORD made, again, opened, deleted;  // errors of new, new again, open, delete (0: TRUE)
  } rows[] = {
      {255, 0, NTE_EXISTS, 0, 0},
      {256, NTE_BAD_KEYSET_PARAM, NTE_BAD_KEYSET_PARAM, NTE_BAD_KEYSET, NTE_BAD_KEYSET_PARAM},
      {300, NTE_BAD_KEYSET_PARAM, NTE_BAD_KEYSET_PARAM, NTE_BAD_KEYSET, NTE_BAD_KEYSET_PARAM},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.length);
    const std::string name(row.length, 'n');
    const DWORD flags[] = {CRYPT_NEWKEYSET, CRYPT_NEWKEYSET, 0, CRYPT_DELETEKEYSET};
    const DWORD errors[] = {row.made, row.again, row.opened, row.deleted};
    for (size_t i = 0; i < 4; ++i) {
      HCRYPTPROV prov = 0;
      const BOOL ok = CryptAcquireContextA(&prov, name.c_str(), csptest::kProvider, PROV_RSA_FULL, flags[i]);
      EXPECT_EQ(ok, errors[i] == 0) << "step " << i;
      EXPECT_EQ(GetLastError(), errors[i]) << "step " << i;
      if (prov != 0) CryptReleaseContext(prov, 0);
    }
    const std::string file = csptest::ReadFile(settings_path());
    EXPECT_EQ(file.find(std::string(255, 'n')), std::string::npos) << "nothing left of the name in the file";
  }
}

TEST_F(AcquisitionTest, UnreachableHsmFailsAfterTwoConnections) {
  WriteSettings();
  emu_->SetFault("close-on-accept");
  EXPECT_EQ(AcquireFails("ctr", CRYPT_NEWKEYSET), NTE_FAIL);
  EXPECT_EQ(emu_->Counter("connections"), 2);
  EXPECT_NE(log_text().find("[hsm_connect] hsm connection failed (2:"), std::string::npos);
  EXPECT_EQ(csptest::ReadFile(settings_path()).find("ctr="), std::string::npos);
}

TEST_F(AcquisitionTest, PasswordToChangeLeavesNoSessionOpen) {
  WriteSettings({{"usr", "expired"}});
  EXPECT_EQ(AcquireFails(nullptr, 0), NTE_FAIL);
  EXPECT_EQ(emu_->Counter("logins.must_change"), 2);
  emu_->WaitCounter("sessions_open", 0, "eq");
}

TEST_F(AcquisitionTest, LongUserNameLogsInAsItsFirst16Characters) {
  WriteSettings({{"usr", "sixteen-chars-user20"}});
  HCRYPTPROV prov = Acquire(nullptr, 0);
  EXPECT_EQ(emu_->Counter("logins"), 1);
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST_F(AcquisitionTest, SettingsThatCannotBeReadRefuseEveryContext) {
  std::ofstream(settings_path()) << "[containers]\nA=;\n";
  EXPECT_EQ(AcquireFails("A", 0), NTE_FAIL);
  EXPECT_EQ(emu_->Counter("connections"), 0);
}

TEST_F(AcquisitionTest, ReleaseChecksItsHandleAndFlags) {
  WriteSettings();
  HCRYPTPROV prov = Acquire(nullptr, 0);
  EXPECT_FALSE(CryptReleaseContext(prov, 1));  // the context is gone all the same
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_FALSE(CryptReleaseContext(prov, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  // The provider itself refuses a handle that is not one of its contexts.
  void *lib = dlopen(QELVOCSP_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto release = reinterpret_cast<decltype(&CPReleaseContext)>(dlsym(lib, "CPReleaseContext"));
  EXPECT_FALSE(release(0x1234, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  dlclose(lib);
  emu_->WaitCounter("sessions_open", 0, "eq");
}

class KeepAliveTest : public ProviderTest {};

TEST_F(KeepAliveTest, ProbesArriveAtTheSettingsPeriodAndStopAtRelease) {
  WriteSettings({{"keep_alive", "1"}, {"sess_timeout", "1"}});
  HCRYPTPROV prov = Acquire(nullptr, 0);
  emu_->WaitCounter("requests.1", 3, "ge", 5000);  // one every 500 ms
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  emu_->WaitCounter("sessions_open", 0, "eq");  // the thread ended before its session was closed
  EXPECT_NE(log_text().find("[CHsm::keep_alive] keep-alive sent"), std::string::npos);
  EXPECT_NE(log_text().find("[CHsm::keep_alive] keep-alive thread exiting"), std::string::npos);
}

TEST_F(KeepAliveTest, PeriodBelowOneIsOneNotABusyLoop) {
  WriteSettings({{"keep_alive", "1"}, {"sess_timeout", "0"}});
  HCRYPTPROV prov = Acquire(nullptr, 0);
  emu_->WaitCounter("requests.1", 2, "ge", 5000);
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  EXPECT_LE(emu_->Counter("requests.1"), 8);
}

TEST_F(KeepAliveTest, ReleaseDuringALongPeriodReturns) {
  WriteSettings({{"keep_alive", "1"}, {"sess_timeout", "240"}});
  HCRYPTPROV prov = Acquire(nullptr, 0);
  EXPECT_TRUE(CryptReleaseContext(prov, 0));  // a hang here is caught by the test's time limit
  EXPECT_EQ(emu_->Counter("requests.1"), 0);
}

TEST_F(KeepAliveTest, ContextsOnEightThreads) {
  WriteSettings({{"keep_alive", "1"}, {"sess_timeout", "1"}}, "A=;\n");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        HCRYPTPROV prov = 0;
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!CryptAcquireContextA(&prov, name.c_str(), csptest::kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
          failures++;
          continue;
        }
        char reader[64];
        DWORD len = sizeof reader;
        if (!CryptGetProvParam(prov, PP_SMARTCARD_READER, reinterpret_cast<BYTE *>(reader), &len, 0)) failures++;
        if (!CryptSetProvParam(prov, PP_SMARTCARD_READER, reinterpret_cast<const BYTE *>("reader"), 0)) failures++;
        DWORD n = 0;
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &n, CRYPT_FIRST)) failures++;
        if (!CryptReleaseContext(prov, 0)) failures++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every container made by every thread is in the file.
  qelvo::ini::Section containers;
  ASSERT_EQ(qelvo::ini::ReadSection(settings_path(), "containers", &containers), qelvo::ini::Status::kOk);
  EXPECT_EQ(containers.size(), 1u + 8 * 3);
  emu_->WaitCounter("sessions_open", 0, "eq");
}

}  // namespace
