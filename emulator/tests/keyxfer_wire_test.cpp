// Key transfer, random and ECDH requests at the byte level: bodies whose length words lie, unknown
// directions and operations, and the answers' shapes, with the connection still serving afterwards.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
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

// Request 42's 143-byte body.
Bytes KekBody(uint8_t direction, uint8_t mode, uint8_t padding, const std::string& kek, const std::string& key,
              int32_t alg, uint32_t attributes, const Bytes& trailing = {}) {
  Bytes b(3 + 32, 0);
  b[0] = direction;
  b[1] = mode;
  b[2] = padding;
  Bytes f = Field(kek, 50);
  b.insert(b.end(), f.begin(), f.end());
  f = Field(key, 50);
  b.insert(b.end(), f.begin(), f.end());
  wiretest::Le32(b, static_cast<uint32_t>(alg));
  wiretest::Le32(b, attributes);
  b.insert(b.end(), trailing.begin(), trailing.end());
  return b;
}

// Request 46's body with the two length words given separately from the bytes that follow.
Bytes EcdhBody(uint8_t op, const std::string& key, uint32_t pub_len, uint32_t kdf_len, const Bytes& rest) {
  Bytes b{op};
  Bytes f = Field(key, 50);
  b.insert(b.end(), f.begin(), f.end());
  b.resize(b.size() + 50 + 8, 0);
  wiretest::Le32(b, pub_len);
  wiretest::Le32(b, kdf_len);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

class KeyTransferWireTest : public wiretest::AliceWireTest {
 protected:
  void Put(const std::string& name, uint32_t alg, const std::string& hex, uint32_t attr = 1) {
    emu_->Command("obj-put owner=alice name=" + name + " alg=" + std::to_string(alg) + " attr=" + std::to_string(attr) +
                  " hex=" + hex);
  }
};

TEST_F(KeyTransferWireTest, RandomAnswersExactlyTheBytesAskedFor) {
  for (int32_t n : {1, 17, 2048}) {
    wiretest::Reply r = Ask(*c_, 15, {}, n);
    ASSERT_TRUE(r.ok && r.id == 0) << n;
    EXPECT_EQ(r.body.size(), static_cast<size_t>(n));
  }
  for (int32_t n : {0, -1, 2049}) EXPECT_TRUE(Ask(*c_, 15, {}, n).is_error(5021)) << n;
}

TEST_F(KeyTransferWireTest, MalformedBodiesAreRefusedAndNothingIsStored) {
  Put("kek", 7, std::string(32, 'a'));
  Put("aes", 9, std::string(64, 'b'));
  const Bytes key16(16, 0x11);
  // Plain import: no key bytes; a name without its NUL; key bytes that do not fit the id.
  Bytes body;
  wiretest::Le32(body, 7);
  wiretest::Le32(body, 1);
  Bytes f = Field("k", 33);
  body.insert(body.end(), f.begin(), f.end());
  EXPECT_TRUE(Ask(*c_, 19, body).is_error(5021));
  Bytes short_key = body;
  short_key.insert(short_key.end(), key16.begin(), key16.begin() + 5);
  EXPECT_TRUE(Ask(*c_, 19, short_key).is_error(5009));

  // KEK request: a body shorter than its fixed part, an unknown direction, trailing data on a wrap,
  // a mode and a padding the KEK does not have, ciphertext that is not whole blocks.
  Bytes wrap = KekBody(1, 2, 1, "kek", "aes", 0, 0);
  EXPECT_TRUE(Ask(*c_, 42, Bytes(wrap.begin(), wrap.end() - 1)).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 42, KekBody(3, 2, 1, "kek", "aes", 0, 0)).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 42, KekBody(1, 2, 1, "kek", "aes", 0, 0, Bytes(16, 0))).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 42, KekBody(1, 9, 1, "kek", "aes", 0, 0)).is_error(5008));
  EXPECT_TRUE(Ask(*c_, 42, KekBody(1, 2, 4, "kek", "aes", 0, 0)).is_error(5554));
  EXPECT_TRUE(Ask(*c_, 42, KekBody(2, 2, 1, "kek", "new", 9, 1, Bytes(20, 0))).is_error(5308));
  EXPECT_TRUE(Ask(*c_, 42, KekBody(2, 2, 1, "kek", "new", 9, 1)).is_error(5021));

  // ECDH: length words that lie about the bytes that follow, or pass the 1024-byte limit.
  EXPECT_TRUE(Ask(*c_, 46, EcdhBody(1, "ec", 65, 0, Bytes(64, 4))).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 46, EcdhBody(1, "ec", 0xFFFFFFF0u, 0x20, Bytes(16, 4))).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 46, EcdhBody(1, "ec", 1000, 25, Bytes(1025, 4))).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 46, Bytes(116, 0)).is_error(5021));

  EXPECT_EQ(emu_->Command("obj-count"), "2");
  // Still serving: a good wrap answers one AES block more than the key (PKCS #5).
  wiretest::Reply ok = Ask(*c_, 42, wrap);
  ASSERT_TRUE(ok.ok && ok.id == 0);
  EXPECT_EQ(ok.body.size(), 48u);
}

TEST_F(KeyTransferWireTest, NonExportableKeysNeverLeave) {
  Put("kek", 7, std::string(32, 'a'));
  Put("secret", 9, std::string(64, 'b'), 0);
  EXPECT_TRUE(Ask(*c_, 42, KekBody(1, 2, 1, "kek", "secret", 0, 0)).is_error(5012));
  EXPECT_TRUE(Ask(*c_, 42, KekBody(1, 1, 0, "kek", "secret", 0, 0)).is_error(5012));
  EXPECT_TRUE(Ask(*c_, 20, Field("secret", 33)).is_error(5012));
}

}  // namespace
