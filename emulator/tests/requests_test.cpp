// The core requests and the reply shapes: user mask and password, date, unknown opcodes, notify data and
// the log stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hsm_emulator.h"
#include "wire_client.h"

using hsmemu::EmulatorProcess;
using wiretest::Bytes;
using wiretest::Client;
using wiretest::Field;
using wiretest::LoggedIn;

namespace {

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

uint32_t MaskSeenBy(wiretest::Client& c, const std::string& user) {
  if (!c.Send(30, 17, Field(user, 17))) return 0xDEADBEEF;
  auto r = c.Read();
  if (r.id != 0 || r.body.size() != 4) return 0xDEADBEEF;
  return r.body[0] | (r.body[1] << 8) | (r.body[2] << 16) | (static_cast<uint32_t>(r.body[3]) << 24);
}

TEST(RequestsTest, UserMaskAndPasswordRequestsFollowPermissions) {
  auto emu = EmulatorProcess::Start({.users = {{"admin", "a", 16}, {"plain", "p", 0x40}, {"other", "o", 0}}});
  auto admin = LoggedIn(emu, "admin", "a", 1);
  auto plain = LoggedIn(emu, "plain", "p", 1);
  ASSERT_TRUE(admin && plain);

  // Request 23: the low four bits are the caller's trust in the named user; the other bits become the
  // named user's mask only when the caller administers users.
  Bytes mask_body = Field("other", 17);
  wiretest::Le32(mask_body, 0x1234);
  ASSERT_TRUE(plain->Send(23, 21, mask_body));
  EXPECT_EQ(plain->Read().id, 0);
  EXPECT_EQ(emu.GetUser("other").mask, 0u);
  EXPECT_EQ(MaskSeenBy(*plain, "other"), 0x4u);
  ASSERT_TRUE(admin->Send(23, 21, mask_body));
  EXPECT_EQ(admin->Read().id, 0);
  EXPECT_EQ(emu.GetUser("other").mask, 0x1230u);
  EXPECT_EQ(MaskSeenBy(*admin, "other"), 0x1234u);
  EXPECT_EQ(MaskSeenBy(*plain, "other"), 0x1234u);

  Bytes pwd_body = Concat(Field("other", 17), Field("sixteen-chars-xx", 17));
  ASSERT_TRUE(plain->Send(37, 34, pwd_body));
  EXPECT_TRUE(plain->Read().is_error(5002));
  ASSERT_TRUE(admin->Send(37, 34, pwd_body));
  EXPECT_EQ(admin->Read().id, 0);
  EXPECT_TRUE(emu.PasswordIs("other", "sixteen-chars-xx"));
  // A password of 17 characters could never be typed into a login: refused by the policy check.
  ASSERT_TRUE(admin->Send(37, 34, Concat(Field("other", 17), Field("seventeen-chars-x", 17))));
  EXPECT_TRUE(admin->Read().is_error(5177));
  // A user may set the own password with request 37 too; unknown users give 5020; a short body 5021.
  ASSERT_TRUE(plain->Send(37, 34, Concat(Field("plain", 17), Field("p2", 17))));
  EXPECT_EQ(plain->Read().id, 0);
  ASSERT_TRUE(admin->Send(37, 34, Concat(Field("ghost", 17), Field("x", 17))));
  EXPECT_TRUE(admin->Read().is_error(5020));
  ASSERT_TRUE(admin->Send(23, 4, Bytes(4, 0)));
  EXPECT_TRUE(admin->Read().is_error(5021));

  // Passwords travel only inside TLS.
  auto clear = LoggedIn(emu, "admin", "a");
  ASSERT_TRUE(clear);
  ASSERT_TRUE(clear->Send(37, 34, pwd_body));
  EXPECT_TRUE(clear->Read().is_error(5010));

  // Without a login these requests are refused.
  auto anon = LoggedIn(emu, "", "");
  ASSERT_TRUE(anon);
  ASSERT_TRUE(anon->Send(23, 21, mask_body));
  EXPECT_TRUE(anon->Read().is_error(5002));
}

TEST(RequestsTest, SetDateTimeStoresTheCalendarValues) {
  auto emu = EmulatorProcess::Start({.users = {{"u", "p", 0x80}}});
  auto c = LoggedIn(emu, "u", "p");
  ASSERT_TRUE(c);
  EXPECT_EQ(emu.Command("date"), "unset");
  ASSERT_TRUE(c->Send(511, 8, {0x05, 0x00, 0x03, 0xE8, 0x07, 0x0E, 0x07, 0x09}));
  EXPECT_EQ(c->Read().id, 0);
  EXPECT_EQ(emu.Command("date"), "2024-03-05 14:07:09");
  ASSERT_TRUE(c->Send(511, 8, {0x05, 0x00, 13, 0xE8, 0x07, 0x0E, 0x07, 0x09}));  // month 13
  EXPECT_TRUE(c->Read().is_error(5021));
}

TEST(RequestsTest, UnknownOpcodeIsRefusedAndTheConnectionGoesOn) {
  auto emu = EmulatorProcess::Start({.users = {{"u", "p", 0x80}}});
  auto c = LoggedIn(emu, "u", "p");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(424242, 5, wiretest::B("hello")));
  EXPECT_TRUE(c->Read().is_error(5019));
  ASSERT_TRUE(c->Send(1, -2371));
  EXPECT_EQ(c->Read().id, 0);
  EXPECT_EQ(emu.Counter("requests.unknown"), 1);
}

TEST(RequestsTest, NotifyDataIsEchoedWholeOrInFragments) {
  auto emu = EmulatorProcess::Start({.users = {{"u", "p", 0x80}}});
  auto c = LoggedIn(emu, "u", "p", 1);
  ASSERT_TRUE(c);
  Bytes data(2500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(c->Send(-4, static_cast<int32_t>(data.size()), data));
  auto r = c->Read();
  EXPECT_EQ(r.id, -4);
  EXPECT_EQ(r.body, data);

  emu.SetFault("notify-fragment", 1000);
  ASSERT_TRUE(c->Send(-4, static_cast<int32_t>(data.size()), data));
  Bytes joined;
  std::vector<int32_t> lengths;
  for (;;) {
    auto f = c->Read();
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.id, -4);
    lengths.push_back(f.len);
    joined.insert(joined.end(), f.body.begin(), f.body.end());
    if ((f.len & 0x40000000) == 0) break;
  }
  EXPECT_EQ(lengths, (std::vector<int32_t>{1000 | 0x40000000, 1000 | 0x40000000, 500}));
  EXPECT_EQ(joined, data);
}

TEST(RequestsTest, LogStreamDeliversRecordsAndEnds) {
  auto emu = EmulatorProcess::Start({.users = {{"mon", "p", 32}, {"nolog", "p", 64}}});
  emu.PushLog("before the stream");
  auto denied = LoggedIn(emu, "nolog", "p");
  ASSERT_TRUE(denied);
  ASSERT_TRUE(denied->Send(500, 0));
  EXPECT_TRUE(denied->Read().is_error(5002));

  auto c = LoggedIn(emu, "mon", "p");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(500, 0));
  auto r = c->Read();
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.len, 0);
  // The stream carries the lines added from now on (requests of other sessions among them), never the
  // ones before it.
  auto next_text = [&](const std::string& wanted) {
    for (;;) {
      auto f = c->Read();
      if (!f.ok || f.id != -3) return f;
      EXPECT_EQ(f.text().find("before the stream"), std::string::npos);
      if (f.text() == wanted + std::string(1, '\0')) return f;
    }
  };
  emu.PushLog("first record");
  r = next_text("first record");
  EXPECT_EQ(r.id, -3);
  EXPECT_EQ(r.body, wiretest::B(std::string("first record\0", 13)));
  // One listener at a time by default.
  auto second = LoggedIn(emu, "mon", "p");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Send(500, 0));
  EXPECT_TRUE(second->Read().is_error(5016));

  emu.PushLog("later");
  r = next_text("later");
  EXPECT_EQ(r.id, -3);
  EXPECT_EQ(r.text(), std::string("later\0", 6));
  emu.Command("log-end id=7");
  r = next_text("");
  EXPECT_EQ(r.id, 7);
  EXPECT_TRUE(c->PeerClosed());
  emu.WaitCounter("log_streams", 1);
  EXPECT_EQ(emu.Command("log-listeners"), "0");
}

}  // namespace

namespace {

// Every request served leaves one line in the HSM's log, in the layout that readers cut by position:
// the stamp, the level in 8 columns, '|', the session id in 8 hex digits, the opcode in 8 columns, '|',
// then user, request and result. Checked against the same line written by printf.
TEST(RequestsTest, EachRequestLeavesOneLineInTheFixedLayout) {
  auto emu = EmulatorProcess::Start({.users = {{"mon", "p", 32}, {"a-sixteen-chars!", "q", 32}}});
  struct Case {
    std::string user, password;
    int32_t opcode;
    Bytes body;
  } cases[] = {{"mon", "p", 1, {}}, {"a-sixteen-chars!", "q", 30, Field("nobody", 17)}};
  std::vector<std::string> expected;
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    auto client = wiretest::Open(emu);
    ASSERT_TRUE(client);
    const wiretest::Reply login = client->Login(c.user, c.password);
    ASSERT_EQ(login.id, -13);
    const wiretest::Reply r = wiretest::Ask(*client, c.opcode, c.body);
    ASSERT_TRUE(r.ok);
    const int32_t result = r.id == -1 ? static_cast<int32_t>(r.code()) : 0;
    char line[200];
    snprintf(line, sizeof line, "%-8s|%08X%8d|user %s request %d result %d", result == 0 ? "INFO" : "ERROR",
             static_cast<uint32_t>(login.len), c.opcode, c.user.c_str(), c.opcode, result);
    expected.push_back(line);
    clients.push_back(std::move(client));
  }
  EXPECT_NE(expected[1].find("ERROR   |"), std::string::npos);  // the refused request is an error line
  // The HSM adds a request's line just after answering it: a further read of the log's size (reads are not
  // logged) on each connection is answered only once that connection's line is in.
  for (auto& client : clients) ASSERT_TRUE(wiretest::Ask(*client, 501, {}).ok);

  const wiretest::Reply text = wiretest::Ask(*clients[0], 502, Bytes(8, 0));  // the whole log as text
  ASSERT_EQ(text.id, 0);
  std::vector<std::string> found;
  std::string log = text.text();
  for (size_t pos = 0, eol; (eol = log.find('\n', pos)) != std::string::npos; pos = eol + 1) {
    const std::string line = log.substr(pos, eol - pos);
    if (line.size() > 13 && line.find_first_not_of("0123456789") == 13) found.push_back(line.substr(13));
  }
  for (const std::string& e : expected) EXPECT_EQ(std::count(found.begin(), found.end(), e), 1) << e << "\n" << log;
}

}  // namespace
