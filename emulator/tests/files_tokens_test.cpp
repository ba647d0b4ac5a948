// Listings, data objects, PKCS #11 maps and access tokens at the byte level: malformed bodies, the masked
// map update, and tokens that several of one user's issues share an id with.
#include <gtest/gtest.h>

#include <optional>

#include "hsm_emulator.h"
#include "wire_client.h"

using hsmemu::EmulatorProcess;
using wiretest::Ask;
using wiretest::Bytes;
using wiretest::Client;
using wiretest::Field;
using wiretest::LoggedIn;

namespace {

// Every reply of a list up to its end-of-list reply, as texts; nullopt when a reply of another shape came.
std::optional<std::vector<std::string>> ReadList(Client& c) {
  std::vector<std::string> out;
  for (;;) {
    wiretest::Reply r = c.Read();
    if (!r.ok || r.id != 0) return std::nullopt;
    if (r.len == 0x7FFFFFFF) return out;
    if (r.body.empty() || r.body.back() != 0) return std::nullopt;
    out.emplace_back(r.body.begin(), r.body.end() - 1);
  }
}

Bytes BlobBody(const std::string& name, const Bytes& data, std::optional<uint32_t> length_field = {}) {
  Bytes b = Field(name, 33);
  wiretest::Le32(b, length_field.value_or(static_cast<uint32_t>(data.size())));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

class FilesTokensWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = std::make_unique<EmulatorProcess>(
        EmulatorProcess::Start({.users = {{"alice", "pw", 0xFFFFFFFF}, {"bob", "pw", 0x40}}}));
    c_ = LoggedIn(*emu_, "alice", "pw");
    ASSERT_NE(c_, nullptr);
  }
  std::unique_ptr<EmulatorProcess> emu_;
  std::unique_ptr<Client> c_;
};

TEST_F(FilesTokensWireTest, ListingsShowOwnObjectsAndTrustingOwnersAsOwnerSlashName) {
  ASSERT_TRUE(c_->Send(16, 0));
  EXPECT_EQ(ReadList(*c_), std::vector<std::string>{});
  emu_->Command("obj-put owner=alice name=f alg=12 hex=00");
  emu_->Command("obj-put owner=bob name=g alg=12 hex=01");
  emu_->Command("obj-put owner=bob name=p alg=120 hex=02");
  ASSERT_TRUE(c_->Send(16, 0));
  EXPECT_EQ(ReadList(*c_), std::vector<std::string>{"f"});  // bob does not trust alice yet
  emu_->Command("obj-trust owner=bob grantee=alice bits=2");
  ASSERT_TRUE(c_->Send(16, 0));
  EXPECT_EQ(ReadList(*c_), (std::vector<std::string>{"f", "bob/g", "bob/p"}));
  ASSERT_TRUE(c_->Send(40, 0));  // only PKCS #11 maps
  EXPECT_EQ(ReadList(*c_), std::vector<std::string>{"bob/p"});
}

TEST_F(FilesTokensWireTest, DataObjectsCheckTheirLengthsAndReadBackAsStored) {
  const Bytes data = {1, 2, 3, 4, 5};
  struct Row {
    const char* what;
    Bytes body;
    int32_t len_word;
    int32_t want;
  } rows[] = {
      {"length field above the data", BlobBody("a", data, 6), 42, 5021},
      {"length field below the data", BlobBody("a", data, 4), 42, 5021},
      {"no length field", Field("a", 33), 33, 5021},
      {"name without its NUL", BlobBody(std::string(33, 'n'), data), 42, 5023},
      {"good", BlobBody("a", data), 42, 0},
      {"name taken", BlobBody("a", data), 42, 5022},
      {"empty object", BlobBody("e", {}), 37, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    wiretest::Reply r = Ask(*c_, 25, row.body, row.len_word);
    if (row.want == 0) {
      EXPECT_TRUE(r.ok && r.id == 0 && r.len == 0);
    } else {
      EXPECT_TRUE(r.is_error(row.want)) << r.id << " " << r.len;
    }
  }
  EXPECT_EQ(Ask(*c_, 20, Field("a", 33)).body, data);
  wiretest::Reply empty = Ask(*c_, 20, Field("e", 33));
  EXPECT_TRUE(empty.ok && empty.id == 0 && empty.len == 0);
  EXPECT_NE(emu_->Command("obj-get owner=alice name=a").find("alg=12"), std::string::npos);
}

TEST_F(FilesTokensWireTest, PkcsMapUpdateReplacesOnlyTheFieldsOfTheMask) {
  Bytes first(506, 0xAA), second(506, 0x55);
  Bytes create = Field("m", 33);
  create.push_back(1);  // temporary
  create.insert(create.end(), first.begin(), first.end());
  ASSERT_EQ(Ask(*c_, 38, create).id, 0);
  EXPECT_NE(emu_->Command("obj-get owner=alice name=m").find("alg=120 attr=4"), std::string::npos);

  // Bits 1 (associate, bytes 50..99), 4 (id length and id, 233..361) and 11 (the last uint32); bit 12 names
  // no field.
  Bytes update = Field("m", 33);
  wiretest::Le32(update, (1u << 1) | (1u << 4) | (1u << 11) | (1u << 12));
  update.insert(update.end(), second.begin(), second.end());
  ASSERT_EQ(Ask(*c_, 41, update).id, 0);
  Bytes want = first;
  for (auto [from, to] : {std::pair{50, 100}, {233, 362}, {502, 506}})
    std::fill(want.begin() + from, want.begin() + to, 0x55);
  EXPECT_EQ(Ask(*c_, 39, Field("m", 33)).body, want);
  EXPECT_EQ(Ask(*c_, 39, Field("m", 50)).body, want);

  // Records of another size, maps that are not PKCS #11 maps, missing maps.
  create.pop_back();
  EXPECT_TRUE(Ask(*c_, 38, create).is_error(5021));
  update.push_back(0);
  EXPECT_TRUE(Ask(*c_, 41, update).is_error(5021));
  emu_->Command("obj-put owner=alice name=f alg=12 hex=00");
  EXPECT_TRUE(Ask(*c_, 39, Field("f", 33)).is_error(5008));
  update.pop_back();
  std::copy_n(Field("f", 33).begin(), 33, update.begin());
  EXPECT_TRUE(Ask(*c_, 41, update).is_error(5008));
  EXPECT_TRUE(Ask(*c_, 39, Field("none", 33)).is_error(5004));
}

Bytes TokenBody(uint8_t op, const Bytes& key = Bytes(16, 0), int64_t expires = -1) {
  Bytes b{op};
  for (uint8_t byte : key) b.push_back(byte);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(expires) >> (8 * i)));
  return b;
}

// The 32 token bytes of a reply to an issue by `user`.
std::string TokenOf(const std::string& user, const wiretest::Reply& r) {
  std::string t(16, '\0');
  t.replace(0, user.size(), user);
  t.append(r.body.begin(), r.body.begin() + 16);
  return t;
}

TEST_F(FilesTokensWireTest, TokensOfOneUserLogInEachUntilRevokedOrExpired) {
  const int64_t now = std::stoll(emu_->Command("clock"));
  wiretest::Reply forever = Ask(*c_, 61, TokenBody(1));
  wiretest::Reply hour = Ask(*c_, 61, TokenBody(4, Bytes(16, 0), now + 3600));
  ASSERT_EQ(forever.body.size(), 24u);
  ASSERT_EQ(hour.body.size(), 24u);
  EXPECT_EQ(Bytes(forever.body.begin() + 16, forever.body.end()), Bytes(8, 0xFF));
  const Bytes hour_body = TokenBody(0, {}, now + 3600);  // the expiration, big-endian, after the byte
  EXPECT_EQ(Bytes(hour.body.begin() + 16, hour.body.end()), Bytes(hour_body.begin() + 1, hour_body.end()));
  const std::string t1 = TokenOf("alice", forever), t2 = TokenOf("alice", hour);

  auto login = [&](const std::string& token) {
    auto c = wiretest::Open(*emu_, 0x4000);
    return c ? c->TokenLogin(token) : wiretest::Reply{};
  };
  EXPECT_EQ(login(t1).id, -13);
  EXPECT_EQ(login(t2).id, -13);
  ASSERT_TRUE(c_->Send(61, 25, TokenBody(3)));
  wiretest::Reply a = c_->Read(), b = c_->Read(), end = c_->Read();
  EXPECT_TRUE(a.body.size() == 24 && b.body.size() == 24 && end.len == 0x7FFFFFFF);

  // A token session cannot manage tokens; another user sees none of alice's.
  auto token_session = wiretest::Open(*emu_, 0x4000);
  ASSERT_EQ(token_session->TokenLogin(t1).id, -13);
  EXPECT_TRUE(Ask(*token_session, 61, TokenBody(1)).is_error(5002));
  auto bob = LoggedIn(*emu_, "bob", "pw");
  ASSERT_TRUE(bob->Send(61, 25, TokenBody(3)));
  EXPECT_EQ(bob->Read().len, 0x7FFFFFFF);
  EXPECT_TRUE(Ask(*bob, 61, TokenBody(2, Bytes(forever.body.begin(), forever.body.begin() + 16))).is_error(5004));

  // The clock passes the hour: login 5178; the count holds both until the collection removes one.
  emu_->Command("clock advance=3600");
  EXPECT_TRUE(login(t2).is_error(5178));
  EXPECT_EQ(Ask(*c_, 521, {}, 0).body, (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(Ask(*c_, 521, {}, 1).len, 0);
  EXPECT_EQ(Ask(*c_, 521, {}, 0).body, (Bytes{1, 0, 0, 0}));
  EXPECT_TRUE(Ask(*c_, 521, {}, 2).is_error(5021));

  // Revoking answers the revoked token's key and expiration; it no longer logs in.
  wiretest::Reply revoked = Ask(*c_, 61, TokenBody(2, Bytes(forever.body.begin(), forever.body.begin() + 16)));
  EXPECT_EQ(revoked.body, forever.body);
  EXPECT_TRUE(login(t1).is_error(5002));
  EXPECT_TRUE(Ask(*c_, 61, TokenBody(2, Bytes(forever.body.begin(), forever.body.begin() + 16))).is_error(5004));
  EXPECT_TRUE(Ask(*c_, 61, TokenBody(6)).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 61, Bytes(24, 1)).is_error(5021));
}

}  // namespace
