// Load-balanced DOpenSession against several emulator instances on 127.0.0.1, .2, .3 ... A server is
// "down" while its instance refuses connections (its listener closed); time runs through the clock seam.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "conn/call.h"
#include "hsm_emulator.h"
#include "qelvolib.h"
#include "seams.h"
#include "session.h"
#include "test_env.h"

namespace {

using hsmemu::EmulatorProcess;

// Opens real sessions on emulator instances and checks which server each one lands on. Tests start
// instances, initialize the library, install lists and open sessions; OpenWhere reports the choice
// from the session, Connections from the server's side and Installed from the library's lists.
// Instances must exist before lists are made, because the addresses come from emus_, and
// environment variables must be set before Init. The last tests turn the session cache back on and
// add threads, then compare session counts with the cache.
std::atomic<int64_t> g_now{50'000'000};

class LbSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);  // every DOpenSession connects
    setenv("HSM_MAX_CONNECT_RETRIES", "0", 1);    // one connect attempt, no waits
    qelvo::seams::SetClock([] { return g_now.load(); });
  }
  // Runs before the members are destroyed, so the library shuts down while the instances in emus_
  // are still there.
  void TearDown() override {
    if (initialized_) DFinalize();
    qelvo::seams::SetClock(nullptr);
  }
  // Starts `n` instances on 127.0.0.<first>, 127.0.0.<first+1>, ...
  void StartInstances(int n, int first = 1) {
    for (int i = 0; i < n; ++i) {
      EmulatorProcess emu = EmulatorProcess::Start(
          {.users = {{"alice", "secret"}}, .address = "127.0.0." + std::to_string(first + i)});
      emus_.push_back(std::make_unique<EmulatorProcess>(std::move(emu)));
    }
  }
  void Init() {
    ASSERT_EQ(DInitialize(0), 0);
    initialized_ = true;
  }
  // Installs lists of the instances given by index.
  void SetLists(const std::vector<std::vector<int>> &lists) {
    // Fixes the outer size first. The entries are kept in a member, so they outlive this call.
    entries_.assign(lists.size(), {});
    std::vector<LB_SERVER_LIST> out;
    for (size_t i = 0; i < lists.size(); ++i) {
      for (int idx : lists[i]) {
        LB_SERVER_ENTRY e = {};
        strcpy(e.host, emus_[idx]->host().c_str());
        e.port = emus_[idx]->port();
        entries_[i].push_back(e);
      }
      // data() is taken only after the inner loop, because push_back may move the entries. {{0,
      // 1}, {2}} gives lists of 2 and 1 servers.
      out.push_back({entries_[i].data(), static_cast<uint32_t>(entries_[i].size())});
    }
    ASSERT_EQ(DSetLBList(LB_LIST_SERVERS, out.data(), static_cast<uint32_t>(out.size()), 0), 0);
  }
  // The empty host and port 0 leave the server to the lists; only a bypass needs them filled in.
  static AUTH_DATA Auth(const char *host = "", int port = 0) {
    AUTH_DATA a = {};
    strcpy(a.host, host);
    a.port = port;
    strcpy(a.user, "alice");
    strcpy(a.password, "secret");
    return a;
  }
  // Opens a load-balanced session, runs one request on it and closes it with `close_flags`; false when
  // the open or the request fails.
  static bool OpenUseClose(uint32_t flags, uint32_t close_flags) {
    // Uses no test macros and no fixture state, so worker threads can call it and count failures
    // themselves. The session is closed even when the request fails.
    AUTH_DATA a = Auth();
    HSESSIONCTX s = nullptr;
    if (DOpenSession(&s, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, flags) != 0) return false;
    char info[256];
    uint32_t len = sizeof(info);
    bool ok = qelvo::GetHCMInfo(s, info, &len) == 0;
    DCloseSession(&s, close_flags);
    return ok;
  }
  // Opens a load-balanced session, checks it answers, closes it; returns "list:server" or the code.
  std::string OpenWhere(uint32_t flags = CLEAR_CONN) {
    AUTH_DATA a = Auth();
    HSESSIONCTX s = nullptr;
    int32_t rv = DOpenSession(&s, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, flags);
    if (rv != 0) return "rv=" + std::to_string(rv);
    // Read before the close, while the session still exists. "0:1" is the second server of the
    // first list.
    std::string where = std::to_string(s->lb.list_index) + ":" + std::to_string(s->lb.server_id);
    DCloseSession(&s, 0);
    return where;
  }
  int64_t Connections(int idx) { return emus_[idx]->Counter("connections"); }
  // Does not compare the indexes with what is installed: list must be below LB_MAX_LISTS and
  // server below LB_MAX_SERVERS, and a slot the call does not fill stays zero.
  LB_SERVER_ENTRY Installed(uint32_t list, uint32_t server) {
    std::vector<std::vector<LB_SERVER_ENTRY>> storage(LB_MAX_LISTS, std::vector<LB_SERVER_ENTRY>(LB_MAX_SERVERS));
    LB_SERVER_LIST lists[LB_MAX_LISTS];
    for (uint32_t i = 0; i < LB_MAX_LISTS; ++i) lists[i] = {storage[i].data(), 0};
    uint32_t n = LB_MAX_LISTS;
    EXPECT_EQ(DGetLBList(LB_LIST_SERVERS, lists, &n, 0), 0);
    return storage[list][server];
  }

  std::vector<std::unique_ptr<EmulatorProcess>> emus_;
  std::vector<std::vector<LB_SERVER_ENTRY>> entries_;
  bool initialized_ = false;
};

TEST_F(LbSessionTest, ListFileServersAreUsedRoundRobin) {
  StartInstances(3);
  qelvo_test::TempDir dir;
  const std::string file = dir.path() + "/hsm_lbalance.ini";
  {
    // The inner scope closes the stream, so the file is complete before Init.
    std::ofstream out(file);
    for (auto &emu : emus_) out << emu->host() << " " << emu->port() << "\n";
  }
  setenv("HSM_LOAD_BALANCE_LIST", file.c_str(), 1);
  Init();
  std::vector<std::string> where;
  for (int i = 0; i < 4; ++i) where.push_back(OpenWhere());
  // The first open takes index 1, then the choice wraps: 1, 2, 0, 1. Four opens therefore give
  // server 1 two connections and the others one each.
  EXPECT_EQ(where, (std::vector<std::string>{"0:1", "0:2", "0:0", "0:1"}));
  EXPECT_EQ(Connections(0), 1);
  EXPECT_EQ(Connections(1), 2);
  EXPECT_EQ(Connections(2), 1);
}

TEST_F(LbSessionTest, DownServerIsSkippedUntilItsSuspendTimeHasPassed) {
  StartInstances(3);
  Init();
  SetLists({{0, 1, 2}});
  emus_[1]->SetFault("refuse");
  EXPECT_EQ(OpenWhere(), "0:2");  // server 1 refused: suspended, server 2 taken
  EXPECT_NE(Installed(0, 1).failure_time, 0);
  emus_[1]->ClearFault("refuse");  // back up, but still suspended
  std::vector<std::string> where;
  for (int i = 0; i < 4; ++i) where.push_back(OpenWhere());
  // The last open took server 2, so 0 is next; then it is server 1's turn, which is skipped for 2,
  // and the same again.
  EXPECT_EQ(where, (std::vector<std::string>{"0:0", "0:2", "0:0", "0:2"}));
  g_now += 119'000;
  // Two opens are needed for each check: the first takes server 0, and only the second comes to
  // server 1's turn.
  EXPECT_EQ(OpenWhere(), "0:0");
  EXPECT_EQ(OpenWhere(), "0:2");  // 119 s after the failure: still skipped
  g_now += 1'000;
  EXPECT_EQ(OpenWhere(), "0:0");
  EXPECT_EQ(OpenWhere(), "0:1");  // 120 s: tried again
  // The successful open cleared the failure time.
  EXPECT_EQ(Installed(0, 1).failure_time, 0);
  // The refused attempt is not in the counter, only the later open.
  EXPECT_EQ(Connections(1), 1);
}

TEST_F(LbSessionTest, EveryServerDownGivesMinus18AndClearsTheFailures) {
  StartInstances(2);
  Init();
  SetLists({{0, 1}});
  emus_[0]->SetFault("refuse");
  emus_[1]->SetFault("refuse");
  EXPECT_EQ(OpenWhere(), "rv=" + std::to_string(D_ALL_LOAD_BALANCE_HSM_FAILED));
  EXPECT_EQ(Installed(0, 0).failure_time, 0);
  EXPECT_EQ(Installed(0, 1).failure_time, 0);
  emus_[0]->ClearFault("refuse");
  // The clock has not moved, so server 0 could not be chosen if its failure time had been kept.
  // Server 1 still refuses.
  EXPECT_EQ(OpenWhere(), "0:0");  // tried again at once
}

TEST_F(LbSessionTest, WithoutSuspensionEveryServerDownStillEndsWithMinus18) {
  // A suspend time of 0 makes a failed server usable again at once: the call must still give up.
  for (const char *suspend : {"0", "-5"}) {
    SCOPED_TRACE(suspend);
    // Set before Init in each round, so the library starts with the new value; the negative one
    // has to behave like 0.
    setenv("HSM_BALANCE_SUSPEND_TIME", suspend, 1);
    // Drops the last round's instances, so indexes 0 and 1 mean the new ones.
    emus_.clear();
    StartInstances(2);
    Init();
    SetLists({{0, 1}});
    emus_[0]->SetFault("refuse");
    emus_[1]->SetFault("refuse");
    EXPECT_EQ(OpenWhere(), "rv=" + std::to_string(D_ALL_LOAD_BALANCE_HSM_FAILED));
    emus_[0]->ClearFault("refuse");
    EXPECT_EQ(OpenWhere(), "0:0");
    // Ends the library within the round so that the next Init starts afresh; clearing the flag
    // keeps TearDown from finalizing a second time.
    DFinalize();
    initialized_ = false;
  }
}

TEST_F(LbSessionTest, SecondListTakesOverWhenTheFirstIsDown) {
  StartInstances(3);
  Init();
  SetLists({{0, 1}, {2}});
  emus_[0]->SetFault("refuse");
  emus_[1]->SetFault("refuse");
  // Both servers of list 0 refuse, so the open goes on to list 1, whose only server has index 0.
  EXPECT_EQ(OpenWhere(), "1:0");
  EXPECT_EQ(OpenWhere(), "1:0");  // the second list stays current
  emus_[2]->SetFault("refuse");
  EXPECT_EQ(OpenWhere(), "rv=" + std::to_string(D_ALL_LOAD_BALANCE_HSM_FAILED));
  emus_[0]->ClearFault("refuse");
  // The failed open before this cleared the failure times, so list 0 is usable without waiting.
  EXPECT_EQ(OpenWhere(), "0:0");  // back to the first list
}

TEST_F(LbSessionTest, FlagsChooseTlsAndTheBypassGoesToTheNamedHost) {
  StartInstances(2);
  Init();
  // Only instance 0 is in the lists, while the login data below names instance 1, so the
  // connection counters show which way was taken.
  SetLists({{0}});
  EmulatorProcess &lb = *emus_[0];
  EmulatorProcess &direct = *emus_[1];
  struct Case {
    uint32_t flags;
    bool direct;
    bool tls;
  };
  // Without a bypass, flags of 0 give TLS, but CACHE_BYPASS alone gives a clear connection, and
  // CLEAR_CONN wins when both connection flags are set. With LB_BYPASS, TLS needs ENCRYPTED_CONN.
  const Case cases[] = {{0, false, true},           {CLEAR_CONN, false, false},
                        {ENCRYPTED_CONN | CLEAR_CONN, false, false},
                        {LB_BYPASS, true, false},   {LB_BYPASS | ENCRYPTED_CONN, true, true},
                        {LB_BYPASS | CLEAR_CONN, true, false}, {CACHE_BYPASS, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    EmulatorProcess &target = c.direct ? direct : lb;
    // The counters add up over the cases, so each case compares with its own starting value.
    const int64_t before = target.Counter("connections");
    AUTH_DATA a = Auth(direct.host().c_str(), direct.port());
    HSESSIONCTX s = nullptr;
    ASSERT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, c.flags), 0);
    EXPECT_EQ(target.Counter("connections"), before + 1);
    EXPECT_EQ(target.Counter("hello.last_type"), c.tls ? 1 : 0);
    int32_t type = 0;
    uint32_t len = sizeof(type);
    ASSERT_EQ(DGetSessionParam(s, SP_SESSION_TYPE, &type, &len, 0), 0);
    EXPECT_EQ(type != SESSION_TYPE_CLEAR, c.tls);
    EXPECT_EQ(s->lb.server_id == qelvo::kNotLoadBalanced, c.direct);
    DCloseSession(&s, 0);
  }
}

TEST_F(LbSessionTest, CachedSessionsCountPerServer) {
  // Undoes the setting from SetUp; it has to come before Init.
  unsetenv("HSM_DISABLE_SESSION_CACHE");
  StartInstances(2);
  Init();
  SetLists({{0, 1}});
  AUTH_DATA a = Auth();
  HSESSIONCTX s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(DOpenSession(&s1, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, CLEAR_CONN), 0);
  // s1 is still open, so this open cannot take it from the cache and connects to the other server.
  ASSERT_EQ(DOpenSession(&s2, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, CLEAR_CONN), 0);
  EXPECT_EQ(Installed(0, 0).session_count, 1u);
  EXPECT_EQ(Installed(0, 1).session_count, 1u);
  DCloseSession(&s1, 0);
  DCloseSession(&s2, CLOSE_PHYSICALLY);
  // The session put in the cache still counts for its server, while the one closed physically does
  // not. The sum leaves open which server keeps it.
  EXPECT_EQ(Installed(0, 0).session_count + Installed(0, 1).session_count, 1u);
  // The cached one is handed out again, whichever server it is on.
  ASSERT_EQ(DOpenSession(&s1, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, CLEAR_CONN), 0);
  // Still the two connections from the start, so the third open made none.
  EXPECT_EQ(Connections(0) + Connections(1), 2);
  DCloseSession(&s1, 0);
}

TEST_F(LbSessionTest, SixteenThreadsOpenLoadBalancedSessionsAtOnce) {
  unsetenv("HSM_DISABLE_SESSION_CACHE");
  StartInstances(2);
  Init();
  SetLists({{0, 1}});
  constexpr int kThreads = 16;
  constexpr int kRounds = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      const uint32_t flags = t % 2 ? CLEAR_CONN : ENCRYPTED_CONN;
      for (int i = 0; i < kRounds; ++i) {
        // Rounds 9, 19 and 29 close physically, so 48 of the 480 sessions bypass the cache on
        // closing and the counts go down as well as up.
        if (!OpenUseClose(flags, i % 10 == 9 ? CLOSE_PHYSICALLY : 0)) ++failures;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The servers' session counts match the sessions kept in the cache.
  const size_t listed = qelvo::CacheListSnapshot().size();
  EXPECT_EQ(Installed(0, 0).session_count + Installed(0, 1).session_count, listed);
  // One request per round makes 16 * 30 = 480 over both servers, whether the session was new or
  // cached.
  EXPECT_EQ(emus_[0]->Counter("requests.1") + emus_[1]->Counter("requests.1"), kThreads * kRounds);
  DFinalize();
  initialized_ = false;
  // Finalizing has to close the cached sessions too. The test waits because the server side sees a
  // close only some time later.
  emus_[0]->WaitCounter("sessions_open", 0, "eq");
  emus_[1]->WaitCounter("sessions_open", 0, "eq");
}

TEST_F(LbSessionTest, ListsReplacedWhileThreadsOpenAndCloseCachedSessions) {
  unsetenv("HSM_DISABLE_SESSION_CACHE");
  StartInstances(3);
  Init();
  SetLists({{0, 1}});
  constexpr int kThreads = 8;
  constexpr int kRounds = 30;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread replacer([&] {
    // Two different sets of lists in turn: every switch orphans the cached sessions of the other.
    LB_SERVER_ENTRY a[2] = {}, b[2] = {};
    // a holds instances 0 and 1, b holds 1 and 2, so instance 1 is in both but at different
    // positions.
    for (int i = 0; i < 2; ++i) {
      strcpy(a[i].host, emus_[i]->host().c_str());
      a[i].port = emus_[i]->port();
      strcpy(b[i].host, emus_[i + 1]->host().c_str());
      b[i].port = emus_[i + 1]->port();
    }
    for (int i = 0; !done.load(); ++i) {
      // Round 0 installs b, which already differs from the lists set above.
      LB_SERVER_LIST list{i % 2 ? a : b, 2};
      if (DSetLBList(LB_LIST_SERVERS, &list, 1, 0) != 0) ++failures;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!OpenUseClose(CLEAR_CONN, 0)) ++failures;
      }
    });
  }
  for (auto &th : threads) th.join();
  // Set only after the workers have finished, so lists change during all their rounds, and before
  // the join, which would otherwise wait forever.
  done = true;
  replacer.join();
  EXPECT_EQ(failures.load(), 0);
  // Only sessions of the lists in use are counted, and each of them once.
  uint32_t counted = 0;
  for (uint32_t k = 0; k < 2; ++k) counted += Installed(0, k).session_count;
  // Not an equality: the cache may still hold sessions of replaced lists, which no installed
  // server counts.
  EXPECT_LE(counted, qelvo::CacheListSnapshot().size());
  DFinalize();
  initialized_ = false;
  for (auto &emu : emus_) emu->WaitCounter("sessions_open", 0, "eq");
}

}  // namespace
