// The assistant log: line format and levels, the cut, Latin-1 bytes, the file's rules, and whole lines
// from a child process and four threads writing at once.
#include "core/app_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace fennik {
namespace {

using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;

// Checks the log at two levels: single lines built by `FormatLogLine` from a fixed time, and the
// real file written through `WriteAppLog`. The file tests point XDG_CONFIG_HOME at a temporary
// folder, where `ZuberaNetworks` must exist before the first write because the log does not make
// it. The last test lets five writers share one file and then accounts for each line.
struct tm At(int day, int month, int year, int h, int m, int s) {
  struct tm t {};
  t.tm_mday = day;
  // `tm` counts months from 0 and years from 1900, so December 2026 is stored as 11 and 126.
  t.tm_mon = month - 1;
  t.tm_year = year - 1900;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

TEST(AppLog, LineFormatAndLevelTexts) {
  const struct {
    uint32_t level;
    const char *text;
  } cases[] = {{kErro, "Erro"}, {kAtencao, "Atencao"}, {3, ""}, {kInfo, "Info"}, {kDesconhecido, "Desconhecido"}, {0, ""}};
  for (const auto &c : cases) {
    // The last argument is printed in lower-case hex without a prefix: 0x1a2c gives [1a2c]. Levels
    // without a text, such as 3 and 0, keep their empty brackets.
    EXPECT_EQ(FormatLogLine(c.level, "Log iniciado", At(15, 12, 2026, 9, 5, 7), 0x1a2c),
              std::string("15/12/2026 09:05:07 [1a2c] [") + c.text + "] Log iniciado\r\n");
  }
}

TEST(AppLog, LongMessagesAreCutBeforeTheLineEndAndTextIsLatin1) {
  std::string line = FormatLogLine(kInfo, std::string(5000, 'x'), At(1, 1, 2026, 0, 0, 0), 1);
  // The limit covers the whole line: the message loses its tail so that the prefix and the closing
  // \r\n still fit.
  EXPECT_EQ(line.size(), kMaxLogLine);
  EXPECT_EQ(line.substr(line.size() - 3), "x\r\n");
  // UTF-8 inside the program, one byte per character in the file; above U+00FF the low byte stays.
  line = FormatLogLine(kInfo, "não saí € ", At(1, 1, 2026, 0, 0, 0), 1);
  // ã (U+00E3) becomes the byte e3, while € (U+20AC) does not fit and keeps its low byte ac. The
  // +2 skips the bracket and the blank before the message.
  EXPECT_EQ(line.substr(line.find("] n") + 2), "n\xe3o sa\xed \xac \r\n");
}

TEST(AppLog, StartsWritesAndStopsOnAPrivateFile) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path);
  std::filesystem::create_directories(dir.path + "/ZuberaNetworks");
  ASSERT_TRUE(StartAppLog());
  // The argument holds format signs itself and must come out as plain text, not be formatted a
  // second time.
  EXPECT_TRUE(WriteAppLog(kErro, "Nao possivel salvar dados no arquivo [%s]", "/x/%s%n"));
  StopAppLog();
  struct stat st {};
  ASSERT_EQ(stat(AppLogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = Slurp(AppLogPath());
  const std::regex line(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[[0-9a-f]+\] \[(\w+)\] ([^\r\n]*)\r\n)");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    messages.push_back((*it)[1].str() + " " + (*it)[2].str());
  EXPECT_EQ(messages, (std::vector<std::string>{"Info Log iniciado",
                                                 "Erro Nao possivel salvar dados no arquivo [/x/%s%n]",
                                                 "Info Log parado"}));
}

TEST(AppLog, WithoutItsFolderTheLogMakesNothing) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path);
  EXPECT_FALSE(StartAppLog());
  EXPECT_FALSE(WriteAppLog(kInfo, "lost"));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/ZuberaNetworks"));
}

TEST(AppLog, AChildAndFourThreadsLoseAndMixNoLine) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path);
  std::filesystem::create_directories(dir.path + "/ZuberaNetworks");
  constexpr int kLines = 300;
  const std::string filler(200, '.');
  // Forked before the threads start, so the child cannot inherit a lock that some other thread was
  // holding.
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < kLines; ++i) WriteAppLog(kInfo, "writer child line %d %s end", i, filler.c_str());
    // Leaves at once: the child must not go on into the parent's checks or remove the shared
    // folder.
    _exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) WriteAppLog(kAtencao, "writer %d line %d %s end", t, i, filler.c_str());
    });
  }
  for (auto &t : threads) t.join();
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));

  const std::string text = Slurp(AppLogPath());
  // `getline` takes off the \n and leaves the \r. Two writers mixed into one line would break the
  // run of 200 dots or the end mark.
  const std::regex whole(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[[0-9a-f]+\] \[\w+\] writer (\w+) line (\d+) \.{200} end\r$)");
  std::map<std::string, int> count;
  size_t lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line); ++lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << "line " << lines << ": " << line;
    ++count[m[1].str()];
  }
  // Five writers with 300 lines each make 1500; the counts below show that none of them is short.
  EXPECT_EQ(lines, 5u * kLines);
  for (const char *writer : {"child", "0", "1", "2", "3"}) EXPECT_EQ(count[writer], kLines) << writer;
}

}  // namespace
}  // namespace fennik
