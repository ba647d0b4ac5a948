// Linked into every GoogleTest program of the suite, so that a program behaves the same run by ctest, run
// whole from any folder ("./program"), or with --gtest_repeat:
// - QELVO_BUILD_DIR and QELVO_SOURCE_DIR name this build's folders unless the environment already does
//   (tests find fixtures, helper scripts and built programs through them);
// - the environment is put back after each test and each test suite, so a variable one test sets (a
//   library setting, a home folder) never reaches the next. What a program sets before its first test
//   (main(), a global environment) stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

extern char **environ;

namespace {

using Environment = std::map<std::string, std::string>;

Environment Snapshot() {
  Environment e;
  for (char **p = environ; p != nullptr && *p != nullptr; ++p) {
    const std::string entry = *p;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) e.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return e;
}

void Restore(const Environment &saved) {
  for (const auto &[name, value] : Snapshot()) {
    if (saved.find(name) == saved.end()) unsetenv(name.c_str());
  }
  for (const auto &[name, value] : saved) {
    const char *now = getenv(name.c_str());
    if (now == nullptr || value != now) setenv(name.c_str(), value.c_str(), 1);
  }
}

class EnvironmentKeeper : public ::testing::EmptyTestEventListener {
  void OnTestSuiteStart(const ::testing::TestSuite &) override { suite_ = Snapshot(); }
  void OnTestStart(const ::testing::TestInfo &) override { test_ = Snapshot(); }
  void OnTestEnd(const ::testing::TestInfo &) override { Restore(test_); }
  void OnTestSuiteEnd(const ::testing::TestSuite &) override { Restore(suite_); }

  Environment suite_, test_;
};

const bool kSetUp = [] {
  setenv("QELVO_BUILD_DIR", QELVO_TEST_BUILD_DIR, 0);
  setenv("QELVO_SOURCE_DIR", QELVO_TEST_SOURCE_DIR, 0);
  ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentKeeper);
  return true;
}();

}  // namespace
