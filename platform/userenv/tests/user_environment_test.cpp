// The user environment store, read back by systemd's own environment.d generator; refusals leave the
// file byte-identical; concurrent writers lose nothing; the watcher sees writes of other processes.
#include "userenv/user_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qelvo;

namespace {

// Runs the store against files in temporary folders, from single values up to four processes
// writing at once. Tests hand the file's path to the functions that take one; the test of the
// per-user functions points XDG_CONFIG_HOME at the folder instead and restores it at the end.
// GeneratedEnvironment gives a second reader, independent of the store's own parser, so a mistake
// shared by writing and parsing still shows. Slurp compares raw bytes where untouched lines
// matter.
constexpr const char *kGenerator = "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "userenv_test_XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  // Same path as UserEnvironmentFilePath builds when XDG_CONFIG_HOME is this folder. The
  // environment.d folder is not made here, so a first write has to make it.
  std::string File() const { return path + "/environment.d/60-zubera.conf"; }
};

// A missing file reads as empty text; binary mode keeps the comparison exact.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the user's service manager would put in the environment of the next session.
std::map<std::string, std::string> GeneratedEnvironment(const std::string &config_home) {
  // env -i keeps the variables of the test run out of the result. The Python step undoes the
  // generator's quoting and ends each name and each value with a NUL, a byte that neither can
  // contain, so blanks and quotes need no further escaping on the way back.
  std::string command = std::string("env -i XDG_CONFIG_HOME=") + config_home + " HOME=/nonexistent " + kGenerator +
                        " 2>/dev/null | python3 -c '\n"
                        "import re, sys\n"
                        "for line in sys.stdin:\n"
                        "    k, v = line.rstrip(\"\\n\").split(\"=\", 1)\n"
                        "    if v.startswith(\"\\\"\"): v = re.sub(r\"\\\\(.)\", r\"\\1\", v[1:-1])\n"
                        "    sys.stdout.write(k + \"\\0\" + v + \"\\0\")\n'";
  std::map<std::string, std::string> env;
  FILE *p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  // Walks the NUL-ended pairs: for "A", NUL, "1", NUL, i is 0, k is 1 and v is 3, which gives A
  // the value "1" and moves i to 4.
  for (size_t i = 0; i < out.size();) {
    size_t k = out.find('\0', i);
    size_t v = out.find('\0', k + 1);
    env[out.substr(i, k - i)] = out.substr(k + 1, v - k - 1);
    i = v + 1;
  }
  return env;
}

}  // namespace

TEST(UserEnvironment, ValuesReadBackExactlyByUsAndByTheServiceManager) {
  if (!fs::exists(kGenerator)) GTEST_SKIP() << "systemd's environment generator is not installed";
  TempDir dir;
  const std::map<std::string, std::string> values = {
      {"KORVAL_PKCS11_USER_PWD", "8A3F09C1D2"},
      {"KORVAL_PKCS11_IP", "127.0.0.1"},
      {"JAVA_TOOL_OPTIONS", "-Djavax.smartcardio.TerminalFactory.DefaultType=ZuberaTerminalProvider -Xmx1g"},
      {"WITH_DOLLARS", "$HOME ${USER} $$ end$"},
      {"WITH_QUOTES", R"(say "hi" it's `x` \ \\n)"},
      {"WITH_BLANKS", "  leading and trailing  "},
      {"WITH_HASH", "#not a comment ; nor this"},
      {"ACCENTED", "configuração ação"},
  };
  // All values are written before any is read, so this also shows that later writes keep the
  // earlier ones intact.
  for (const auto &[name, value] : values) ASSERT_TRUE(WriteUserEnvironmentValue(dir.File(), name, value)) << name;
  for (const auto &[name, value] : values) EXPECT_EQ(ReadUserEnvironmentValue(dir.File(), name), value) << name;
  auto generated = GeneratedEnvironment(dir.path);
  for (const auto &[name, value] : values) EXPECT_EQ(generated[name], value) << name;

  struct stat st {};
  ASSERT_EQ(stat(dir.File().c_str(), &st), 0);
  // The mask takes in the special bits too, so the mode must be exactly 0600; the file can hold
  // passwords.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir.path + "/environment.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(UserEnvironment, ChangesOneNameAndKeepsEveryOtherLine) {
  TempDir dir;
  fs::create_directories(dir.path + "/environment.d");
  // KORVAL_PKCS11_USER is assigned twice, around another name, to show which of the two lines a
  // write keeps.
  std::ofstream(dir.File()) << "# kept comment\nPATH=$PATH:/opt/x\nKORVAL_PKCS11_USER=old\nOTHER='o'\n"
                               "KORVAL_PKCS11_USER=older\n";
  EXPECT_EQ(ReadUserEnvironmentValue(dir.File(), "KORVAL_PKCS11_USER"), "older") << "the last assignment counts";
  ASSERT_TRUE(WriteUserEnvironmentValue(dir.File(), "KORVAL_PKCS11_USER", "alice"));
  // The new value takes the place of the first assignment and the second is dropped. OTHER keeps
  // its single quotes, because lines of other names are copied as text and not written anew.
  EXPECT_EQ(Slurp(dir.File()), "# kept comment\nPATH=$PATH:/opt/x\nKORVAL_PKCS11_USER=\"alice\"\nOTHER='o'\n");
  ASSERT_TRUE(RemoveUserEnvironmentValue(dir.File(), "OTHER"));
  EXPECT_FALSE(RemoveUserEnvironmentValue(dir.File(), "OTHER")) << "already gone";
  // The service manager drops empty values, so an empty value removes the name.
  ASSERT_TRUE(WriteUserEnvironmentValue(dir.File(), "KORVAL_PKCS11_USER", ""));
  EXPECT_EQ(Slurp(dir.File()), "# kept comment\nPATH=$PATH:/opt/x\n");
  EXPECT_EQ(ReadUserEnvironmentValue(dir.File(), "KORVAL_PKCS11_USER"), std::nullopt);
}

TEST(UserEnvironment, RefusedNamesAndValuesLeaveTheFileByteIdentical) {
  TempDir dir;
  ASSERT_TRUE(WriteUserEnvironmentValue(dir.File(), "KORVAL_PKCS11_IP", "10.0.0.1"));
  const std::string before = Slurp(dir.File());
  // Names that are empty, start with a digit or hold '-' or '=', then values that would break the
  // line or are not UTF-8. The first of these values would add a second assignment if it were
  // written. The NUL case gives its length of 10 explicitly, since a plain literal would end at
  // the NUL and be a valid value.
  const std::pair<std::string, std::string> refused[] = {
      {"", "v"},
      {"1ABC", "v"},
      {"A-B", "v"},
      {"A=B", "v"},
      {"KORVAL_PKCS11_IP", "10.0.0.2\nKORVAL_PKCS11_USER=root"},
      {"KORVAL_PKCS11_IP", "10.0.0.2\r"},
      {"KORVAL_PKCS11_IP", std::string("10.0.0.2\0x", 10)},
      {"KORVAL_PKCS11_IP", "\xe9t\xe9"},        // Latin-1, not UTF-8
      {"KORVAL_PKCS11_IP", "\xc0\xae"},         // over-long form
      {"KORVAL_PKCS11_IP", "\xed\xa0\x80"},     // surrogate
      {"KORVAL_PKCS11_IP", "cut \xe2\x82"},     // cut sequence
  };
  for (const auto &[name, value] : refused) {
    EXPECT_FALSE(WriteUserEnvironmentValue(dir.File(), name, value)) << name << " " << value;
    EXPECT_EQ(Slurp(dir.File()), before);
  }
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path + "/environment.d"), {}).size(), 1u)
      << "no temporary file is left";
}

TEST(UserEnvironment, SetReachesTheProcessAndDeleteLeavesIt) {
  TempDir dir;
  const char *saved = getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may make the pointer in saved invalid; saved itself then only
  // tells whether the variable was set.
  std::string saved_value = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  unsetenv("ZUBERA_TEST_VALUE");
  EXPECT_EQ(UserEnvironmentFilePath(), dir.File());
  ASSERT_TRUE(SetUserEnvironmentValue("ZUBERA_TEST_VALUE", "one"));
  EXPECT_STREQ(getenv("ZUBERA_TEST_VALUE"), "one");
  EXPECT_EQ(GetUserEnvironmentValue("ZUBERA_TEST_VALUE"), "one");
  EXPECT_FALSE(SetUserEnvironmentValue("ZUBERA_TEST_VALUE", "two\n"));
  EXPECT_STREQ(getenv("ZUBERA_TEST_VALUE"), "one") << "a refused value changes nothing";
  ASSERT_TRUE(DeleteUserEnvironmentValue("ZUBERA_TEST_VALUE"));
  EXPECT_EQ(GetUserEnvironmentValue("ZUBERA_TEST_VALUE"), std::nullopt);
  // Delete touches the file alone, so the process still has the value until it is unset below.
  EXPECT_STREQ(getenv("ZUBERA_TEST_VALUE"), "one");
  unsetenv("ZUBERA_TEST_VALUE");
  if (saved) setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

TEST(UserEnvironment, ConcurrentWritersLoseNoValue) {
  TempDir dir;
  constexpr int kWriters = 4, kRounds = 25;
  std::vector<pid_t> children;
  // Each child adds 25 names of its own, W0_0 to W3_24 in all. Every write re-reads and replaces
  // the whole file, so two children starting from the same content would lose a name if the folder
  // lock did not keep them apart.
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      bool ok = true;
      for (int r = 0; r < kRounds; ++r)
        ok = WriteUserEnvironmentValue(dir.File(), "W" + std::to_string(w) + "_" + std::to_string(r), "v") && ok;
      // _exit skips the destructors; a child leaving normally would run TempDir's and delete the
      // folder the others still write to.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 4 writers times 25 rounds must leave 100 names; a lower count means an overwritten change.
  EXPECT_EQ(ListUserEnvironmentValues(dir.File()).size(), static_cast<size_t>(kWriters * kRounds));
}

TEST(UserEnvironment, WatcherSeesChangesOfTheFileOnly) {
  TempDir dir;
  // Made before the write, because inotify reports only what happens after the watch is added.
  UserEnvironmentWatcher watcher(dir.File());
  ASSERT_TRUE(watcher.ok());
  EXPECT_FALSE(watcher.WaitForChange(std::chrono::milliseconds(50)));
  pid_t pid = fork();
  if (pid == 0) _exit(WriteUserEnvironmentValue(dir.File(), "KORVAL_PKCS11_IP", "10.1.1.1") ? 0 : 1);
  EXPECT_TRUE(watcher.WaitForChange(std::chrono::seconds(10)));
  // One write raises several events. Waiting for the child first makes sure they are all queued,
  // so the drain below leaves none to upset the next check.
  waitpid(pid, nullptr, 0);
  watcher.TakeChanges();
  std::ofstream(dir.path + "/environment.d/other.conf") << "X=1\n";
  EXPECT_FALSE(watcher.WaitForChange(std::chrono::milliseconds(50))) << "another file of the folder";
  // Removing a name rewrites the file, so the watcher sees a rename into place and not a deletion.
  ASSERT_TRUE(RemoveUserEnvironmentValue(dir.File(), "KORVAL_PKCS11_IP"));
  EXPECT_TRUE(watcher.WaitForChange(std::chrono::seconds(10)));
}

TEST(SystemEnvironment, ReadsTheMachineFileAsTheLoginDoes) {
  TempDir dir;
  const std::string file = dir.path + "/environment";
  std::ofstream(file) << "# comment\nPATH=\"/usr/bin:/bin\"\nexport JAVA_HOME=/usr/lib/jvm/java-17\n"
                         "QUOTED='a b'\nLANG=C\nLANG=pt_BR.UTF-8\nEMPTY=\n";
  // LANG is given twice and the last one counts; EMPTY is present with no text, which differs from
  // the nullopt of MISSING.
  const std::pair<const char *, std::optional<std::string>> cases[] = {
      {"PATH", "/usr/bin:/bin"}, {"JAVA_HOME", "/usr/lib/jvm/java-17"}, {"QUOTED", "a b"},
      {"LANG", "pt_BR.UTF-8"},   {"EMPTY", ""},                         {"MISSING", std::nullopt},
  };
  for (const auto &[name, value] : cases) EXPECT_EQ(GetSystemEnvironmentValue(name, file), value) << name;
  EXPECT_EQ(GetSystemEnvironmentValue("PATH", dir.path + "/none"), std::nullopt);
}
