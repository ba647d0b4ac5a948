// DFindHSM end to end against the emulator's SLP service agent on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "hsm_emulator.h"
#include "qelvolib.h"
#include "seams.h"

namespace {

using hsmemu::EmulatorProcess;

struct Server {
  int port;
  std::string address, name, model;
  bool operator==(const Server &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Server &s) {
  return o << "{" << s.port << " " << s.address << " model=" << s.model << " name=" << s.name << "}";
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_.emplace(EmulatorProcess::Start({.extra = {{"slp-port", "0"}}}));
    agent_port_ = std::stoi(emu_->banner().at("slp_port"));
    UseTargets("127.0.0.1:" + std::to_string(agent_port_));
  }

  static void UseTargets(const std::string &t) { setenv("HSM_SLP_TARGETS", t.c_str(), 1); }

  void Announce(const std::string &url, const std::string &type = "") {
    emu_->Command("slp-add " + (type.empty() ? "" : "type=" + EmulatorProcess::Encode(type) + " ") +
                  EmulatorProcess::Encode(url));
  }

  // Runs DFindHSM; checks the block and the count agree and hands back the records.
  std::vector<Server> Find(uint32_t type, uint32_t filter, int32_t expect_rv = 0) {
    HSM_SERVER_INFO *list = nullptr;
    uint32_t count = 77;
    EXPECT_EQ(DFindHSM(type, filter, &list, &count, 0), expect_rv) << "type " << type << " filter " << std::hex << filter;
    std::vector<Server> out;
    if (count == 0) {
      EXPECT_EQ(list, nullptr);
      return out;
    }
    EXPECT_NE(list, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
      const HSM_SERVER_INFO &r = list[i];
      EXPECT_EQ(r.address[sizeof r.address - 1], 0);
      EXPECT_EQ(r.name[sizeof r.name - 1], 0);
      EXPECT_EQ(r.model[sizeof r.model - 1], 0);
      EXPECT_EQ(r.padding[0] | r.padding[1], 0);
      out.push_back({r.port, r.address, r.name, r.model});
    }
    DFree(list);
    return out;
  }

  std::string AgentInfo(const std::string &key) {
    const std::string info = " " + emu_->Command("slp-info") + " ";
    const size_t at = info.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return info.substr(from, info.find(' ', from) - from);
  }

  std::optional<EmulatorProcess> emu_;
  int agent_port_ = 0;
};

std::vector<std::string> Names(const std::vector<Server> &v) {
  std::vector<std::string> n;
  for (auto &s : v) n.push_back(s.name);
  return n;
}

TEST_F(Discovery, EachTypeAndFilterBit) {
  for (const char *u : {"service:hsm.vokl:ip://127.0.0.1:4433/QRN/qrn1", "service:hsm.vokl:ip://127.0.0.2:4434/QWB/qwb1",
                        "service:hsm.vokl:ip://127.0.0.3:4435/QKV/qkv1", "service:hsm.vokl:ip://127.0.0.4/gzT/gzt1",
                        "service:hsm.vokl:ip://127.0.0.5:1/ZHSM/zhsm1", "service:hsm.vokl:ip://127.0.0.6:2/noslash",
                        "service:hsm.vokl:aap://127.0.1.1:3/QRN/$fennik", "service:hsm.vokl:aap://127.0.1.2:4/QRN/other",
                        "service:hsm.vokl:aap://127.0.1.3:5/$fennik"}) {
    Announce(u);
  }
  using V = std::vector<std::string>;
  const V all_ip = {"qrn1", "qwb1", "qkv1", "gzt1", "zhsm1", "noslash"};
  struct Case {
    uint32_t type, filter;
    V names;
  };
  const Case cases[] = {
      {1, 0x1, {"qrn1"}},
      {1, 0x40000000, {"qwb1", "qkv1", "gzt1", "zhsm1", "noslash"}},
      {1, 0x2, {"qrn1", "qkv1", "gzt1", "zhsm1", "noslash"}},
      {1, 0x4, {"qrn1", "qwb1", "gzt1", "zhsm1", "noslash"}},
      {1, 0x8, {"qrn1", "qwb1", "qkv1", "zhsm1", "noslash"}},
      {1, 0x10, {"qrn1", "qwb1", "qkv1", "gzt1", "noslash"}},
      {1, 0x6, all_ip},
      {1, 0x1 | 0x40000000, all_ip},
      {1, 0x80000000, all_ip},
      {2, 0x1, {"$fennik", "$fennik"}},
      {2, 0x40000000, {"other"}},
      {2, 0x2 | 0x4 | 0x8 | 0x10, {}},  // model tests are for type 1 only
      {2, 0x80000000, {"$fennik", "other", "$fennik"}},
      {QX_FIND_SRVC_TYPE_ALL, QX_FIND_FILTER_TYPE_ALL,
       {"qrn1", "qwb1", "qkv1", "gzt1", "zhsm1", "noslash", "$fennik", "other", "$fennik"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Names(Find(c.type, c.filter)), c.names) << "type " << c.type << " filter 0x" << std::hex << c.filter;
  }

  // Whole records: port (0 when absent), address, model and name; a part without "/" is all name.
  const auto ip = Find(1, 0x80000000);
  ASSERT_EQ(ip.size(), 6u);
  EXPECT_EQ(ip[0], (Server{4433, "127.0.0.1", "qrn1", "QRN"}));
  EXPECT_EQ(ip[3], (Server{0, "127.0.0.4", "gzt1", "gzT"}));
  EXPECT_EQ(ip[5], (Server{2, "127.0.0.6", "noslash", ""}));
  const auto aap = Find(2, 0x1);
  ASSERT_EQ(aap.size(), 2u);
  EXPECT_EQ(aap[0], (Server{3, "127.0.1.1", "$fennik", "QRN"}));
  EXPECT_EQ(aap[1], (Server{5, "127.0.1.3", "$fennik", ""}));
}

TEST_F(Discovery, LongTextsAreCut) {
  const std::string name40 = "n123456789012345678901234567890123456789";
  ASSERT_EQ(name40.size(), 40u);
  const std::string long_part(260, 'A');
  Announce("service:hsm.vokl:ip://127.0.0.1:4433/QRN/" + name40);
  Announce("service:hsm.vokl:ip://hsm-with-a-long-name.example:7/M123456789012345678901234567890123456/x");
  // The service part is cut at 255 characters before it is split: the "/" at 261 is gone.
  Announce("service:hsm.vokl:ip://127.0.0.1:9/" + long_part + "/QRN");
  const auto found = Find(1, 0x80000000);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (Server{4433, "127.0.0.1", name40.substr(0, 32), "QRN"}));
  EXPECT_EQ(found[1], (Server{7, "hsm-with-a-long", "x", "M1234567890123456789012345678901"}));
  EXPECT_EQ(found[2], (Server{9, "127.0.0.1", std::string(32, 'A'), ""}));
}

TEST_F(Discovery, KeepsAtMost160Servers) {
  emu_->Command("slp-add-many type=hsm.vokl:ip count=170 model=QRN name=hsm");
  const auto found = Find(1, 0x1);
  ASSERT_EQ(found.size(), 160u);
  for (size_t i = 0; i < found.size(); ++i) ASSERT_EQ(found[i].name, "hsm" + std::to_string(i));
  // Those the filter drops do not count against the cap.
  emu_->Command("slp-clear");
  emu_->Command("slp-add-many type=hsm.vokl:ip count=100 model=QWB name=w");
  emu_->Command("slp-add-many type=hsm.vokl:ip count=160 model=QRN name=q");
  const auto qrn = Find(1, 0x1);
  ASSERT_EQ(qrn.size(), 160u);
  EXPECT_EQ(qrn.back().name, "q159");
}

TEST_F(Discovery, MalformedUrlsAreSkipped) {
  Announce("garbage without a scheme", "service:hsm.vokl:ip");
  Announce("service:hsm.vokl:ip://:4433/QRN/nohost");
  Announce("service:hsm.vokl:ip://127.0.0.1:99999/QRN/badport");
  Announce("service:hsm.vokl:ip://127.0.0.1:4433/QRN/good");
  EXPECT_EQ(Names(Find(1, 0x80000000)), std::vector<std::string>{"good"});
}

TEST_F(Discovery, NothingFound) {
  EXPECT_TRUE(Find(1, 0x80000000).empty());  // the agent knows no HSM
  Announce("service:hsm.vokl:aap://127.0.0.1/X/y");
  EXPECT_TRUE(Find(1, 0x80000000).empty());  // only of the other type
  EXPECT_EQ(AgentInfo("requests"), "2");
  UseTargets("127.0.0.1:" + std::to_string(agent_port_) + ";127.0.0.1:1");  // a second target with nobody there
  EXPECT_EQ(Names(Find(2, 0x80000000)), std::vector<std::string>{"y"});
  UseTargets("127.0.0.1:1");
  EXPECT_TRUE(Find(2, 0x80000000).empty());
}

// A reply cut by its sender (OVERFLOW) still gives the entries that arrived whole.
TEST_F(Discovery, OverflowedReplyKeepsWhatArrived) {
  emu_->Command("slp-add-many type=hsm.vokl:ip count=20 model=QRN name=o");
  emu_->Command("slp-config max-datagram=300");  // room for 5 entries of 50 bytes after the 20-byte header
  EXPECT_EQ(Names(Find(1, 0x1)), (std::vector<std::string>{"o0", "o1", "o2", "o3", "o4"}));
  EXPECT_EQ(AgentInfo("overflowed"), "1");
}

// An agent that does not serve our scope answers with an error: nothing found, and no failure.
TEST_F(Discovery, ForeignScopeFindsNothing) {
  Announce("service:hsm.vokl:ip://127.0.0.1:4433/QRN/a");
  setenv("HSM_SLP_SCOPES", "lab", 1);
  EXPECT_TRUE(Find(1, 0x1).empty());
  setenv("HSM_SLP_SCOPES", "lab, default", 1);
  EXPECT_EQ(Names(Find(1, 0x1)), std::vector<std::string>{"a"});
  EXPECT_EQ(AgentInfo("replies"), "2");
}

TEST_F(Discovery, ArgumentsAreCheckedBeforeAnyTraffic) {
  struct Case {
    uint32_t type, filter;
  };
  const Case bad[] = {{QX_FIND_SRVC_TYPE_ALL, 0x1}, {QX_FIND_SRVC_TYPE_ALL, 0x40000000}, {1, 0}, {1, 0x20},
                      {2, 0x3FFFFFE0}, {0, 0x80000000}, {4, 0x80000000}};
  for (const Case &c : bad) {
    HSM_SERVER_INFO *sentinel = reinterpret_cast<HSM_SERVER_INFO *>(0x1234);
    HSM_SERVER_INFO *list = sentinel;
    uint32_t count = 99;
    EXPECT_EQ(DFindHSM(c.type, c.filter, &list, &count, 0), D_INVALID_PARAM) << c.type << " " << c.filter;
    EXPECT_EQ(list, sentinel) << "the caller's pointer is left alone";
  }
  uint32_t count;
  HSM_SERVER_INFO *list;
  EXPECT_EQ(DFindHSM(1, 0x1, nullptr, &count, 0), D_INVALID_PARAM);
  EXPECT_EQ(DFindHSM(1, 0x1, &list, nullptr, 0), D_INVALID_PARAM);
  EXPECT_EQ(AgentInfo("requests"), "0");
}

TEST_F(Discovery, SettingsAndSocketFailures) {
  setenv("HSM_SLP_TIMEOUT_MS", "soon", 1);
  Find(1, 0x1, D_INTERNAL_ERROR);
  unsetenv("HSM_SLP_TIMEOUT_MS");
  UseTargets("127.0.0.1:notaport");
  Find(1, 0x1, D_INTERNAL_ERROR);
  // Multicast through an interface address this host does not have: no socket can be set up.
  unsetenv("HSM_SLP_TARGETS");
  setenv("HSM_SLP_INTERFACE", "192.0.2.1", 1);
  Find(1, 0x1, D_SLP_INTERNAL_ERROR);
  EXPECT_EQ(AgentInfo("requests"), "0");
}

TEST_F(Discovery, MulticastOnLoopback) {
  emu_->Command("slp-multicast on interface=127.0.0.1");
  Announce("service:hsm.vokl:ip://127.0.0.1:4433/QRN/mc1");
  unsetenv("HSM_SLP_TARGETS");
  setenv("HSM_SLP_INTERFACE", "127.0.0.1", 1);
  // The agent listens on its own port of the SLP group. Time runs on a fake clock: a poll that finds
  // nothing within a second of real time (ample for the agent on loopback, even on a busy machine)
  // counts as the whole wait the search asked for.
  int64_t now = 0;
  qelvo::seams::SetClock([&] { return now; });
  qelvo::slp::Hooks hooks;
  hooks.poll = [&](pollfd *fds, nfds_t n, int timeout) {
    const int r = ::poll(fds, n, timeout < 1000 ? timeout : 1000);
    if (r == 0) now += timeout;
    return r;
  };
  qelvo::SetSlpTestHooks(hooks, static_cast<uint16_t>(agent_port_));
  const auto found = Find(1, 0x1);
  qelvo::SetSlpTestHooks({}, 0);
  qelvo::seams::SetClock(nullptr);
  EXPECT_EQ(found, (std::vector<Server>{{4433, "127.0.0.1", "mc1", "QRN"}}));
  // First request answered; the repeat carried the agent's address in the PRList and was not.
  EXPECT_EQ(AgentInfo("requests"), "2");
  EXPECT_EQ(AgentInfo("silenced"), "1");
}

}  // namespace
