// Shared set-up of the key tests: an emulator with two users, the library started, and a plain session
// per user; helpers to run OpenSSL's command line on exported bytes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hsm_emulator.h"
#include "key_mng/key_ctx.h"
#include "qelvolib.h"
#include "test_env.h"

namespace keys_test {

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    hsmemu::EmulatorOptions options{.users = {{"alice", "alice-pw", 0xFFFFFFFF}, {"bob", "bob-pw", 0xFFFFFFFF}}};
    // RSA keys above 4096 bits come from the fixture folder instead of the slow generator.
    const char *source = getenv("QELVO_SOURCE_DIR");
    if (source != nullptr) options.extra.push_back({"rsa-fixture-dir", std::string(source) + "/emulator/testing/fixtures"});
    emu_ = std::make_unique<hsmemu::EmulatorProcess>(hsmemu::EmulatorProcess::Start(options));
    ASSERT_EQ(DInitialize(0), 0);
    session_ = Open("alice", "alice-pw");
    ASSERT_NE(session_, nullptr);
  }

  void TearDown() override {
    for (HSESSIONCTX &s : opened_) DCloseSession(&s, CLOSE_PHYSICALLY);
    DFinalize();
  }

  HSESSIONCTX Open(const char *user, const char *password) {
    AUTH_DATA auth{};
    snprintf(auth.host, sizeof(auth.host), "%s", emu_->host().c_str());
    auth.port = emu_->port();
    strncpy(auth.user, user, sizeof(auth.user));
    strncpy(auth.password, password, sizeof(auth.password));
    HSESSIONCTX s = nullptr;
    int32_t rv = DOpenSession(&s, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, CLEAR_CONN);
    EXPECT_EQ(rv, 0) << "DOpenSession " << user;
    if (rv != 0) return nullptr;
    opened_.push_back(s);
    return s;
  }

  int64_t Requests(int opcode) { return emu_->Counter("requests." + std::to_string(opcode)); }
  std::string ObjGet(const std::string &owner, const std::string &name) {
    return emu_->Command("obj-get owner=" + owner + " name=" + hsmemu::EmulatorProcess::Encode(name));
  }
  int64_t ObjCount() { return std::stoll(emu_->Command("obj-count")); }

  uint32_t GetU32(HKEYCTX key, uint32_t param, int32_t *rv_out = nullptr) {
    uint32_t value = 0xDEADBEEF;
    uint32_t len = sizeof(value);
    int32_t rv = DGetKeyParam(key, param, &value, &len, 0);
    if (rv_out) *rv_out = rv;
    else EXPECT_EQ(rv, 0) << "param " << param;
    return value;
  }

  // Exports a key's public key (SubjectPublicKeyInfo when `x509`) through the two-step size/fetch.
  std::vector<uint8_t> ExportPublic(HKEYCTX key, bool x509) {
    uint32_t len = 0;
    EXPECT_EQ(qelvo::ExportPlainTextKey(key, nullptr, &len, false, x509), 0);
    std::vector<uint8_t> der(len);
    EXPECT_EQ(qelvo::ExportPlainTextKey(key, der.data(), &len, false, x509), 0);
    EXPECT_LE(len, der.size());
    der.resize(len);
    return der;
  }

  std::unique_ptr<hsmemu::EmulatorProcess> emu_;
  HSESSIONCTX session_ = nullptr;
  std::vector<HSESSIONCTX> opened_;
  qelvo_test::TempDir tmp_;
};

// Runs `command` with the bytes in the file {in} (the command uses the placeholder "{in}"); returns its
// standard output and sets *status to the exit code.
inline std::string RunOpenssl(const qelvo_test::TempDir &tmp, const std::vector<uint8_t> &bytes,
                              const std::string &command, int *status) {
  std::string in = tmp.path() + "/in.der";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string cmd = command;
  for (size_t pos; (pos = cmd.find("{in}")) != std::string::npos;) cmd.replace(pos, 4, in);
  cmd += " 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline std::string Hex(const std::vector<uint8_t> &bytes) { return qelvo_test::Hex(bytes.data(), bytes.size()); }

}  // namespace keys_test
