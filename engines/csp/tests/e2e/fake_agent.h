// The credential agent played by fake_agent.py on the provider's socket, for as long as the object lives.
//
//   csptest::FakeAgent agent(socket, {"--user", "alice", "--password", "secret", "--log", requests_file});
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace csptest {

inline std::string ReadFile(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  std::string text;
  if (f == nullptr) return text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// The Python agent of fake_agent.py on the provider's socket, stopped when the object ends.
class FakeAgent {
 public:
  FakeAgent(const std::string &socket, const std::vector<std::string> &args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<std::string> argv = {"python3", std::string(QELVO_CSP_TEST_DIR) + "/e2e/fake_agent.py", socket};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char *> c;
      for (auto &a : argv) c.push_back(a.data());
      c.push_back(nullptr);
      execvp("python3", c.data());
      _exit(127);
    }
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[64] = {};
    if (fgets(line, sizeof line, f) == nullptr || std::string(line) != "ready\n") {
      fclose(f);
      throw std::runtime_error("the fake agent did not start");
    }
    fclose(f);
  }
  ~FakeAgent() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  FakeAgent(const FakeAgent &) = delete;
  FakeAgent &operator=(const FakeAgent &) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace csptest
