// Assistant utilities: text helpers checked against python3 and openssl, random values, files and
// certificate cache names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/util/files.h"
#include "core/util/random.h"
#include "core/util/text.h"
#include "support/test_env.h"

namespace fennik {
namespace {

using testing::RunCommand;
using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;
using testing::WriteText;
namespace fs = std::filesystem;

// Checks the utility functions against results worked out elsewhere: python3 for URL encoding,
// openssl for digests, and literals or files on disk for the rest. Hex turns test text into
// digits, so that blanks, quotes and control bytes pass through a shell command line unchanged.
// Tests that touch files work in their own TempDir. Those whose functions use the ZuberaNetworks
// folder point XDG_CONFIG_HOME at that directory before the first call, so the results depend on
// nothing already in the user's configuration.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes above 0x7f positive: 0xe9 gives the indexes 14 and 9, so "e9". A
  // signed char would shift to a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(Utilities, UrlEncodeMatchesPythonQuotePlus) {
  std::string all;
  // Every byte value but NUL, so that both the characters that pass unchanged and those that need
  // an escape are compared with Python.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (const std::string &text : {std::string("a b&c"), std::string("\xe9"), std::string("-_.~AZaz09"),
                                  std::string("x=1&hmac=ab cd+/?"), all}) {
    std::string python = RunCommand(
        "python3 -c 'import sys, urllib.parse; sys.stdout.write(urllib.parse.quote_plus(bytes.fromhex(sys.argv[1])))' " +
        Hex(text));
    // Python writes upper-case digits after "%"; the assistant writes lower-case ones.
    for (size_t i = 0; i < python.size(); ++i) {
      // A percent sign in the input comes out of Python as %25, so each "%" here starts an escape
      // and two digits follow it. Letters outside escapes keep their case: "AZ" stays "AZ" while
      // "%E9" becomes "%e9".
      if (python[i] == '%') {
        python[i + 1] = static_cast<char>(tolower(python[i + 1]));
        python[i + 2] = static_cast<char>(tolower(python[i + 2]));
      }
    }
    EXPECT_EQ(UrlEncode(text), python) << Hex(text);
  }
  EXPECT_EQ(UrlEncode("a b&c"), "a+b%26c");
  EXPECT_EQ(UrlEncode("\xe9"), "%e9");
}

TEST(Utilities, Sha256HexMatchesOpenssl) {
  TempDir dir;
  // Length 10 takes in the NUL that closes the literal: six bytes for the four letters in UTF-8,
  // then the newline, 0x01, 0xff and NUL. The digest must therefore go by length and not stop at a
  // NUL.
  for (const std::string &text : {std::string(), std::string("abc"), std::string("ação\n\x01\xff", 10)}) {
    WriteText(dir.path + "/in", text);
    std::string openssl = RunCommand("openssl dgst -sha256 -r " + dir.path + "/in");
    // With -r openssl prints the digest before the file name, and the 32 bytes of SHA-256 make 64
    // digits.
    EXPECT_EQ(Sha256Hex(text), openssl.substr(0, 64));
  }
}

TEST(Utilities, SplitWordsLowerAndDates) {
  // Only the blank separates words. A leading or doubled blank yields an empty word, a trailing
  // one yields nothing, and a newline stays part of its word.
  const std::pair<const char *, std::vector<std::string>> splits[] = {
      {"MI_ACK 00000000 ", {"MI_ACK", "00000000"}},
      {"a  b", {"a", "", "b"}},
      {"f1 f2 f3 f4 f5 W f7\n", {"f1", "f2", "f3", "f4", "f5", "W", "f7\n"}},
      {"", {}},
      {" lead", {"", "lead"}},
  };
  for (const auto &[text, words] : splits) EXPECT_EQ(SplitWords(text), words) << text;
  // 0xC9 is a capital letter in Latin-1, yet it stays as it is while the ASCII letters change.
  EXPECT_EQ(ToLower("JoAo.Silva\xC9"), "joao.silva\xC9");
  struct tm d {};
  // tm_mon counts from 0 and tm_year from 1900, so 2 and 126 mean March 2026; the day is printed
  // first.
  d.tm_mday = 5;
  d.tm_mon = 2;
  d.tm_year = 126;
  EXPECT_EQ(FormatDate(d), "05/03/2026");
}

TEST(Utilities, DeviceTextIsLatin1AndRefusesWhatItCannotCarry) {
  EXPECT_EQ(ToDeviceText("joão"), "jo\xe3o");
  EXPECT_EQ(MultiByteToWide("jo\xe3o"), "joão");
  EXPECT_EQ(ToDeviceText("euro €"), std::nullopt);
  EXPECT_EQ(ToDeviceText("\xe3"), std::nullopt) << "not UTF-8";
  // Unlike ToDeviceText, this conversion does not refuse: the euro sign, U+20AC, is cut to its low
  // byte 0xAC.
  EXPECT_EQ(WideToNarrow("euro €"), "euro \xac");
}

TEST(Utilities, RandomValuesStayInTheirRanges) {
  EXPECT_EQ(RandomInRange(10000), 10000);
  std::set<int> seen;
  // 9990 to 10000 with both ends is 11 values. With even draws, the chance that 2000 of them miss
  // one is negligible.
  for (int i = 0; i < 2000; ++i) {
    int v = RandomInRange(9990);
    ASSERT_GE(v, 9990);
    ASSERT_LE(v, 10000);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 11u);
  std::string password = RandomPassword(20000);
  ASSERT_EQ(password.size(), 20000u);
  std::set<char> chars(password.begin(), password.end());
  // Equal counts show that every character of the alphabet turns up and that the alphabet repeats
  // none; the loop after it shows that no other character does.
  EXPECT_EQ(chars.size(), kPasswordAlphabet.size());
  for (char c : chars) EXPECT_NE(kPasswordAlphabet.find(c), std::string_view::npos);
  EXPECT_NE(RandomPassword(16), RandomPassword(16));
}

TEST(Utilities, ReadFileToBufferCodes) {
  TempDir dir;
  const std::string file = dir.path + "/twenty";
  WriteText(file, "01234567890123456789");
  char buf[64];
  // len goes in as the capacity of the buffer and comes back as the number of bytes read. Ten is
  // too small for the 20-byte file, and the refusal leaves len alone.
  size_t len = 10;
  EXPECT_EQ(ReadFileToBuffer(file, buf, len), -2);
  EXPECT_EQ(len, 10u);
  len = 0;
  EXPECT_EQ(ReadFileToBuffer(file, buf, len), -1);
  len = 64;
  EXPECT_EQ(ReadFileToBuffer("", buf, len), -1);
  EXPECT_EQ(ReadFileToBuffer(file, nullptr, len), -3);
  EXPECT_EQ(ReadFileToBuffer(dir.path + "/missing", buf, len), -2);
  EXPECT_FALSE(fs::exists(dir.path + "/missing")) << "a size query makes no file";
  EXPECT_EQ(QueryFileSize(dir.path + "/missing"), -1);
  EXPECT_EQ(QueryFileSize(dir.path), -1);
  chmod(file.c_str(), 0);
  // Root can read a file of mode 0, so the refusal is expected for other users only.
  if (geteuid() != 0) {
    EXPECT_EQ(ReadFileToBuffer(file, buf, len), -4);
  }
  chmod(file.c_str(), 0600);
  EXPECT_EQ(ReadFileToBuffer(file, buf, len), 0);
  EXPECT_EQ(std::string(buf, len), "01234567890123456789");
}

TEST(Utilities, TemporaryFilesAreNewPrivateFilesAndGoTogether) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path);
  const std::string folder = dir.path + "/ZuberaNetworks";
  fs::create_directories(folder);
  // Half the names of the range are an earlier run's files: a name drawn again is never reused.
  for (int n = 1000; n < 5500; ++n) WriteText(folder + "/fennik" + std::to_string(n) + ".cer", "old");
  std::string path = WriteTempFile("new", 3, ".cer");
  ASSERT_FALSE(path.empty());
  // substr(6) skips "fennik", and stoi stops at the dot of ".cer".
  const int n = std::stoi(fs::path(path).filename().string().substr(6));
  EXPECT_GE(n, 5500);
  EXPECT_EQ(path, folder + "/fennik" + std::to_string(n) + ".cer");
  EXPECT_EQ(Slurp(path), "new");
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The 4500 older files must still hold their text, which shows that no drawn name was opened for
  // writing while it was taken.
  for (int k = 1000; k < 5500; ++k) ASSERT_EQ(Slurp(folder + "/fennik" + std::to_string(k) + ".cer"), "old");
  RememberTempFile(path);
  DeleteTempFiles();
  EXPECT_FALSE(fs::exists(path));
}

TEST(Utilities, CertificateCacheNamesStayInTheirFolder) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path);
  const std::string folder = dir.path + "/ZuberaNetworks/";
  // Slashes of both kinds become underscores while dots stay, so ".." turns into the plain file
  // name "...cer". An empty name, or one with a NUL inside, gives no path at all.
  const std::pair<std::string, std::string> names[] = {
      {"ABCDEF123456_cer", folder + "ABCDEF123456_cer.cer"},
      {"joao/x_cer", folder + "joao_x_cer.cer"},
      {"../../etc/passwd", folder + ".._.._etc_passwd.cer"},
      {"..\\..\\x", folder + ".._.._x.cer"},
      {"..", folder + "...cer"},
      {"", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto &[name, path] : names) {
    EXPECT_EQ(GetCertificateFilePath(name), path) << name;
    if (!path.empty()) {
      EXPECT_EQ(fs::path(path).parent_path().string() + "/", folder);
    }
  }
}

TEST(Utilities, WriteBufferToFileAppendsOrLogs) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path);
  fs::create_directories(dir.path + "/ZuberaNetworks");
  const std::string file = dir.path + "/out";
  EXPECT_EQ(WriteBufferToFile(file, "ab", 2), 0);
  EXPECT_EQ(WriteBufferToFile(file, "cd", 2), 0);
  EXPECT_EQ(Slurp(file), "abcd");
  // The parent folder is missing, so the write returns -1 and the path appears in the log line
  // looked for below.
  EXPECT_EQ(WriteBufferToFile(dir.path + "/no/such/folder", "x", 1), -1);
  EXPECT_NE(Slurp(dir.path + "/ZuberaNetworks/assistentefennik.log")
                .find("[Erro] Nao possivel salvar dados no arquivo [" + dir.path + "/no/such/folder]"),
            std::string::npos);
}

}  // namespace
}  // namespace fennik
