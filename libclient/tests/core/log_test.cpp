// The library log: file naming, line format, levels and the log-parameter exports.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qelvo/version.h"
#include "log.h"
#include "qelvolib.h"
#include "session.h"
#include "test_env.h"

using namespace qelvo_test;

namespace {

// Checks the library log from the choice of its file name to the text of single lines. Tests on
// the LogFile fixture call Start to set the log variables and initialise, write through
// LogWithSession or an export, and then call Lines, which finalises the library before it reads
// the file back. That order matters, since flushing is off by default and lines may not be on disk
// before the close. The restart and parameter tests set the environment themselves, because they
// change it between or after starts.
TEST(LogFileName, ProcessIdGoesBeforeTheExtensionOfTheFileName) {
  struct Case {
    const char *path, *expected;
  } cases[] = {
      {"/logs/qelvolib.log", "/logs/qelvolib_4321.log"},
      {"/logs/logfile", "/logs/logfile_4321"},
      {"/my.dir/logfile", "/my.dir/logfile_4321"},  // a dot in a folder name is not an extension
      {"/my.dir/a.b.log", "/my.dir/a.b_4321.log"},
      {"./qelvolib.log", "./qelvolib_4321.log"},
      {"qelvolib", "qelvolib_4321"},
  };
  // The id goes before the last dot that follows the last slash: "/my.dir/a.b.log" splits into
  // "a.b" and ".log". In "./qelvolib.log" the first dot lies before the slash and is left alone.
  for (auto &c : cases) EXPECT_EQ(qelvo::LogFileNameFor(c.path, 4321), c.expected) << c.path;
}

// Gives each test its own temporary folder and thereby its own log file, so that lines of one test
// can't appear in another.
class LogFile : public ::testing::Test {
 protected:
  // The level is passed as text, as the environment holds it. In these tests "0" lets only errors
  // through, "3" adds debug lines and "1000" turns the log off.
  void Start(const char *level) {
    ClearLibraryEnv();
    path_ = dir_.path() + "/q.log";
    setenv("HSM_LOG_PATH", path_.c_str(), 1);
    setenv("HSM_LOG_LEVEL", level, 1);
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
  }
  // Ends the run that Start began, so nothing more should be logged before the next Start. Call it
  // once for each Start and keep the result.
  std::vector<std::string> Lines() {
    DFinalize();
    return ReadLines(File());
  }
  // Must follow the naming rule tested above: with process id 4321, q.log becomes q_4321.log.
  std::string File() const { return dir_.path() + "/q_" + Pid() + ".log"; }
  static bool Contains(const std::vector<std::string> &lines, const std::string &s) {
    for (auto &l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(LogFile, LineFormat) {
  Start("3");
  SESSION_CTX s;
  strcpy(s.login.cid, "0A0B0C0D");
  qelvo::LogWithSession(qelvo::kLogDebug, "MyFunc", "conn.cpp", 10, "hello", &s, qelvo::kPosExit, -14, true,
                        "a=%d b=\"%s\"", 5, "x");
  auto lines = Lines();
  // The fields are date and time, thread id, line counter, the session's cid, level, function,
  // position, return value, message and the caller's formatted text. The pattern is anchored at
  // both ends, so it also proves that a debug line leaves out the source file and line number
  // passed in.
  std::regex re(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [0-9A-F]{8} [0-9A-F]{8} 0A0B0C0D debug MyFunc fpos="e" rv=-14 msg="hello" a=5 b="x"$)");
  // The library's own start and stop lines are in the file too, so one matching line is enough.
  bool found = false;
  for (auto &l : lines) found = found || std::regex_match(l, re);
  EXPECT_TRUE(found);
}

TEST_F(LogFile, ThreadIdAndCounterFields) {
  Start("3");
  qelvo::LogWithSession(qelvo::kLogDebug, "First", "f.cpp", 1, nullptr, nullptr, qelvo::kPosEntry, 0, false,
                        nullptr);
  qelvo::LogWithSession(qelvo::kLogDebug, "Second", "f.cpp", 1, nullptr, nullptr, 7, 0, false, nullptr);
  auto lines = Lines();
  std::smatch m1, m2;
  // With a null session the cid field is eight zeros. Return value and message are missing here
  // because the flag is false and the text is null, so the line must end right after the position.
  std::regex re(R"(^\S+ \S+ ([0-9A-F]{8}) ([0-9A-F]{8}) 00000000 debug (First|Second) (fpos="[im]")$)");
  int seen = 0;
  uint32_t first_counter = 0;
  for (auto &l : lines) {
    std::smatch m;
    if (!std::regex_match(l, m, re)) continue;
    uint32_t tid = static_cast<uint32_t>(gettid());
    char expected_tid[9];
    // The thread id is printed with its lowest byte first: 0x00001234 appears as 34120000. The
    // test thread wrote both lines, so its own id is the one expected.
    snprintf(expected_tid, sizeof(expected_tid), "%02X%02X%02X%02X", tid & 0xFF, (tid >> 8) & 0xFF,
             (tid >> 16) & 0xFF, tid >> 24);
    EXPECT_EQ(m[1].str(), expected_tid);
    uint32_t counter = static_cast<uint32_t>(std::stoul(m[2].str(), nullptr, 16));
    if (m[3] == "First") {
      EXPECT_EQ(m[4].str(), "fpos=\"i\"");
      first_counter = counter;
    } else {
      EXPECT_EQ(m[4].str(), "fpos=\"m\"");  // any position other than 1 and 3 is the middle
      // Nothing else logs between the two calls, so the counter must rise by exactly one.
      EXPECT_EQ(counter, first_counter + 1);
    }
    ++seen;
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(LogFile, CallerTextsAreNeverAFormat) {
  Start("3");
  // Percent signs in the function name and message must come out untouched; a %n taken as a format
  // would write to memory. The last format is expanded once, so its argument "%d%s" also appears
  // literally.
  qelvo::LogWithSession(qelvo::kLogError, "F%sn", "f.cpp", 1, "50%s done %n", nullptr, qelvo::kPosMiddle, 0,
                        false, "%s", "%d%s");
  auto lines = Lines();
  EXPECT_TRUE(Contains(lines, "error F%sn fpos=\"m\" msg=\"50%s done %n\" %d%s"));
}

TEST_F(LogFile, ErrorLinesOnASessionCarryTheContext) {
  Start("3");
  SESSION_CTX s;
  strcpy(s.login.user, "operator");
  strcpy(s.transport.local_address, "127.0.0.1:5000");
  strcpy(s.transport.peer_address, "127.0.0.1:4433");
  strcpy(s.transport.dest_host, "hsm.local");
  // The number is only printed; no such socket is opened.
  s.transport.socket = 17;
  qelvo::LogWithSession(qelvo::kLogError, "Op", "conn.cpp", 77, "Failed.", &s, qelvo::kPosMiddle, -13, true,
                        nullptr);
  qelvo::LogWithSession(qelvo::kLogDebug, "Op", "conn.cpp", 78, "Debug.", &s, qelvo::kPosMiddle, 0, false,
                        nullptr);
  auto lines = Lines();
  // server_list=0 and server_id=9999 are what a session prints when these fields were never set,
  // and the unset cid prints as zeros.
  EXPECT_TRUE(Contains(lines,
                       "00000000 error Op fpos=\"m\" rv=-13 msg=\"Failed.\" file=\"conn.cpp\" line=77 "
                       "user_id=\"operator\" source_address=\"127.0.0.1:5000\" server_list=0 server_id=9999 "
                       "dest_host_id=\"hsm.local\" dest_address=\"127.0.0.1:4433\" socket_id=17"));
  EXPECT_TRUE(Contains(lines, "debug Op fpos=\"m\" msg=\"Debug.\""));
  // The same session was passed to the debug call, so this shows that the level, not the session,
  // decides whether the context is added.
  EXPECT_FALSE(Contains(lines, "msg=\"Debug.\" file="));
}

// The user field of an access token is half of the token: a token session shows a fixed mark in its place.
TEST_F(LogFile, TokenSessionsShowAMarkForTheirUserField) {
  Start("0");
  SESSION_CTX s;
  // Fills all sixteen bytes without a terminator at the end, and has a quote and a newline that
  // would break the line if they were written raw.
  const char raw[16] = {'o', 'w', 'n', '\x01', '"', '\n', 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xFF'};
  memcpy(s.login.user, raw, 16);
  s.auth_kind = AUTH_ACCESS_TOKEN;
  qelvo::LogWithSession(qelvo::kLogError, "Op", "conn.cpp", 1, "Failed.", &s, qelvo::kPosMiddle, -14, true, nullptr);
  auto lines = Lines();
  // Level 0 keeps out the start and stop lines, so one line is expected; a raw newline from the
  // field would have made it two.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Contains(lines, "user_id=\"(access token)\""));
  // 6F776E01 is the hex form of the first four bytes of the field, so the mark must not be
  // accompanied by a hex dump either.
  EXPECT_FALSE(Contains(lines, "6F776E01")) << lines[0];
}

// The log is private to its owner and never written through a link planted at its path.
TEST_F(LogFile, CreatedPrivateAndNeverThroughAPlantedLink) {
  // With mask 022 a file created with the usual 0666 would end up as 0644, so the 0600 found below
  // must come from the library itself.
  const mode_t old_mask = umask(022);
  Start("0");
  const std::string victim = dir_.path() + "/victim";
  { std::ofstream(victim) << "precious\n"; }
  // Works only because the log file does not exist yet: at level 0 the start writes no line, and
  // symlink fails on a path already taken. The first error line below therefore meets the link.
  ASSERT_EQ(symlink(victim.c_str(), File().c_str()), 0);
  qelvo::LogWithSession(qelvo::kLogError, "Op", "f.cpp", 1, "first", nullptr, 2, 0, false, nullptr);
  DFinalize();
  EXPECT_EQ(ReadLines(victim), std::vector<std::string>{"precious"});

  // Removes the link, not the file it points to, which frees the path for a real log.
  ASSERT_EQ(unlink(File().c_str()), 0);
  Start("0");
  qelvo::LogWithSession(qelvo::kLogError, "Op", "f.cpp", 1, "second", nullptr, 2, 0, false, nullptr);
  auto lines = Lines();
  EXPECT_TRUE(Contains(lines, "msg=\"second\""));
  struct stat st {};
  // lstat describes the path itself, so a link would be seen as a link; stat would follow it and
  // report the target.
  ASSERT_EQ(lstat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A log of our own left readable by others (an older run) is made private when written again.
  ASSERT_EQ(chmod(File().c_str(), 0644), 0);
  Start("0");
  qelvo::LogWithSession(qelvo::kLogError, "Op", "f.cpp", 1, "third", nullptr, 2, 0, false, nullptr);
  lines = Lines();
  EXPECT_TRUE(Contains(lines, "msg=\"second\"") && Contains(lines, "msg=\"third\""));  // appended
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  umask(old_mask);
}

TEST_F(LogFile, LevelZeroWritesErrorsOnly) {
  Start("0");
  qelvo::LogWithSession(qelvo::kLogDebug, "Dbg", "f.cpp", 1, "no", nullptr, 2, 0, false, nullptr);
  qelvo::LogWithSession(qelvo::kLogError, "Err", "f.cpp", 1, "yes", nullptr, 2, 0, false, nullptr);
  auto lines = Lines();
  // One line in total also shows that the library's own start and stop lines are not errors.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error Err"), std::string::npos);
}

TEST_F(LogFile, LogOffCreatesNoFile) {
  Start("1000");
  qelvo::LogWithSession(qelvo::kLogError, "Err", "f.cpp", 1, "x", nullptr, 2, 0, false, nullptr);
  EXPECT_EQ(DGenBarCode(1, 2, 3, 4, 5, 6, 7), D_DEPRECATED);
  // Called for its DFinalize only. The check comes after it, so a file created as late as the
  // shutdown would be noticed.
  Lines();
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(LogFile, OverlongLineIsReplacedAndExpansionMayExceedTheLimit) {
  Start("3");
  std::string big(3000, 'x');
  // A message of 3000 characters makes the line too long, and a fixed text is written in its
  // place. The next call brings the same 3000 characters in through the caller's format, and there
  // they must appear in full.
  qelvo::LogWithSession(qelvo::kLogDebug, "Big", "f.cpp", 1, big.c_str(), nullptr, 2, 0, false, nullptr);
  qelvo::LogWithSession(qelvo::kLogDebug, "Expanded", "f.cpp", 1, nullptr, nullptr, 2, 0, false, "v=%s",
                        big.c_str());
  auto lines = Lines();
  EXPECT_TRUE(Contains(lines, "msg=\"Failed to format log.\""));
  // The closing quote tells the two lines apart: the message would end in one, while the expanded
  // text "v=..." has none.
  EXPECT_FALSE(Contains(lines, big + "\""));
  EXPECT_TRUE(Contains(lines, "Expanded fpos=\"m\" v=" + big));
}

TEST_F(LogFile, ConcurrentLinesNeverMix) {
  Start("3");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        qelvo::LogWithSession(qelvo::kLogDebug, "Worker", "f.cpp", 1, nullptr, nullptr, 2, 0, false,
                              "thread=%d item=%d payload=%s", t, i, "abcdefghijklmnopqrstuvwxyz0123456789");
    });
  }
  for (auto &th : threads) th.join();
  auto lines = Lines();
  // Anchored at both ends, so a line that is cut, joined or mixed with another one fails. One
  // digit is enough for thread numbers 0 to 7.
  std::regex re(R"(^.* debug Worker fpos="m" thread=\d item=\d+ payload=abcdefghijklmnopqrstuvwxyz0123456789$)");
  int workers = 0;
  for (auto &l : lines) {
    if (l.find("Worker") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(l, re)) << l;
    ++workers;
  }
  // Eight threads with 200 lines each give 1600, so no line may be lost either.
  EXPECT_EQ(workers, 1600);
}

TEST_F(LogFile, DeprecatedExportsWriteTheirErrorLine) {
  Start("0");
  // The arguments are arbitrary, since these exports answer D_DEPRECATED, logged as 1056, for
  // different values alike. Level 0 is enough because the line is an error.
  EXPECT_EQ(DGenBarCode(0, 0, 0, 0, 0, 0, 0), D_DEPRECATED);
  EXPECT_EQ(DGenerateHIP(9, 9, 9), D_DEPRECATED);
  auto lines = Lines();
  EXPECT_TRUE(Contains(lines, "error DGenBarCode fpos=\"m\" rv=1056 msg=\"DEPRECATED!\""));
  EXPECT_TRUE(Contains(lines, "error DGenerateHIP fpos=\"m\" rv=1056 msg=\"DEPRECATED!\""));
}

// Every export that writes an entry line writes its exit line with the code it returns, on refusals
// before any work as well.
TEST_F(LogFile, RefusedExportsWriteTheirExitLine) {
  Start("3");
  AUTH_DATA auth{};
  int32_t value = 1000;
  uint32_t len = sizeof(value);
  // The refusals differ by what is missing: no place for the new session gives 1001, no session
  // gives 1007 and no key gives 1014. The exit lines below must carry the same numbers.
  EXPECT_EQ(DOpenSession(nullptr, AUTH_USER_PWD, &auth, sizeof(auth), 0), D_INVALID_PARAM);
  EXPECT_EQ(DSetSessionParam(nullptr, SP_SEND_TIMEOUT, &value, sizeof(value), 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DGetSessionParam(nullptr, SP_SEND_TIMEOUT, &value, &len, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DRemoveObj(nullptr, "k"), D_INVALID_CONTEXT);
  EXPECT_EQ(DGetKeyParam(nullptr, DKP_ALGID, &value, &len, 0), D_INVALID_KEY);
  auto lines = Lines();
  for (const char *f : {"DOpenSession", "DSetSessionParam", "DGetSessionParam", "DRemoveObj", "DGetKeyParam"}) {
    EXPECT_TRUE(Contains(lines, std::string("debug ") + f + " fpos=\"i\"")) << f;
  }
  EXPECT_TRUE(Contains(lines, "debug DOpenSession fpos=\"e\" rv=1001"));
  EXPECT_TRUE(Contains(lines, "debug DSetSessionParam fpos=\"e\" rv=1007"));
  EXPECT_TRUE(Contains(lines, "debug DGetSessionParam fpos=\"e\" rv=1007"));
  EXPECT_TRUE(Contains(lines, "debug DRemoveObj fpos=\"e\" rv=1007"));
  EXPECT_TRUE(Contains(lines, "debug DGetKeyParam fpos=\"e\" rv=1014"));
}

TEST(LogRestart, ANewStartWritesToTheNewlyConfiguredFile) {
  ClearLibraryEnv();
  TempDir dir;
  setenv("HSM_LOG_PATH", (dir.path() + "/a.log").c_str(), 1);
  setenv("HSM_LOG_LEVEL", "3", 1);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  DFinalize();
  // A line after the last DFinalize (a session closed late) opens the old file again.
  qelvo::LogWithSession(qelvo::kLogError, "Late", "f.cpp", 1, "after the end", nullptr, 2, 0, false, nullptr);
  setenv("HSM_LOG_PATH", (dir.path() + "/b.log").c_str(), 1);
  // This start has to let go of the file that the late line reopened; otherwise "Fresh" would
  // still go to a.log.
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  qelvo::LogWithSession(qelvo::kLogError, "Fresh", "f.cpp", 1, "new start", nullptr, 2, 0, false, nullptr);
  DFinalize();
  auto has = [](const std::vector<std::string> &lines, const std::string &s) {
    for (auto &l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  auto a = ReadLines(dir.path() + "/a_" + Pid() + ".log");
  auto b = ReadLines(dir.path() + "/b_" + Pid() + ".log");
  EXPECT_TRUE(has(a, "error Late"));
  EXPECT_FALSE(has(a, "error Fresh"));
  EXPECT_TRUE(has(b, "error Fresh"));
  // The start lines belong to the new file as well, not just the lines written by callers.
  EXPECT_TRUE(has(b, std::string("library_version=") + QELVO_VERSION_TEXT));
}

TEST(LogParams, SetAndGetThroughTheEnvironment) {
  ClearLibraryEnv();
  char buf[64];
  uint32_t len = 0;
  // Defaults: the path text and level 0 when nothing is set.
  ASSERT_EQ(DGetLogParam(nullptr, LP_LOG_PATH, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, strlen("./qelvolib.log") + 1);
  len = sizeof(buf);
  ASSERT_EQ(DGetLogParam(nullptr, LP_LOG_PATH, buf, &len, 0), D_SUCCESS);
  EXPECT_STREQ(buf, "./qelvolib.log");
  int32_t level = -1;
  len = sizeof(level);
  ASSERT_EQ(DGetLogParam(nullptr, LP_LOG_LEVEL, &level, &len, 0), D_SUCCESS);
  // This export reports 0 for an unset level, while the settings table uses 1000 in that case.
  EXPECT_EQ(level, 0);

  // The path is a terminated text, so its length argument may be 0. The level below is binary and
  // needs its exact size of 4.
  ASSERT_EQ(DSetLogParam(nullptr, LP_LOG_PATH, "/var/log/q.log", 0, 0), D_SUCCESS);
  EXPECT_STREQ(getenv("HSM_LOG_PATH"), "/var/log/q.log");
  len = 5;
  EXPECT_EQ(DGetLogParam(nullptr, LP_LOG_PATH, buf, &len, 0), D_MORE_DATA);
  // A buffer that is too small is refused, and `len` is raised from 5 to the 15 bytes needed, so
  // the caller can retry with the right size.
  EXPECT_EQ(len, strlen("/var/log/q.log") + 1);
  len = strlen("/var/log/q.log") + 1;  // exactly the size needed
  EXPECT_EQ(DGetLogParam(nullptr, LP_LOG_PATH, buf, &len, 0), D_SUCCESS);
  EXPECT_STREQ(buf, "/var/log/q.log");

  int32_t three = 3;
  ASSERT_EQ(DSetLogParam(nullptr, LP_LOG_LEVEL, &three, 4, 0), D_SUCCESS);
  // The number arrives as a 4-byte integer but is kept in the environment as decimal text.
  EXPECT_STREQ(getenv("HSM_LOG_LEVEL"), "3");
  len = 3;
  EXPECT_EQ(DGetLogParam(nullptr, LP_LOG_LEVEL, &level, &len, 0), D_MORE_DATA);
  len = 4;
  ASSERT_EQ(DGetLogParam(nullptr, LP_LOG_LEVEL, &level, &len, 0), D_SUCCESS);
  EXPECT_EQ(level, 3);
}

TEST(LogParams, Refusals) {
  ClearLibraryEnv();
  TempDir dir;
  std::string path = dir.path() + "/r.log";
  setenv("HSM_LOG_PATH", path.c_str(), 1);
  setenv("HSM_LOG_LEVEL", "3", 1);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  int32_t level = 3;
  // Made while a level 3 log is running, so a line could have been written; its absence in the
  // file read below therefore means something.
  EXPECT_EQ(DSetLogParam(nullptr, LP_LOG_LEVEL, nullptr, 4, 0), D_INVALID_PARAM);
  DFinalize();
  for (auto &l : ReadLines(dir.path() + "/r_" + Pid() + ".log"))
    EXPECT_EQ(l.find("DSetLogParam"), std::string::npos) << l;  // no line for a null pointer
  EXPECT_EQ(DSetLogParam(nullptr, LP_LOG_LEVEL, &level, 3, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DSetLogParam(nullptr, 9, &level, 4, 0), D_INVALID_PARAM);
  uint32_t len = 4;
  EXPECT_EQ(DGetLogParam(nullptr, 9, &level, &len, 0), D_INVALID_PARAM);
  std::string huge(300, 'p');
  EXPECT_EQ(DSetLogParam(nullptr, LP_LOG_PATH, huge.c_str(), 0, 0), D_PUT_ENV_VAR_FAILED);
  EXPECT_STREQ(getenv("HSM_LOG_PATH"), path.c_str());  // unchanged
  // The running log keeps its settings until the next start from a count of zero.
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  // Succeeds, but changes only the environment. The line written next must still go to the file
  // chosen at the last start.
  EXPECT_EQ(DSetLogParam(nullptr, LP_LOG_PATH, (dir.path() + "/other.log").c_str(), 0, 0), D_SUCCESS);
  qelvo::LogWithSession(qelvo::kLogError, "Still", "f.cpp", 1, "old file", nullptr, 2, 0, false, nullptr);
  DFinalize();
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/r_" + Pid() + ".log"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/other_" + Pid() + ".log"));
}

}  // namespace
