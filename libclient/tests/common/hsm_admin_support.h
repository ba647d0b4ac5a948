// Shared pieces of the users and administration tests: the library started for one test, an emulator
// whose master user administers it, and sessions logged in as any user, plain or over TLS.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hsm_emulator.h"
#include "qelvolib.h"
#include "test_env.h"

namespace admin_test {

constexpr uint32_t kPlain = CLEAR_CONN | CACHE_BYPASS;
constexpr uint32_t kTls = ENCRYPTED_CONN | CACHE_BYPASS;

// An emulator with "master" (every permission) and the library initialised; sessions are closed and the
// library finalised at the end of the test.
class HsmAdmin : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override {
    for (HSESSIONCTX &s : sessions_)
      if (s) DCloseSession(&s, CLOSE_PHYSICALLY);
    DFinalize();
  }

  // Restarts with these options (master is always there).
  void Start(hsmemu::EmulatorOptions options) {
    qelvo_test::ClearLibraryEnv();
    if (!initialised_) {
      ASSERT_EQ(DInitialize(0), 0);
    }
    initialised_ = true;
    options.users.insert(options.users.begin(), {"master", "master-pw", 0xFFFFFFFF});
    emu_.reset();
    emu_.emplace(hsmemu::EmulatorProcess::Start(options));
    master_ = Open("master", "master-pw", kTls);
    ASSERT_NE(master_, nullptr);
  }

  AUTH_DATA Auth(const std::string &user, const std::string &password) {
    AUTH_DATA a{};
    snprintf(a.host, sizeof a.host, "%s", emu_->host().c_str());
    a.port = emu_->port();
    memcpy(a.user, user.data(), std::min(user.size(), sizeof a.user));
    memcpy(a.password, password.data(), std::min(password.size(), sizeof a.password));
    return a;
  }

  // A session of `user`, closed at the end of the test; null (and *rv set) when the open fails.
  HSESSIONCTX Open(const std::string &user, const std::string &password, uint32_t flags = kPlain,
                   int32_t *rv = nullptr) {
    AUTH_DATA a = Auth(user, password);
    HSESSIONCTX s = nullptr;
    int32_t r = DOpenSession(&s, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, flags);
    if (rv) *rv = r;
    if (r != 0 && s) DCloseSession(&s, CLOSE_PHYSICALLY);
    if (r == 0) sessions_.push_back(s);
    return r == 0 ? s : nullptr;
  }

  int64_t Requests(int opcode) { return emu_->Counter("requests." + std::to_string(opcode)); }

  std::optional<hsmemu::EmulatorProcess> emu_;
  HSESSIONCTX master_ = nullptr;
  std::vector<HSESSIONCTX> sessions_;
  bool initialised_ = false;
};

inline USER_INFO User(const std::string &name, const std::string &password, uint32_t mask) {
  USER_INFO u{};
  memcpy(u.user_id, name.data(), std::min(name.size(), sizeof u.user_id));
  memcpy(u.password, password.data(), std::min(password.size(), sizeof u.password));
  u.auth_mask = mask;
  return u;
}

inline USER_STATUS_INFO Status(const std::string &name) {
  USER_STATUS_INFO s{};
  memcpy(s.user_id, name.data(), std::min(name.size(), sizeof s.user_id));
  return s;
}

// Collects what a name-list export hands its callback.
struct NameList {
  std::vector<std::string> names;
  int finals = 0;
  static void Add(const char *name, void *context, int32_t is_final) {
    auto *self = static_cast<NameList *>(context);
    if (is_final) {
      ++self->finals;
      EXPECT_STREQ(name, "");
    } else {
      self->names.push_back(name);
    }
  }
};

}  // namespace admin_test
