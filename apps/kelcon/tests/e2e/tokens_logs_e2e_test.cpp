// Access tokens (issue, log in with "-a", revoke, details, list) and the HSM log items (retrieval as text,
// zipped and unzipped, by days; a damaged archive; a failed download; links planted at the temporary names;
// clearing) against the emulator.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "console_walk.h"
#include "e2e_common.h"
#include "planted_link.h"
#include "qelvolib.h"

namespace kelcon_test {
namespace {

using hsmemu::EmulatorProcess;

const char kExpirationPrompt[] = "Expiration date (GMT): (YYYYMMDD [hhmmss] or ENTER for no expiration) : ";

// The last access token shown on the screen (44 base64 characters on a line of their own).
std::string LastToken(const std::string& transcript) {
  static const std::regex token("\n([A-Za-z0-9+/]{43}=)\r?\n");
  std::string found;
  for (auto it = std::sregex_iterator(transcript.begin(), transcript.end(), token); it != std::sregex_iterator(); ++it) {
    found = (*it)[1];
  }
  return found;
}

TEST(ConsoleAccessTokens, IssueUseRevokeAndList) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  PtyConsole c(Args(emu, "alice", {"-ea"}));
  ASSERT_TRUE(LogIn(c));
  ASSERT_TRUE(Choose(c, "23", "Users - Access Tokens"));
  ASSERT_TRUE(Walk(c, {{"Option: ", "2"}, See("the HSM operator may revoke Access Tokens at any time!"),
                       {kExpirationPrompt, ""}, See("Access Token issued successfully."), See("Expiration date: none")}));
  std::string first = LastToken(c.transcript());
  ASSERT_EQ(first.size(), 44u) << c.transcript();
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "2"}, {kExpirationPrompt, "2030-12-31"}, See("Invalid date time format.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(emu.Counter("tokens_issued"), 1) << "nothing was sent for a malformed date";
  ASSERT_TRUE(Walk(c, {{"Option: ", "2"}, {kExpirationPrompt, "20301231 235959"},
                       See("Expiration date: 2030/12/31 23:59:59")}));
  std::string second = LastToken(c.transcript());
  ASSERT_EQ(second.size(), 44u);
  ASSERT_NE(second, first);
  ASSERT_TRUE(Continue(c));

  // The token logs in on its own, as its owner (whose name, half of the token, is never shown).
  auto with_token = [&](const std::string& token) {
    return RunWithPipes({emu.host(), "-a", token, "-p", std::to_string(emu.port())}, "0\n");
  };
  PipeRun run = with_token(first);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("- AT (access token)"), std::string::npos) << run.output;

  ASSERT_TRUE(Walk(c, {{"Option: ", "3"}, {"Access Token: ", first}, See("Access Token revoked successfully.")}));
  ASSERT_TRUE(Continue(c));
  run = with_token(first);
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Error opening session."), std::string::npos) << run.output;

  ASSERT_TRUE(Walk(c, {{"Option: ", "4"}, {"Access Token: ", first},
                       See("Error retrieving details of Access Token. Not Found!")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "4"}, {"Access Token: ", second}, See("Expiration date: 2030/12/31 23:59:59"),
                       See("Owner: alice"), See("Key: ")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "5"}, See("Expiration Date       Access Token"),
                       See("2030/12/31 23:59:59   " + second), See("Total of Access Tokens: 1")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "1"}, See("HSM Total of Access Tokens: 1")}));
  ASSERT_TRUE(Continue(c));
  int64_t cache_requests = emu.Counter("requests.521");
  ASSERT_TRUE(Walk(c, {{"Option: ", "6"}, {"Run Access Tokens GC(y/[n]): ", ""}}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(emu.Counter("requests.521"), cache_requests) << "ENTER runs no garbage collection";
  ASSERT_TRUE(Walk(c, {{"Option: ", "0"}, See("Main Menu")}));
  EXPECT_EQ(Leave(c), 0);
}

// ---- Logs -------------------------------------------------------------------------------------------

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Formatted(const std::string& line) {
  std::vector<char> out(line.size() + 16, '\0');
  if (DLogLineFormat(line.c_str(), out.data()) != 0) return "<not a log line: " + line + ">";
  return out.data();
}

// A log line of the two-digit-year layout dated `days_ago` days before now, local time.
std::string LineDaysAgo(int days_ago, const std::string& text) {
  time_t when = time(nullptr) - static_cast<time_t>(days_ago) * 86400;
  struct tm local{};
  localtime_r(&when, &local);
  char date[16];
  strftime(date, sizeof date, "%y%m%d%H%M%S", &local);
  return std::string(date) + "INFO    |" + text;
}

// "YYYY/MM/DD" of `days_ago` days before today, local time.
std::string DayText(int days_ago) {
  time_t when = time(nullptr) - static_cast<time_t>(days_ago) * 86400;
  struct tm local{};
  localtime_r(&when, &local);
  char text[16];
  strftime(text, sizeof text, "%Y/%m/%d", &local);
  return text;
}

// Walks "Retrieve logs" up to the path: zip and unzip answers ("" for ENTER), no day filter.
bool Retrieve(PtyConsole& c, const std::string& zip, const std::string& path,
                                  const std::string& unzip) {
  auto r = Walk(c, {{"Option: ", "32"},
                    See("Log size : "),
                    See("Interval : "),
                    {"Retrieve logs (y/[n]): ", "y"},
                    {"Filter interval (y/[n]): ", ""},
                    {"Zip log in HSM before retrieving (y/[n]): ", zip}});
  if (!r) return r;
  if (zip == "y") return Walk(c, {{"Local file to save zipped logs: ", path}, {"Unzip log file now (y/[n]): ", unzip}});
  return Walk(c, {{"Local file to save logs: ", path}});
}

TEST(ConsoleLogs, TextZippedAndUnzippedAgree) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  // Lines of the other stored layouts beside the emulator's own.
  emu.PushLog(LineDaysAgo(0, "user alice request 2 result 0"));
  std::string display = "2031/02/28 23:59:30 SYSTEM   00000000        0 ";
  display.resize(46, ' ');
  emu.PushLog(display + "|restart");
  TempDir dir;
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));

  ASSERT_TRUE(Retrieve(c, "y", dir / "log.zip", ""));
  ASSERT_TRUE(Walk(c, {See("Logs successfully retrieved.")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Retrieve(c, "", dir / "log.txt", ""));
  ASSERT_TRUE(Walk(c, {See("Logs successfully retrieved.")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Retrieve(c, "y", dir / "unzipped.txt", "y"));
  ASSERT_TRUE(Walk(c, {See("Logs successfully retrieved.")}));
  ASSERT_TRUE(Continue(c));

  // The archive as the HSM sent it: unzip checks it and gives the raw log.
  EXPECT_EQ(std::system(("unzip -tq " + (dir / "log.zip") + " > /dev/null").c_str()), 0);
  std::vector<std::string> raw = LinesOf(Shell("unzip -p " + (dir / "log.zip") + " vlx_appliance.log"));
  std::vector<std::string> text = LinesOf(Slurp(dir / "log.txt"));
  std::vector<std::string> unzipped = LinesOf(Slurp(dir / "unzipped.txt"));
  ASSERT_GE(raw.size(), 4u);
  // The log grows between the downloads: each later file starts with the display form of the earlier one.
  ASSERT_GE(text.size(), raw.size());
  ASSERT_GE(unzipped.size(), text.size());
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(text[i], Formatted(raw[i])) << "line " << i;
  for (size_t i = 0; i < text.size(); ++i) EXPECT_EQ(unzipped[i], text[i]) << "line " << i;
  EXPECT_NE(Slurp(dir / "log.txt").find(display + " restart"), std::string::npos);
  EXPECT_EQ(FilesIn(dir.path()), (std::set<std::string>{"log.zip", "log.txt", "unzipped.txt"}));
  EXPECT_EQ(Leave(c), 0);
}

TEST(ConsoleLogs, DamagedArchiveAndFailedDownloadLeaveNothingBehind) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  TempDir dir;
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));

  emu.SetFault("zip-size-lie", 100, 1);
  ASSERT_TRUE(Retrieve(c, "y", dir / "damaged.txt", "y"));
  ASSERT_TRUE(Walk(c, {See("Error unzipping logs.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_TRUE(FilesIn(dir.path()).empty());

  emu.RefuseAfter(5000, 502, 2);  // the download itself, after the first and last dates
  ASSERT_TRUE(Retrieve(c, "", dir / "refused.txt", ""));
  ASSERT_TRUE(Walk(c, {See("Error receiving logs.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_TRUE(FilesIn(dir.path()).empty());

  // The session is in step: the next item works.
  ASSERT_TRUE(Retrieve(c, "", dir / "after.txt", ""));
  ASSERT_TRUE(Walk(c, {See("Logs successfully retrieved.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"after.txt"});
  EXPECT_EQ(Leave(c), 0);
}

// Links planted at the temporary names beside the chosen file, in a folder shared with another user and in
// our own, are never written through: the file they point at keeps its bytes, and each download arrives
// as a file of its own in the chosen place, readable by its owner alone.
TEST(ConsoleLogs, LinksPlantedAtTheTemporaryNamesAreNotFollowed) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  TempDir dir;
  plant::Folders where(dir.path());
  const std::string victim = dir / "victim";
  WriteText(victim, "victim");
  PtyConsole c(Args(emu, "alice", {"-hwlog"}));
  ASSERT_TRUE(LogIn(c));
  for (const plant::Folder& folder : where.all()) {
    SCOPED_TRACE(folder.path);
    const std::string text = folder.path + "/log.txt", zip = folder.path + "/log.zip", hw = folder.path + "/hw.zip";
    for (const std::string& name : {text + ".kelcon.tmp", text + ".kelcon.tmp.zip", zip + ".kelcon.tmp",
                                    zip + ".kelcon.tmp.zip", hw + ".kelcon.tmp.zip"}) {
      ASSERT_TRUE(plant::Link(folder, victim, name)) << name;
    }
    ASSERT_TRUE(Retrieve(c, "", text, ""));
    ASSERT_TRUE(Walk(c, {See("Logs successfully retrieved.")}));
    ASSERT_TRUE(Continue(c));
    ASSERT_TRUE(Retrieve(c, "y", zip, ""));
    ASSERT_TRUE(Walk(c, {See("Logs successfully retrieved.")}));
    ASSERT_TRUE(Continue(c));
    ASSERT_TRUE(Walk(c, {{"Option: ", "44"},
                         {"Retrieve logs (y/[n]): ", "y"},
                         {"Local file to save zipped logs: ", hw},
                         See("Logs successfully retrieved.")}));
    ASSERT_TRUE(Continue(c));

    EXPECT_EQ(Slurp(victim), "victim");
    EXPECT_EQ(FilesIn(folder.path), (std::set<std::string>{"log.txt", "log.zip", "hw.zip"}));
    for (const std::string& file : {text, zip, hw}) {
      struct stat st{};
      ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    EXPECT_NE(Slurp(text).find("user alice"), std::string::npos);
    EXPECT_EQ(std::system(("unzip -tq " + zip + " > /dev/null && unzip -tq " + hw + " > /dev/null").c_str()), 0);
  }
  EXPECT_EQ(Leave(c), 0);
}

TEST(ConsoleLogs, RecentDaysOlderFirmwareAndClearing) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}, .version = "3.7.2.11"});
  emu.PushLog(LineDaysAgo(3, "three days ago"));
  emu.PushLog(LineDaysAgo(1, "yesterday"));
  TempDir dir;
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));

  // "Last 2 days": the lines from yesterday on, oldest first; the walk stops at the older line.
  ASSERT_TRUE(Walk(c, {{"Option: ", "32"},
                       {"Retrieve logs (y/[n]): ", "y"},
                       {"Filter interval (y/[n]): ", "y"},
                       {"Choose interval", "2"},
                       {"Local file to save logs: ", dir / "recent.txt"},
                       See("Logs successfully retrieved.")}));
  ASSERT_TRUE(Continue(c));
  std::vector<std::string> recent = LinesOf(Slurp(dir / "recent.txt"));
  ASSERT_GE(recent.size(), 2u);
  EXPECT_NE(recent[0].find(" INFO     yesterday"), std::string::npos) << recent[0];
  EXPECT_EQ(Slurp(dir / "recent.txt").find("three days ago"), std::string::npos);

  // "Choose interval": dates compare by day. Both dates empty take the log's first and last days (today:
  // the emulator's first line is from its start); a start date takes the days from it on.
  const struct {
    std::string start;
    std::string file;
    bool three_days_ago, yesterday;
  } intervals[] = {{"", "interval-default.txt", false, false},
                   {DayText(3), "interval-three.txt", true, true},
                   {DayText(1), "interval-one.txt", false, true}};
  for (const auto& in : intervals) {
    ASSERT_TRUE(Walk(c, {{"Option: ", "32"},
                         {"Retrieve logs (y/[n]): ", "y"},
                         {"Filter interval (y/[n]): ", "y"},
                         {"Choose interval", "6"},
                         {"Start date (YYYY/MM/DD or ENTER to none) : ", in.start},
                         {"End date (YYYY/MM/DD or ENTER to none) : ", ""},
                         {"Local file to save logs: ", dir / in.file},
                         See("Logs successfully retrieved.")}));
    ASSERT_TRUE(Continue(c));
    std::string text = Slurp(dir / in.file);
    EXPECT_EQ(text.find("three days ago") != std::string::npos, in.three_days_ago) << in.file;
    EXPECT_EQ(text.find("yesterday") != std::string::npos, in.yesterday) << in.file;
    EXPECT_NE(text.find("user alice request"), std::string::npos) << in.file;
  }
  ASSERT_TRUE(Walk(c, {{"Option: ", "32"},
                       {"Retrieve logs (y/[n]): ", "y"},
                       {"Filter interval (y/[n]): ", "y"},
                       {"Choose interval", "6"},
                       {"Start date (YYYY/MM/DD or ENTER to none) : ", "2030-12-31"},
                       See("Invalid date format.")}));
  ASSERT_TRUE(Continue(c));

  // Firmware older than 3.7.2.12 is never asked to zip.
  ASSERT_TRUE(Walk(c, {{"Option: ", "32"},
                       {"Retrieve logs (y/[n]): ", "y"},
                       {"Filter interval (y/[n]): ", ""},
                       {"Local file to save logs: ", dir / "all.txt"},
                       See("Logs successfully retrieved.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(c.transcript().find("Zip log in HSM"), std::string::npos);
  EXPECT_NE(Slurp(dir / "all.txt").find("three days ago"), std::string::npos);

  ASSERT_TRUE(Walk(c, {{"Option: ", "33"}, {"Confirm clearing logs (y/[n]): ", "y"}, See("Logs successfully cleared.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(emu.Counter("requests.505"), 1);
  EXPECT_EQ(Leave(c), 0);
}

}  // namespace
}  // namespace kelcon_test
