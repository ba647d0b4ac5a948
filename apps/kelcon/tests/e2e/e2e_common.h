// What the console's end-to-end tests share: an emulator with users, the console's arguments for it,
// and temporary folders.
#pragma once

#include <filesystem>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console_runner.h"
#include "hsm_emulator.h"

namespace kelcon_test {

inline constexpr uint32_t kOperator = 0xFFFFFFFF;

inline std::vector<std::string> Args(const hsmemu::EmulatorProcess& emu, const std::string& user,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {emu.host(), user, "-p", std::to_string(emu.port())};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A loopback address of this test process alone, for an emulator that must listen on the fixed port
// 4433 (several test programs may run at once).
inline std::string OwnLoopbackAddress(int salt) {
  unsigned n = static_cast<unsigned>(getpid()) * 7u + static_cast<unsigned>(salt);
  return "127." + std::to_string(100 + (n >> 16) % 100) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(1 + (n & 0xFF) % 250);
}

class TempDir {
 public:
  TempDir() {
    std::string dir = (std::filesystem::temp_directory_path() / "kelcon_e2e_XXXXXX").string();  // honours TMPDIR
    if (mkdtemp(dir.data()) != nullptr) path_ = dir;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf " + path_).c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Output of a shell command (standard output only).
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

}  // namespace kelcon_test
