// Frame pieces: return-value names, version texts and the log.
#include "log.h"
#include "rv.h"
#include "token.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using namespace qelvop11;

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

TEST(ProviderLog, FileNames) {
  EXPECT_EQ(LogFileName("/var/log/p11.log", 1234), "/var/log/p11_1234.log");
  EXPECT_EQ(LogFileName("/var/log/p11", 1234), "/var/log/p11_1234");
  EXPECT_EQ(LogFileName("/a.b/log", 1234), "/a_1234.b/log");
}

class ProviderLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qelvop11-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    SetLogConfig("", 0, false);
    std::filesystem::remove_all(dir_);
  }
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
  Log(kLogTrace, "C_GetInfo", "label %s", "100% sure");
  LogReturn("C_GetInfo", CKR_OK);
  Log(kLogDump, "C_GetInfo", "not written at level 3");
  LogLine(kLogTrace, std::string(50, 't'), "", "", "wide tag");
  std::string text = Contents();
  std::regex line(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] \[\d+\] D \[C_GetInfo\] {41}pInfo: (0x0|\(nil\))\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_NE(text.find("[C_GetInfo]" + std::string(41, ' ') + "   label 100% sure\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[C_GetInfo]" + std::string(41, ' ') + "Return: 0 [CKR_OK] \n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_NE(text.find("[" + std::string(50, 't') + "]wide tag"), std::string::npos);
}

TEST_F(ProviderLogFile, ErrorLevelAndOff) {
  SetLogConfig((dir_ / "p11.log").string(), 0, true);
  Log(kLogTrace, "T", "trace");
  LogReturn("T", CKR_PIN_INCORRECT);
  std::string text = Contents();
  EXPECT_EQ(text.find("trace"), std::string::npos);
  EXPECT_NE(text.find(" E [T]"), std::string::npos);
  EXPECT_NE(text.find("Return: 160 [CKR_PIN_INCORRECT]"), std::string::npos);

  SetLogConfig((dir_ / "p11.log").string(), kLogOff, true);
  LogReturn("T", CKR_GENERAL_ERROR);
  EXPECT_EQ(Contents().find("CKR_GENERAL_ERROR"), std::string::npos);
}

}  // namespace
