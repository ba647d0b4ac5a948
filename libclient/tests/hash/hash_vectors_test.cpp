// Digests, HMAC and CMAC through hash handles against the emulator and locally, checked against the
// published known-answer vectors (FIPS 180/202 examples, RFC 1321, RFC 4231, RFC 4493, SP 800-38B).
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "crypto_test_support.h"

using namespace crypto_test;

namespace {

struct DigestVector {
  const char *name;
  uint32_t alg;
  std::string abc;       // digest of "abc"
  std::string two_block;  // digest of "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"
};

const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

const std::vector<DigestVector> &Digests() {
  static const std::vector<DigestVector> v = {
      {"md5", ALG_MD5, "900150983cd24fb0d6963f7d28e17f72", "8215ef0796a20bcaaae116d3876c664a"},
      {"sha1", ALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"md5_sha1", ALG_SSL3_SHA_MD5,
       "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d",
       "8215ef0796a20bcaaae116d3876c664a84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"sha224", ALG_SHA2_224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
       "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {"sha256", ALG_SHA2_256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha384", ALG_SHA2_384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
       "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
      {"sha512", ALG_SHA2_512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354"
       "ec631238ca3445"},
      {"sha3_224", ALG_SHA3_224, "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf",
       "8a24108b154ada21c9fd5574494479ba5c7e7ab76ef264ead0fcce33"},
      {"sha3_256", ALG_SHA3_256, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532",
       "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
      {"sha3_384", ALG_SHA3_384,
       "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25",
       "991c665755eb3a4b6bbdfb75c78a492e8c56a22c5c4d7e429bfdbc32b9d4ad5aa04a1f076e62fea19eef51acd0657c22"},
      {"sha3_512", ALG_SHA3_512,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a5"
       "6592f8274eec53f0",
       "04a371e84ecfb5b8b77cb48610fca8182dd457ce6f326a0fd3d7ec2f1e91636dee691fbe0c985302ba1b0d8dc78c086346b533b49c030d99"
       "a27daf1139d6e75e"},
  };
  return v;
}

// Hashes `pieces` (each one DHashData call) and returns the value as hex, or the failing code as text.
std::string HashPieces(HHASHCTX h, const std::vector<std::string> &pieces) {
  for (const auto &p : pieces) {
    int32_t rv = DHashData(h, reinterpret_cast<const uint8_t *>(p.data()), static_cast<uint32_t>(p.size()), 0);
    if (rv) return "DHashData " + std::to_string(rv);
  }
  uint8_t value[64];
  uint32_t len = sizeof value;
  int32_t rv = DGetHashParam(h, DHP_HASH_VALUE, value, &len, 0);
  if (rv) return "DGetHashParam " + std::to_string(rv);
  return ToHex(value, len);
}

class HsmHash : public HsmSession {};

TEST_F(HsmHash, EveryDigestMatchesItsVectorsInOneAndInManyPieces) {
  for (const auto &v : Digests()) {
    SCOPED_TRACE(v.name);
    Hash one, many;
    ASSERT_EQ(DCreateHash(session_, v.alg, nullptr, 0, &one.h), 0);
    EXPECT_EQ(HashPieces(one.h, {"abc"}), v.abc);
    ASSERT_EQ(DCreateHash(session_, v.alg, nullptr, 0, &many.h), 0);
    // Empty pieces and pieces across the 64- and 128-byte block boundaries of the digests.
    EXPECT_EQ(HashPieces(many.h, {"", kTwoBlock.substr(0, 5), "", kTwoBlock.substr(5, 50), kTwoBlock.substr(55)}),
              v.two_block);
  }
}

TEST_F(HsmHash, LongInputGoesInPiecesOf2048Bytes) {
  // One million "a" (the FIPS 180 long-message example).
  const std::string million(1000000, 'a');
  Hash h;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h.h), 0);
  emu_->ResetCounters();
  EXPECT_EQ(HashPieces(h.h, {million}), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(Requests(11), (1000000 + 2047) / 2048);

  Hash five;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA1, nullptr, 0, &five.h), 0);
  emu_->ResetCounters();
  ASSERT_EQ(DHashData(five.h, reinterpret_cast<const uint8_t *>(million.data()), 5000, 0), 0);
  EXPECT_EQ(Requests(10), 1);
  EXPECT_EQ(Requests(11), 3);  // 2048, 2048 and 904 bytes
}

// Over TLS the pieces go out many records to a write and the empty replies are read many to a record:
// a long input in one call, then a short one on the same session, each equal to OpenSSL's digest.
TEST_F(HsmHash, LongInputOverTlsAgreesWithOpenssl) {
  DCloseSession(&session_, CLOSE_PHYSICALLY);
  session_ = OpenSession(ENCRYPTED_CONN);
  ASSERT_NE(session_, nullptr);
  std::string data(3 * 1024 * 1024 + 5, '\0');
  RAND_bytes(reinterpret_cast<uint8_t *>(data.data()), static_cast<int>(data.size()));
  for (const std::string &input : {data, std::string("abc")}) {
    uint8_t expected[32];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), expected, &n, EVP_sha256(), nullptr), 1);
    Hash h;
    ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h.h), 0);
    EXPECT_EQ(HashPieces(h.h, {input}), ToHex(expected, n));
  }
}

TEST(LocalHash, OfflineDigestsMatchTheirVectorsWithoutASession) {
  for (const auto &v : Digests()) {
    if (v.alg != ALG_MD5 && v.alg != ALG_SHA1 && v.alg != ALG_SHA2_224) continue;
    SCOPED_TRACE(v.name);
    Hash h;
    ASSERT_EQ(DCreateHash(nullptr, v.alg, nullptr, D_OFFLINE_HASH, &h.h), 0);
    EXPECT_EQ(HashPieces(h.h, {kTwoBlock.substr(0, 20), kTwoBlock.substr(20)}), v.two_block);
    // A second read gives the same value; more data is refused.
    uint8_t again[64];
    uint32_t len = sizeof again;
    ASSERT_EQ(DGetHashParam(h.h, DHP_HASH_VALUE, again, &len, 0), 0);
    EXPECT_EQ(ToHex(again, len), v.two_block);
    EXPECT_EQ(DHashData(h.h, again, 1, 0), D_INVALID_HASH_STATE);
  }
}

// ---- HMAC (RFC 4231) and CMAC (RFC 4493, SP 800-38B) with keys of known bytes in the HSM ----------

struct MacVector {
  const char *name;
  uint32_t mac_alg;  // HMAC or CMAC id
  uint32_t key_alg;
  std::string key_hex;
  std::string data;  // raw bytes
  std::string mac_hex;
};

std::string HexRepeat(const std::string &byte_hex, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += byte_hex;
  return s;
}

const std::vector<MacVector> &Macs() {
  static const std::vector<MacVector> v = {
      // RFC 2202 test case 1.
      {"hmac_md5_rfc2202", ALG_HMAC_MD5, ALG_HMAC_MD5, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "9294727a3638bb1c13f48ef8158bfc9d"},
      {"hmac_sha1_rfc2202", ALG_HMAC_SHA1, ALG_HMAC_SHA1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      // RFC 4231 test case 1 (20-byte key 0x0b).
      {"hmac_sha224_tc1", ALG_HMAC_SHA2_224, ALG_HMAC_SHA2_224, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
       "Hi There", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {"hmac_sha256_tc1", ALG_HMAC_SHA2_256, ALG_HMAC_SHA2_256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"hmac_sha384_tc1", ALG_HMAC_SHA2_384, ALG_HMAC_SHA2_384, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {"hmac_sha512_tc1", ALG_HMAC_SHA2_512, ALG_HMAC_SHA2_512, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f170"
       "2e696c203a126854"},
      // RFC 4231 test case 2 (key "Jefe").
      {"hmac_sha256_tc2", ALG_HMAC_SHA2_256, ALG_HMAC_SHA2_256, "4a656665", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // RFC 4231 test case 6 (131-byte key 0xaa, longer than the block).
      {"hmac_sha256_tc6", ALG_HMAC_SHA2_256, ALG_HMAC_SHA2_256, HexRepeat("aa", 131),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // RFC 4493: AES-128 CMAC, key 2b7e1516..., messages of 0, 16 and 64 bytes.
      {"cmac_aes128_empty", ALG_CMAC_AES, ALG_AES_128, "2b7e151628aed2a6abf7158809cf4f3c", "",
       "bb1d6929e95937287fa37d129b756746"},
      {"cmac_aes128_16", ALG_CMAC_AES, ALG_AES_128, "2b7e151628aed2a6abf7158809cf4f3c",
       std::string("\x6b\xc1\xbe\xe2\x2e\x40\x9f\x96\xe9\x3d\x7e\x11\x73\x93\x17\x2a", 16),
       "070a16b46b4d4144f79bdd9dd04a287c"},
      // SP 800-38B, TDEA with three keys, 8-byte message (example 6 of the CMAC examples).
      {"cmac_tdes3_8", ALG_CMAC_DES, ALG_3DES_168,
       "8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5", std::string("\x6b\xc1\xbe\xe2\x2e\x40\x9f\x96", 8),
       "8e8f293136283797"},
  };
  return v;
}

TEST_F(HsmHash, MacsMatchTheirVectors) {
  int n = 0;
  for (const auto &v : Macs()) {
    SCOPED_TRACE(v.name);
    std::string key_name = "mac" + std::to_string(n++);
    PutKey(key_name, v.key_alg, FromHex(v.key_hex));
    Key key;
    key.k = UserKey(key_name);
    ASSERT_NE(key.k, nullptr);
    Hash h;
    ASSERT_EQ(DCreateHash(session_, v.mac_alg, key.k, 0, &h.h), 0);
    uint32_t size = 0, len = sizeof size;
    ASSERT_EQ(DGetHashParam(h.h, DHP_HASH_SIZE, reinterpret_cast<uint8_t *>(&size), &len, 0), 0);
    EXPECT_EQ(size * 2, v.mac_hex.size());
    EXPECT_EQ(HashPieces(h.h, {v.data}), v.mac_hex);
  }
}

// Every HMAC id and every CMAC key family, with random keys and data, against OpenSSL's MAC of the same
// key bytes (for the SHA-3 HMACs and the 192/256-bit AES and two-key 3DES CMACs that the vectors above do
// not cover).
TEST_F(HsmHash, EveryMacAgreesWithOpenssl) {
  struct Row {
    uint32_t mac_alg, key_alg;
    const char *mac, *param_name, *param;
    size_t key_len;
  };
  const Row rows[] = {
      {ALG_HMAC_MD5, ALG_HMAC_MD5, "HMAC", OSSL_MAC_PARAM_DIGEST, "MD5", 16},
      {ALG_HMAC_SHA1, ALG_HMAC_SHA1, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA1", 20},
      {ALG_HMAC_SHA2_224, ALG_HMAC_SHA2_224, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA2-224", 28},
      {ALG_HMAC_SHA2_256, ALG_HMAC_SHA2_256, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA2-256", 32},
      {ALG_HMAC_SHA2_384, ALG_HMAC_SHA2_384, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA2-384", 48},
      {ALG_HMAC_SHA2_512, ALG_HMAC_SHA2_512, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA2-512", 64},
      {ALG_HMAC_SHA3_224, ALG_HMAC_SHA3_224, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA3-224", 28},
      {ALG_HMAC_SHA3_256, ALG_HMAC_SHA3_256, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA3-256", 32},
      {ALG_HMAC_SHA3_384, ALG_HMAC_SHA3_384, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA3-384", 48},
      {ALG_HMAC_SHA3_512, ALG_HMAC_SHA3_512, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA3-512", 64},
      {ALG_CMAC_AES, ALG_AES_192, "CMAC", OSSL_MAC_PARAM_CIPHER, "AES-192-CBC", 24},
      {ALG_CMAC_AES, ALG_AES_256, "CMAC", OSSL_MAC_PARAM_CIPHER, "AES-256-CBC", 32},
      {ALG_CMAC_DES, ALG_3DES_112, "CMAC", OSSL_MAC_PARAM_CIPHER, "DES-EDE-CBC", 16},
  };
  Bytes data(5000);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.param);
    Bytes key_bytes(r.key_len);
    RAND_bytes(key_bytes.data(), static_cast<int>(key_bytes.size()));
    const std::string name = "k" + std::to_string(n++);
    PutKey(name, r.key_alg, key_bytes);
    Key key;
    key.k = UserKey(name);
    Hash h;
    ASSERT_EQ(DCreateHash(session_, r.mac_alg, key.k, 0, &h.h), 0);
    ASSERT_EQ(DHashData(h.h, data.data(), 3000, 0), 0);
    ASSERT_EQ(DHashData(h.h, data.data() + 3000, 2000, 0), 0);
    uint8_t value[64];
    uint32_t len = sizeof value;
    ASSERT_EQ(DGetHashParam(h.h, DHP_HASH_VALUE, value, &len, 0), 0);

    uint8_t expected[64];
    size_t expected_len = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(r.param_name, const_cast<char *>(r.param), 0),
                           OSSL_PARAM_construct_end()};
    ASSERT_NE(EVP_Q_mac(nullptr, r.mac, nullptr, nullptr, params, key_bytes.data(), key_bytes.size(), data.data(),
                        data.size(), expected, sizeof expected, &expected_len),
              nullptr);
    EXPECT_EQ(ToHex(value, len), ToHex(expected, expected_len));
  }
}

}  // namespace
