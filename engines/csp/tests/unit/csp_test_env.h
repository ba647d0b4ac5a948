// A private folder for one test: the per-user folders point into it, and an installation settings file
// with a stored-password key.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace csptest {

// Sixteen bytes in hex. SetUp puts it into the installation file and the password test gives it to
// Python, so both sides use the same key.
inline constexpr const char *kStoredPasswordKeyHex = "00112233445566778899AABBCCDDEEFF";

// The environment belongs to the whole process, so SetUp sets or clears each of its variables anew
// and a test may change them freely.
class TempHome : public ::testing::Test {
 protected:
  // Derived classes call this first: dir_, and with it File(), is valid from here on.
  void SetUp() override {
    char tmpl[] = "/tmp/csp_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
    unsetenv("HSM_CSP_SETTINGS");
    unsetenv("HSM_LOG_DEBUG");
    std::ofstream(dir_ + "/installation.ini") << "stored_password_key = " << kStoredPasswordKeyHex << "\n";
    setenv("HSM_INSTALLATION_SETTINGS", (dir_ + "/installation.ini").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string &name) const { return dir_ + "/" + name; }
  static void Write(const std::string &path, const std::string &text) {
    // Binary mode here and in Read() keeps the bytes as given; the stream is closed, and the file
    // complete, when the statement ends.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

}  // namespace csptest
