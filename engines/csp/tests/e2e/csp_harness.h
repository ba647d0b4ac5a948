// The provider as programs meet it: loaded by the dispatcher (libqelvocapi.so) from a registration file,
// with its settings file, its log and an emulator of its own, all in a private folder.
//
//   class MyTest : public csptest::ProviderTest {};
//   TEST_F(MyTest, X) {
//     WriteSettings({{"keep_alive", "1"}});   // before the first acquisition: the provider reads them once
//     HCRYPTPROV prov = Acquire("ctr", CRYPT_NEWKEYSET);
//   }
//
// The provider reads its settings once per process: every test runs in a process of its own, under ctest
// and when the program is run whole.
#pragma once

#include "capi/crypt_api.h"
#include "fake_agent.h"
#include "hsm_emulator.h"
#include "qelvo_common/stored_password.h"
#include "qelvolib.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace csptest {

inline constexpr const char *kProvider = "Zubera HSM Cryptographic Provider";
inline const qelvo::StoredPasswordKey kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};


class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/csp_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("HSM_CSP_SETTINGS", settings_path().c_str(), 1);
    // Released sessions are closed, not cached, so that the emulator's counters show each context's own.
    setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    unsetenv("HSM_LOAD_BALANCE_LIST");
    unsetenv("KORVAL_LOAD_BALANCE_LIST");
    std::ofstream(dir_ + "/installation.ini") << "stored_password_key = 00112233445566778899AABBCCDDEEFF\n";
    setenv("HSM_INSTALLATION_SETTINGS", (dir_ + "/installation.ini").c_str(), 1);
    std::ofstream(dir_ + "/providers.ini") << "[" << kProvider << "]\ntype=1\npath=" << QELVOCSP_PATH << "\n";
    setenv("HSM_CSP_PROVIDERS", (dir_ + "/providers.ini").c_str(), 1);
    hsmemu::EmulatorOptions options;
    options.users = {{"alice", "secret", 0xFFFFFFFF}};
    Customize(options);
    emu_.emplace(hsmemu::EmulatorProcess::Start(options));
  }
  void TearDown() override {
    emu_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Users and options of the emulator, before it starts.
  virtual void Customize(hsmemu::EmulatorOptions &) {}

  std::string settings_path() const { return dir_ + "/zubera_hsm_csp.ini"; }
  std::string socket_path() const {
    FILE *p = popen("id -un", "r");
    char name[256] = {};
    fgets(name, sizeof name, p);
    pclose(p);
    std::string user(name);
    if (!user.empty() && user.back() == '\n') user.pop_back();
    return dir_ + "/qx_cm_79F8A6702E7D_" + user;
  }
  std::string log_text() const {
    return ReadFile(dir_ + "/csp_" + std::to_string(getpid()) + ".log");
  }

  // The settings file: alice on the emulator, the log at level 2, with `general` changed or added and
  // `containers` as its section's text.
  void WriteSettings(const std::map<std::string, std::string> &general = {}, const std::string &containers = "") {
    std::map<std::string, std::string> keys = {
        {"usr", "alice"},
        {"pwd", *qelvo::EncodeStoredPassword("secret", kKey)},
        {"host", emu_->host()},
        {"port", std::to_string(emu_->port())},
        {"debug", "2"},
        {"log_path", dir_ + "/csp.log"},
    };
    for (const auto &[k, v] : general) keys[k] = v;
    std::ofstream out(settings_path());
    out << "[general]\n";
    for (const auto &[k, v] : keys) out << k << "=" << v << "\n";
    out << "[containers]\n" << containers;
  }

  HCRYPTPROV Acquire(const char *container, DWORD flags) {
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextA(&prov, container, kProvider, PROV_RSA_FULL, flags))
        << std::hex << GetLastError();
    return prov;
  }
  // FALSE and the last error of an acquisition that fails.
  DWORD AcquireFails(const char *container, DWORD flags) {
    HCRYPTPROV prov = 0xdead;
    BOOL ok = CryptAcquireContextA(&prov, container, kProvider, PROV_RSA_FULL, flags);
    EXPECT_FALSE(ok);
    EXPECT_EQ(prov, 0u);
    if (ok) CryptReleaseContext(prov, 0);
    return GetLastError();
  }

  // A session of the emulator's user through the library itself, to look at the HSM beside the provider.
  HSESSIONCTX OpenLibrarySession() {
    AUTH_DATA auth{};
    std::strcpy(auth.host, emu_->host().c_str());
    auth.port = emu_->port();
    std::strcpy(auth.user, "alice");
    std::strcpy(auth.password, "secret");
    HSESSIONCTX session = nullptr;
    EXPECT_EQ(DInitialize(0), 0);
    EXPECT_EQ(DOpenSession(&session, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, 0), 0);
    return session;
  }

  std::string dir_;
  std::optional<hsmemu::EmulatorProcess> emu_;
};

// A provider context of the container "c" for the whole test, with settings of the test's choosing.
class ContextTest : public ProviderTest {
 protected:
  virtual std::map<std::string, std::string> Settings() { return {}; }
  virtual std::string Containers() { return "c=;\n"; }
  void SetUp() override {
    ProviderTest::SetUp();
    WriteSettings(Settings(), Containers());
    prov_ = Acquire("c", 0);
  }
  void TearDown() override {
    if (prov_ != 0) CryptReleaseContext(prov_, 0);
    ProviderTest::TearDown();
  }
  std::string File(const std::string &name) const { return dir_ + "/" + name; }
  int64_t Objects() { return std::stoll(emu_->Command("obj-count")); }

  HCRYPTPROV prov_ = 0;
};

}  // namespace csptest
