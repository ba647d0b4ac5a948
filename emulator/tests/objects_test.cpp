// The object store's requests at the byte level: malformed bodies and names, reply shapes, and the key
// forms the store hands out, parsed with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <map>
#include <optional>

#include "hsm_emulator.h"
#include "test_pki.h"
#include "wire_client.h"

using hsmemu::EmulatorProcess;
using wiretest::Ask;
using wiretest::Bytes;
using wiretest::Client;
using wiretest::Field;
using wiretest::LoggedIn;

namespace {

// Writes two little-endian words, algorithm then attributes, and appends the name field as given.
// The caller builds the field, so a test can pass one of the wrong size or without a NUL; a
// 33-byte field makes a 41-byte body.
Bytes CreateBody(uint32_t alg, uint32_t attr, const Bytes& field) {
  Bytes b;
  wiretest::Le32(b, alg);
  wiretest::Le32(b, attr);
  b.insert(b.end(), field.begin(), field.end());
  return b;
}

using ObjectsWireTest = wiretest::AliceWireTest;

TEST_F(ObjectsWireTest, MalformedBodiesAndNamesAreRefusedAndTheConnectionGoesOn) {
  // Body sizes that are neither the 33- nor the 50-byte form.
  EXPECT_TRUE(Ask(*c_, 2, CreateBody(7, 0, Field("k", 32))).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 4, Field("k", 40)).is_error(5021));
  // Request 514 needs a state byte after the name, so the 33 bytes that suffice for other requests
  // are one short here.
  EXPECT_TRUE(Ask(*c_, 514, Field("k", 33)).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 53, Field("k", 99)).is_error(5021));
  // A name field without its NUL, and an empty name, name no object.
  EXPECT_TRUE(Ask(*c_, 2, CreateBody(7, 0, Bytes(33, 'x'))).is_error(5023));
  // The size is a valid one, so the name itself is what fails: 5023 and not the 5021 of a wrong
  // size.
  EXPECT_TRUE(Ask(*c_, 2, CreateBody(7, 0, Bytes(50, 'x'))).is_error(5023));
  EXPECT_TRUE(Ask(*c_, 2, CreateBody(7, 0, Field("", 33))).is_error(5023));
  // A slash separates owner from name, as in "alice/file" further down; here the owner part is
  // empty.
  EXPECT_TRUE(Ask(*c_, 2, CreateBody(7, 0, Field("/k", 33))).is_error(5023));
  // The size is right at 34 bytes, but 0x12 is neither the query 0xFE nor the block 0xFF, so the
  // value is refused.
  EXPECT_TRUE(Ask(*c_, 514, [] { Bytes b = Field("k", 33); b.push_back(0x12); return b; }()).is_error(5021));
  // Still serving: a good request works.
  wiretest::Reply ok = Ask(*c_, 2, CreateBody(7, 1, Field("k", 33)));
  EXPECT_TRUE(ok.ok && ok.id == 0 && ok.len == 0);
  // A count of one also proves that none of the refused creates above left an object behind.
  EXPECT_EQ(emu_->Command("obj-count"), "1");
}

TEST_F(ObjectsWireTest, RequestsNeedALogin) {
  // Empty user and password give a connection that has not logged in, so the requests below are
  // refused with 5002 although their bodies are well formed.
  auto anon = LoggedIn(*emu_, "", "");
  ASSERT_NE(anon, nullptr);
  EXPECT_TRUE(Ask(*anon, 2, CreateBody(7, 0, Field("k", 33))).is_error(5002));
  EXPECT_TRUE(Ask(*anon, 20, Field("k", 33)).is_error(5002));
  EXPECT_EQ(emu_->Command("obj-count"), "0");
}

TEST_F(ObjectsWireTest, ReplyShapesAndKeyForms) {
  ASSERT_TRUE(Ask(*c_, 2, CreateBody(4, 0x801, Field("rsa", 33))).id == 0);  // rsa512, exportable, e = 3

  wiretest::Reply info = Ask(*c_, 4, Field("rsa", 33));
  ASSERT_EQ(info.body.size(), 12u);
  uint32_t words[3];
  // The size was asserted first, so the copy stays inside the body. The wire words are
  // little-endian, so comparing them directly relies on a little-endian host.
  std::memcpy(words, info.body.data(), 12);
  EXPECT_EQ(words[0], 1u);      // version
  EXPECT_EQ(words[1], 4u);      // type
  EXPECT_EQ(words[2], 0x801u);  // attributes

  // Public key: form 0 is RSAPublicKey, the X.509 form SubjectPublicKeyInfo.
  wiretest::Reply pkcs1 = Ask(*c_, 9, Field("rsa", 33), 33);
  // The d2i functions move this pointer past what they parse. Comparing it with the end of the
  // body afterwards proves that no bytes trail the key.
  const unsigned char* p = pkcs1.body.data();
  EVP_PKEY* pub = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1.body.size()));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(p, pkcs1.body.data() + pkcs1.body.size());
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 512);
  EVP_PKEY_free(pub);
  // The top bit of the length word selects the X.509 form while the low bits still announce the
  // 33-byte body. The cast is needed because the word is signed and becomes negative.
  wiretest::Reply spki = Ask(*c_, 9, Field("rsa", 33), static_cast<int32_t>(33u | 0x80000000u));
  ASSERT_EQ(spki.id, 0) << spki.len;
  p = spki.body.data();
  pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.body.size()));
  ASSERT_NE(pub, nullptr);
  EVP_PKEY_free(pub);

  // Object read of an exportable key pair: RSAPublicKey followed by RSAPrivateKey.
  wiretest::Reply blob = Ask(*c_, 20, Field("rsa", 33));
  // Must stay ahead of the comparison below: std::equal with three iterators would read past the
  // blob if it were shorter than the public key.
  ASSERT_GT(blob.body.size(), pkcs1.body.size());
  EXPECT_TRUE(std::equal(pkcs1.body.begin(), pkcs1.body.end(), blob.body.begin()));
  // The two keys follow each other without a separator, so the length of the public part is the
  // offset of the private one.
  p = blob.body.data() + pkcs1.body.size();
  EVP_PKEY* pri =
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(blob.body.size() - pkcs1.body.size()));
  ASSERT_NE(pri, nullptr);
  EXPECT_EQ(p, blob.body.data() + blob.body.size());
  EVP_PKEY_free(pri);

  // Block state: a one-byte answer to the query.
  Bytes block = Field("rsa", 33);
  // The last byte is the command, and the same body is reused with that byte swapped: 0xFE asks
  // and gets 0x00, 0xFF blocks, and 0xFE then gets 0xFF.
  block.push_back(0xFE);
  wiretest::Reply state = Ask(*c_, 514, block);
  ASSERT_EQ(state.body.size(), 1u);
  EXPECT_EQ(state.body[0], 0x00);
  block.back() = 0xFF;
  EXPECT_EQ(Ask(*c_, 514, block).id, 0);
  block.back() = 0xFE;
  EXPECT_EQ(Ask(*c_, 514, block).body, Bytes{0xFF});
  EXPECT_NE(emu_->Command("obj-get owner=alice name=rsa").find("blocked=1"), std::string::npos);

  // SP 800-57 information: 89 bytes.
  EXPECT_EQ(Ask(*c_, 64, Field("rsa", 50)).body.size(), 89u);

  // Maps keep the 74-byte value; 35 answers it.
  Bytes map = Field("m", 33);
  // Appends the values 0 to 73 after the 33-byte name, for a body of 107 bytes; the reply is later
  // compared with everything past byte 33.
  for (int i = 0; i < 74; ++i) map.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(Ask(*c_, 33, map).id, 0);
  wiretest::Reply value = Ask(*c_, 35, Field("m", 33));
  EXPECT_EQ(value.body, Bytes(map.begin() + 33, map.end()));
}

TEST_F(ObjectsWireTest, PlacedKeysMustMatchTheirIds) {
  // A 16-byte AES key under an aes256 id, and junk under a key-pair id, are refused.
  EXPECT_THROW(emu_->Command("obj-put owner=alice name=a alg=9 hex=00112233445566778899aabbccddeeff"),
               hsmemu::EmulatorError);
  EXPECT_THROW(emu_->Command("obj-put owner=alice name=b alg=6 hex=3003020100"), hsmemu::EmulatorError);
  // The same 16 bytes that were refused under id 9 are accepted under id 7, so the refusal was
  // about the length the id demands and not about the bytes.
  EXPECT_NO_THROW(emu_->Command("obj-put owner=alice name=c alg=7 attr=1 hex=00112233445566778899aabbccddeeff"));
  wiretest::Reply key = Ask(*c_, 20, Field("c", 33));
  EXPECT_EQ(key.body, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
                              0xff}));
  // Neither refused key may appear in the list, not even as an empty object.
  EXPECT_EQ(emu_->Command("obj-list"), "alice/c");
}

TEST(ObjectsStateTest, ObjectsAndTrustSurviveARestart) {
  auto pki_dir = hsmemu::TestPki::Create();  // only for its temporary folder
  // The test does not create this folder itself, yet expects objects.state inside it after the
  // first run.
  const std::string dir = pki_dir.dir + "/state";
  // Both starts use these same options, so the second run finds the same users and the same state
  // folder.
  const hsmemu::EmulatorOptions options{.users = {{"alice", "pw", 0xFFFFFFFF}, {"bob", "pw", 0xFFFFFFFF}},
                                         .extra = {{"state-dir", dir}}};
  // Key pairs of each kind, symmetric and HMAC keys (one of a length other than the digest's), a map, a
  // public-key object and a file; one of them blocked.
  const std::vector<std::pair<std::string, uint32_t>> keys = {
      {"rsa", 4}, {"ec", 30}, {"ed", 201}, {"x", 204}, {"aes", 9}, {"des", 3}, {"hmac", 94}};
  std::map<std::string, Bytes> read_before, public_before;
  {
    auto emu = EmulatorProcess::Start(options);
    auto c = LoggedIn(emu, "alice", "pw");
    ASSERT_NE(c, nullptr);
    // Attribute 1 marks the keys exportable; without it their contents could not be read back with
    // request 20 for the comparison.
    for (auto& [name, alg] : keys) ASSERT_EQ(Ask(*c, 2, CreateBody(alg, 0x1, Field(name, 33))).id, 0) << name;
    emu.Command("obj-put owner=alice name=short-hmac alg=93 attr=1 hex=4a656665");
    emu.Command("obj-put owner=alice name=file alg=12 hex=00ff00ff");
    Bytes map = Field("m", 33);
    for (int i = 0; i < 74; ++i) map.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(Ask(*c, 33, map).id, 0);
    wiretest::Reply spki = Ask(*c, 9, Field("rsa", 33), static_cast<int32_t>(33u | 0x80000000u));
    ASSERT_EQ(spki.id, 0);
    std::string hex;
    // Each byte becomes two digits, high half first: 0x30 gives "3" and then "0". The comma joins
    // both appends into the single loop statement.
    for (uint8_t b : spki.body) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    emu.Command("obj-put owner=alice name=pub alg=353 hex=" + hex);
    emu.Command("obj-trust owner=alice grantee=bob bits=2");
    // These reads must come before des is blocked further down, because a blocked key cannot be
    // read. The map is absent since request 35 reads it.
    for (const char* name : {"rsa", "ec", "ed", "x", "aes", "des", "hmac", "short-hmac", "file", "pub"}) {
      read_before[name] = Ask(*c, 20, Field(name, 33)).body;
      // Two empty bodies would compare equal after the restart and prove nothing, so each object
      // must have content now.
      ASSERT_FALSE(read_before[name].empty()) << name;
    }
    for (const char* name : {"rsa", "ec", "ed", "x", "pub"}) public_before[name] = Ask(*c, 9, Field(name, 33), 33).body;
    Bytes block = Field("des", 33);
    block.push_back(0xFF);
    ASSERT_EQ(Ask(*c, 514, block).id, 0);
    c.reset();
    // A clean stop with exit code 0 comes before the second start, which reads the state this run
    // leaves behind.
    EXPECT_EQ(emu.Stop(), 0);
  }
  struct stat st{};
  ASSERT_EQ(stat((dir + "/objects.state").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds keys in clear

  auto emu = EmulatorProcess::Start(options);
  // Seven generated keys plus short-hmac, file, m and pub make eleven.
  EXPECT_EQ(emu.Command("obj-count"), "11");
  EXPECT_EQ(emu.Command("obj-get owner=alice name=rsa"), "alice/rsa alg=4 attr=1 blocked=0 version=1");
  // The block survives the restart, and the version stays at 1, so blocking does not count as a
  // new version.
  EXPECT_EQ(emu.Command("obj-get owner=alice name=des"), "alice/des alg=3 attr=1 blocked=1 version=1");
  auto c = LoggedIn(emu, "alice", "pw");
  ASSERT_NE(c, nullptr);
  for (auto& [name, bytes] : read_before) {
    if (name == "des") continue;  // blocked
    EXPECT_EQ(Ask(*c, 20, Field(name, 33)).body, bytes) << name;
  }
  for (auto& [name, bytes] : public_before) EXPECT_EQ(Ask(*c, 9, Field(name, 33), 33).body, bytes) << name;
  Bytes map_value;
  for (int i = 0; i < 74; ++i) map_value.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(Ask(*c, 35, Field("m", 33)).body, map_value);
  auto bob = LoggedIn(emu, "bob", "pw");
  ASSERT_NE(bob, nullptr);
  // Bob names the object through its owner, and his right to read it comes from the trust alice
  // gave before the restart.
  EXPECT_EQ(Ask(*bob, 20, Field("alice/file", 33)).body, read_before["file"]);  // the trust is kept
}

TEST(ObjectsStateTest, DamagedObjectRecordsStopTheStart) {
  // The fourth word of an object record is the algorithm id, so the content is checked against it
  // just as for obj-put. A 50-character name leaves no room for the NUL in a 50-byte field.
  for (const char* line : {"object alice k 7 1 1 0 0 0 zz",                 // not hex
                           "object alice k 6 1 1 0 0 0 3003020100",         // no RSA key
                           "object alice k 7 1 1 0 0 0",                    // content missing
                           "object alice nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn 7 1 1 0 0 0 00",  // 50
                           "trust alice", "key alice"}) {
    SCOPED_TRACE(line);
    auto pki_dir = hsmemu::TestPki::Create();
    FILE* f = std::fopen((pki_dir.dir + "/objects.state").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%s\n", line);
    // Closing flushes the record to disk; the emulator started next must find the whole line.
    std::fclose(f);
    // The state folder is the one option passed, so the damaged record is what differs from an
    // ordinary start.
    EXPECT_THROW(EmulatorProcess::Start({.extra = {{"state-dir", pki_dir.dir}}}), hsmemu::EmulatorError);
  }
}

}  // namespace
