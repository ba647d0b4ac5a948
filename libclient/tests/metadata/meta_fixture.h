// Shared set-up of the metadata tests against the emulator: two users, the library started, sessions
// opened on demand, and small helpers around metadata handles.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hsm_emulator.h"
#include "qelvolib.h"
#include "test_env.h"

namespace meta_test {

class MetaTest : public ::testing::Test {
 protected:
  // Options of the emulator each test starts with; tests may add to `options_` before StartEmulator.
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    options_.users = {{"alice", "alice-pw", 0xFFFFFFFF}, {"bob", "bob-pw", 0xFFFFFFFF}};
  }

  void StartEmulator() {
    emu_ = std::make_unique<hsmemu::EmulatorProcess>(hsmemu::EmulatorProcess::Start(options_));
    ASSERT_EQ(DInitialize(0), 0);
    started_ = true;
  }

  void TearDown() override {
    for (HSESSIONCTX &s : opened_) DCloseSession(&s, CLOSE_PHYSICALLY);
    if (started_) DFinalize();
  }

  // A session of `user` (null: anonymous), closed at the end of the test.
  HSESSIONCTX Open(const char *user = "alice", const char *password = "alice-pw", uint32_t flags = CLEAR_CONN) {
    AUTH_DATA auth{};
    snprintf(auth.host, sizeof(auth.host), "%s", emu_->host().c_str());
    auth.port = emu_->port();
    if (user != nullptr) {
      strncpy(auth.user, user, sizeof(auth.user));
      strncpy(auth.password, password, sizeof(auth.password));
    }
    HSESSIONCTX s = nullptr;
    int32_t rv = DOpenSession(&s, user ? AUTH_USER_PWD : AUTH_ANONYMOUS, &auth, AUTH_DATA_BASE_LEN, flags);
    EXPECT_EQ(rv, 0) << "DOpenSession";
    if (rv != 0) return nullptr;
    opened_.push_back(s);
    return s;
  }

  int64_t Requests(int opcode) { return emu_->Counter("requests." + std::to_string(opcode)); }

  hsmemu::EmulatorOptions options_;
  std::unique_ptr<hsmemu::EmulatorProcess> emu_;
  std::vector<HSESSIONCTX> opened_;
  bool started_ = false;
};

// The whole set of a handle as JSON text.
inline std::string JsonOf(HOBJMETACTX meta) {
  uint32_t len = 0;
  if (DGetObjMetadataJson(meta, nullptr, &len, 0) != 0) return "<none>";
  std::string text(len, '\0');
  if (DGetObjMetadataJson(meta, text.data(), &len, 0) != 0) return "<none>";
  text.resize(len);
  return text;
}

// A text attribute of a handle (`token` selects the token-information list).
inline std::string TextOf(HOBJMETACTX meta, uint32_t option, bool token = false, int32_t *rv_out = nullptr) {
  char buf[16384];
  uint32_t len = sizeof(buf);
  int32_t rv = token ? DGetHSMP11InfoAttr(meta, option, buf, &len, 0) : DGetObjMetadata(meta, option, buf, &len, 0);
  if (rv_out != nullptr) *rv_out = rv;
  return rv == 0 ? std::string(buf, len) : std::string();
}

inline uint32_t NumberOf(HOBJMETACTX meta, uint32_t option, bool token = false, int32_t *rv_out = nullptr) {
  uint32_t value = 0xDEADBEEF;
  uint32_t len = sizeof(value);
  int32_t rv = token ? DGetHSMP11InfoAttr(meta, option, &value, &len, 0) : DGetObjMetadata(meta, option, &value, &len, 0);
  if (rv_out != nullptr) *rv_out = rv;
  return value;
}

}  // namespace meta_test
