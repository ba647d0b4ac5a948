// The ini layer: how files are read, how a change touches only its own lines, what it refuses, and that
// changes from several processes at once all survive, each file written whole or not at all.
#include "qelvo_common/ini_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ini = qelvo::ini;
namespace fs = std::filesystem;

namespace {

// Gives each test a fresh folder of its own, so that a test can tell by listing it whether a
// change left anything behind.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ini_test_XXXXXX").string();  // honours TMPDIR
    // mkdtemp writes the chosen name over the X's in the string itself, hence the mutable tmpl. A
    // failure here is fatal, so the test body does not run without a folder.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/settings.ini";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An empty path means the settings file. The unnamed stream is closed at the end of the
  // statement, so the text is on disk before the next call, and binary mode keeps each "\r\n" as
  // given.
  void Write(const std::string &text, const std::string &path = {}) {
    std::ofstream(path.empty() ? path_ : path, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text, so comparing with a non-empty text also
  // shows that the file is there.
  std::string Read(const std::string &path = {}) {
    std::ifstream in(path.empty() ? path_ : path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Files in the folder other than the settings file and its lock (temporary files left behind).
  std::vector<std::string> Strays() {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename();
      if (name != "settings.ini" && name != "settings.ini.lock") out.push_back(name);
    }
    return out;
  }

  std::string dir_, path_;
};

TEST_F(IniFileTest, ReadsSectionsAsThePrivateProfileFormatDoes) {
  Write("top=ignored\r\n"
        "; comment=no\r\n"
        "[General]\r\n"
        "  usr = alice \r\n"
        "no equals sign\r\n"
        "pwd=\r\n"
        "host=a=b\r\n"
        "usr=second\r\n"
        "\r\n"
        "[ containers ]\n"
        "A=sig;exch\n"
        "[general]\n"
        "usr=from the second section of the name\n");
  ini::Section general;
  ASSERT_EQ(ini::ReadSection(path_, "general", &general), ini::Status::kOk);
  // Entries come in file order with duplicates kept, blanks trimmed and the split at the first
  // "=", so "host=a=b" gives "a=b". The second [general] is not merged in, and lines before the
  // first header belong to no section.
  const ini::Section expected = {{"usr", "alice"}, {"pwd", ""}, {"host", "a=b"}, {"usr", "second"}};
  EXPECT_EQ(general, expected);

  EXPECT_EQ(ini::GetKey(path_, "GENERAL", "USR"), "alice");  // names without regard to case, first entry
  // Blanks inside the brackets do not count, and a ";" within a value does not start a comment.
  EXPECT_EQ(ini::GetKey(path_, "containers", "A"), "sig;exch");
  EXPECT_EQ(ini::GetKey(path_, "general", "comment"), std::nullopt);
  EXPECT_EQ(ini::GetKey(path_, "general", "missing"), std::nullopt);

  ini::Section none;
  EXPECT_EQ(ini::ReadSection(path_, "absent", &none), ini::Status::kNoSection);
  EXPECT_EQ(ini::ReadSection(dir_ + "/absent.ini", "general", &none), ini::Status::kNoFile);
  EXPECT_EQ(ini::ReadSection(dir_, "general", &none), ini::Status::kIoError);  // a folder is no file
}

TEST_F(IniFileTest, OversizedFileIsRefused) {
  // The header, "x=" and the last newline add 13 bytes to kMaxFileSize, so the file is just over
  // the limit.
  Write("[general]\nx=" + std::string(ini::kMaxFileSize, 'a') + "\n");
  ini::Section s;
  EXPECT_EQ(ini::ReadSection(path_, "general", &s), ini::Status::kTooLarge);
  EXPECT_EQ(ini::SetKey(path_, "general", "y", "1", ini::Privacy::kKeepMode), ini::Status::kTooLarge);
}

TEST_F(IniFileTest, ChangesTouchOnlyTheirOwnLines) {
  const std::string original = "; kept as it is\n"
                               "[general]\n"
                               "Host = 10.0.0.1   \n"
                               "port=4433\n"
                               "\n"
                               "[containers]\r\n"
                               "A=s;e\r\n";
  Write(original);
  ASSERT_EQ(ini::SetKey(path_, "general", "host", "10.0.0.2", ini::Privacy::kKeepMode), ini::Status::kOk);
  ASSERT_EQ(ini::SetKey(path_, "general", "debug", "2", ini::Privacy::kKeepMode), ini::Status::kOk);
  ASSERT_EQ(ini::SetKey(path_, "versao", "major", "3", ini::Privacy::kKeepMode), ini::Status::kOk);
  // The host line takes the caller's spelling and loses its trailing blanks. A new key goes after
  // the last entry, before the blank line that ends the section, and a new section goes at the
  // end. The line ends of [containers] become "\n" although no key there was changed.
  EXPECT_EQ(Read(), "; kept as it is\n"
                    "[general]\n"
                    "host=10.0.0.2\n"
                    "port=4433\n"
                    "debug=2\n"
                    "\n"
                    "[containers]\n"
                    "A=s;e\n"
                    "[versao]\n"
                    "major=3\n");

  // WriteSection replaces the whole body: port, debug and the blank line go too, while the
  // sections around it stay.
  ASSERT_EQ(ini::WriteSection(path_, "general", {{"usr", "bob"}, {"pwd", ""}}, ini::Privacy::kKeepMode),
            ini::Status::kOk);
  ASSERT_EQ(ini::RemoveKey(path_, "versao", "major", ini::Privacy::kKeepMode), ini::Status::kOk);
  // Removing the last key left the empty header in place. With nothing left to remove, the answer
  // is kUnchanged, not an error.
  EXPECT_EQ(ini::RemoveKey(path_, "versao", "major", ini::Privacy::kKeepMode), ini::Status::kUnchanged);
  EXPECT_EQ(Read(), "; kept as it is\n"
                    "[general]\n"
                    "usr=bob\n"
                    "pwd=\n"
                    "[containers]\n"
                    "A=s;e\n"
                    "[versao]\n");
}

TEST_F(IniFileTest, TextTheFormatCannotHoldIsRefusedAndNothingWritten) {
  Write("[general]\nusr=alice\n");
  // Each case would read back as something else: a newline in the value would add a host line, "]"
  // would end the header early, "a=b" would become key "a", "[x" a header, ";x" a comment, and
  // outer blanks would be trimmed. The value with a NUL needs its explicit length, or the literal
  // would stop at "a".
  struct Case {
    std::string section, key, value;
  } cases[] = {
      {"general", "usr", "a\nhost=evil"}, {"general", "usr", "a\rb"},       {"general", "usr", std::string("a\0b", 3)},
      {"general", "us\nr", "x"},          {"gen]eral", "usr", "x"},         {"", "usr", "x"},
      {"general", "", "x"},               {"general", "a=b", "x"},          {"general", "[x", "x"},
      {"general", ";x", "x"},             {"general", "usr", " padded"},    {"general", "usr ", "x"},
      {"general\n[x", "usr", "x"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ini::SetKey(path_, c.section, c.key, c.value, ini::Privacy::kKeepMode), ini::Status::kBadText)
        << c.section << "/" << c.key << "/" << c.value;
    // A good entry comes before the bad one, so a writer that checked entries while writing them
    // would leave "ok=1" behind.
    EXPECT_EQ(ini::WriteSection(path_, c.section, {{"ok", "1"}, {c.key, c.value}}, ini::Privacy::kKeepMode),
              ini::Status::kBadText);
  }
  // One look after all 26 refused calls is enough, since a write by any of them would show here.
  EXPECT_EQ(Read(), "[general]\nusr=alice\n");
}

TEST_F(IniFileTest, ModeIsKeptOrMadePrivate) {
  // A new plain file, an existing plain file's own mode, a secret file made private whatever it was.
  ASSERT_EQ(ini::SetKey(path_, "a", "k", "v", ini::Privacy::kKeepMode), ini::Status::kOk);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0644));
  fs::permissions(path_, fs::perms(0640));
  // Each call in this test sets a new value, because setting the same one again would skip the
  // rewrite.
  ASSERT_EQ(ini::SetKey(path_, "a", "k", "w", ini::Privacy::kKeepMode), ini::Status::kOk);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0640));
  fs::permissions(path_, fs::perms(0664));
  ASSERT_EQ(ini::SetKey(path_, "a", "k", "x", ini::Privacy::kSecret), ini::Status::kOk);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(path_ + ".lock").permissions(), fs::perms(0600));
}

TEST_F(IniFileTest, LinkedFileIsRewrittenWhereTheLinkPoints) {
  const std::string real = dir_ + "/real.ini";
  Write("[a]\nk=1\n", real);
  fs::create_symlink(real, path_);
  ASSERT_EQ(ini::SetKey(path_, "a", "k", "2", ini::Privacy::kKeepMode), ini::Status::kOk);
  // Renaming a new file onto path_ itself would put a plain file in the link's place and leave
  // real.ini with the old value.
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(Read(real), "[a]\nk=2\n");
}

TEST_F(IniFileTest, FailedWriteLeavesTheFileAsItWasAndNoTemporaryFile) {
  const std::string original = "[general]\nusr=alice\n";
  Write(original);
  // In a child whose file-size limit is below the new text: the write fails part-way.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGXFSZ would kill the child by default. Ignored, it lets the write fail with an error that
    // SetKey can return.
    signal(SIGXFSZ, SIG_IGN);
    // The old text is 20 bytes and the new one 1026, so 64 lies between them. The limit is set in
    // the child because a lowered hard limit cannot normally be raised again.
    struct rlimit lim = {64, 64};
    setrlimit(RLIMIT_FSIZE, &lim);
    ini::Status s = ini::SetKey(path_, "general", "host", std::string(1000, 'h'), ini::Privacy::kSecret);
    // _exit skips TearDown, which would delete the folder the parent still checks. The result
    // travels as the exit code, since a failed EXPECT in the child would not reach the parent.
    _exit(s == ini::Status::kIoError ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Read(), original);
  EXPECT_TRUE(Strays().empty());
}

TEST_F(IniFileTest, UnchangedTextIsNotRewritten) {
  Write("[general]\nusr=alice\n");
  struct stat before {}, after {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  // Setting the value already there is kOk, unlike the removal of a missing key. A new file moved
  // into place would have another inode number.
  EXPECT_EQ(ini::SetKey(path_, "general", "usr", "alice", ini::Privacy::kSecret), ini::Status::kOk);
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(IniFileTest, ChangesOfSeveralProcessesAtOnceAllSurvive) {
  constexpr int kProcesses = 6, kKeysEach = 25;
  Write("[general]\nusr=alice\n");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int k = 0; k < kKeysEach; ++k) {
        // Names run from p0k0 to p5k24 without a repeat, so no process overwrites another's key
        // and each lost change lowers the final count.
        std::string key = "p" + std::to_string(p) + "k" + std::to_string(k);
        failures += ini::SetKey(path_, "containers", key, std::to_string(k), ini::Privacy::kSecret) != ini::Status::kOk;
        // A reader in the middle of all that always sees a whole file.
        ini::Section s;
        // No child changes [general], so one entry is right at every moment; a half-written file
        // could show none.
        failures += ini::ReadSection(path_, "general", &s) != ini::Status::kOk || s.size() != 1;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // The children were all started before the first wait, so their changes can overlap. All must
  // end before the count below is taken.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ini::Section containers;
  ASSERT_EQ(ini::ReadSection(path_, "containers", &containers), ini::Status::kOk);
  // 6 times 25 is 150. Two processes that read the same old text and each wrote back its own key
  // would lose one of them.
  EXPECT_EQ(containers.size(), static_cast<size_t>(kProcesses * kKeysEach));
  EXPECT_EQ(ini::GetKey(path_, "general", "usr"), "alice");
  EXPECT_TRUE(Strays().empty());
}

}  // namespace
