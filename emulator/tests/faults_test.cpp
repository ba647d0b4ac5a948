// Fault switches, bad input from clients, many sessions at once, several instances, the control channel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "hsm_emulator.h"
#include "test_pki.h"
#include "wire_client.h"

using hsmemu::EmulatorProcess;
using wiretest::Bytes;
using wiretest::Client;
using wiretest::Open;

namespace {

TEST(FaultsTest, ReplyFaultsApplyToTheChosenRequest) {
  auto emu = EmulatorProcess::Start({.users = {{"u", "p", 0x80}}});
  auto c = Open(emu);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Login("u", "p").id, -13);

  // A chosen refusal code for the next request of opcode 1 only; then normal service.
  emu.RefuseNext(5304, 1);
  ASSERT_TRUE(c->Send(-4, 1, {9}));
  EXPECT_EQ(c->Read().id, -4);
  ASSERT_TRUE(c->Send(1, -2371));
  EXPECT_TRUE(c->Read().is_error(5304));
  ASSERT_TRUE(c->Send(1, -2371));
  EXPECT_EQ(c->Read().id, 0);

  // The third request of opcode 1 from now: two pass, the third is refused, the fourth served.
  emu.RefuseAfter(5021, 1, 2);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(c->Send(1, -2371));
    EXPECT_EQ(c->Read().is_error(5021), i == 2) << i;
  }

  // Refused as soon as the header is in, before the body: the body is still read, so the connection
  // goes on in step for a client that sends it all.
  emu.SetFault("early-refusal", 5022, 1, 25);
  ASSERT_TRUE(c->Send(25, 100000, {}));
  EXPECT_TRUE(c->Read().is_error(5022));
  ASSERT_TRUE(c->SendRaw(Bytes(100000, 'b')));
  ASSERT_TRUE(c->Send(1, -2371));
  EXPECT_EQ(c->Read().id, 0);

  // A malformed length word in the next reply.
  emu.SetFault("reply-length", -5, 1);
  ASSERT_TRUE(c->Send(1, -2371));
  auto r = c->Read();
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.len, -5);

  // Byte by byte: the reply still arrives whole and in order.
  emu.SetFault("trickle", 1);
  ASSERT_TRUE(c->Send(-4, 5, wiretest::B("abcde")));
  r = c->Read();
  EXPECT_EQ(r.text(), "abcde");
  emu.ClearFault("trickle");

  // Dropped in the middle of a reply: part of it, then the end of the connection.
  emu.SetFault("drop-mid-reply", 1, 1);
  ASSERT_TRUE(c->Send(-4, 10, Bytes(10, 'x')));
  uint8_t buf[64];
  size_t got = 0;
  long n;
  while ((n = c->RecvSome(buf + got, sizeof buf - got)) > 0) got += static_cast<size_t>(n);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 18u);
  EXPECT_EQ(emu.Counter("dropped_replies"), 1);
}

TEST(FaultsTest, ConnectionAndLoginFaults) {
  auto emu = EmulatorProcess::Start({.users = {{"u", "p", 0x80}}});
  // Closed port: connections are refused until the fault is cleared.
  emu.SetFault("refuse");
  Client refused;
  EXPECT_FALSE(refused.Connect(emu.host(), emu.port()));
  emu.ClearFault("refuse");
  auto back = Open(emu);
  EXPECT_TRUE(back);

  emu.SetFault("close-on-accept", 1, 1);
  Client closed;
  ASSERT_TRUE(closed.Connect(emu.host(), emu.port()));
  EXPECT_FALSE(closed.Hello(0));

  emu.SetFault("drop-after-hello", 1, 1);
  Client dropped;
  ASSERT_TRUE(dropped.Connect(emu.host(), emu.port()));
  EXPECT_FALSE(dropped.Hello(1));

  // Login faults: a wrong scheme id, an oversized challenge, a bad final id.
  struct Row {
    const char* fault;
    int64_t value;
    int32_t challenge_id, challenge_len, final_id;
  } rows[] = {{"challenge-id", 7, 7, 16, -1}, {"challenge-len", 65, 0, 65, -1}, {"login-final-id", 5, 0, 16, 5}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.fault);
    emu.SetFault(row.fault, row.value, 1);
    auto c = Open(emu);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(17, -13));
    auto ch = c->Read(true);
    EXPECT_EQ(ch.id, row.challenge_id);
    EXPECT_EQ(ch.len, row.challenge_len);
    if (row.final_id >= 0) {
      auto r = wiretest::PasswordResponse(0, "p", ch.body);
      Bytes answer(r.begin(), r.end());
      auto u = wiretest::Pad16("u");
      answer.insert(answer.end(), u.begin(), u.end());
      ASSERT_TRUE(c->SendRaw(answer));
      auto fin = c->Read();
      EXPECT_EQ(fin.id, row.final_id);
    }
  }
}

TEST(FaultsTest, StallKeepsTheConnectionOpenWithoutAnswering) {
  auto emu = EmulatorProcess::Start();
  auto c = Open(emu);
  ASSERT_TRUE(c);
  emu.SetFault("stall", 1, 1);
  ASSERT_TRUE(c->Send(1, 0));
  EXPECT_EQ(emu.WaitCounter("stalled", 1), 1);
  pollfd p{c->fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing was sent
}

TEST(BadInputTest, MalformedInputClosesOnlyThatConnection) {
  auto emu = EmulatorProcess::Start({.extra = {{"max-request", "1024"}}});
  auto healthy = Open(emu);
  ASSERT_TRUE(healthy);

  struct Row {
    const char* what;
    Bytes bytes;
    bool after_hello;
  } rows[] = {
      {"garbage instead of a hello", wiretest::B("GET / HTTP/1.1\r\n\r\n"), false},
      {"hello of version 2", {0x4F, 0x4C, 0x45, 0x48, 0, 0, 2, 0}, false},
      {"negative body length", wiretest::Header(-4, -20), true},
      {"body above the limit", wiretest::Header(-4, 4096), true},
      {"huge length", wiretest::Header(-4, 0x7FFFFFF0), true},
      {"short header, then the end", {1, 0, 0}, true},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    Client c;
    ASSERT_TRUE(c.Connect(emu.host(), emu.port()));
    if (row.after_hello) {
      ASSERT_TRUE(c.Hello(0));
    }
    ASSERT_TRUE(c.SendRaw(row.bytes));
    if (std::string(row.what).rfind("short", 0) == 0) {
      shutdown(c.fd(), SHUT_WR);
    }
    EXPECT_TRUE(c.PeerClosed());
  }
  EXPECT_EQ(emu.WaitCounter("bad_input", 5), 5);
  ASSERT_TRUE(healthy->Send(1, -2371));
  EXPECT_EQ(healthy->Read().id, 0);
  EXPECT_EQ(emu.WaitCounter("sessions_open", 1, "eq"), 1);
}

TEST(LoadTest, ServesManySessionsAtOnce) {
  constexpr int kSessions = 256;
  auto emu = EmulatorProcess::Start({.scheme = "cmac", .users = {{"u", "p", 0x80}}});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kSessions; ++i) {
    auto c = Open(emu);
    ASSERT_TRUE(c) << i;
    clients.push_back(std::move(c));
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kSessions; i += 16) {
        Client& c = *clients[static_cast<size_t>(i)];
        if (c.Login("u", "p").id != -13) continue;
        bool ok = true;
        for (int k = 0; k < 20 && ok; ++k) ok = c.Send(1, -2371) && c.Read().id == 0;
        if (ok) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kSessions);
  EXPECT_GE(emu.Counter("sessions_peak"), kSessions);
  EXPECT_EQ(emu.Counter("logins"), kSessions);
}

TEST(InstancesTest, SeveralInstancesOnLoopbackAddresses) {
  auto a = EmulatorProcess::Start({.address = "127.0.0.1", .name = "node-a"});
  auto b = EmulatorProcess::Start({.address = "127.0.0.2", .name = "node-b"});
  for (auto* emu : {&a, &b}) {
    auto c = Open(*emu);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(1, 0));
    std::string text = c->Read().text();
    EXPECT_NE(text.find(emu == &a ? "node-a" : "node-b"), std::string::npos);
    EXPECT_EQ(emu->Counter("connections"), 1);
  }
}

TEST(ControlTest, ProtocolAndFixtureBehaviour) {
  auto emu = EmulatorProcess::Start();
  EXPECT_EQ(emu.Command("ping"), "pong");
  EXPECT_THROW(emu.Command("no-such-command"), hsmemu::EmulatorError);
  // Any byte travels percent-encoded.
  std::string odd = "a b=c%d\x01";
  emu.AddUser({"odd user", odd, 5});
  auto st = emu.GetUser("odd user");
  EXPECT_TRUE(emu.PasswordIs("odd user", odd));
  EXPECT_FALSE(emu.PasswordIs("odd user", "a b"));
  EXPECT_EQ(st.mask, 5u);
  EXPECT_THROW(emu.AddUser({"odd user", "x"}), hsmemu::EmulatorError);
  EXPECT_THROW(emu.AddUser({"seventeen-chars-x", "x"}), hsmemu::EmulatorError);
  EXPECT_THROW(emu.WaitCounter("never", 1, "ge", 10), hsmemu::EmulatorError);

  // Options a test gives that the emulator does not know stop the start with an error.
  EXPECT_THROW(EmulatorProcess::Start({.extra = {{"no-such-option", "1"}}}), hsmemu::EmulatorError);
  EXPECT_THROW(EmulatorProcess::Start({.address = "10.0.0.1"}), hsmemu::EmulatorError);

  // Stop is clean, idempotent and leaves no zombie.
  pid_t pid = emu.pid();
  EXPECT_EQ(emu.Stop(), 0);
  EXPECT_EQ(emu.Stop(), 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_THROW(emu.Command("ping"), hsmemu::EmulatorError);
}

TEST(StateDirTest, UsersAndTokensSurviveARestart) {
  auto pki_dir = hsmemu::TestPki::Create();  // only for its temporary folder
  std::string dir = pki_dir.dir + "/state";
  std::string token(32, 't');
  {
    auto emu = EmulatorProcess::Start({.users = {{"keep", "before", 0x80}}, .extra = {{"state-dir", dir}}});
    emu.UpdateUser({"keep", "after pass", 0x44, false, true});
    emu.AddUser({"new", "n", 1});
    emu.AddOtp("new", "111");
    emu.AddToken({token, 0x20, "new"});
    EXPECT_EQ(emu.Stop(), 0);
  }
  struct stat st{};
  ASSERT_EQ(stat((dir + "/users.state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Passwords are kept only as the keys logins check, never as their text.
  std::ifstream file(dir + "/users.state");
  std::string kept((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept.find("after"), std::string::npos);
  EXPECT_EQ(kept.find("before"), std::string::npos);
  // The kept state wins over the --user given again at start.
  auto emu = EmulatorProcess::Start({.users = {{"keep", "before", 0x80}}, .extra = {{"state-dir", dir}}});
  auto keep = emu.GetUser("keep");
  EXPECT_TRUE(emu.PasswordIs("keep", "after pass"));
  EXPECT_EQ(keep.mask, 0x44u);
  EXPECT_TRUE(keep.must_change);
  EXPECT_EQ(emu.GetUser("new").otps, 1);
  auto c = Open(emu, 0x4000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TokenLogin(token).id, -13);
}

TEST(StateDirTest, DamagedStateStopsTheStart) {
  auto pki_dir = hsmemu::TestPki::Create();
  std::string dir = pki_dir.dir;
  FILE* f = std::fopen((dir + "/users.state").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("user only-a-name\n", f);
  std::fclose(f);
  EXPECT_THROW(EmulatorProcess::Start({.extra = {{"state-dir", dir}}}), hsmemu::EmulatorError);
}

}  // namespace
