// Frame pieces: return-value names, version texts and the log.
#include "log.h"
#include "rv.h"
#include "scratch_log.h"
#include "token.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using namespace qelvop11;

// An unknown value gets a fixed text and not a null pointer, so the result can go straight into a
// log line. For library codes, 0 is success, -10 means the device is gone, and 5002 falls to the
// general error.
TEST(ReturnValues, NamesAndLibraryCodes) {
  EXPECT_STREQ(P11RetName(CKR_OK), "CKR_OK");
  EXPECT_STREQ(P11RetName(CKR_PIN_INCORRECT), "CKR_PIN_INCORRECT");
  EXPECT_STREQ(P11RetName(CKR_FUNCTION_REJECTED), "CKR_FUNCTION_REJECTED");
  EXPECT_STREQ(P11RetName(CKR_VENDOR_DEFINED), "CKR_VENDOR_DEFINED");
  EXPECT_STREQ(P11RetName(0x201), "Return value not found!");
  EXPECT_EQ(RvFromLibraryCode(0), CKR_OK);
  EXPECT_EQ(RvFromLibraryCode(-10), CKR_DEVICE_REMOVED);
  EXPECT_EQ(RvFromLibraryCode(5002), CKR_GENERAL_ERROR);
}

// Only the first two numbers count, so "5.0.23" is 5.0, and a missing or unreadable part is 0.
// Each part has to fit the one-byte fields of CK_VERSION: in "256.1" the major becomes 0 while the
// minor is still read as 1.
TEST(TokenVersion, Texts) {
  struct Case {
    const char *text;
    int major, minor;
  };
  for (const Case &c : {Case{"5.0.23", 5, 0}, Case{"2.1", 2, 1}, Case{"12.3", 12, 3}, Case{"7", 7, 0}, Case{"", 0, 0},
                        Case{"256.1", 0, 1}, Case{"1.x", 1, 0}, Case{".", 0, 0}, Case{"4.10.", 4, 10}}) {
    CK_VERSION v = ParseVersionText(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
  }
}

// The process id goes in before the dot, or at the end when there is none. The dot is looked for
// in the whole path and not just the last component, as "/a.b/log" shows.
TEST(ProviderLog, FileNames) {
  EXPECT_EQ(LogFileName("/var/log/p11.log", 1234), "/var/log/p11_1234.log");
  EXPECT_EQ(LogFileName("/var/log/p11", 1234), "/var/log/p11_1234");
  EXPECT_EQ(LogFileName("/a.b/log", 1234), "/a_1234.b/log");
}

// Gives each test a folder of its own for the log. TearDown moves the log elsewhere before
// deleting the folder, so that later messages are not aimed at a path that is gone.
class ProviderLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qelvop11-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    p11unit::UseScratchLog();
    std::filesystem::remove_all(dir_);
  }
  // The log adds the process id to the configured name, so the same LogFileName call is needed to
  // find the file. It is opened afresh each time and sees what was written so far; a file that
  // does not exist reads as empty text.
  std::string Contents() {
    std::ifstream in(LogFileName((dir_ / "p11.log").string(), getpid()));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

TEST_F(ProviderLogFile, LineFormatLevelsAndLiteralValues) {
  SetLogConfig((dir_ / "p11.log").string(), 3, true);
  LogEntry("C_GetInfo", "pInfo: %p", nullptr);
  // The percent sign arrives as an argument and must come out unchanged, not be taken as a format
  // directive.
  Log(kLogTrace, "C_GetInfo", "label %s", "100% sure");
  LogReturn("C_GetInfo", CKR_OK);
  Log(kLogDump, "C_GetInfo", "not written at level 3");
  // Tag and brackets are padded to 52 columns: "[C_GetInfo]" takes 11 and gets 41 spaces. Fifty
  // letters plus two brackets fill the column exactly, so the message follows with no space.
  LogLine(kLogTrace, std::string(50, 't'), "", "", "wide tag");
  std::string text = Contents();
  // How a null pointer prints with %p depends on the C library, hence the two accepted forms.
  std::regex line(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] \[\d+\] D \[C_GetInfo\] {41}pInfo: (0x0|\(nil\))\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_NE(text.find("[C_GetInfo]" + std::string(41, ' ') + "   label 100% sure\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[C_GetInfo]" + std::string(41, ' ') + "Return: 0 [CKR_OK] \n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_NE(text.find("[" + std::string(50, 't') + "]wide tag"), std::string::npos);
}

// At level 0 error lines are still written, while trace lines and return values are not. Only
// kLogOff silences errors too.
TEST_F(ProviderLogFile, ErrorLevelAndOff) {
  SetLogConfig((dir_ / "p11.log").string(), 0, true);
  Log(kLogTrace, "T", "trace");
  LogReturn("T", CKR_PIN_INCORRECT);  // the result is part of the trace
  Log(kLogError, "T", "Failed to parse special password.");
  LogLibError("T", D_AUTH_FAILED, "Failed DOpenSession authentication");
  LogLibErrorRv("T", -14, CKR_DEVICE_REMOVED, "DGetRandom failed.");
  std::string text = Contents();
  EXPECT_EQ(text.find("trace"), std::string::npos);
  EXPECT_EQ(text.find("Return:"), std::string::npos);
  // Error lines: the letter E, "Error: ", and for library failures the code with its name and message,
  // then the answer given.
  EXPECT_NE(text.find(" E [T]" + std::string(49, ' ') + "   Error: Failed to parse special password.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("   Error: 1030 [D_AUTH_FAILED]["), std::string::npos) << text;
  EXPECT_NE(text.find("] Failed DOpenSession authentication\n"), std::string::npos) << text;
  // The answer is printed in decimal: CKR_DEVICE_REMOVED is 0x32, hence 50. The library's own
  // message is matched loosely, as its wording is not under test.
  std::regex kind3(R"(Error: -14 \[D_[A-Z_]+\]\[[^\]]*\] 50 \[CKR_DEVICE_REMOVED\] DGetRandom failed\.\n)");
  EXPECT_TRUE(std::regex_search(text, kind3)) << text;

  // The file still holds the earlier lines, so the check looks for this one phrase instead of an
  // empty file.
  SetLogConfig((dir_ / "p11.log").string(), kLogOff, true);
  Log(kLogError, "T", "not when off");
  EXPECT_EQ(Contents().find("not when off"), std::string::npos);
}

// The hexlen of 9 is two digits for each of the four bytes plus one for the terminator.
TEST_F(ProviderLogFile, DumpsAtLevelFourOnly) {
  const uint8_t signature[] = {0x00, 0x01, 0xAB, 0xFF};
  SetLogConfig((dir_ / "p11.log").string(), 3, true);
  LogDump("C_Sign", "Out Signature: ", signature, sizeof signature);
  EXPECT_EQ(Contents().find("DUMP"), std::string::npos);
  SetLogConfig((dir_ / "p11.log").string(), 4, true);
  LogDump("C_Sign", "Out Signature: ", signature, sizeof signature);
  LogDump("C_Sign", "Out Signature: ", nullptr, 0);
  std::string text = Contents();
  std::regex dump(R"( D \[C_Sign\] +   DUMP Out Signature:  \(p: 0x[0-9a-f]+, len: 4 hexlen: 9\): 0001ABFF\n)");
  EXPECT_TRUE(std::regex_search(text, dump)) << text;
  // One line in total proves that neither the call at level 3 nor the one with a null buffer wrote
  // anything.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
