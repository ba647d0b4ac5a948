// Load-balance list files, read by DInitialize from HSM_LOAD_BALANCE_LIST and seen through DGetLBList.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qelvolib.h"
#include "seams.h"
#include "test_env.h"

namespace {

// Every name resolves (to 127.0.0.1) except those containing "unresolvable"; no DNS is asked.
void FakeResolver() {
  // The real host name is dropped, but service and hints are passed on, so each address still
  // carries the port from the list. Tests install this before DInitialize, because hosts are
  // resolved while the files are loaded.
  qelvo::seams::SetResolver([](const char *host, const char *service, const addrinfo *hints, addrinfo **res) {
    if (strstr(host, "unresolvable")) return EAI_NONAME;
    return getaddrinfo("127.0.0.1", service, hints, res);
  });
}

// The lists installed after DInitialize, as "host:port" texts.
std::vector<std::vector<std::string>> InstalledLists() {
  // A first call without a buffer gives the number of lists, and the second fills them.
  uint32_t n = 0;
  EXPECT_EQ(DGetLBList(LB_LIST_SERVERS, nullptr, &n, 0), 0);
  // The number of servers in a list is not known before the second call, so each list gets room
  // for LB_MAX_SERVERS entries. The structs point into these vectors, which must not be resized
  // once the pointers are set.
  std::vector<std::vector<LB_SERVER_ENTRY>> storage(n, std::vector<LB_SERVER_ENTRY>(LB_MAX_SERVERS));
  std::vector<LB_SERVER_LIST> lists(n);
  for (uint32_t i = 0; i < n; ++i) lists[i].servers = storage[i].data();
  EXPECT_EQ(DGetLBList(LB_LIST_SERVERS, lists.data(), &n, 0), 0);
  std::vector<std::vector<std::string>> out;
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<std::string> list;
    for (uint32_t k = 0; k < lists[i].count; ++k)
      list.push_back(std::string(storage[i][k].host) + ":" + std::to_string(storage[i][k].port));
    out.push_back(list);
  }
  return out;
}

// Builds numbered lines for the limit cases: Pairs(2) gives "h0 1000" and "h1 1001", each ending
// in a newline. Expected16 uses the same numbering and has to change with it.
std::string Pairs(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "h" + std::to_string(i) + " " + std::to_string(1000 + i) + "\n";
  return text;
}

struct FileCase {
  const char *name;
  std::string content;
  std::vector<std::string> expected;  // empty: the file is rejected, no list installed
};

// GoogleTest calls this to print a parameter. Without it a failure would show the struct as raw
// bytes instead of the case's name.
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class LbFileTest : public ::testing::TestWithParam<FileCase> {};

// One bad pair must reject the whole file: the good pairs before or after it are not installed
// either.
TEST_P(LbFileTest, FileIsReadOrRejectedWhole) {
  const FileCase &c = GetParam();
  // The environment is cleared before the variable is set, so that settings from outside or from
  // an earlier test cannot add to the result.
  qelvo_test::ClearLibraryEnv();
  qelvo_test::TempDir dir;
  const std::string file = dir.path() + "/servers.ini";
  // Binary mode keeps line ends and NUL bytes as the case gives them. The unnamed stream is closed
  // at the end of the statement, so the content is on disk before DInitialize reads it.
  std::ofstream(file, std::ios::binary) << c.content;
  setenv("HSM_LOAD_BALANCE_LIST", file.c_str(), 1);
  FakeResolver();
  ASSERT_EQ(DInitialize(0), 0);  // a rejected file never fails the start
  auto lists = InstalledLists();
  if (c.expected.empty()) {
    EXPECT_TRUE(lists.empty());
  } else {
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0], c.expected);
  }
  DFinalize();
}

std::vector<std::string> Expected16() {
  std::vector<std::string> v;
  for (int i = 0; i < 16; ++i) v.push_back("h" + std::to_string(i) + ":" + std::to_string(1000 + i));
  return v;
}

// Cases come in pairs around each limit: 16 servers pass and 17 fail, a host of 127 characters
// passes and one of 128 fails. The explicit length 6 in the last case is needed, as the string
// would otherwise end at its NUL and become "ab".
INSTANTIATE_TEST_SUITE_P(
    Files, LbFileTest,
    ::testing::Values(
        FileCase{"OnePairPerLine", "10.0.0.1 4433\nhsm-b 4434\r\nhsm-c 4435", {"10.0.0.1:4433", "hsm-b:4434", "hsm-c:4435"}},
        FileCase{"PairsOnOneLine", "  a 1\tb 2   c\n3\n\n", {"a:1", "b:2", "c:3"}},
        FileCase{"SixteenPairs", Pairs(16), Expected16()},
        FileCase{"SeventeenthPair", Pairs(17), {}},
        FileCase{"SeventeenthHostWithoutPort", Pairs(16) + "extra", {}},
        FileCase{"Host127Chars", std::string(127, 'h') + " 1", {std::string(127, 'h') + ":1"}},
        FileCase{"Host128Chars", std::string(128, 'h') + " 1", {}},
        FileCase{"HostOf5000Chars", std::string(5000, 'h') + " 1", {}},
        FileCase{"MissingPort", "a 1\nb", {}},
        FileCase{"NonNumericPort", "a 1\nb port\nc 3", {}},
        FileCase{"PortWithTrailingText", "a 80x", {}},
        FileCase{"PortOverflow", "a 99999999999999999999", {}},
        FileCase{"PortZero", "a 0", {}},
        FileCase{"NegativePort", "a -5", {}},
        FileCase{"UnresolvableHost", "a 1\nunresolvable.example 2", {}},
        FileCase{"EmptyFile", "", {}},
        FileCase{"NulInHost", std::string("ab\0c 1", 6), {}}),
    [](const ::testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

TEST(LbFileListTest, SeveralFilesBecomeListsInOrderAndEmptyPartsAreSkipped) {
  qelvo_test::ClearLibraryEnv();
  qelvo_test::TempDir dir;
  const std::string a = dir.path() + "/a.ini", b = dir.path() + "/b.ini";
  std::ofstream(a) << "a1 1\na2 2\n";
  std::ofstream(b) << "b1 3\n";
  // Splitting at the semicolons gives five parts, three of them empty. The two files left must
  // keep their order as lists 0 and 1.
  const std::string text = ";" + a + ";;" + b + ";";
  setenv("HSM_LOAD_BALANCE_LIST", text.c_str(), 1);
  FakeResolver();
  ASSERT_EQ(DInitialize(0), 0);
  auto lists = InstalledLists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], (std::vector<std::string>{"a1:1", "a2:2"}));
  EXPECT_EQ(lists[1], (std::vector<std::string>{"b1:3"}));
  DFinalize();
  // The last DFinalize stops load balancing.
  uint32_t n = 99;
  EXPECT_EQ(DGetLBList(LB_LIST_SERVERS, nullptr, &n, 0), 0);
  EXPECT_EQ(n, 0u);
}

TEST(LbFileListTest, AnyBadFileOrTooLongTextInstallsNothing) {
  qelvo_test::ClearLibraryEnv();
  qelvo_test::TempDir dir;
  const std::string good = dir.path() + "/good.ini";
  std::ofstream(good) << "a 1\n";
  // The one file named here is good, so the length of the text is the only reason left to refuse
  // it.
  const std::string too_long = good + ";" + std::string(2048 - good.size(), ';');  // 2049 characters
  // A file without an end (a device of NUL bytes) is rejected at its first over-long word.
  for (const std::string &text : {good + ";" + dir.path() + "/missing.ini", too_long, good + ";/dev/zero"}) {
    // The texts differ in length, so the size tells which one a failure belongs to without
    // printing thousands of semicolons.
    SCOPED_TRACE(text.size());
    setenv("HSM_LOAD_BALANCE_LIST", text.c_str(), 1);
    FakeResolver();
    ASSERT_EQ(DInitialize(0), 0);
    EXPECT_TRUE(InstalledLists().empty());
    DFinalize();
  }
  // Exactly 2048 characters is accepted.
  const std::string limit = good + std::string(2048 - good.size(), ';');
  // The trailing semicolons form empty parts, which are skipped, so one list remains. The resolver
  // installed in the loop is relied on here and not set again.
  setenv("HSM_LOAD_BALANCE_LIST", limit.c_str(), 1);
  ASSERT_EQ(DInitialize(0), 0);
  EXPECT_EQ(InstalledLists().size(), 1u);
  DFinalize();
}

}  // namespace
