// The cache list on its own: sessions without connections, time through the clock seam.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "conn/connection.h"
#include "lb/lb.h"
#include "lifecycle.h"
#include "qelvolib.h"
#include "seams.h"
#include "settings.h"

namespace {

using namespace qelvo;

std::atomic<int64_t> g_now{1'000'000};

class CacheListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seams::SetClock([] { return g_now.load(); });
  }
  void TearDown() override {
    CacheReleaseAll();
    LoadBalanceStop();
    seams::SetClock(nullptr);
  }

  // A session as DOpenSession makes it for a plain (or TLS) request with credentials `tag`.
  static SESSION_CTX *Make(uint8_t tag, bool tls = false) {
    SESSION_CTX *s = NewSession();
    s->state = kSessionOpen;
    s->transport.tls = tls ? 1 : 0;
    s->transport.session_type = tls ? kTypeTls : 0;
    s->auth_kind = AUTH_USER_PWD;
    memset(s->cache.key, tag, sizeof(s->cache.key));
    return s;
  }
  static SessionRequest Req(bool tls = false) {
    SessionRequest r;
    r.auth_kind = AUTH_USER_PWD;
    r.type_word = tls ? kTypeTls : 0;
    r.flags = tls ? ENCRYPTED_CONN : CLEAR_CONN;
    return r;
  }
  static SESSION_CTX *Get(uint8_t tag, bool tls = false) {
    uint8_t key[20];
    memset(key, tag, sizeof(key));
    SESSION_CTX *found = reinterpret_cast<SESSION_CTX *>(1);
    EXPECT_EQ(CacheGet(Req(tls), key, &found), 0);
    return found;
  }
  static size_t Listed() { return CacheListSnapshot().size(); }
  // Two sessions of key `tag`, included in this order and held.
  static std::array<SESSION_CTX *, 2> IncludeTwo(uint8_t tag) {
    std::array<SESSION_CTX *, 2> s{Make(tag), Make(tag)};
    for (SESSION_CTX *x : s) CacheInclude(x);
    return s;
  }
};

TEST_F(CacheListTest, ReleasedSessionComesBackAfterTheSweepAndHeldOnesNever) {
  SESSION_CTX *a = Make(1);
  SESSION_CTX *held = Make(1);
  ASSERT_EQ(CacheInclude(a), 0);
  ASSERT_EQ(CacheInclude(held), 0);
  CacheRelease(a);
  EXPECT_TRUE(CacheIsMarked(a));  // still marked: the first search passes over it
  EXPECT_EQ(Get(1), a);    // found by the search after the sweep
  EXPECT_TRUE(a->cache.in_use);
  EXPECT_EQ(Get(1), nullptr);  // both in use
  EXPECT_EQ(Listed(), 2u);
  CacheRelease(a);
  CacheRelease(held);
}

TEST_F(CacheListTest, IdleSessionsAreHandedOutOldestFirst) {
  auto [a, b] = IncludeTwo(1);
  CacheRelease(b);
  CacheRelease(a);
  EXPECT_EQ(Get(1), a);
  EXPECT_EQ(Get(1), b);
  EXPECT_EQ(Get(1), nullptr);
  CacheRelease(a);
  CacheRelease(b);
}

// Ready sessions are taken before any released since the last sweep; after a sweep (here by a search of
// another key) the two kinds are one list again, in inclusion order.
TEST_F(CacheListTest, ReadySessionsComeFirstAndASweepJoinsThemInInclusionOrder) {
  SESSION_CTX *s[4];
  for (SESSION_CTX *&x : s) {
    x = Make(1);
    CacheInclude(x);
  }
  for (SESSION_CTX *x : s) CacheRelease(x);
  EXPECT_EQ(Get(1), s[0]);  // after the sweep
  EXPECT_EQ(Get(1), s[1]);
  CacheRelease(s[0]);        // marked: passed over while ready ones remain
  EXPECT_EQ(Get(1), s[2]);
  CacheRelease(s[2]);
  EXPECT_EQ(Get(9), nullptr);  // another key's miss sweeps every key
  EXPECT_EQ(Get(1), s[0]);     // then s[0], s[2] (marked) and s[3] (ready) in inclusion order
  EXPECT_EQ(Get(1), s[2]);
  EXPECT_EQ(Get(1), s[3]);
  EXPECT_EQ(Get(1), nullptr);
  for (SESSION_CTX *x : s) CacheFreeNow(x);
  EXPECT_EQ(Listed(), 0u);
}

// The order holds however often sessions went round and however many joined since: sessions taken and
// put back many times, then more included than the key ever had, all released in reverse.
TEST_F(CacheListTest, InclusionOrderHoldsAfterManyRoundsAndNewSessions) {
  std::vector<SESSION_CTX *> s;
  for (int i = 0; i < 5; ++i) {
    s.push_back(Make(1));
    CacheInclude(s.back());
    CacheRelease(s.back());
  }
  for (int round = 0; round < 13; ++round) {
    SESSION_CTX *x = Get(1);
    ASSERT_NE(x, nullptr);
    CacheRelease(x);
  }
  for (int i = 0; i < 20; ++i) {
    s.push_back(Make(1));
    CacheInclude(s.back());
  }
  for (size_t i = s.size(); i-- > 5;) CacheRelease(s[i]);
  EXPECT_EQ(Get(9), nullptr);  // a sweep: every idle session is a candidate
  std::vector<SESSION_CTX *> taken;
  while (SESSION_CTX *x = Get(1)) taken.push_back(x);
  EXPECT_EQ(taken, s);
  for (SESSION_CTX *x : s) CacheFreeNow(x);
  EXPECT_EQ(Listed(), 0u);
}

// Runs `steps` on a thread whose home shard is not the calling thread's (homes go round, so one of the
// next few threads has another).
template <typename Steps>
void OnAnotherShard(Steps steps) {
  const unsigned mine = CacheHomeShard();
  for (int tries = 0; tries < 64; ++tries) {
    bool ran = false;
    std::thread([&] {
      if (CacheHomeShard() == mine) return;
      steps();
      ran = true;
    }).join();
    if (ran) return;
  }
  ADD_FAILURE() << "no thread with a shard of its own";
}

// Each thread's closes come back to its own opens first; a thread that has no idle session of its own
// takes another thread's, so no open connects while an idle session of the key waits anywhere.
TEST_F(CacheListTest, AThreadTakesBackWhatItReleasedAndOthersIdleSessionsWhenItHasNone) {
  auto [a, b] = IncludeTwo(1);
  CacheRelease(a);
  CacheRelease(b);
  OnAnotherShard([&] {
    EXPECT_EQ(Get(1), a);  // none of its own: the oldest of another thread's
    CacheRelease(a);
    EXPECT_EQ(Get(1), a);  // its own again, while b waits in the first thread's shard
    CacheRelease(a);
  });
  EXPECT_EQ(Get(1), b);
  EXPECT_EQ(Get(1), a);  // its own are in use: the other thread's idle one
  EXPECT_EQ(Get(1), nullptr);
  CacheFreeNow(a);
  CacheFreeNow(b);
  EXPECT_EQ(Listed(), 0u);
}

// A thread remembers where its keys' sessions are; once a key's last session has gone, that place may
// serve another key, and an open of the first key must not get the other key's session.
TEST_F(CacheListTest, APlaceRememberedForAGoneKeyNeverHandsOutAnotherKeysSession) {
  SESSION_CTX *a = Make(1);
  CacheInclude(a);
  CacheRelease(a);
  ASSERT_EQ(Get(1), a);
  CacheFreeNow(a);  // key 1 has no session left
  SESSION_CTX *b = Make(2);
  OnAnotherShard([&] { CacheInclude(b); });  // opened on another thread, closed on this one
  CacheRelease(b);
  EXPECT_EQ(Get(1), nullptr);
  EXPECT_EQ(Get(2), b);
  CacheFreeNow(b);
}

TEST_F(CacheListTest, IdleLimitIs180Seconds) {
  struct Case {
    int64_t idle_ms;
    bool reused;
  };
  for (Case c : {Case{180'000, true}, Case{180'001, false}, Case{181'000, false}}) {
    SCOPED_TRACE(c.idle_ms);
    SESSION_CTX *a = Make(7);
    CacheInclude(a);
    CacheRelease(a);
    g_now += c.idle_ms;
    SESSION_CTX *got = Get(7);
    if (c.reused) {
      EXPECT_EQ(got, a);
      CacheFreeNow(got);
    } else {
      EXPECT_EQ(got, nullptr);  // evicted: closed and freed (ASan would see a leak otherwise)
    }
    EXPECT_EQ(Listed(), 0u);
  }
}

TEST_F(CacheListTest, OnlyAnIdleHealthySessionOfTheSameKeyAndTlsWishIsHandedOut) {
  SESSION_CTX *other_key = Make(2);
  SESSION_CTX *tls = Make(3, true);
  SESSION_CTX *failed = Make(4);
  for (SESSION_CTX *s : {other_key, tls, failed}) {
    CacheInclude(s);
    CacheRelease(s);
  }
  failed->failed = true;  // e.g. marked by a failure on another session of its server
  EXPECT_EQ(Get(4), nullptr);  // a failed session is evicted, not handed out
  EXPECT_EQ(Listed(), 2u);

  g_now += 10'000'000;                // idle far beyond the limit
  EXPECT_EQ(Get(3, false), nullptr);  // plain wish never gets a TLS session
  // The searches evicted only sessions of their own key: the other credentials stay listed.
  std::vector<SESSION_CTX *> left = CacheListSnapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], other_key);
  EXPECT_EQ(left[1], tls);
}

TEST_F(CacheListTest, ReleasingAFailedOrStreamingSessionClosesIt) {
  SESSION_CTX *failed = Make(1);
  SESSION_CTX *streaming = Make(1);
  SESSION_CTX *log_stream = Make(1);
  for (SESSION_CTX *s : {failed, streaming, log_stream}) CacheInclude(s);
  failed->failed = true;
  streaming->in_stream = true;
  log_stream->state = kSessionLogStream;
  for (SESSION_CTX *s : {failed, streaming, log_stream}) CacheRelease(s);
  EXPECT_EQ(Listed(), 0u);
  EXPECT_EQ(Get(1), nullptr);
}

TEST_F(CacheListTest, FailureMarksEverySessionOfTheSameServer) {
  SESSION_CTX *direct1 = Make(1);
  SESSION_CTX *direct2 = Make(2);
  SESSION_CTX *lb2 = Make(1);
  SESSION_CTX *lb3 = Make(1);
  lb2->lb.server_id = 2;
  lb3->lb.server_id = 3;
  for (SESSION_CTX *s : {direct1, direct2, lb2, lb3}) CacheInclude(s);
  CacheMarkServerFailed(direct1);
  EXPECT_TRUE(direct1->failed);
  EXPECT_TRUE(direct2->failed);  // every session not load balanced shares the server id 9999
  EXPECT_FALSE(lb2->failed);
  CacheMarkServerFailed(lb3);
  EXPECT_TRUE(lb3->failed);
  EXPECT_FALSE(lb2->failed);
  for (SESSION_CTX *s : {direct1, direct2, lb2, lb3}) CacheFreeNow(s);
}

TEST_F(CacheListTest, ReleaseAllFreesIdleSessionsAndEndsTheConnectionsOfHeldOnes) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SESSION_CTX *idle = Make(1);
  SESSION_CTX *held = Make(1);
  held->transport.socket = fds[0];
  CacheInclude(idle);
  CacheInclude(held);
  CacheRelease(idle);

  CacheReleaseAll();
  EXPECT_EQ(Listed(), 0u);
  EXPECT_TRUE(held->failed);
  char byte;
  EXPECT_EQ(read(fds[1], &byte, 1), 0);  // the peer sees the connection end
  EXPECT_EQ(held->transport.socket, fds[0]);       // the descriptor stays the owner's until it closes the session

  CacheRelease(held);  // the owner's DCloseSession: closes and frees (no use after free under ASan)
  EXPECT_EQ(Get(1), nullptr);
  close(fds[1]);
}

// ---- Sessions of load-balance servers ----------------------------------------------------------

class CacheLbTest : public CacheListTest {
 protected:
  void SetUp() override {
    CacheListTest::SetUp();
    LB_SERVER_ENTRY entries[2] = {};
    strcpy(entries[0].host, "127.0.0.1");
    entries[0].port = 1001;
    strcpy(entries[1].host, "127.0.0.1");
    entries[1].port = 1002;
    LB_SERVER_LIST list{entries, 2};
    ASSERT_EQ(DSetLBList(LB_LIST_SERVERS, &list, 1, 0), 0);
  }
  // A session on the next server of the round robin.
  static SESSION_CTX *MakeLb(uint8_t tag) {
    SESSION_CTX *s = Make(tag);
    std::lock_guard lock(CacheLock());
    EXPECT_EQ(RoundRobinLoadBalancingSystemLocked(), 0);
    LbAssignCurrentLocked(s);
    return s;
  }
  static uint32_t Count(uint32_t server) {
    LB_SERVER_ENTRY entries[LB_MAX_SERVERS];
    LB_SERVER_LIST list{entries, 0};
    uint32_t n = 1;
    EXPECT_EQ(DGetLBList(LB_LIST_SERVERS, &list, &n, 0), 0);
    return entries[server].session_count;
  }
};

TEST_F(CacheLbTest, SessionCountsFollowIncludeAndLeaveOnce) {
  SESSION_CTX *a = MakeLb(1);  // server 1
  SESSION_CTX *b = MakeLb(1);  // server 0
  ASSERT_EQ(a->lb.server_id, 1u);
  CacheInclude(a);
  CacheInclude(b);
  EXPECT_EQ(Count(1), 1u);
  EXPECT_EQ(Count(0), 1u);
  CacheRelease(a);
  EXPECT_EQ(Count(1), 1u);  // kept in the cache
  b->failed = true;
  CacheRelease(b);  // released after failing: leaves the cache, counted down once
  EXPECT_EQ(Count(0), 0u);
  EXPECT_EQ(Get(1), a);
  CacheFreeNow(a);
  EXPECT_EQ(Count(1), 0u);
}

TEST_F(CacheLbTest, SessionOfAFailedOrReplacedServerIsEvicted) {
  SESSION_CTX *a = MakeLb(1);
  CacheInclude(a);
  CacheRelease(a);
  {
    std::lock_guard lock(CacheLock());
    LbRecordFailureLocked(a);  // a connection to its server failed since
  }
  EXPECT_EQ(Get(1), nullptr);
  EXPECT_EQ(Listed(), 0u);

  SESSION_CTX *b = MakeLb(1);
  CacheInclude(b);
  CacheRelease(b);
  LB_SERVER_ENTRY other = {};
  strcpy(other.host, "127.0.0.1");
  other.port = 2001;
  LB_SERVER_LIST list{&other, 1};
  ASSERT_EQ(DSetLBList(LB_LIST_SERVERS, &list, 1, 0), 0);  // b's list is replaced
  EXPECT_EQ(Get(1), nullptr);
  EXPECT_EQ(Listed(), 0u);
}

// ---- The cache key ------------------------------------------------------------------------------

TEST(CacheKeyTest, KeyCoversCredentialsKindTypeWordAndDestination) {
  AUTH_DATA base = {};
  strcpy(base.host, "127.0.0.1");
  base.port = 4433;
  memcpy(base.user, "alice", 5);
  memcpy(base.password, "secret", 6);
  auto key = [](const AUTH_DATA &a, uint32_t kind = AUTH_USER_PWD, uint16_t type = kTypeTls, bool lb = false) {
    std::array<uint8_t, 20> k{};
    ComputeCacheKey(kind, &a, type, lb, k.data());
    return k;
  };
  const auto k0 = key(base);
  EXPECT_EQ(key(base), k0);

  AUTH_DATA a = base;
  a.password[10] = 'x';  // a byte after the NUL still counts
  EXPECT_NE(key(a), k0);
  a = base;
  strcpy(a.host, "127.0.0.2");
  EXPECT_NE(key(a), k0);
  a = base;
  a.port = 4434;
  EXPECT_NE(key(a), k0);
  EXPECT_NE(key(base, AUTH_ANONYMOUS), k0);
  EXPECT_NE(key(base, AUTH_USER_PWD, 0), k0);
  EXPECT_NE(key(base, AUTH_USER_PWD, kTypeTls, true), k0);
  // A load-balanced request does not depend on the host it names.
  a = base;
  strcpy(a.host, "elsewhere");
  EXPECT_EQ(key(a, AUTH_USER_PWD, kTypeTls, true), key(base, AUTH_USER_PWD, kTypeTls, true));

  // Certificate logins: the key material counts.
  const unsigned char pem1[] = "key one", pem2[] = "key two";
  AUTH_CERT_DATA cert = {};
  cert.key_pem = pem1;
  cert.key_pem_len = sizeof(pem1);
  AUTH_DATA c = base;
  c.sub_mode = AUTH_SUBMODE_CERT;
  c.secret = &cert;
  const auto kc = key(c, AUTH_USER_PWD_EX, kTypeCertificate);
  cert.key_pem = pem2;
  EXPECT_NE(key(c, AUTH_USER_PWD_EX, kTypeCertificate), kc);
  cert.key_pem = pem1;
  cert.key_passphrase = "pass";
  EXPECT_NE(key(c, AUTH_USER_PWD_EX, kTypeCertificate), kc);
  // ... and where each part ends: a key "AB" with a certificate "C" is not a key "A" with "BC".
  const unsigned char ab[] = {'A', 'B'}, bc[] = {'B', 'C'};
  cert = {};
  cert.key_pem = ab;
  cert.key_pem_len = 2;
  cert.client_cert = bc + 1;
  cert.client_cert_len = 1;
  const auto split1 = key(c, AUTH_USER_PWD_EX, kTypeCertificate);
  cert.key_pem_len = 1;
  cert.client_cert = bc;
  cert.client_cert_len = 2;
  EXPECT_NE(key(c, AUTH_USER_PWD_EX, kTypeCertificate), split1);
}

}  // namespace
