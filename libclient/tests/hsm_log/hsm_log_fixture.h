// Shared set-up of the log and backup tests: emulators with an administrator ("admin", every permission),
// a log reader ("mon", permission 32 only) and a user without log or backup rights ("bob"); sessions opened
// on any of them; running outside tools. Emulators seal backups with the fewest key-derivation iterations
// they take: the derivation is slow under the sanitizers, and the count travels in the image.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hsm_emulator.h"
#include "qelvolib.h"
#include "test_env.h"

namespace hsm_log_test {

inline hsmemu::EmulatorOptions Users(std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.emplace_back("backup-kdf-iterations", "1000");
  return {.users = {{"admin", "admin-pw", 0xFFFFFFFF}, {"mon", "mon-pw", 32}, {"bob", "bob-pw", 0}},
          .extra = std::move(extra)};
}

class HsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    ASSERT_EQ(DInitialize(0), 0);
    emu_ = Start(Users());
    admin_ = Open(*emu_, "admin", "admin-pw");
    ASSERT_NE(admin_, nullptr);
  }

  void TearDown() override {
    for (HSESSIONCTX &s : opened_)
      if (s != nullptr) DCloseSession(&s, CLOSE_PHYSICALLY);
    opened_.clear();
    DFinalize();
  }

  static std::unique_ptr<hsmemu::EmulatorProcess> Start(const hsmemu::EmulatorOptions &options) {
    return std::make_unique<hsmemu::EmulatorProcess>(hsmemu::EmulatorProcess::Start(options));
  }

  HSESSIONCTX Open(hsmemu::EmulatorProcess &emu, const std::string &user, const std::string &password,
                   uint32_t flags = CLEAR_CONN) {
    AUTH_DATA auth{};
    snprintf(auth.host, sizeof(auth.host), "%s", emu.host().c_str());
    auth.port = emu.port();
    strncpy(auth.user, user.c_str(), sizeof(auth.user));
    strncpy(auth.password, password.c_str(), sizeof(auth.password));
    HSESSIONCTX s = nullptr;
    int32_t rv = DOpenSession(&s, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, flags);
    EXPECT_EQ(rv, 0) << "DOpenSession " << user;
    if (rv != 0) return nullptr;
    opened_.push_back(s);
    return s;
  }

  int64_t Requests(hsmemu::EmulatorProcess &emu, int opcode) { return emu.Counter("requests." + std::to_string(opcode)); }

  std::unique_ptr<hsmemu::EmulatorProcess> emu_;
  HSESSIONCTX admin_ = nullptr;
  std::vector<HSESSIONCTX> opened_;
  qelvo_test::TempDir dir_;
};

// Runs a command line through the shell; its exit code and standard output (standard error joined).
struct CommandResult {
  int code = -1;
  std::string output;
};
inline CommandResult RunCommand(const std::string &command) {
  CommandResult r;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace hsm_log_test
