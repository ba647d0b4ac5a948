// DSetLBList and DGetLBList, and the server choice with a stand-in for the connection.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lb/lb.h"
#include "mng/session_pool.h"
#include "qelvolib.h"
#include "seams.h"
#include "test_env.h"

namespace {

using namespace qelvo;

// Checks the load-balancing lists and the choice of server without making a connection. Tests
// build lists with Entry and Lists, install them and read them back with Installed; the port tells
// servers apart. The fixture's Open gives LbOpenSession a callback whose return value plays the
// result of a connect, so tried_ shows the order of choice. Time is g_now, read through the clock
// seam; it only moves forward and carries over from test to test.
LB_SERVER_ENTRY Entry(const char *host, int32_t port) {
  LB_SERVER_ENTRY e = {};
  strcpy(e.host, host);
  e.port = port;
  return e;
}

// Owns the entries and the LB_SERVER_LIST array that points into them. A copy would still point
// into the storage of the object it was copied from.
struct Lists {
  std::vector<std::vector<LB_SERVER_ENTRY>> storage;
  std::vector<LB_SERVER_LIST> lists;
  explicit Lists(std::vector<std::vector<LB_SERVER_ENTRY>> s) : storage(std::move(s)) {
    for (auto &l : storage) lists.push_back(LB_SERVER_LIST{l.data(), static_cast<uint32_t>(l.size())});
  }
  int32_t Set() { return DSetLBList(LB_LIST_SERVERS, lists.data(), static_cast<uint32_t>(lists.size()), 0); }
};

// Every list gets room for LB_MAX_SERVERS entries, since the count passed in is 0. The result is
// cut to the reported count and is empty for an index past the last list, so callers that index it
// directly need that list installed.
std::vector<LB_SERVER_ENTRY> Installed(uint32_t list) {
  std::vector<std::vector<LB_SERVER_ENTRY>> storage(LB_MAX_LISTS, std::vector<LB_SERVER_ENTRY>(LB_MAX_SERVERS));
  LB_SERVER_LIST lists[LB_MAX_LISTS];
  for (uint32_t i = 0; i < LB_MAX_LISTS; ++i) lists[i] = {storage[i].data(), 0};
  uint32_t n = LB_MAX_LISTS;
  EXPECT_EQ(DGetLBList(LB_LIST_SERVERS, lists, &n, 0), 0);
  if (list >= n) return {};
  return std::vector<LB_SERVER_ENTRY>(storage[list].begin(), storage[list].begin() + lists[list].count);
}

TEST(LbListApiTest, SetAndGetCheckTheirArguments) {
  Lists one({{Entry("127.0.0.1", 1), Entry("127.0.0.1", 2)}});
  // The (1) makes one list without servers, so the refusal concerns the empty list and not a list
  // count of 0.
  Lists empty_list(std::vector<std::vector<LB_SERVER_ENTRY>>(1));
  Lists port0({{Entry("127.0.0.1", 0)}});
  std::vector<LB_SERVER_ENTRY> seventeen(17, Entry("127.0.0.1", 5));
  Lists too_many_servers({seventeen});
  Lists seventeen_lists(std::vector<std::vector<LB_SERVER_ENTRY>>(17, {Entry("127.0.0.1", 5)}));

  EXPECT_EQ(DSetLBList(2, one.lists.data(), 1, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSetLBList(LB_LIST_SERVERS, nullptr, 1, 0), D_SET_LOAD_BALANCE_LIST_ERROR);
  EXPECT_EQ(DSetLBList(LB_LIST_SERVERS, one.lists.data(), 0, 0), D_SET_LOAD_BALANCE_LIST_ERROR);
  EXPECT_EQ(empty_list.Set(), D_SET_LOAD_BALANCE_LIST_ERROR);
  EXPECT_EQ(port0.Set(), D_SET_LOAD_BALANCE_LIST_ERROR);
  EXPECT_EQ(too_many_servers.Set(), D_SET_LOAD_BALANCE_LIST_ERROR);
  EXPECT_EQ(seventeen_lists.Set(), D_SET_LOAD_BALANCE_LIST_ERROR);
  // Starting from 7 shows that the call wrote the 0. No lists may be installed before this test.
  uint32_t n = 7;
  EXPECT_EQ(DGetLBList(LB_LIST_SERVERS, nullptr, &n, 0), 0);
  EXPECT_EQ(n, 0u);  // nothing refused was installed

  Lists two({{Entry("127.0.0.1", 1)}, {Entry("127.0.0.1", 2)}});
  two.storage[0][0].failure_time = 77;  // run-time fields of the caller are cleared
  two.storage[0][0].session_count = 5;
  ASSERT_EQ(two.Set(), 0);
  EXPECT_EQ(two.storage[0][0].failure_time, 0);
  EXPECT_EQ(two.storage[0][0].session_count, 0u);

  EXPECT_EQ(DGetLBList(3, nullptr, &n, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGetLBList(LB_LIST_SERVERS, nullptr, nullptr, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGetLBList(LB_LIST_SERVERS, nullptr, &n, 0), 0);
  EXPECT_EQ(n, 2u);
  LB_SERVER_ENTRY out[LB_MAX_SERVERS];
  memset(out, 0xAB, sizeof(out));
  LB_SERVER_LIST out_list{out, 0};
  n = 1;
  EXPECT_EQ(DGetLBList(LB_LIST_SERVERS, &out_list, &n, 0), D_MORE_DATA);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(out[0].port, static_cast<int32_t>(0xABABABAB));  // nothing written
  EXPECT_EQ(Installed(1)[0].port, 2);
}

TEST(LbListApiTest, UnresolvableHostIsRefused) {
  // Makes the failure independent of the machine's name service. EXPECT, unlike ASSERT, goes on
  // after a mismatch, so the resolver is still taken out below.
  seams::SetResolver([](const char *, const char *, const addrinfo *, addrinfo **) { return EAI_NONAME; });
  Lists l({{Entry("no-such-host", 4433)}});
  EXPECT_EQ(l.Set(), D_SET_LOAD_BALANCE_LIST_ERROR);
  seams::SetResolver(nullptr);
}

// ---- Server choice (the connection is a stand-in) ---------------------------------------------------

std::atomic<int64_t> g_now{5'000'000};

// Runs the choice on a controlled clock. Init is left to the tests, which must set environment
// variables such as the list file before it.
class LbChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    seams::SetClock([] { return g_now.load(); });
  }
  // Finalizes before the clock is reset, so shutdown still runs on test time.
  void TearDown() override {
    if (initialized_) DFinalize();
    seams::SetClock(nullptr);
  }
  void Init() {
    ASSERT_EQ(DInitialize(0), 0);
    initialized_ = true;
  }
  // Opens one load-balanced "session"; `connect` answers for each port tried. Returns the result and
  // appends the ports tried to `tried_`.
  int32_t Open(const std::function<int32_t(int32_t port)> &connect) {
    SESSION_CTX *s = NewSession();
    int32_t rv = LbOpenSession(s, [&](const char *, int32_t port) {
      tried_.push_back(port);
      return connect(port);
    });
    FreeSession(s);
    return rv;
  }
  std::vector<int32_t> tried_;
  bool initialized_ = false;
};

TEST_F(LbChoiceTest, InstallingEqualListsKeepsPositionsAndFailureTimes) {
  Lists l({{Entry("127.0.0.1", 1), Entry("127.0.0.1", 2), Entry("127.0.0.1", 3)}});
  ASSERT_EQ(l.Set(), 0);
  // The first open begins at index 1 (port 2), fails there and moves to index 2 (port 3).
  EXPECT_EQ(Open([](int32_t port) { return port == 2 ? D_CONNECT_FAILED : 0; }), 0);
  EXPECT_EQ(tried_, (std::vector<int32_t>{2, 3}));
  EXPECT_NE(Installed(0)[1].failure_time, 0);

  Lists same({{Entry("127.0.0.1", 1), Entry("127.0.0.1", 2), Entry("127.0.0.1", 3)}});
  ASSERT_EQ(same.Set(), 0);
  EXPECT_NE(Installed(0)[1].failure_time, 0);
  tried_.clear();
  EXPECT_EQ(Open([](int32_t) { return 0; }), 0);
  EXPECT_EQ(tried_, (std::vector<int32_t>{1}));  // goes on after server 2 (index 2 -> 0)

  // One different port is enough to make the lists new, so port 2 is tried again although the
  // clock has not moved.
  Lists other({{Entry("127.0.0.1", 1), Entry("127.0.0.1", 2), Entry("127.0.0.1", 4)}});
  ASSERT_EQ(other.Set(), 0);  // different: installed afresh
  EXPECT_EQ(Installed(0)[1].failure_time, 0);
  tried_.clear();
  EXPECT_EQ(Open([](int32_t) { return 0; }), 0);
  EXPECT_EQ(tried_, (std::vector<int32_t>{2}));  // first session after installing: index 1
}

// A refusal that comes from the server is final: port 1 is not tried and no failure time is set,
// whereas D_CONNECT_FAILED moves on to the next server.
TEST_F(LbChoiceTest, RefusalByTheServerEndsTheLoopWithoutSuspendingIt) {
  Lists l({{Entry("127.0.0.1", 1), Entry("127.0.0.1", 2)}});
  ASSERT_EQ(l.Set(), 0);
  EXPECT_EQ(Open([](int32_t) { return D_ERR_PWD_EXPIRED; }), D_ERR_PWD_EXPIRED);
  EXPECT_EQ(tried_, (std::vector<int32_t>{2}));
  EXPECT_EQ(Installed(0)[1].failure_time, 0);
}

TEST_F(LbChoiceTest, RefreshReadsTheFilesAgainAfterTheInterval) {
  qelvo_test::TempDir dir;
  const std::string file = dir.path() + "/lb.ini";
  // The temporary stream closes at the end of the statement, so the file is complete before Init.
  std::ofstream(file) << "127.0.0.1 1\n127.0.0.1 2\n127.0.0.1 3\n";
  setenv("HSM_LOAD_BALANCE_LIST", file.c_str(), 1);
  setenv("HSM_LB_FILE_REFRESH_INTERVAL", "60", 1);
  Init();

  EXPECT_EQ(Open([](int32_t) { return 0; }), 0);  // round robin: index 1
  g_now += 60'000;                                 // not more than the interval: no reading
  EXPECT_EQ(Open([](int32_t) { return 0; }), 0);   // index 2
  g_now += 1'000;                                  // 61 s after the reading
  EXPECT_EQ(Open([](int32_t) { return 0; }), 0);   // unchanged files: state kept, current server again
  EXPECT_EQ(tried_, (std::vector<int32_t>{2, 3, 3}));

  std::ofstream(file) << "127.0.0.1 7\n127.0.0.1 8\n";
  g_now += 61'000;
  tried_.clear();
  EXPECT_EQ(Open([](int32_t) { return 0; }), 0);  // new lists: their current server is index 0
  EXPECT_EQ(Open([](int32_t) { return 0; }), 0);
  EXPECT_EQ(tried_, (std::vector<int32_t>{7, 8}));
}

TEST_F(LbChoiceTest, SlowFailingServersCannotKeepTheRefreshLooping) {
  qelvo_test::TempDir dir;
  const std::string file = dir.path() + "/lb.ini";
  std::ofstream(file) << "127.0.0.1 1\n127.0.0.1 2\n";
  setenv("HSM_LOAD_BALANCE_LIST", file.c_str(), 1);
  setenv("HSM_LB_FILE_REFRESH_INTERVAL", "1", 1);
  Init();
  // 2 s is past the 1 s interval, so the open starts with a reading and uses the unchanged lists
  // from their current index 0.
  g_now += 2'000;
  // Every attempt fails after more than the refresh interval.
  EXPECT_EQ(Open([](int32_t) {
              // Each attempt takes five times the interval, so a refresh check after every failure
              // would find a reading due each time. Ports 1 and 2, once each, show that the open
              // still ends.
              g_now += 5'000;
              return D_CONNECT_FAILED;
            }),
            D_ALL_LOAD_BALANCE_HSM_FAILED);
  EXPECT_EQ(tried_, (std::vector<int32_t>{1, 2}));
}

}  // namespace
