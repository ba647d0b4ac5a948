// Small helpers of the assistant's tests: a private temporary folder, an environment variable set for
// one scope, a command's output, a file's bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace fennik::testing {

// TempDir and ScopedEnv undo their changes in their destructors, so a folder or variable lasts as
// long as the object that owns it; copying is deleted because a second owner would undo the change
// twice. The free functions move whole files and command output through strings.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fennik_test_XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
};

class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::optional<std::string> &value) : name_(name) {
    // Copied at once, since setenv may invalidate getenv's pointer. old_ stays empty for an unset
    // variable, which the destructor then unsets instead of leaving it blank.
    if (const char *old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string Slurp(const std::string &path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string &path, const std::string &text) {
  // The temporary stream closes at the end of the statement, so the text can be read back
  // immediately.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace fennik::testing
