// main() of a test program whose subject keeps state for the whole process by design (a provider that
// reads its settings once per process): run whole or repeated, the program runs each selected test in a
// new process of its own, as ctest does, and sums up. Asked for one test, for the list of tests, or run as
// such a child, it is an ordinary GoogleTest program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char *kChildVariable = "QELVO_TEST_IN_OWN_PROCESS";

// Runs this program with `args` (and the child variable set); its exit status, -1 when it could not run.
int RunSelf(const std::vector<std::string> &args, std::string *output) {
  int out[2] = {-1, -1};
  if (output != nullptr && pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (output != nullptr) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
    }
    setenv(kChildVariable, "1", 1);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  if (output != nullptr) {
    close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output->append(buf, static_cast<size_t>(n));
    close(out[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "Suite.Name" of each test that --gtest_list_tests prints, in order.
std::vector<std::string> ParseList(const std::string &listing, bool with_disabled) {
  std::vector<std::string> names;
  std::string suite;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(pos, end - pos);
    pos = end + 1;
    const bool is_test = line.rfind("  ", 0) == 0;
    line.erase(0, line.find_first_not_of(' '));
    line = line.substr(0, line.find(' '));  // drops "# GetParam() = ..."
    if (line.empty()) continue;
    if (!is_test) {
      suite = line;  // "Suite."
    } else if (with_disabled || (suite.rfind("DISABLED_", 0) != 0 && line.rfind("DISABLED_", 0) != 0)) {
      names.push_back(suite + line);
    }
  }
  return names;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> original(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  if (getenv(kChildVariable) != nullptr || GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  // What the filter selects, listed by the program itself.
  std::string listing;
  if (RunSelf({original[0], "--gtest_list_tests", "--gtest_filter=" + GTEST_FLAG_GET(filter)}, &listing) != 0) {
    std::fprintf(stderr, "could not list the tests\n");
    return 1;
  }
  const std::vector<std::string> tests = ParseList(listing, GTEST_FLAG_GET(also_run_disabled_tests));
  if (tests.size() <= 1) return RUN_ALL_TESTS();

  // The other arguments go to every child; the filter and the repeat count are the parent's.
  std::vector<std::string> passed;
  for (size_t i = 1; i < original.size(); ++i) {
    const std::string &a = original[i];
    if (a.rfind("--gtest_filter", 0) != 0 && a.rfind("--gtest_repeat", 0) != 0) passed.push_back(a);
  }
  std::vector<std::string> failed;
  const int repeat = GTEST_FLAG_GET(repeat);
  for (int round = 0; repeat < 0 || round < repeat; ++round) {
    if (repeat != 1) std::printf("\nRepeating all tests (iteration %d) . . .\n\n", round + 1);
    for (const std::string &test : tests) {
      std::vector<std::string> args = {original[0], "--gtest_filter=" + test};
      args.insert(args.end(), passed.begin(), passed.end());
      std::fflush(stdout);
      if (RunSelf(args, nullptr) != 0) failed.push_back(test);
    }
    std::printf("[==========] %zu tests ran, each in a process of its own.\n", tests.size());
    std::printf("[  PASSED  ] %zu tests.\n", tests.size() - failed.size());
    if (!failed.empty()) {
      std::printf("[  FAILED  ] %zu tests, listed below:\n", failed.size());
      for (const std::string &test : failed) std::printf("[  FAILED  ] %s\n", test.c_str());
      return 1;
    }
  }
  return 0;
}
