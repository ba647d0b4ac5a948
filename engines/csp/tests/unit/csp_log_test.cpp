// The provider's log and result reporting: file names, levels, literal fields, line form, the texts and
// the last error every entry point leaves.
#include "qelvocsp/csp_log.h"

#include "capi/crypt_api.h"
#include "csp_test_env.h"
#include "report.h"

#include <sys/stat.h>

#include <regex>

namespace {

// The log is one per process, so it is closed on both sides of each test: while a file is open,
// log_open changes just the level, and lines would go to an earlier test's folder.
class CspLogTest : public csptest::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    qelvocsp::log_close();
  }
  // Closes the log before the folder that holds its file is removed.
  void TearDown() override {
    qelvocsp::log_close();
    TempHome::TearDown();
  }
  // Opens the log and returns the name its file must have, put together here by hand, not taken
  // from log_file_name.
  std::string Opened(int level) {
    // EXPECT, because a fatal assertion cannot stand in a function that returns a value.
    EXPECT_TRUE(qelvocsp::log_open(File("QX_HsmCsp.log"), level));
    return File("QX_HsmCsp_" + std::to_string(getpid()) + ".log");
  }
};

TEST(CspLogName, PidGoesBeforeTheExtensionOfTheFileName) {
  // 303 characters, beyond the 259 that are kept of the part before the pid.
  const std::string long_base = "/l/" + std::string(300, 'x');
  struct {
    std::string path, expected;
  } rows[] = {
      {"/logs/QX_HsmCsp.log", "/logs/QX_HsmCsp_4321.log"},
      {"/logs/csplog", "/logs/csplog_4321"},
      {"/home/u/.local/state/csplog", "/home/u/.local/state/csplog_4321"},  // a dot in a folder name
      {"/a.b/c.tar.gz", "/a.b/c.tar_4321.gz"},
      {"relative.log", "relative_4321.log"},
      {long_base + ".log", long_base.substr(0, 259) + "_4321.log"},
      {"", ""},
  };
  // The pid goes before the last dot of the last path component: "c.tar.gz" becomes
  // "c.tar_4321.gz", while a dot in a folder name does not count.
  for (const auto &row : rows) EXPECT_EQ(qelvocsp::log_file_name(row.path, 4321), row.expected) << row.path;
}

// Writes one line of each kind at each level. Levels 0 and 1 both let errors and information
// through, 2 adds debug lines, and 7 and 1000 write nothing.
TEST_F(CspLogTest, LevelsDecideWhatIsWritten) {
  const std::string file = Opened(qelvocsp::kLogDebug);
  struct {
    int level;
    bool error, info, debug;
  } rows[] = {{0, true, true, false}, {1, true, true, false}, {2, true, true, true}, {1000, false, false, false},
              {7, false, false, false}};
  for (const auto &row : rows) {
    qelvocsp::log_open(File("QX_HsmCsp.log"), row.level);  // a file is open: only the level changes
    // The file keeps the lines of earlier rows, so each row has its own tag. The space searched
    // for after the tag keeps "level1" from matching "level1000".
    const std::string tag = "level" + std::to_string(row.level);
    qelvocsp::log_write(qelvocsp::kLogError, "%s error", tag.c_str());
    qelvocsp::log_write(qelvocsp::kLogInfo, "%s info", tag.c_str());
    qelvocsp::log_write(qelvocsp::kLogDebug, "%s debug", tag.c_str());
    const std::string text = Read(file);
    EXPECT_EQ(text.find(tag + " error") != std::string::npos, row.error) << tag;
    EXPECT_EQ(text.find(tag + " info") != std::string::npos, row.info) << tag;
    EXPECT_EQ(text.find(tag + " debug") != std::string::npos, row.debug) << tag;
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The log file is for its owner alone, like the settings file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CspLogTest, LevelOffCreatesNoFile) {
  // Switched off is not a failure: opening answers true.
  EXPECT_TRUE(qelvocsp::log_open(File("QX_HsmCsp.log"), qelvocsp::kLogOff));
  qelvocsp::log_write(qelvocsp::kLogError, "nothing");
  EXPECT_FALSE(std::filesystem::exists(File("QX_HsmCsp_" + std::to_string(getpid()) + ".log")));
}

// Writes three lines and takes them apart again: one with format marks in a field, one that brings
// its own line feed and one that is too long.
TEST_F(CspLogTest, LinesHaveTheirFormAndFieldsAreWrittenLiterally) {
  const std::string file = Opened(qelvocsp::kLogDebug);
  // The container name is an argument, so its percent signs must arrive as they are; used as a
  // format they would read or write memory.
  qelvocsp::log_write(qelvocsp::kLogInfo, "[%s] Container:'%s'", "CPAcquireContext", "%s%n%08x");
  qelvocsp::log_write(qelvocsp::kLogDebug, "ends with its own line feed\n");
  qelvocsp::log_write(qelvocsp::kLogError, "%s", std::string(5000, 'y').c_str());
  const std::string text = Read(file);
  // Group 1 is the level letter and group 2 the message. The dot does not match a line feed, so
  // each match is one line.
  const std::regex line(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\] \[\d{4,}\] ([EID]) (.*)\n)");
  std::vector<std::string> letters, messages;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    letters.push_back((*it)[1]);
    messages.push_back((*it)[2]);
  }
  // Exactly three matches also shows that the second message did not get a second line feed, or
  // the third lose its own.
  ASSERT_EQ(messages.size(), 3u) << text;
  EXPECT_EQ(letters, (std::vector<std::string>{"I", "D", "E"}));
  EXPECT_EQ(messages[0], "[CPAcquireContext] Container:'%s%n%08x'");
  EXPECT_EQ(messages[1], "ends with its own line feed");
  // The long line is cut to the 4 112-byte buffer, with its line feed.
  const size_t third = text.find("] E ");
  const size_t line_start = text.rfind('\n', third) + 1;
  // The buffer's last byte is for the terminator, so 4111 bytes reach the file, the line feed
  // among them.
  EXPECT_EQ(text.size() - line_start, qelvocsp::kLogLineSize - 1);
  EXPECT_EQ(text.back(), '\n');
}

// Checks the two things a result leaves behind: the thread's last error and the text in the log.
TEST_F(CspLogTest, ReportingSetsTheLastErrorAndLogsTheText) {
  const std::string file = Opened(qelvocsp::kLogDebug);
  struct {
    DWORD code;
    const char *line;
  } rows[] = {
      {0, "[f] Return: TRUE. Success!"},
      {NTE_BAD_KEY, "[f] Return: TRUE. Bad Key."},
      {NTE_BAD_KEYSET_PARAM, "[f] Return: TRUE. The Keyset parameter is invalid."},
      {ERROR_NO_MORE_ITEMS, "[f] Return: TRUE. End of enumeration reached."},
      {NTE_SILENT_CONTEXT, "[f] Return: TRUE. context was acquired as silent."},
      {NTE_BAD_HASH, "[f] Return: TRUE. Unknown error."},  // 0x80090002 has no text of its own
  };
  for (const auto &row : rows) {
    // A value none of the rows uses, so a call that did not set the last error would show, also
    // for code 0.
    SetLastError(12345);
    // The text given is logged as it stands, which is why errors appear here after "TRUE"; the
    // code picks just what follows it.
    qelvocsp::report_result("[f] Return: TRUE. ", row.code);
    EXPECT_EQ(GetLastError(), row.code);
    EXPECT_NE(Read(file).find(std::string(row.line) + "\n"), std::string::npos) << row.line;
  }

  // Library code 1010 becomes NTE_NO_KEY, and the return value is false for any code but 0 tried
  // here.
  EXPECT_FALSE(qelvocsp::report_library_result("CPGetUserKey", 1010));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  EXPECT_TRUE(qelvocsp::report_library_result("CPGenRandom", 0));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(qelvocsp::fail_with("CPHashData", ERROR_INVALID_PARAMETER));
  // Zero handles are no context: the call logs the handle, then reports NTE_BAD_UID.
  EXPECT_FALSE(qelvocsp::check_context("CPGenKey", 0, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  const std::string text = Read(file);
  EXPECT_NE(text.find("[CPGetUserKey] Return: FALSE. Key does not exist.\n"), std::string::npos);
  EXPECT_NE(text.find("[CPGenRandom] Return: TRUE. Success!\n"), std::string::npos);
  EXPECT_NE(text.find("[CPHashData] Return: FALSE. The parameter is incorrect.\n"), std::string::npos);
  EXPECT_NE(text.find("[CPGenKey] hProv: 0x0000000000000000\n"), std::string::npos);
  EXPECT_NE(text.find("[CPGenKey] Return: FALSE. Bad UID (CSP context).\n"), std::string::npos);
}

// Several library codes may share one value, as 1012 and 1016 do, and some become plain system
// errors, such as ERROR_MORE_DATA. The last three rows come out as NTE_FAIL.
TEST(CspReport, LibraryCodesMapToCryptoApiValues) {
  struct {
    int library;
    DWORD nte;
  } rows[] = {{0, 0},
              {1001, NTE_BAD_TYPE},
              {1005, ERROR_MORE_DATA},
              {1012, NTE_BAD_KEY},
              {1016, NTE_BAD_KEY},
              {1020, NTE_BAD_HASH_STATE},
              {1037, NTE_BAD_SIGNATURE},
              {1039, NTE_BAD_KEY_STATE},
              {1030, NTE_FAIL},
              {-13, NTE_FAIL},
              {5004, NTE_FAIL}};
  for (const auto &row : rows) EXPECT_EQ(qelvocsp::nte_from_library(row.library), row.nte) << row.library;
}

}  // namespace
