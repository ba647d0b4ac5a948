// Console input helpers fed from text, and the pure output and file helpers.
#include <filesystem>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "console_io.h"
#include "qelvolib.h"
#include "term.h"

namespace kelcon {
namespace {

// Feeds scripted keystrokes to the console readers and checks their result codes, the buffers they
// fill and the text they print. Feed replaces the input, so it has to run before the reader it
// drives. Stdout is captured from SetUp until Output is first called, and that call ends the
// capture for the rest of the test. ConsoleFiles gives the file helpers a new temporary folder per
// test and deletes it afterwards. The tests without a fixture compare conversion helpers with
// tables of expected values.
class ConsoleInput : public testing::Test {
 protected:
  void Feed(const std::string& text) { term::UseInputTextForTests(text); }
  void SetUp() override { testing::internal::CaptureStdout(); }
  std::string Output() {
    // GetCapturedStdout also stops the capture, so it may run only once per SetUp. Later calls
    // return the saved text, which lacks whatever was printed after the first call.
    if (!captured_) out_ = testing::internal::GetCapturedStdout();
    captured_ = true;
    return out_;
  }
  // Ends the capture for tests that never asked for their output. Left open, it would make the
  // next CaptureStdout fail, since only one stdout capture can exist at a time.
  void TearDown() override { Output(); }

 private:
  bool captured_ = false;
  std::string out_;
};

TEST_F(ConsoleInput, ReadPasswordKeysAndEcho) {
  const struct {
    const char* typed;
    size_t size;
    const char* kept;
    int result;
  } cases[] = {
      {"secret\r", 17, "secret", 6},
      {"secret\n", 17, "secret", 6},
      {"ab\x08" "c\r", 17, "ac", 2},          // BS erases
      {"ab\x7f\x7f\x7f" "d\r", 17, "d", 1},   // DEL erases, and nothing more once empty
      {"abc\x03" "def\r", 17, "", kPasswordCancelled},  // Ctrl+C cancels: nothing is kept
      {"\x03", 17, "", kPasswordCancelled},
      {"a\x1b\tb\x04\x01" "c\r", 17, "abc", 3},  // other control characters are not stored
      {"12345678901234567", 17, "1234567890123456", 16},  // the 17th character ends it and is dropped
      {"", 17, "", 0},                        // end of input
      {"abc", 17, "abc", 3},                  // end of input after some characters
  };
  for (const auto& c : cases) {
    Feed(c.typed);
    char buffer[17];
    // The filler shows that the reader writes the terminator itself: without one, the comparison
    // would run on into the 'x' bytes.
    std::memset(buffer, 'x', sizeof buffer);
    int n = ReadPassword(buffer, c.size);
    EXPECT_STREQ(buffer, c.kept) << c.typed;
    EXPECT_EQ(n, c.result) << c.typed;
  }
  // A CR LF line end is one Enter: the next answer is the next line.
  Feed("secret\r\nnext\n");
  char buffer[17];
  ReadPassword(buffer, sizeof buffer);
  char line[8];
  EXPECT_EQ(ReadInputLine("", line, sizeof line), 0);
  EXPECT_STREQ(line, "next");

  std::string out = Output();
  EXPECT_NE(out.find("******"), std::string::npos);
  // This is the backspace case: "ab" echoes two stars, the erase steps back, blanks one star and
  // steps back again, and 'c' echoes a new star.
  EXPECT_NE(out.find("**\b \b*"), std::string::npos);
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

// Pins the result codes: 0 for a confirmed password, 1 for an empty entry or end of input at
// either prompt, 3 for a confirmation that differs, 4 for a password the buffer cannot hold. In
// the table, each result other than 0 goes with an empty password.
TEST_F(ConsoleInput, ReadNewPassword) {
  const struct {
    const char* typed;
    int result;
    const char* password;
  } cases[] = {
      {"abcdef\rabcdef\r", 0, "abcdef"},
      {"abcde\rabcdef\rabcdef\r", 0, "abcdef"},  // five characters: asked again
      {"\r", 1, ""},
      {"abcdef\r\r", 1, ""},
      {"abcdef\rabcdeg\r", 3, ""},
      {"", 1, ""},                                // end of input cancels, never loops
      {"abcde\r", 1, ""},
  };
  for (const auto& c : cases) {
    Feed(c.typed);
    char password[17] = {};
    EXPECT_EQ(ReadNewPassword(password, sizeof password), c.result) << c.typed;
    EXPECT_STREQ(password, c.password);
  }
  // Both entries agree, but eleven characters and a terminator do not fit in eight bytes. The
  // answer is 4, not a password cut to "abcdefg" that the user never chose.
  Feed("abcdefghijk\rabcdefghijk\r");
  char small[8] = {};
  EXPECT_EQ(ReadNewPassword(small, sizeof small), 4);
  EXPECT_EQ(Output().find("abcdef"), std::string::npos);
}

TEST_F(ConsoleInput, YesNoQuestions) {
  // 's' counts as yes beside 'y', in either case. Result 2 means that no answer was given, by a
  // bare ENTER or by end of input, and leaves the decision to the caller.
  const struct {
    const char* typed;
    int result;
  } cases[] = {
      {"y\n", 1}, {"Y\n", 1}, {"s\n", 1}, {"S\n", 1}, {"n\n", 0}, {"N\n", 0}, {"\n", 2}, {"", 2},
      {"yes\nS\n", 1},  // only one letter is an answer
      {"x\n\n", 2}, {"maybe\n", 2},  // end of input after a refused answer
  };
  for (const auto& c : cases) {
    Feed(c.typed);
    EXPECT_EQ(AskYesNo("Q? "), c.result) << c.typed;
  }
  // The reminder comes from the refused answers "yes", "x" and "maybe". Reading the output here
  // ends the capture, so the questions below print to the real stdout.
  EXPECT_NE(Output().find("Please, answer 'y' for yes or 'n' for no: \n"), std::string::npos);

  // The default replaces only the "no answer" result: ENTER with default 1 gives 1 and end of
  // input with default 0 gives 0, while a typed 'n' still beats default 1.
  Feed("\n");
  EXPECT_EQ(AskYesNoDefault("Q? ", 1), 1);
  Feed("");
  EXPECT_EQ(AskYesNoDefault("Q? ", 0), 0);
  Feed("n\n");
  EXPECT_EQ(AskYesNoDefault("Q? ", 1), 0);
}

TEST_F(ConsoleInput, YesNoHintAndLetters) {
  // The brackets in the hint mark the default, so the same question must print "([y]/n)" for 1 and
  // "(y/[n])" for 0.
  Feed("\n");
  EXPECT_EQ(AskYesNoWithHint("Go on", 1), 1);
  Feed("\n");
  EXPECT_EQ(AskYesNoWithHint("Go on", 0), 0);
  std::string out = Output();
  EXPECT_NE(out.find("Go on ([y]/n): "), std::string::npos);
  EXPECT_NE(out.find("Go on (y/[n]): "), std::string::npos);

  // The first letter passed gives 1 and the second gives 0, in either case. After the refused 'x',
  // 'y' is also taken as 1 although it is neither of the two letters.
  const struct {
    const char* typed;
    int result;
  } cases[] = {{"t\n", 1}, {"T\n", 1}, {"p\n", 0}, {"\n", 2}, {"", 2}, {"x\ny\n", 1}, {"x\n", 2}};
  for (const auto& c : cases) {
    Feed(c.typed);
    EXPECT_EQ(AskLetterChoice("Environment (P/[T]): ", 'T', 'P'), c.result) << c.typed;
  }
  Feed("\n");
  EXPECT_EQ(AskLetterChoiceDefault("Environment (P/[T]): ", 'T', 'P', 1), 1);
}

TEST_F(ConsoleInput, ReadOptionNumber) {
  // A number outside 1 to 3 is refused with 5 but still stored, as with 4 and 0, while "2x", " 2"
  // and an empty line store nothing. Twenty nines are held at 2147483647 instead of wrapping round
  // to a value that might be in range.
  const struct {
    const char* typed;
    int result;
    int number;
  } cases[] = {
      {"3\n", 0, 3}, {"1\n", 0, 1}, {"4\n", 5, 4}, {"0\n", 5, 0}, {"2x\n", 5, -1}, {"\n", 5, -1},
      {"", 5, -1},   {"-1\n", 5, -1}, {"99999999999999999999\n", 5, 2147483647}, {" 2\n", 5, -1},
  };
  for (const auto& c : cases) {
    Feed(c.typed);
    int number = -1;
    EXPECT_EQ(ReadOptionNumber(1, 3, &number), c.result) << c.typed;
    EXPECT_EQ(number, c.number) << c.typed;
  }
}

TEST_F(ConsoleInput, LineInput) {
  char dest[8];
  std::memset(dest, 'x', sizeof dest);
  Feed("\n");
  EXPECT_EQ(ReadInputLine("P: ", dest, sizeof dest), 1);
  EXPECT_EQ(dest[0], 'x');  // untouched
  Feed("");
  EXPECT_EQ(ReadInputLine("P: ", dest, sizeof dest), 1);
  Feed("a long answer\r\n");
  EXPECT_EQ(ReadInputLine("P: ", dest, sizeof dest), 0);
  // Eight bytes hold seven characters and the terminator. The cut is not reported: the result is
  // 0, as for a line that fits.
  EXPECT_STREQ(dest, "a long ");
  // A long line is read whole: the next question gets the next line.
  Feed(std::string(5000, 'z') + "\nnext\n");
  EXPECT_EQ(ReadInputLine("P: ", dest, sizeof dest), 0);
  EXPECT_EQ(ReadInputLine("P: ", dest, sizeof dest), 0);
  EXPECT_STREQ(dest, "next");

  // The limited reader takes a count of characters, not a buffer size, so a limit of 4 needs five
  // bytes. It refuses a longer line with 2, where ReadInputLine would cut it.
  char limited[5];
  Feed("abcd\n");
  EXPECT_EQ(ReadInputLineLimited("P: ", limited, 4), 0);
  EXPECT_STREQ(limited, "abcd");
  Feed("abcde\n");
  EXPECT_EQ(ReadInputLineLimited("P: ", limited, 4), 2);
  EXPECT_STREQ(limited, "abcd");  // unchanged
  Feed(std::string(6000, 'z') + "\n");
  EXPECT_EQ(ReadInputLineLimited("P: ", limited, 4), 2);
  Feed("\n");
  EXPECT_EQ(ReadInputLineLimited("P: ", limited, 4), 1);
  EXPECT_NE(Output().find("P: "), std::string::npos);
}

TEST(ConsoleOutput, FormatByteSize) {
  // Units change at 1024: 1023 stays in bytes and 1536 / 1024 gives 1.50 KB. Only exactly 1 takes
  // the singular "byte". The last size is 5 * 2^30, more than 32 bits can hold.
  const struct {
    double bytes;
    const char* text;
  } cases[] = {{1, "1.00 byte"},          {0, "0.00 bytes"},       {1023, "1023.00 bytes"},
               {1536, "1.50 KB"},         {1048576, "1.00 MB"}, {1073741824, "1.00 GB"},
               {5368709120.0, "5.00 GB"}};
  for (const auto& c : cases) {
    char text[32];
    EXPECT_STREQ(FormatByteSize(c.bytes, text), c.text);
  }
}

TEST(ConsoleOutput, DateAndDigitHelpers) {
  // Months count from 1 here. 1900 divides by 100 but not by 400, so February has 28 days; 2000
  // divides by 400 and has 29.
  const struct {
    int year, month, days;
  } months[] = {{1900, 2, 28}, {2000, 2, 29}, {2024, 2, 29}, {2023, 2, 28},
                {2023, 4, 30},  {2023, 12, 31}, {2023, 1, 31}};
  for (const auto& m : months) EXPECT_EQ(DaysInMonth(m.year, m.month), m.days) << m.year << "-" << m.month;

  // MonthFromName lowers the case in place, so it needs a writable array and not a literal. Its
  // result counts from 0, unlike the month DaysInMonth takes: "sep" is 8.
  char sep[] = "SEP";
  EXPECT_EQ(MonthFromName(sep), 8);
  EXPECT_STREQ(sep, "sep");
  char jan[] = "jan", sept[] = "sept", dez[] = "dez", empty[] = "";
  EXPECT_EQ(MonthFromName(jan), 0);
  EXPECT_EQ(MonthFromName(sept), -1);
  EXPECT_EQ(MonthFromName(dez), -1);
  EXPECT_EQ(MonthFromName(empty), -1);

  // Fewer than four digits are accepted. Empty text and five digits both give 0, so a caller
  // cannot tell them from a real zero.
  EXPECT_EQ(ParseFourDigits("2024"), 2024);
  EXPECT_EQ(ParseFourDigits("7"), 7);
  EXPECT_EQ(ParseFourDigits(""), 0);
  EXPECT_EQ(ParseFourDigits("12345"), 0);

  // Empty text passes as hexadecimal; a caller that needs digits has to check the length as well.
  EXPECT_EQ(IsHexText(""), 1);
  EXPECT_EQ(IsHexText("0aF9"), 1);
  EXPECT_EQ(IsHexText("0g"), 0);
  EXPECT_EQ(IsHexText("12 3"), 0);
}

TEST(ConsoleOutput, LibraryErrorsGoToStandardError) {
  testing::internal::CaptureStderr();
  PrintLibError("Error opening session.", D_ERR_ACCESS_DENIED);
  std::string err = testing::internal::GetCapturedStderr();
  // The expected message is taken from the library, so the test fixes only the layout around it
  // and the decimal code.
  std::string message = GetLibErrorText(D_ERR_ACCESS_DENIED);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(err, "\nError opening session. " + message + " (5002)\n");
}

class ConsoleFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "kelcon_files_XXXXXX").string();  // honours TMPDIR
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable data. dir_ is set only after this succeeds.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(ConsoleFiles, WriteWholeOrNothingAndReadBack) {
  std::string path = Path("out.bin");
  // sizeof counts the zero inside the text and the one that closes it, 8 bytes in all, so a helper
  // that stopped at the first zero would be noticed.
  const char data[] = "abc\0def";
  ASSERT_EQ(WriteLocalFile(path.c_str(), data, sizeof data), 0);
  EXPECT_EQ(Slurp(path), std::string(data, sizeof data));
  // The mode "ab" appends: 8 bytes and 1 more make 9.
  ASSERT_EQ(WriteLocalFile(path.c_str(), "x", 1, "ab"), 0);
  EXPECT_EQ(Slurp(path).size(), sizeof data + 1);

  uint8_t* read = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(ReadLocalFile(path.c_str(), &read, &length), 0);
  EXPECT_EQ(length, sizeof data + 1);
  EXPECT_EQ(std::memcmp(read, data, sizeof data), 0);
  DFree(read);

  // A secret file gets mode 0600; nothing is left behind beside it.
  std::string secret = Path("key.bin");
  ASSERT_EQ(WriteLocalFile(secret.c_str(), "k", 1, "wb", true), 0);
  struct stat st{};
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that does not exist: failure, and nothing is written.
  EXPECT_EQ(WriteLocalFile(Path("missing/out.bin").c_str(), data, 3), 1);
  // The two entries are out.bin and key.bin; a leftover temporary file would make three.
  EXPECT_EQ(std::system(("test $(ls " + dir_ + " | wc -l) -eq 2").c_str()), 0);

  EXPECT_EQ(ReadLocalFile(Path("none").c_str(), &read, &length), 1);
  // On Linux, opening a folder for reading can succeed, so a successful open alone does not prove
  // that the path is a file.
  EXPECT_EQ(ReadLocalFile(dir_.c_str(), &read, &length), 1);  // a folder is no file
  std::string empty = Path("empty");
  ASSERT_EQ(WriteLocalFile(empty.c_str(), "", 0), 0);
  ASSERT_EQ(ReadLocalFile(empty.c_str(), &read, &length), 0);
  EXPECT_EQ(length, 0u);
  DFree(read);
}

TEST_F(ConsoleFiles, ConfirmOverwrite) {
  testing::internal::CaptureStdout();
  term::UseInputTextForTests("");
  EXPECT_EQ(ConfirmOverwrite(Path("none").c_str()), 1);  // not asked
  std::string path = Path("exists");
  ASSERT_EQ(WriteLocalFile(path.c_str(), "x", 1), 0);
  term::UseInputTextForTests("y\n");
  EXPECT_EQ(ConfirmOverwrite(path.c_str()), 1);
  term::UseInputTextForTests("\n");
  EXPECT_EQ(ConfirmOverwrite(path.c_str()), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // Three calls but two prompts: the missing file printed none. No line break separates them
  // because the fed input is not echoed.
  EXPECT_EQ(out, "File already exists, overwrite (y/[n]): File already exists, overwrite (y/[n]): ");
}

TEST_F(ConsoleFiles, TransferCallbacksCloseTheFile) {
  std::string source = Path("src");
  std::string data(5000, 'q');
  ASSERT_EQ(WriteLocalFile(source.c_str(), data.data(), data.size()), 0);
  FileTransfer in{std::fopen(source.c_str(), "rb")};
  uint8_t buffer[D_FILE_PIECE_SIZE];
  // The count goes in as the room in the buffer and comes out as the bytes read, so it must be set
  // again before each call; otherwise a short piece would limit the next one.
  uint32_t count = sizeof buffer;
  int32_t is_final = 0;
  ReadLocalFileChunk(buffer, &count, &in, &is_final);
  EXPECT_EQ(count, 4096u);
  EXPECT_EQ(is_final, 0);
  count = sizeof buffer;
  ReadLocalFileChunk(buffer, &count, &in, &is_final);
  // 5000 bytes come as 4096 + 904. The last piece also closes the file and clears the pointer, so
  // the caller must not close it again itself.
  EXPECT_EQ(count, 904u);
  EXPECT_EQ(is_final, 1);
  EXPECT_EQ(in.file, nullptr);

  // With the size announced, the source hands out no more than it (the file grew meanwhile) and calls a
  // file that ends before it a failure (the file shrank).
  FileTransfer capped{std::fopen(source.c_str(), "rb"), false, 100};
  count = sizeof buffer;
  is_final = 0;
  ReadLocalFileChunk(buffer, &count, &capped, &is_final);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(is_final, 1);
  EXPECT_FALSE(capped.failed);
  EXPECT_EQ(capped.file, nullptr);
  // With 6000 announced, the file ends at 4096 + 904 = 5000. That piece is still marked final, so
  // only the failed flag, and the 1 that CloseTransferFile returns, tell the loss from a normal
  // end.
  FileTransfer shrunk{std::fopen(source.c_str(), "rb"), false, 6000};
  count = sizeof buffer;
  is_final = 0;
  ReadLocalFileChunk(buffer, &count, &shrunk, &is_final);
  count = sizeof buffer;
  ReadLocalFileChunk(buffer, &count, &shrunk, &is_final);
  EXPECT_EQ(count, 904u);
  EXPECT_EQ(is_final, 1);
  EXPECT_TRUE(shrunk.failed);
  EXPECT_EQ(CloseTransferFile(&shrunk), 1);

  // A transfer that never reaches its last piece still leaves the file closed and whole.
  std::string sink = Path("sink");
  FileTransfer out{std::fopen(sink.c_str(), "wb")};
  WriteLocalFileChunk(reinterpret_cast<const uint8_t*>("abc"), 3, &out, 0);
  EXPECT_NE(out.file, nullptr);
  EXPECT_EQ(CloseTransferFile(&out), 0);
  EXPECT_EQ(out.file, nullptr);
  EXPECT_EQ(Slurp(sink), "abc");

  testing::internal::CaptureStdout();
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  // The line break follows only the final piece, so the hex of several pieces joins into one line:
  // "00AB7F", then "00" and the break.
  PrintFileChunkHex(bytes, 3, nullptr, 0);
  PrintFileChunkHex(bytes, 1, nullptr, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "00AB7F00\n");
}

}  // namespace
}  // namespace kelcon
