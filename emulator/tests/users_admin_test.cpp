// The users, administration and information requests on the wire: permission and TLS checks made before a
// handler runs, the master user, the IP filter at connection time and the information record's shape.
#include <gtest/gtest.h>

#include "hsm_emulator.h"
#include "wire_client.h"

using hsmemu::EmulatorProcess;
using wiretest::Bytes;
using wiretest::Field;
using wiretest::LoggedIn;

namespace {

// Type word for the hello. Bit 0 makes Open start TLS once the hello is answered; LoggedIn's
// default of 0 leaves the session in the clear.
constexpr uint16_t kTls = 1;

// Builds 17 + 17 + 4 = 38 bytes. Field zero-fills, so a name of 16 characters still ends in a NUL,
// while one of 17 fills its field without one, which is what the 5014 row sends.
Bytes CreateBody(const std::string& name, const std::string& password, uint32_t mask) {
  Bytes b = Field(name, 17);
  Bytes p = Field(password, 17);
  b.insert(b.end(), p.begin(), p.end());
  wiretest::Le32(b, mask);
  return b;
}

Bytes RemoveBody(const std::string& name) {
  Bytes b{1};
  Bytes n = Field(name, 17);
  b.insert(b.end(), n.begin(), n.end());
  return b;
}

TEST(UsersWireTest, CreateAndRemoveFollowPermissionsTlsAndTheMasterUser) {
  auto emu = EmulatorProcess::Start({.users = {{"master", "m", 0x80}, {"clerk", "c", 0x40}}});
  auto admin = LoggedIn(emu, "master", "m", kTls);
  auto clerk = LoggedIn(emu, "clerk", "c", kTls);
  // The same master user without TLS: the 5010 row can then only be about the session, not about a
  // missing permission.
  auto clear = LoggedIn(emu, "master", "m");
  ASSERT_TRUE(admin && clerk && clear);

  struct Case {
    const char* what;
    wiretest::Client* client;
    int32_t opcode;
    Bytes body;
    int32_t code;  // 0: accepted
  } cases[] = {
      {"plain session", clear.get(), 21, CreateBody("newbie", "pw", 0), 5010},
      {"no permission", clerk.get(), 21, CreateBody("newbie", "pw", 0), 5002},
      {"17-character name", admin.get(), 21, CreateBody("seventeen-chars-x", "pw", 0), 5014},
      {"empty password", admin.get(), 21, CreateBody("newbie", "", 0), 5177},
      {"created", admin.get(), 21, CreateBody("sixteen-chars-xx", "pw", 0x40), 0},
      {"exists", admin.get(), 21, CreateBody("sixteen-chars-xx", "pw", 0), 5013},
      {"remove without permission", clerk.get(), 22, RemoveBody("sixteen-chars-xx"), 5002},
      {"master stays", admin.get(), 22, RemoveBody("master"), 5018},
      {"removed", admin.get(), 22, RemoveBody("sixteen-chars-xx"), 0},
      {"unknown", admin.get(), 22, RemoveBody("sixteen-chars-xx"), 5020},
  };
  // The rows run in order against one emulator and build on each other: "exists" and "removed"
  // need the user that "created" made, and "unknown" needs it gone again.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.client->Send(c.opcode, static_cast<int32_t>(c.body.size()), c.body));
    auto r = c.client->Read();
    if (c.code == 0) {
      EXPECT_EQ(r.id, 0);
    } else {
      EXPECT_TRUE(r.is_error(c.code)) << r.id << " " << r.code();
    }
  }
  // Just the two clerk rows count. The refusals for the plain session (5010) and for removing the
  // master (5018) leave the counter alone.
  EXPECT_EQ(emu.Counter("permission_refusals"), 2);
}

// The IP filter's last reply is {0, state} without a body: only its header is read.
std::pair<int32_t, int32_t> ReadHeaderOnly(wiretest::Client& c) {
  // Client::Read would take {0, 1} for id 0 with a one-byte body and wait for a byte that does not
  // come.
  uint8_t h[8];
  // No expectation uses -99, so a connection that ended fails the comparison instead of passing
  // for {0, 0}.
  if (!c.RecvExact(h, 8)) return {-99, -99};
  int32_t id, len;
  std::memcpy(&id, h, 4);
  std::memcpy(&len, h + 4, 4);
  return {id, len};
}

// Gives 1 + 17 + 4 = 22 bytes, the length word sent with each 519 request below.
Bytes FilterBody(uint8_t op, const std::string& user, const std::string& address) {
  Bytes b{op};
  Bytes n = Field(user, 17);
  b.insert(b.end(), n.begin(), n.end());
  in_addr a{};
  inet_pton(AF_INET, address.c_str(), &a);
  const auto* p = reinterpret_cast<const uint8_t*>(&a.s_addr);
  b.insert(b.end(), p, p + 4);
  return b;
}

TEST(AdminWireTest, IpFilterShutsOutNewConnectionsFromAddressesItDoesNotList) {
  auto emu = EmulatorProcess::Start({.users = {{"master", "m", 0x80}}});
  auto admin = LoggedIn(emu, "master", "m");
  ASSERT_TRUE(admin);
  using Header = std::pair<int32_t, int32_t>;
  ASSERT_TRUE(admin->Send(519, 22, FilterBody(44, "", "127.0.0.2")));
  EXPECT_EQ(ReadHeaderOnly(*admin), (Header{0, 0}));
  ASSERT_TRUE(admin->Send(519, 22, FilterBody(1, "", "0.0.0.0")));
  EXPECT_EQ(ReadHeaderOnly(*admin), (Header{0, 1}));
  // Entries that are not addresses are refused.
  ASSERT_TRUE(admin->Send(519, 22, FilterBody(44, "", "255.255.255.255")));
  EXPECT_TRUE(admin->Read().is_error(5021));
  // This client comes from 127.0.0.1: the connection is closed before the hello is answered.
  auto refused = wiretest::Open(emu);
  EXPECT_FALSE(refused);
  EXPECT_EQ(emu.WaitCounter("ip_filter_refusals", 1), 1);
  // The open session goes on; the listed entry comes back with header id 1, then {0, enabled}.
  ASSERT_TRUE(admin->Send(519, 22, FilterBody(33, "", "0.0.0.0")));
  // Header id 1 is not among the ids for which Read expects a body. Without the argument the 21
  // bytes would stay in the stream and be taken for the next header.
  auto entry = admin->Read(true);
  EXPECT_EQ(entry.id, 1);
  ASSERT_EQ(entry.body.size(), 21u);
  EXPECT_EQ(Bytes(entry.body.begin() + 17, entry.body.end()), (Bytes{127, 0, 0, 2}));
  EXPECT_EQ(ReadHeaderOnly(*admin), (Header{0, 1}));
  ASSERT_TRUE(admin->Send(519, 22, FilterBody(55, "", "127.0.0.2")));
  EXPECT_EQ(ReadHeaderOnly(*admin), (Header{0, 1}));
  EXPECT_TRUE(wiretest::Open(emu));
}

TEST(InfoWireTest, InformationRecordHasItsFullSizeOrTheConfiguredOne) {
  auto emu = EmulatorProcess::Start({.users = {{"master", "m", 0x80}}});
  auto c = LoggedIn(emu, "master", "m");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(503, 9));
  EXPECT_EQ(c->Read().body.size(), 10751u);
  // The new length applies to the running emulator, so the session opened before it sees the
  // change in its next reply.
  emu.Command("hsm-info length=10361");
  ASSERT_TRUE(c->Send(503, 0));
  EXPECT_EQ(c->Read().body.size(), 10361u);
  ASSERT_TRUE(c->Send(503, 10));
  EXPECT_TRUE(c->Read().is_error(5021));
}

}  // namespace
