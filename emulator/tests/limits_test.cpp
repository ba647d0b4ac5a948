// The emulator under clients that misbehave: connections that never send their hello, clients that
// never read their replies, more connections than the cap. A normal client is served all the while, and
// the emulator's threads and memory stay bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hsm_emulator.h"
#include "wire_client.h"

namespace {

using namespace wiretest;

// A field of /proc/<pid>/status (Threads, VmRSS in kB).
int64_t ProcStatus(pid_t pid, const std::string &field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

hsmemu::EmulatorProcess StartWith(std::vector<std::pair<std::string, std::string>> extra) {
  // Under AddressSanitizer freed memory waits in a quarantine before it is used again; a small one lets
  // the resident size follow what the emulator really holds.
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=8";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
  auto emu = hsmemu::EmulatorProcess::Start({.users = {{"alice", "pw", 0xFFFFFFFF}}, .extra = std::move(extra)});
  if (asan) {
    setenv("ASAN_OPTIONS", asan, 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  return emu;
}

// A logged-in client asks for the information text and gets it.
bool ServesANormalClient(hsmemu::EmulatorProcess &emu) {
  auto c = LoggedIn(emu, "alice", "pw");
  if (!c) return false;
  Reply info = Ask(*c, 1, {});
  return info.ok && info.id == 0 && info.text().rfind("Core Crypto Engine", 0) == 0;
}

TEST(EmulatorLimits, ServesANormalClientWhileAThousandStallAndTwentyNeverRead) {
  // Long enough for all of them to be connected and the normal client served before the first runs out,
  // also on a busy machine.
  auto emu = StartWith({{"first-message-timeout", "5000"}, {"idle-timeout", "2000"}});
  ASSERT_TRUE(ServesANormalClient(emu));
  const int64_t threads_before = ProcStatus(emu.pid(), "Threads");
  const int64_t rss_before = ProcStatus(emu.pid(), "VmRSS");

  // 1,000 connections that say nothing.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<Client>();
    ASSERT_TRUE(c->Connect(emu.host(), emu.port())) << i;
    silent.push_back(std::move(c));
  }
  // 20 clients that ask for 64 KiB of random bytes 200 times over and read none of it.
  std::vector<std::unique_ptr<Client>> deaf;
  for (int i = 0; i < 20; ++i) {
    auto c = LoggedIn(emu, "alice", "pw");
    ASSERT_NE(c, nullptr) << i;
    Bytes burst;
    for (int k = 0; k < 200; ++k) {
      Bytes h = Header(15, 65536);
      burst.insert(burst.end(), h.begin(), h.end());
    }
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT;  // as much as the emulator takes: it stops reading once stuck
    send(c->fd(), burst.data(), burst.size(), flags);
    deaf.push_back(std::move(c));
  }
  emu.WaitCounter("connections_pending", 1000, "ge");

  ASSERT_TRUE(ServesANormalClient(emu));
  EXPECT_EQ(emu.Counter("connections_pending"), 1000);
  // Connections without a hello hold no thread; each client that does not read holds one.
  EXPECT_LT(ProcStatus(emu.pid(), "Threads"), threads_before + 20 + 8);
  // What a client that does not read can make the emulator hold is a reply or two.
  EXPECT_LT(ProcStatus(emu.pid(), "VmRSS") - rss_before, 64 * 1024);

  // Their time runs out: the silent ones at the first-message deadline, the deaf ones once no reply moves.
  EXPECT_EQ(emu.WaitCounter("first_message_timeouts", 1000, "ge", 30000), 1000);
  EXPECT_EQ(emu.WaitCounter("sessions_open", 0, "eq", 30000), 0);
  EXPECT_EQ(emu.Counter("connections_pending"), 0);
  EXPECT_GE(emu.Counter("idle_timeouts"), 20);
  EXPECT_TRUE(silent.front()->PeerClosed());
  ASSERT_TRUE(ServesANormalClient(emu));
}

TEST(EmulatorLimits, ConnectionsPastTheCapAreRefusedAsOverloaded) {
  auto emu = StartWith({{"max-connections", "3"}});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(LoggedIn(emu, "alice", "pw"));
    ASSERT_NE(held.back(), nullptr);
  }
  for (uint16_t type : {0, 1}) {
    auto extra = Open(emu, type);  // the hello (and TLS) are answered ...
    ASSERT_NE(extra, nullptr) << type;
    Reply login = Ask(*extra, 17, {}, -13);  // ... and the first request refused: "server overloaded"
    EXPECT_TRUE(login.is_error(5304)) << type;
    EXPECT_TRUE(extra->PeerClosed()) << type;
  }
  EXPECT_EQ(emu.Counter("refused_overloaded"), 2);
  held.pop_back();
  emu.WaitCounter("sessions_open", 2, "eq");
  EXPECT_TRUE(ServesANormalClient(emu));
}

// Past the cap a connection costs no thread: 400 that say hello (half of them asking for TLS) and then keep
// quiet are refused by the accept loop itself, and a client that goes on is answered "server overloaded".
TEST(EmulatorLimits, ConnectionsPastTheCapHoldNoThread) {
  auto emu = StartWith({{"max-connections", "2"}});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(LoggedIn(emu, "alice", "pw"));
    ASSERT_NE(held.back(), nullptr);
  }
  const int64_t threads_before = ProcStatus(emu.pid(), "Threads");
  std::vector<std::unique_ptr<Client>> quiet;
  for (int i = 0; i < 400; ++i) {
    auto c = std::make_unique<Client>();
    ASSERT_TRUE(c->Connect(emu.host(), emu.port())) << i;
    ASSERT_TRUE(c->Hello(static_cast<uint16_t>(i % 2))) << i;  // the hello is answered
    quiet.push_back(std::move(c));
  }
  EXPECT_EQ(emu.WaitCounter("refused_overloaded", 400, "ge"), 400);
  EXPECT_LT(ProcStatus(emu.pid(), "Threads"), threads_before + 4);
  EXPECT_EQ(emu.Counter("sessions_open"), 2);
  // One of them over TLS goes on: the handshake is made and its first request refused.
  ASSERT_TRUE(quiet[1]->StartTls());
  Reply login = Ask(*quiet[1], 17, {}, -13);
  EXPECT_TRUE(login.is_error(5304));
  EXPECT_TRUE(quiet[1]->PeerClosed());
  held.pop_back();
  emu.WaitCounter("sessions_open", 1, "eq");
  EXPECT_TRUE(ServesANormalClient(emu));
}

// The check against the cap and the count of connections served are one step: a crowd that arrives at once
// never takes more places than the cap, and every one past it is refused.
TEST(EmulatorLimits, ACrowdArrivingAtOnceNeverPassesTheCap) {
  auto emu = StartWith({{"max-connections", "20"}});
  constexpr int kCrowd = 120;
  std::vector<std::unique_ptr<Client>> crowd(kCrowd);
  for (auto &c : crowd) {
    c = std::make_unique<Client>();
    ASSERT_TRUE(c->Connect(emu.host(), emu.port()));
  }
  // Every hello goes out before any answer is read, so that they complete together.
  Bytes hello;
  Le32(hello, 0x48454C4F);
  hello.insert(hello.end(), {0, 0, 1, 0});
  for (auto &c : crowd) ASSERT_TRUE(c->SendRaw(hello));
  int served = 0, refused = 0;
  for (auto &c : crowd) {
    uint8_t answer[4];
    ASSERT_TRUE(c->RecvExact(answer, 4));
    if (c->Login("alice", "pw").id == -13) {
      ++served;
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(served, 20);
  EXPECT_EQ(refused, kCrowd - 20);
  EXPECT_EQ(emu.Counter("sessions_peak"), 20);
  EXPECT_EQ(emu.Counter("refused_overloaded"), kCrowd - 20);
}

TEST(EmulatorLimits, AnIdleConnectionAndAHelloThatNeverEndsAreLetGo) {
  auto emu = StartWith({{"first-message-timeout", "300"}, {"idle-timeout", "300"}});
  auto idle = LoggedIn(emu, "alice", "pw");
  ASSERT_NE(idle, nullptr);
  Client half;
  ASSERT_TRUE(half.Connect(emu.host(), emu.port()));
  ASSERT_TRUE(half.SendRaw(Bytes{0x4F, 0x4C, 0x45}));  // three bytes of the hello
  EXPECT_TRUE(half.PeerClosed());
  EXPECT_TRUE(idle->PeerClosed());
  EXPECT_EQ(emu.Counter("first_message_timeouts"), 1);
  EXPECT_EQ(emu.Counter("idle_timeouts"), 1);
}

// A fault aimed at a request that has no reply of its own would never fire, or fire on nothing: it is
// refused when set.
TEST(EmulatorLimits, AReplyFaultOnARequestWithoutAReplyIsRefused) {
  auto emu = StartWith({});
  for (int opcode : {40001, 40002, 40006, 49001, -2}) {
    try {
      emu.Command("fault refusal 5002 uses=1 opcode=" + std::to_string(opcode));
      ADD_FAILURE() << "accepted for " << opcode;
    } catch (const hsmemu::EmulatorError &e) {
      EXPECT_NE(std::string(e.what()).find("has no reply of its own"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(emu.Command("faults"), "");
  emu.Command("fault refusal 5002 uses=1 opcode=40003");  // the map request has its reply
  emu.Command("fault stall 1 opcode=40001");              // not a fault of a reply
  EXPECT_EQ(emu.Command("faults"), "refusal=5002,uses=1,opcode=40003 stall=1,opcode=40001");
}

}  // namespace
