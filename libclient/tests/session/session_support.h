// Shared pieces of the session tests: the library started for one test, login records, and a few
// calls on an open session.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hsm_emulator.h"
#include "qelvolib.h"
#include "test_env.h"

namespace session_test {

// The library initialised for one test with the given extra environment; each test runs in its own
// process, so settings read here hold for the whole test.
class Library {
 public:
  explicit Library(std::initializer_list<std::pair<const char *, std::string>> env = {}) {
    qelvo_test::ClearLibraryEnv();
    // Every session here opens its own connection unless a test turns the cache on.
    setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    for (const auto &[name, value] : env) setenv(name, value.c_str(), 1);
    EXPECT_EQ(DInitialize(0), 0);
  }
  ~Library() { DFinalize(); }
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
};

inline void PutField(char *field, size_t width, const std::string &value) {
  memset(field, 0, width);
  memcpy(field, value.data(), value.size() < width ? value.size() : width);
}

inline AUTH_DATA Auth(const hsmemu::EmulatorProcess &emu, const std::string &user = "",
                      const std::string &password = "") {
  AUTH_DATA a;
  memset(&a, 0, sizeof(a));
  PutField(a.host, sizeof(a.host), emu.host());
  a.port = emu.port();
  PutField(a.user, sizeof(a.user), user);
  PutField(a.password, sizeof(a.password), password);
  return a;
}

// A record for an access-token login: the 32 token bytes in user and password.
inline AUTH_DATA TokenAuth(const hsmemu::EmulatorProcess &emu, const std::string &token) {
  AUTH_DATA a = Auth(emu);
  memcpy(a.user, token.data(), 16);
  memcpy(a.password, token.data() + 16, 16);
  return a;
}

inline std::string Token(char seed) {
  std::string t(32, '\0');
  for (int i = 0; i < 32; ++i) t[i] = static_cast<char>(seed + i * 7);
  memcpy(t.data(), "tokenowner\0\0\0\0\0\0", 16);
  return t;
}

inline int32_t Get32(HSESSIONCTX s, uint32_t param) {
  int32_t v = -1;
  uint32_t len = sizeof(v);
  EXPECT_EQ(DGetSessionParam(s, param, &v, &len, 0), 0);
  return v;
}

inline std::string Cipher(HSESSIONCTX s) {
  uint32_t len = 0;
  EXPECT_EQ(DGetSessionParam(s, SP_SESSION_CIPHER, nullptr, &len, 0), 0);
  std::string out(len, '\0');
  if (len) {
    EXPECT_EQ(DGetSessionParam(s, SP_SESSION_CIPHER, out.data(), &len, 0), 0);
  }
  if (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

}  // namespace session_test
