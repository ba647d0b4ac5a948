// The session cache through DOpenSession and DCloseSession against the HSM emulator: its counters
// show whether a session came from the cache or from a new connection and login.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "conn/call.h"
#include "hsm_emulator.h"
#include "qelvolib.h"
#include "seams.h"
#include "test_env.h"

namespace {

using hsmemu::EmulatorProcess;

std::atomic<int64_t> g_now{10'000'000};

AUTH_DATA Auth(const EmulatorProcess &emu, const char *user = "alice", const char *password = "secret") {
  AUTH_DATA a = {};
  strncpy(a.host, emu.host().c_str(), sizeof(a.host) - 1);
  a.port = emu.port();
  strncpy(a.user, user, sizeof(a.user));
  strncpy(a.password, password, sizeof(a.password));
  return a;
}

// A keep-alive round trip: true when the session answers.
bool Alive(HSESSIONCTX s) {
  char info[256];
  uint32_t len = sizeof(info);
  return qelvo::GetHCMInfo(s, info, &len) == 0;
}

class SessionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    qelvo::seams::SetClock([] { return g_now.load(); });
    emu_ = std::make_unique<EmulatorProcess>(EmulatorProcess::Start(
        {.users = {{"alice", "secret"}, {"bob", "hunter2"}, {"carol", "old", 0xFFFFFFFF, false, true}}}));
  }
  void Init() {
    ASSERT_EQ(DInitialize(0), 0);
    initialized_ = true;
  }
  void TearDown() override {
    if (initialized_) DFinalize();
    qelvo::seams::SetClock(nullptr);
  }
  HSESSIONCTX Open(const AUTH_DATA &a, uint32_t flags = 0, uint32_t kind = AUTH_USER_PWD) {
    HSESSIONCTX s = nullptr;
    EXPECT_EQ(DOpenSession(&s, kind, &a, kind == AUTH_USER_PWD_EX ? sizeof(AUTH_DATA) : AUTH_DATA_BASE_LEN, flags), 0);
    return s;
  }
  int64_t Connections() { return emu_->Counter("connections"); }
  int64_t Logins() { return emu_->Counter("logins"); }

  std::unique_ptr<EmulatorProcess> emu_;
  bool initialized_ = false;
};

TEST_F(SessionCacheTest, ClosedSessionIsReusedWithoutNewConnectionOrLogin) {
  Init();
  for (uint32_t flags : {0u, static_cast<uint32_t>(CLEAR_CONN)}) {
    SCOPED_TRACE(flags);
    emu_->ResetCounters();
    HSESSIONCTX first = Open(Auth(*emu_), flags);
    ASSERT_TRUE(Alive(first));
    DCloseSession(&first, 0);
    EXPECT_EQ(first, nullptr);
    HSESSIONCTX again = Open(Auth(*emu_), flags);
    EXPECT_TRUE(Alive(again));
    EXPECT_EQ(Connections(), 1);
    EXPECT_EQ(Logins(), 1);
    DCloseSession(&again, 0);
  }
  // Two cached sessions now (one TLS, one plain): the TLS wish and the credentials select them.
  EXPECT_EQ(qelvo::CacheListSnapshot().size(), 2u);
  emu_->ResetCounters();
  HSESSIONCTX bob = Open(Auth(*emu_, "bob", "hunter2"), CLEAR_CONN);
  EXPECT_EQ(Connections(), 1);
  DCloseSession(&bob, 0);
}

TEST_F(SessionCacheTest, SessionsThatMustNotBeCachedAreClosed) {
  emu_->AddOtp("alice", "246810");
  emu_->AddOtp("alice", "135791");
  Init();
  struct Case {
    const char *name;
    std::function<void(HSESSIONCTX *)> open;
  };
  AUTH_DATA otp = Auth(*emu_);
  otp.sub_mode = AUTH_SUBMODE_OTP;
  const char *codes[] = {"246810", "135791"};
  int next_code = 0;
  AUTH_DATA carol = Auth(*emu_, "carol", "old");
  const std::vector<Case> cases = {
      {"one-time password",
       [&](HSESSIONCTX *s) {
         otp.secret = const_cast<char *>(codes[next_code++]);
         otp.secret_len = 6;
         ASSERT_EQ(DOpenSession(s, AUTH_USER_PWD_EX, &otp, sizeof(otp), CLEAR_CONN), 0);
       }},
      {"cache bypass", [&](HSESSIONCTX *s) { *s = Open(Auth(*emu_), CLEAR_CONN | CACHE_BYPASS); }},
      {"password expired",
       [&](HSESSIONCTX *s) {
         ASSERT_EQ(DOpenSession(s, AUTH_USER_PWD, &carol, AUTH_DATA_BASE_LEN, CLEAR_CONN), D_ERR_PWD_EXPIRED);
         ASSERT_NE(*s, nullptr);
       }},
      {"healthy session closed with flags 8", [&](HSESSIONCTX *s) { *s = Open(Auth(*emu_), CLEAR_CONN); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    emu_->ResetCounters();
    for (int round = 0; round < 2; ++round) {
      HSESSIONCTX s = nullptr;
      c.open(&s);
      ASSERT_NE(s, nullptr);
      DCloseSession(&s, std::string(c.name).find("flags 8") != std::string::npos ? CLOSE_PHYSICALLY : 0);
      emu_->WaitCounter("sessions_open", 0, "eq");  // the HSM saw the connection end
    }
    EXPECT_EQ(Connections(), 2);
    EXPECT_EQ(emu_->Counter("requests.-2"), 2);  // each closed with the close message
    EXPECT_TRUE(qelvo::CacheListSnapshot().empty());
  }
}

TEST_F(SessionCacheTest, RecordLengthMustCoverWhatTheKindReads) {
  Init();
  struct Case {
    uint32_t kind;
    uint32_t sub_mode;
    uint32_t len;
    int32_t rv;
  };
  const Case cases[] = {
      {AUTH_USER_PWD, 0, 151, D_INVALID_PARAM},   {AUTH_USER_PWD, 0, 163, D_INVALID_PARAM},
      {AUTH_USER_PWD, 0, 164, 0},                 {AUTH_USER_PWD, 0, sizeof(AUTH_DATA), 0},
      {AUTH_ANONYMOUS, 0, 164, 0},                {AUTH_USER_PWD_EX, 0, 176, D_INVALID_PARAM},
      {AUTH_USER_PWD_EX, 0, 179, D_INVALID_PARAM}, {AUTH_USER_PWD_EX, 0, sizeof(AUTH_DATA), 0},
      {3, 0, sizeof(AUTH_DATA), D_INVALID_PARAM},   // unknown kind
      {AUTH_USER_PWD_EX, AUTH_SUBMODE_OTP, sizeof(AUTH_DATA), D_INVALID_PARAM},   // no secret
      {AUTH_USER_PWD_EX, AUTH_SUBMODE_CERT, sizeof(AUTH_DATA), D_INVALID_PARAM},  // no secret
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind=" << c.kind << " sub_mode=" << c.sub_mode << " len=" << c.len);
    AUTH_DATA a = Auth(*emu_);
    a.sub_mode = c.sub_mode;
    HSESSIONCTX s = reinterpret_cast<HSESSIONCTX>(0x1);
    EXPECT_EQ(DOpenSession(&s, c.kind, &a, c.len, CLEAR_CONN), c.rv);
    if (c.rv == 0) {
      EXPECT_TRUE(Alive(s));
      DCloseSession(&s, CLOSE_PHYSICALLY);
    } else {
      EXPECT_EQ(s, reinterpret_cast<HSESSIONCTX>(0x1));  // untouched
    }
  }
}

TEST_F(SessionCacheTest, IdleSessionIsEvictedAfter180Seconds) {
  Init();
  HSESSIONCTX s = Open(Auth(*emu_));
  DCloseSession(&s, 0);
  g_now += 180'000;
  s = Open(Auth(*emu_));  // exactly 180 s idle: reused
  EXPECT_EQ(Connections(), 1);
  DCloseSession(&s, 0);
  g_now += 181'000;
  s = Open(Auth(*emu_));  // 181 s idle: the old connection is closed and a new one made
  EXPECT_TRUE(Alive(s));
  EXPECT_EQ(Connections(), 2);
  emu_->WaitCounter("sessions_open", 1, "eq");
  DCloseSession(&s, 0);
}

TEST_F(SessionCacheTest, SameCredentialsOnAnotherHsmGetTheirOwnConnection) {
  Init();
  auto other = EmulatorProcess::Start({.users = {{"alice", "secret"}}, .address = "127.0.0.2"});
  HSESSIONCTX s = Open(Auth(*emu_));
  DCloseSession(&s, 0);
  s = Open(Auth(other));
  EXPECT_EQ(other.Counter("connections"), 1);
  EXPECT_EQ(Connections(), 1);
  DCloseSession(&s, 0);
  // Another kind of login to the same HSM does not share either.
  AUTH_DATA anon = Auth(*emu_, "", "");
  s = Open(anon, 0, AUTH_ANONYMOUS);
  EXPECT_EQ(Connections(), 2);
  DCloseSession(&s, 0);
}

TEST_F(SessionCacheTest, ListsInstalledDuringAnOpenDoNotMixUpItsCacheKeyAndItsServer) {
  Init();
  auto lb = EmulatorProcess::Start({.users = {{"alice", "secret"}}, .address = "127.0.0.2"});
  LB_SERVER_ENTRY entry = {};
  strcpy(entry.host, lb.host().c_str());
  entry.port = lb.port();
  // Another thread installs load-balance lists while this DOpenSession searches the cache: the
  // clock's first reading stands in for that moment.
  std::atomic<bool> armed{true};
  qelvo::seams::SetClock([&] {
    if (armed.exchange(false)) {
      LB_SERVER_LIST list{&entry, 1};
      EXPECT_EQ(DSetLBList(LB_LIST_SERVERS, &list, 1, 0), 0);
    }
    return g_now.load();
  });
  HSESSIONCTX s = Open(Auth(*emu_), CLEAR_CONN);
  ASSERT_FALSE(armed.load());
  DCloseSession(&s, 0);
  // A session for the named HSM must be a session on the named HSM.
  s = Open(Auth(*emu_), CLEAR_CONN | LB_BYPASS);
  EXPECT_TRUE(Alive(s));
  EXPECT_EQ(Connections(), 1);
  EXPECT_EQ(emu_->Counter("requests.1"), 1);
  EXPECT_EQ(lb.Counter("requests.1"), 0);
  DCloseSession(&s, 0);
}

TEST_F(SessionCacheTest, FailureOnOneSessionKeepsTheOtherCachedSessionsOfItsServerFromReuse) {
  Init();
  HSESSIONCTX a = Open(Auth(*emu_), CLEAR_CONN);
  HSESSIONCTX b = Open(Auth(*emu_), CLEAR_CONN);
  DCloseSession(&b, 0);  // idle in the cache
  emu_->SetFault("drop-mid-reply", 1, 1);
  EXPECT_FALSE(Alive(a));  // the HSM drops a's connection
  DCloseSession(&a, 0);
  b = Open(Auth(*emu_), CLEAR_CONN);  // the cached one was marked failed with a: a new connection
  EXPECT_TRUE(Alive(b));
  EXPECT_EQ(Connections(), 3);
  EXPECT_EQ(qelvo::CacheListSnapshot().size(), 1u);
  DCloseSession(&b, 0);
}

TEST_F(SessionCacheTest, LastFinalizeClosesEveryConnectionAndHeldSessionsStaySafeToClose) {
  Init();
  HSESSIONCTX held = Open(Auth(*emu_));
  HSESSIONCTX idle = Open(Auth(*emu_));
  DCloseSession(&idle, 0);
  ASSERT_EQ(emu_->Counter("sessions_open"), 2);
  DFinalize();
  initialized_ = false;
  emu_->WaitCounter("sessions_open", 0, "eq");
  EXPECT_FALSE(Alive(held));  // the connection is gone, the record is still the caller's
  EXPECT_EQ(DCloseSession(&held, 0), 0);
  EXPECT_EQ(held, nullptr);
}

TEST_F(SessionCacheTest, SixteenThreadsShareTheCacheWithoutLosingOrDoublingSessions) {
  Init();
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  std::mutex mu;
  std::set<HSESSIONCTX> held;
  std::atomic<int> failures{0}, doubled{0}, wrong_key{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      AUTH_DATA a = t % 2 ? Auth(*emu_, "bob", "hunter2") : Auth(*emu_);
      const uint32_t flags = t % 4 < 2 ? CLEAR_CONN : ENCRYPTED_CONN;
      for (int i = 0; i < kRounds; ++i) {
        HSESSIONCTX s = nullptr;
        if (DOpenSession(&s, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, flags) != 0) {
          ++failures;
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!held.insert(s).second) ++doubled;
        }
        // Never a session of the other user or of the other TLS wish.
        if (strcmp(s->login.user, a.user) != 0 || (s->transport.tls != 0) != (flags == ENCRYPTED_CONN)) ++wrong_key;
        if (!Alive(s)) ++failures;
        {
          std::lock_guard<std::mutex> lock(mu);
          held.erase(s);
        }
        DCloseSession(&s, 0);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(doubled.load(), 0);
  EXPECT_EQ(wrong_key.load(), 0);
  // Every connection made is still in the cache, idle, and no more were made than were in use at once.
  const int64_t connections = Connections();
  EXPECT_LE(connections, kThreads);
  EXPECT_EQ(static_cast<int64_t>(qelvo::CacheListSnapshot().size()), connections);
  EXPECT_EQ(Logins(), connections);
  EXPECT_EQ(emu_->Counter("requests.1"), kThreads * kRounds);
  DFinalize();
  initialized_ = false;
  emu_->WaitCounter("sessions_open", 0, "eq");
}

}  // namespace
