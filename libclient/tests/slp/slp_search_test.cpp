// FindSrvs over loopback against scripted agents: unicast and multicast convergence, duplicates,
// stray and broken datagrams, time-outs (on the fake clock) and failures.
#include <gtest/gtest.h>

#include "slp/slp_client.h"
#include "slp_test_util.h"

namespace {

using namespace qelvo::slp;
using slptest::Bytes;
using slptest::Reply;
using slptest::ScriptedNet;
using slptest::SeenRequest;

// The cookie Collect fills. Codes take every call and urls only the kOk ones, so a test can check
// the results and how the search ended separately. The default stop_after is never reached.
struct Found {
  std::vector<std::pair<std::string, uint16_t>> urls;
  std::vector<int> codes;  // every err the callback saw, in order
  size_t stop_after = SIZE_MAX;
};

// The answer tells FindSrvs whether to go on. With stop_after 2 the first URL gives 1 < 2, so
// true, and the second gives 2 < 2, so false.
bool Collect(Handle *, const char *url, uint16_t lifetime, Error err, void *cookie) {
  auto *f = static_cast<Found *>(cookie);
  f->codes.push_back(err);
  if (err == kOk) f->urls.emplace_back(url, lifetime);
  return f->urls.size() < f->stop_after;
}

// Keeps the order in which the callback got the URLs. Tests with several multicast agents must
// sort the result first.
std::vector<std::string> Urls(const Found &f) {
  std::vector<std::string> v;
  for (auto &u : f.urls) v.push_back(u.first);
  return v;
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function. The caller owns
// the handle and must Close it.
Handle *OpenWith(ScriptedNet &net, Config c) {
  Handle *h = nullptr;
  EXPECT_EQ(OpenWithConfig("en", c, net.Hooks(), &h), kOk);
  return h;
}

Config Unicast(std::initializer_list<uint16_t> ports) {
  Config c;
  for (uint16_t p : ports) c.targets.push_back(ScriptedNet::Addr("127.0.0.1", p));
  return c;
}

// Agent a's third entry repeats its first, and b's first repeats a's second, which makes the two
// duplicates. The three remaining URLs arrive in target order, so this list needs no sorting.
TEST(SlpSearch, UnicastTakesTheFirstGoodReplyOfEachAgent) {
  ScriptedNet net;
  auto &a = net.AddUnicast([](const SeenRequest &r) {
    // The order matters: the two unusable datagrams come first, so the client has to read past
    // them to reach the good reply.
    return std::vector<Bytes>{
        Reply(r.xid + 1, {{1, "service:hsm.vokl:ip://10.0.0.1/QRN/stale"}}),  // another search's XID
        Bytes{0x02, 0x02, 0x00},                                               // garbage
        Reply(r.xid, {{300, "service:hsm.vokl:ip://10.0.0.1:4433/QRN/a"},
                      {300, "service:hsm.vokl:ip://10.0.0.2:4433/QKV/b"},
                      {300, "service:hsm.vokl:ip://10.0.0.1:4433/QRN/a"}}),
        Reply(r.xid, {{300, "service:hsm.vokl:ip://10.0.0.9/late"}}),  // after the answer: not read
    };
  });
  // The reference to a is still used after this second AddUnicast, so ScriptedNet must keep its
  // peers at stable addresses.
  auto &b = net.AddUnicast([](const SeenRequest &r) {
    return std::vector<Bytes>{Reply(r.xid, {{60, "service:hsm.vokl:ip://10.0.0.2:4433/QKV/b"},
                                            {60, "service:hsm.vokl:ip://10.0.0.3/c"}})};
  });
  Handle *h = OpenWith(net, Unicast({a.port, b.port}));
  const int64_t start = net.now;
  Found f;
  ASSERT_EQ(FindSrvs(h, "hsm.vokl:ip", "", "", Collect, &f), kOk);

  EXPECT_EQ(Urls(f), (std::vector<std::string>{"service:hsm.vokl:ip://10.0.0.1:4433/QRN/a",
                                                "service:hsm.vokl:ip://10.0.0.2:4433/QKV/b",
                                                "service:hsm.vokl:ip://10.0.0.3/c"}));
  EXPECT_EQ(f.urls[0].second, 300);
  EXPECT_EQ(f.codes.back(), kLastCall);
  EXPECT_EQ(net.now, start) << "both agents answered: no waiting for the time-out";
  for (auto *p : {&a, &b}) {
    ASSERT_EQ(p->seen.size(), 1u);
    const SeenRequest &r = p->seen[0];
    EXPECT_EQ(r.flags, 0) << "unicast requests do not set REQUEST-MCAST";
    EXPECT_EQ(r.xid, 0x1234);
    EXPECT_EQ(r.lang, "en");
    EXPECT_EQ(r.prlist, "");
    // The caller passed the type without "service:", so the prefix was added on the way. The empty
    // scope argument, with no scopes in the config, became DEFAULT.
    EXPECT_EQ(r.type, "service:hsm.vokl:ip");
    EXPECT_EQ(r.scopes, "DEFAULT");
    EXPECT_EQ(r.predicate, "");
  }
  const SearchReport &rep = LastSearchReport(h);
  EXPECT_EQ(rep.replies, 2u);
  EXPECT_EQ(rep.bad_replies, 1u);
  EXPECT_GE(rep.foreign_replies, 1u);
  EXPECT_EQ(rep.duplicate_urls, 2u);
  Close(h);
}

// Silence is not an error: the search returns kOk and the callback gets the last call alone.
TEST(SlpSearch, SilentAgentIsAskedAgainUntilTheTimeOut) {
  ScriptedNet net;
  auto &quiet = net.AddUnicast([](const SeenRequest &) { return std::vector<Bytes>{}; });
  Config c = Unicast({quiet.port});
  c.timeout_ms = 3000;
  c.scopes = "lab";
  Handle *h = OpenWith(net, c);
  const int64_t start = net.now;
  Found f;
  ASSERT_EQ(FindSrvs(h, "service:hsm.vokl", "", "", Collect, &f), kOk);
  EXPECT_TRUE(f.urls.empty());
  EXPECT_EQ(f.codes, std::vector<int>{kLastCall});
  // Requests go out at 0, 500 and 1500 ms. A fourth would be due at 3500, so the last wait is cut
  // short to end at exactly 3000.
  EXPECT_EQ(net.now, start + 3000);
  // Sent at 0, then again after 500 and 1000 more milliseconds; the next wait would pass the time-out.
  ASSERT_EQ(quiet.seen.size(), 3u);
  // Repeats keep the XID, so an answer to an earlier copy still matches. A type that already
  // starts with "service:" is not prefixed again.
  for (auto &r : quiet.seen) {
    EXPECT_EQ(r.xid, 0x1234);
    EXPECT_EQ(r.scopes, "lab");
    EXPECT_EQ(r.type, "service:hsm.vokl");
  }
  Close(h);
}

// A closed UDP port on loopback is reported as unreachable, unlike a silent agent, so the search
// need not use up its time-out.
TEST(SlpSearch, NobodyListeningEndsAtOnce) {
  ScriptedNet net;
  Handle *h = OpenWith(net, Unicast({ScriptedNet::ClosedPort()}));
  const int64_t start = net.now;
  Found f;
  ASSERT_EQ(FindSrvs(h, "hsm.vokl:ip", "", "", Collect, &f), kOk);
  EXPECT_EQ(f.codes, std::vector<int>{kLastCall});
  EXPECT_LT(net.now, start + 3000);
  Close(h);
}

TEST(SlpSearch, CallbackCanStopTheSearch) {
  ScriptedNet net;
  auto &a = net.AddUnicast([](const SeenRequest &r) {
    return std::vector<Bytes>{Reply(r.xid, {{1, "x://a/1"}, {1, "x://a/2"}, {1, "x://a/3"}})};
  });
  Handle *h = OpenWith(net, Unicast({a.port}));
  Found f;
  f.stop_after = 2;
  ASSERT_EQ(FindSrvs(h, "x", "", "", Collect, &f), kOk);
  EXPECT_EQ(Urls(f), (std::vector<std::string>{"x://a/1", "x://a/2"}));
  EXPECT_EQ(f.codes, (std::vector<int>{kOk, kOk})) << "no last call after the callback said stop";

  // A callback may not start another search on its own handle.
  struct Ctx {
    // Starts as kOk so that the final check fails both when the callback never runs and when the
    // inner search is let through.
    Error inner = kOk;
  } ctx;
  // The same handle must work again after a callback stopped the search before. The refused inner
  // call must not disturb the outer search, which still returns kOk.
  ASSERT_EQ(FindSrvs(h, "x", "", "",
                     [](Handle *hh, const char *, uint16_t, Error err, void *cookie) {
                       if (err == kOk)
                         static_cast<Ctx *>(cookie)->inner =
                             FindSrvs(hh, "x", "", "", [](Handle *, const char *, uint16_t, Error, void *) { return true; },
                                      nullptr);
                       return true;
                     },
                     &ctx),
            kOk);
  EXPECT_EQ(ctx.inner, kHandleInUse);
  Close(h);
}

Config Multicast(uint16_t port) {
  Config c;
  c.multicast_port = port;
  c.has_interface = true;
  inet_pton(AF_INET, "127.0.0.1", &c.interface_addr);
  return c;
}

// An agent that honours the previous-responder list, as RFC 2608 asks.
ScriptedNet::Script Agent(std::string self, std::vector<std::string> urls, int deaf_rounds = 0) {
  // The count sits behind a shared_ptr because the lambda's copies must share it, and a
  // non-mutable lambda cannot change a value it captured by copy.
  auto heard = std::make_shared<int>(0);
  return [=](const SeenRequest &r) {
    if ((*heard)++ < deaf_rounds) return std::vector<Bytes>{};  // its first requests were lost
    if (("," + r.prlist + ",").find("," + self + ",") != std::string::npos) return std::vector<Bytes>{};
    std::vector<std::pair<uint16_t, std::string>> entries;
    for (auto &u : urls) entries.emplace_back(65535, u);
    return std::vector<Bytes>{Reply(r.xid, entries)};
  };
}

TEST(SlpSearch, MulticastConvergesWithThePreviousResponderList) {
  ScriptedNet net;
  const uint16_t port = ScriptedNet::FreePort();
  // Each agent has its own loopback address on the shared port, since the responder list tells
  // agents apart by address alone.
  auto &a = net.AddMulticast(port, "127.0.0.2", Agent("127.0.0.2", {"x://a/1", "x://shared/0"}));
  auto &b = net.AddMulticast(port, "127.0.0.3", Agent("127.0.0.3", {"x://b/1", "x://shared/0"}));
  auto &late = net.AddMulticast(port, "127.0.0.4", Agent("127.0.0.4", {"x://c/1"}, 1));
  Handle *h = OpenWith(net, Multicast(port));
  const int64_t start = net.now;
  Found f;
  ASSERT_EQ(FindSrvs(h, "hsm.vokl", "", "", Collect, &f), kOk);

  auto urls = Urls(f);
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"x://a/1", "x://b/1", "x://c/1", "x://shared/0"}));
  EXPECT_EQ(f.codes.back(), kLastCall);
  // Round 1 (500 ms) hears a and b; round 2 (1000 ms) hears the late one; round 3 (2000 ms, cut to the
  // 3000 ms time-out) hears no one new.
  ASSERT_EQ(a.seen.size(), 3u);
  EXPECT_EQ(late.seen.size(), 3u);
  const auto &rq = a.seen;
  EXPECT_EQ(rq[0].flags, 0x2000) << "REQUEST-MCAST";
  EXPECT_EQ(rq[0].prlist, "");
  const std::string ab = rq[1].prlist;
  // Either agent may answer first in round 1. Later rounds only append, so the order seen here
  // must be the start of the third list.
  EXPECT_TRUE(ab == "127.0.0.2,127.0.0.3" || ab == "127.0.0.3,127.0.0.2") << ab;
  EXPECT_EQ(rq[2].prlist, ab + ",127.0.0.4");
  for (auto &r : rq) EXPECT_EQ(r.xid, 0x1234) << "one XID for every repeat";
  EXPECT_EQ(net.now, start + 3000);
  EXPECT_EQ(b.seen.size(), 3u);
  Close(h);
}

TEST(SlpSearch, MulticastStopsWhenARepeatBringsNoOneNew) {
  ScriptedNet net;
  const uint16_t port = ScriptedNet::FreePort();
  auto &a = net.AddMulticast(port, "127.0.0.2", Agent("127.0.0.2", {"x://a/1"}));
  Config c = Multicast(port);
  // Far longer than the rounds need, so only the lack of a new responder can end the search. The
  // agent finds itself listed in the second request and stays quiet, ending it at 1500 ms.
  c.timeout_ms = 60000;
  Handle *h = OpenWith(net, c);
  const int64_t start = net.now;
  Found f;
  ASSERT_EQ(FindSrvs(h, "x", "", "", Collect, &f), kOk);
  EXPECT_EQ(Urls(f), std::vector<std::string>{"x://a/1"});
  EXPECT_EQ(a.seen.size(), 2u);
  EXPECT_EQ(net.now, start + 500 + 1000);
  Close(h);
}

// A sender that keeps the client's socket fed (here: one more reply for every URL handed over) cannot
// hold the search past its time-out.
TEST(SlpSearch, ReplyFloodEndsAtTheTimeOut) {
  ScriptedNet net;
  const uint16_t port = ScriptedNet::FreePort();
  auto &a = net.AddMulticast(port, "127.0.0.2", Agent("127.0.0.2", {"x://a/0"}));
  struct Flood {
    ScriptedNet *net;
    // Gives the callback the client's address and XID, taken from the first request this agent
    // saw.
    const ScriptedNet::Peer *agent;
    int fd;
    int sent = 0;
    bool last_call = false;
  } flood{&net, &a, ::socket(AF_INET, SOCK_DGRAM, 0)};
  ASSERT_GE(flood.fd, 0);
  Handle *h = OpenWith(net, Multicast(port));
  const int64_t start = net.now;
  ASSERT_EQ(FindSrvs(h, "x", "", "",
                     [](Handle *, const char *, uint16_t, Error err, void *cookie) {
                       auto *f = static_cast<Flood *>(cookie);
                       if (err != kOk) {
                         f->last_call = err == kLastCall;
                         return false;
                       }
                       if (f->sent == 2000) return false;  // give up: the search would never end
                       // At 100 ms a URL, the 3000 ms run out after about 30 URLs, well under the
                       // 100 allowed below.
                       f->net->now += 100;                 // each URL takes the client a while
                       const SeenRequest &rq = f->agent->seen.front();
                       // The number makes each URL new. A repeated one would be dropped as a
                       // duplicate and the flood would dry up.
                       const Bytes d = Reply(rq.xid, {{1, "x://flood/" + std::to_string(++f->sent)}});
                       sendto(f->fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&rq.from), sizeof rq.from);
                       return true;
                     },
                     &flood),
            kOk);
  ::close(flood.fd);
  EXPECT_TRUE(flood.last_call) << "the search ended by its time-out, with the last call";
  EXPECT_LT(flood.sent, 100);
  // The extra 100 ms allow for one callback that starts just before the time-out and moves the
  // clock past it.
  EXPECT_LE(net.now, start + 3000 + 100);
  Close(h);
}

TEST(SlpSearch, SocketSetUpFailureReachesTheCallback) {
  ScriptedNet net;
  Config c = Multicast(ScriptedNet::FreePort());
  c.interface_index = 999999;  // no such interface
  // Clears the loopback address set by Multicast, leaving the bad index as the only choice of
  // interface.
  c.interface_addr.s_addr = 0;
  Handle *h = OpenWith(net, c);
  Found f;
  EXPECT_EQ(FindSrvs(h, "x", "", "", Collect, &f), kNetworkInitFailed);
  // The callback gets the same error FindSrvs returns, once, and no last call follows it.
  EXPECT_EQ(f.codes, std::vector<int>{kNetworkInitFailed});
  Close(h);
}

}  // namespace
