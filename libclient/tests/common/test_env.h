// Helpers shared by the tests: the library's environment, its log file, temporary folders and hex text.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qelvo_test {

// Hex text of `n` bytes, two digits a byte, lower case unless `upper`.
inline std::string Hex(const void *bytes, size_t n, bool upper = false) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto *p = static_cast<const unsigned char *>(bytes);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The bytes of a hex text (pairs of digits; a last odd digit is ignored).
inline std::vector<uint8_t> FromHex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline void ClearLibraryEnv() {
  for (const char *prefix : {"HSM_", "KORVAL_"}) {
    for (const char *name : {"LOG_PATH", "LOG_LEVEL", "LOG_FLUSH", "LOAD_BALANCE_LIST", "DISABLE_SESSION_CACHE",
                             "MAX_SOCKET_RETRIES", "MAX_CONNECT_RETRIES", "SEND_TIMEOUT", "RECV_TIMEOUT",
                             "ENABLE_NAGGLE", "BALANCE_SUSPEND_TIME", "LB_FILE_REFRESH_INTERVAL",
                             "DISABLE_LEGACY_OPERATIONS", "LOG_DEBUG", "TLS_TRUST_FILE"}) {
      unsetenv((std::string(prefix) + name).c_str());
    }
  }
}

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvo-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline std::vector<std::string> ReadLines(const std::string &file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string Pid() { return std::to_string(getpid()); }

}  // namespace qelvo_test
