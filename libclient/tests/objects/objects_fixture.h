// Shared set-up of the object tests: an emulator with two users, the library started without the session
// cache, a plain session of alice, and memory sources and sinks for the file exports.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hsm_emulator.h"
#include "qelvolib.h"
#include "test_env.h"

namespace objects_test {

class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    emu_ = std::make_unique<hsmemu::EmulatorProcess>(hsmemu::EmulatorProcess::Start(
        {.users = {{"alice", "alice-pw", 0xFFFFFFFF}, {"bob", "bob-pw", 0xFFFFFFFF}}}));
    ASSERT_EQ(DInitialize(0), 0);
    session_ = Open("alice", "alice-pw");
    ASSERT_NE(session_, nullptr);
  }

  void TearDown() override {
    for (HSESSIONCTX &s : opened_)
      if (s != nullptr) DCloseSession(&s, CLOSE_PHYSICALLY);
    DFinalize();
  }

  AUTH_DATA Auth(const std::string &user, const std::string &password) {
    AUTH_DATA auth{};
    snprintf(auth.host, sizeof(auth.host), "%s", emu_->host().c_str());
    auth.port = emu_->port();
    strncpy(auth.user, user.c_str(), sizeof(auth.user));
    strncpy(auth.password, password.c_str(), sizeof(auth.password));
    return auth;
  }

  HSESSIONCTX Open(const std::string &user, const std::string &password, uint32_t flags = CLEAR_CONN) {
    AUTH_DATA auth = Auth(user, password);
    HSESSIONCTX s = nullptr;
    int32_t rv = DOpenSession(&s, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, flags);
    EXPECT_EQ(rv, 0) << "DOpenSession " << user;
    if (rv != 0) return nullptr;
    opened_.push_back(s);
    return s;
  }

  // An access-token login with the 32 credential bytes of `token`: the code of DOpenSession.
  int32_t OpenWithToken(const ATOKEN_FULL &token) {
    AUTH_DATA auth = Auth("", "");
    memcpy(auth.user, token.owner, 16);
    memcpy(auth.password, token.key, 16);
    HSESSIONCTX s = nullptr;
    int32_t rv = DOpenSession(&s, AUTH_ACCESS_TOKEN, &auth, AUTH_DATA_BASE_LEN, CLEAR_CONN);
    if (s != nullptr) opened_.push_back(s);  // an expired token still leaves a session to close
    return rv;
  }

  int64_t Requests(int opcode) { return emu_->Counter("requests." + std::to_string(opcode)); }

  std::unique_ptr<hsmemu::EmulatorProcess> emu_;
  HSESSIONCTX session_ = nullptr;
  std::vector<HSESSIONCTX> opened_;
};

// A list callback's record of what it was given.
struct NameList {
  std::vector<std::string> names;
  int final_calls = 0;
  bool final_name_empty = true;
  bool called_after_final = false;

  static void Collect(const char *name, void *context, int32_t is_final) {
    auto *list = static_cast<NameList *>(context);
    if (list->final_calls > 0) list->called_after_final = true;
    if (is_final) {
      ++list->final_calls;
      list->final_name_empty = list->final_name_empty && name != nullptr && name[0] == '\0';
    } else {
      list->names.emplace_back(name);
    }
  }
};

}  // namespace objects_test
