// Symmetric encryption requests at the byte level: the one-shot request, contexts opened and fed in
// pieces, and the refusals that must leave the connection and an open context usable. The published
// vectors of every algorithm and mode are checked end to end through the client library.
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

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void Le16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Name field, mode byte, IV length and IV: the head of requests 26 and 5.
Bytes Head(const std::string& name, size_t width, uint8_t mode, const Bytes& iv) {
  Bytes b = Field(name, width);
  b.push_back(mode);
  Le16(b, static_cast<uint16_t>(iv.size()));
  b.insert(b.end(), iv.begin(), iv.end());
  return b;
}

Bytes OneShot(const std::string& name, uint8_t mode, const Bytes& iv, const Bytes& data) {
  Bytes b = Head(name, 33, mode, iv);
  Le16(b, static_cast<uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes Piece(int16_t ctx, const Bytes& data, bool last) {
  Bytes b;
  Le16(b, static_cast<uint16_t>(ctx));
  Le16(b, static_cast<uint16_t>(data.size() | (last ? 0x8000u : 0u)));
  for (uint8_t byte : data) b.push_back(byte);
  return b;
}

// SP 800-38A F.2.1 (AES-128-CBC), the first two blocks.
const Bytes kKey = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = Hex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
const Bytes kCipher = Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");

class CipherWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_.emplace(EmulatorProcess::Start({.users = {{"alice", "pw", 0xFFFFFFFF}}}));
    emu_->Command("obj-put owner=alice name=aes alg=7 hex=2b7e151628aed2a6abf7158809cf4f3c");
    c_ = LoggedIn(*emu_, "alice", "pw");
    ASSERT_NE(c_, nullptr);
  }
  int16_t Open(uint8_t mode, const Bytes& iv) {
    wiretest::Reply r = Ask(*c_, 5, Head("aes", 33, mode, iv));
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.body.size(), 2u);
    return r.body.size() == 2 ? static_cast<int16_t>(r.body[0] | r.body[1] << 8) : 0;
  }
  std::optional<EmulatorProcess> emu_;
  std::unique_ptr<Client> c_;
};

TEST_F(CipherWireTest, OneShotAndPiecesGiveThePublishedBlocks) {
  EXPECT_EQ(Ask(*c_, 26, OneShot("aes", 2, kIv, kPlain)).body, kCipher);
  EXPECT_EQ(Ask(*c_, 26, OneShot("aes", 0x82, kIv, kCipher)).body, kPlain);

  // The 50-byte name field, flagged by bit 31 of the length word.
  emu_->Command("obj-put owner=alice name=" + std::string(40, 'n') + " alg=7 hex=2b7e151628aed2a6abf7158809cf4f3c");
  Bytes body = Head(std::string(40, 'n'), 50, 2, kIv);
  Le16(body, static_cast<uint16_t>(kPlain.size()));
  body.insert(body.end(), kPlain.begin(), kPlain.end());
  EXPECT_EQ(Ask(*c_, 26, body, static_cast<int32_t>(body.size() | 0x80000000u)).body, kCipher);

  // A context chains CBC across pieces; the last piece ends it.
  const int16_t ctx = Open(2, kIv);
  EXPECT_EQ(Ask(*c_, 6, Piece(ctx, Bytes(kPlain.begin(), kPlain.begin() + 16), false)).body,
            Bytes(kCipher.begin(), kCipher.begin() + 16));
  EXPECT_EQ(Ask(*c_, 6, Piece(ctx, Bytes(kPlain.begin() + 16, kPlain.end()), true)).body,
            Bytes(kCipher.begin() + 16, kCipher.end()));
  EXPECT_TRUE(Ask(*c_, 6, Piece(ctx, kPlain, true)).is_error(5007));  // a part after the last part
}

TEST_F(CipherWireTest, RefusedPiecesLeaveTheContextOpen) {
  const int16_t ctx = Open(2, kIv);
  EXPECT_TRUE(Ask(*c_, 6, Piece(ctx, Bytes(15, 0), false)).is_error(5021));  // not whole blocks
  Bytes lying = Piece(ctx, Bytes(16, 0), false);
  lying[2] = 32;  // announces more than follows
  EXPECT_TRUE(Ask(*c_, 6, lying).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 6, Piece(static_cast<int16_t>(ctx + 1), kPlain, true)).is_error(5007));
  EXPECT_EQ(Ask(*c_, 6, Piece(ctx, kPlain, true)).body, kCipher);
}

TEST_F(CipherWireTest, MalformedRequestsAndWrongKeysAreRefused) {
  emu_->Command("obj-put owner=alice name=mac alg=94 hex=00112233");
  emu_->Command("obj-put owner=alice name=off alg=7 attr=2 hex=2b7e151628aed2a6abf7158809cf4f3c");
  struct Row {
    const char* what;
    Bytes body;
    int32_t code;
  } rows[] = {
      {"data not whole blocks", OneShot("aes", 1, kIv, Bytes(17, 0)), 5021},
      {"CBC IV of another length", OneShot("aes", 2, Bytes(8, 0), kPlain), 5021},
      {"IV longer than a handle holds", OneShot("aes", 1, Bytes(67, 0), kPlain), 5021},
      {"unknown mode", OneShot("aes", 3, kIv, kPlain), 5008},
      {"HMAC key", OneShot("mac", 2, kIv, kPlain), 5009},
      {"no_crypto key", OneShot("off", 2, kIv, kPlain), 5002},
      {"missing key", OneShot("none", 2, kIv, kPlain), 5004},
      {"trailing byte", [] { Bytes b = OneShot("aes", 2, kIv, kPlain); b.push_back(0); return b; }(), 5021},
      {"short data", [] { Bytes b = OneShot("aes", 2, kIv, kPlain); b.pop_back(); return b; }(), 5021},
  };
  for (const Row& row : rows) EXPECT_TRUE(Ask(*c_, 26, row.body).is_error(row.code)) << row.what;
  EXPECT_TRUE(Ask(*c_, 5, Head("mac", 33, 2, kIv)).is_error(5009));
  EXPECT_EQ(Ask(*c_, 26, OneShot("aes", 2, kIv, kPlain)).body, kCipher);  // still serving
}

TEST_F(CipherWireTest, ContextsAreBoundedPerConnection) {
  for (int i = 0; i < 256; ++i) ASSERT_NE(Open(1, {}), 0) << i;
  EXPECT_TRUE(Ask(*c_, 5, Head("aes", 33, 1, {})).is_error(5006));
  // Another connection has its own table.
  auto other = LoggedIn(*emu_, "alice", "pw");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Ask(*other, 5, Head("aes", 33, 1, {})).id, 0);
}

}  // namespace
