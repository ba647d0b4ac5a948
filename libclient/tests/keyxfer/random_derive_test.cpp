// Random bytes, key material, keys derived from hashes, and ECDH: lengths and pieces on the wire, DES
// parity and weak keys, and shared secrets checked against `openssl pkeyutl -derive` and the X9.63 KDF
// of Python's `cryptography`.
#define OPENSSL_SUPPRESS_DEPRECATED  // DES_is_weak_key: an outside list of the weak DES keys
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <string>

#include "keyxfer_support.h"

using namespace keyxfer_test;

namespace {

// Tests random bytes, generated key material, keys cut from hash values and ECDH agreement against
// references outside the library. A parity count and OpenSSL's weak-key list judge DES parts,
// `openssl dgst` supplies the expected hash, and a peer key held by OpenSSL computes the same
// shared secret from the other side. Request counters are read before and after a call, so a test
// can tell a refusal made in the library from one made by the HSM. The tests share the session and
// temporary directory of their fixture, and several check that the session still works after an
// error.
bool OddParity(uint8_t b) { return (__builtin_popcount(b) & 1) == 1; }

TEST_F(KeyTransferTest, RandomBytesComeInPiecesOfExactlyTheLengthAsked) {
  struct Row {
    uint32_t len;
    int64_t requests;
  };
  for (const Row &r : {Row{1, 1}, Row{2048, 1}, Row{5000, 3}}) {
    // The eight extra bytes of 0xEE are a guard: a write beyond r.len would change them, which the
    // comparison after the call detects.
    Bytes a(r.len + 8, 0xEE);
    Bytes b(r.len, 0);
    // The counter keeps running from row to row, so the difference around the call is what counts.
    // The 3 requests for 5000 bytes fit pieces of 2048, 2048 and 904.
    const int64_t before = Requests(15);
    ASSERT_EQ(DGetRandom(session_, a.data(), r.len), 0) << r.len;
    EXPECT_EQ(Requests(15) - before, r.requests) << r.len;
    EXPECT_EQ(Bytes(a.begin() + r.len, a.end()), Bytes(8, 0xEE)) << "nothing written past the length";
    ASSERT_EQ(DGetRandom(session_, b.data(), r.len), 0);
    // Two honest one-byte draws agree about once in 256 runs, so the comparison is left to lengths
    // where a chance match is practically impossible.
    if (r.len >= 16) {
      EXPECT_NE(Bytes(a.begin(), a.begin() + r.len), b) << "two calls never equal";
    }
  }
  // A null buffer is accepted when the length is zero, because nothing has to be written.
  EXPECT_EQ(DGetRandom(session_, nullptr, 0), 0);
  uint8_t one = 0;
  EXPECT_EQ(DGetRandom(nullptr, &one, 1), D_INVALID_CONTEXT);
}

TEST_F(KeyTransferTest, RandomReplyOfAnotherLengthIsRefused) {
  // The HSM announces 10 bytes where 16 were asked: the caller's buffer holds no unfilled bytes
  // reported as random.
  emu_->SetFault("reply-length", 10, 1, 15);
  uint8_t buf[16];
  EXPECT_EQ(DGetRandom(session_, buf, sizeof(buf)), D_INVALID_RESPONSE);
}

TEST_F(KeyTransferTest, KeyMaterialLengthsParityAndWeakKeys) {
  struct Row {
    uint32_t alg;
    uint32_t len;
    uint32_t des_parts;  // parts that are DES keys (odd parity, never weak)
  };
  // DESX has 24 bytes but one DES part: its first 8 bytes are the DES key, and the 16 whitening
  // bytes after it follow no parity rule. The AES and RC4 rows have 0 parts, which skips both DES
  // loops.
  const Row rows[] = {{ALG_DES, 8, 1},      {ALG_3DES_112, 16, 2}, {ALG_3DES_168, 24, 3}, {ALG_DESX, 24, 1},
                      {ALG_AES_128, 16, 0}, {ALG_AES_256, 32, 0},  {ALG_ARC4, 16, 0}};
  for (const Row &r : rows) {
    uint32_t len = 0;
    // With a null buffer the call reports the length in len, and the second call takes that same
    // len as the size of the buffer.
    ASSERT_EQ(DGenerateKeyMaterial(session_, r.alg, nullptr, &len, 0), 0);
    EXPECT_EQ(len, r.len);
    Bytes key(len);
    ASSERT_EQ(DGenerateKeyMaterial(session_, r.alg, key.data(), &len, 0), 0);
    for (uint32_t i = 0; i < 8 * r.des_parts; ++i) EXPECT_TRUE(OddParity(key[i])) << r.alg << " byte " << i;
    // Each part is tested as a key of its own. For three-key 3DES the parts start at bytes 0, 8
    // and 16.
    for (uint32_t p = 0; p < r.des_parts; ++p) EXPECT_FALSE(DES_is_weak_key(reinterpret_cast<const_DES_cblock *>(key.data() + 8 * p))) << r.alg;
    // The key works as a key of its id: the HSM takes it in.
    Key imported;
    EXPECT_EQ(Import(nullptr, nullptr, PLAINTEXTKEY_BLOB, r.alg, 0, key, &imported), 0) << r.alg;
  }
  uint32_t len = 16;
  uint8_t buf[24];
  // The buffer really has 24 bytes, but len claims 16, so the call must go by len. It also raises
  // len to 24, which leaves enough room in the two calls below: their refusal comes from the
  // algorithm and not from the size.
  EXPECT_EQ(DGenerateKeyMaterial(session_, ALG_3DES_168, buf, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 24u);
  EXPECT_EQ(DGenerateKeyMaterial(session_, ALG_RSA_2048, buf, &len, 0), D_INVALID_KEY_ALG);
  EXPECT_EQ(DGenerateKeyMaterial(session_, ALG_HMAC_SHA1, buf, &len, 0), D_INVALID_KEY_ALG);
}

TEST_F(KeyTransferTest, DerivedKeyIsTheFirstBytesOfTheHashValue) {
  const Bytes data = crypto_test::AsBytes("derive a key from this");
  // With -r the digest is printed first and the file name after it. The 64 bytes of SHA-512 are
  // 128 hex digits, so the cut drops the name.
  const std::string digest_hex = Openssl("dgst -sha512 -r " + File("data.bin", data)).substr(0, 128);
  crypto_test::Hash hash;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_512, nullptr, 0, &hash.h), 0);
  ASSERT_EQ(DHashData(hash.h, data.data(), static_cast<uint32_t>(data.size()), 0), 0);
  Key derived;
  ASSERT_EQ(DDeriveKey(hash.h, "derived", ALG_AES_256, EXPORTABLE_KEY, &derived.k), 0);
  // AES-256 takes 32 of the 64 hash bytes, which are the first 64 hex digits. The key was derived
  // as exportable so that it can be read back in clear here.
  EXPECT_EQ(ToHex(Export(derived.k, nullptr, PLAINTEXTKEY_BLOB)), digest_hex.substr(0, 64));

  crypto_test::Hash sha1;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA1, nullptr, 0, &sha1.h), 0);
  ASSERT_EQ(DHashData(sha1.h, data.data(), static_cast<uint32_t>(data.size()), 0), 0);
  Key none;
  EXPECT_EQ(DDeriveKey(sha1.h, "short", ALG_AES_256, 0, &none.k), D_MORE_DATA);  // 20 bytes are too few
  // Read after the short-hash attempt, so a request made by that call is not charged to the one
  // below.
  const int64_t ends = Requests(12);
  EXPECT_EQ(DDeriveKey(sha1.h, "asym", ALG_RSA_2048, 0, &none.k), D_INVALID_ALG_ID);
  EXPECT_EQ(Requests(12), ends) << "the hash is not read for an asymmetric id";
  // Both refused derivations used this handle, and neither may leave a value in it.
  EXPECT_EQ(none.k, nullptr);
  EXPECT_EQ(DDeriveKey(nullptr, "x", ALG_AES_128, 0, &none.k), D_INVALID_HASH);
  // The hash is still usable: a 3DES key from its 20 bytes.
  Key tdes;
  // Two-key 3DES needs 16 bytes, so the 20 of SHA-1 are enough where AES-256 with its 32 was
  // refused. The null name is accepted too.
  EXPECT_EQ(DDeriveKey(sha1.h, nullptr, ALG_3DES_112, 0, &tdes.k), 0);
}

// One curve per case. The label becomes part of the test's name, alg is the id for the HSM's key,
// and the last two fields describe the matching OpenSSL key.
struct EcdhCase {
  const char *label;
  uint32_t alg;
  const char *ossl_type;
  const char *group;  // null for X25519
};

class Ecdh : public KeyTransferTest, public ::testing::WithParamInterface<EcdhCase> {};

// The HSM's shared secret equals OpenSSL's, and its X9.63 output equals `cryptography`'s.
TEST_P(Ecdh, SecretsMatchOutsidePeers) {
  const EcdhCase &c = GetParam();
  // DGenEcdhKey finds the private key by the name "own". The handle serves to export the public
  // half for OpenSSL.
  Key own{Generate("own", c.alg, 0)};
  // X25519 has no group to choose, so both the option's name and its value are passed as null.
  const crypto_test::OsslKey peer = crypto_test::MakeKey(dir_.path(), "peer", c.ossl_type, c.group ? "group" : nullptr,
                                                         c.group);
  const std::string own_pub = File("own.spki", Export(own.k, nullptr, PUBLICKEY_BLOB_X509));
  const std::string outside = dir_.path() + "/secret.bin";
  // OpenSSL combines the peer's private key with the HSM's public key, while the HSM combines its
  // private key with the peer's public key. Both must reach the same secret.
  Openssl("pkeyutl -derive -inkey " + peer.private_pem_file + " -peerkey " + own_pub +
          " -peerform DER -out " + outside);
  const Bytes expected = crypto_test::ReadFile(outside);

  uint32_t len = 0;
  // The size query answers 128 for each of the curves, an upper bound rather than the exact size.
  // The real call then sets len to the true length, 32 bytes for P-256, and the resize drops the
  // unused rest before comparing.
  ASSERT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_KDF_RAW_SECRET, "own", peer.public_der.data(),
                        static_cast<uint32_t>(peer.public_der.size()), nullptr, &len, 0),
            0);
  EXPECT_EQ(len, 128u);
  Bytes secret(len);
  ASSERT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_KDF_RAW_SECRET, "own", peer.public_der.data(),
                        static_cast<uint32_t>(peer.public_der.size()), secret.data(), &len, 0),
            0);
  secret.resize(len);
  EXPECT_EQ(ToHex(secret), ToHex(expected));

  Bytes info = crypto_test::AsBytes("shared info of the KDF");
  // Zeroing the struct leaves the target name empty, so the derived bytes come back in the
  // caller's buffer. The struct holds plain pointers into peer and info, which must stay alive and
  // unmoved through both KDF calls.
  GEN_ECDH_X9_63 kdf{};
  kdf.pub_key = const_cast<uint8_t *>(peer.public_der.data());
  kdf.pub_key_len = static_cast<uint32_t>(peer.public_der.size());
  kdf.kdf_data = info.data();
  kdf.kdf_data_len = static_cast<uint32_t>(info.size());
  // The buffer is larger than the result on purpose: the call must lower len from 64 to the 32
  // bytes that the peer is asked for.
  Bytes derived(64);
  len = static_cast<uint32_t>(derived.size());
  ASSERT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_X9_63_SHA256, "own", reinterpret_cast<uint8_t *>(&kdf), sizeof(kdf),
                        derived.data(), &len, 0),
            0);
  derived.resize(len);
  EXPECT_EQ(ToHex(derived), ToHex(Peer("x963 " + ToHex(expected) + " " + ToHex(info) + " 32")));

  // With a target name the result is stored as that key: an exportable AES-256 key of the KDF's bytes.
  std::strcpy(kdf.target_key_name, "agreed");
  kdf.target_alg = ALG_AES_256;
  kdf.target_attributes = EXPORTABLE_KEY;
  // The output pointer and length may be null here because the result stays in the HSM. No handle
  // is returned either, so the new key is reached by its name.
  ASSERT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_X9_63_SHA256, "own", reinterpret_cast<uint8_t *>(&kdf), sizeof(kdf),
                        nullptr, nullptr, 0),
            0);
  Key agreed{UserKey("agreed")};
  EXPECT_EQ(ToHex(Export(agreed.k, nullptr, PLAINTEXTKEY_BLOB)),
            ToHex(Peer("x963 " + ToHex(expected) + " " + ToHex(info) + " 32")));
}

// The labels become test names, so they must be unique and hold just letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Curves, Ecdh,
                         ::testing::Values(EcdhCase{"P256", ALG_ECC_SECP256R1, "EC", "P-256"},
                                           EcdhCase{"P384", ALG_ECC_SECP384R1, "EC", "P-384"},
                                           EcdhCase{"X25519", ALG_EC_X25519, "X25519", nullptr}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(KeyTransferTest, EcdhRefusals) {
  Key own{Generate("own", ALG_ECC_SECP256R1, 0)};
  // One P-384 key serves twice: as well-formed input for the checks made before sending, and later
  // as the peer whose curve does not match the P-256 key.
  const crypto_test::OsslKey other = crypto_test::MakeKey(dir_.path(), "other", "EC", "group", "P-384");
  const Bytes pub = other.public_der;
  const auto n = static_cast<uint32_t>(pub.size());
  uint8_t out[128];
  uint32_t len = sizeof(out);
  const int64_t before = Requests(46);
  EXPECT_EQ(DGenEcdhKey(session_, 3, "own", pub.data(), n, out, &len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_KDF_RAW_SECRET, "own", pub.data(), 0, out, &len, 0),
            D_INVALID_DATA_LENGTH);
  // In X9.63 mode the input has to be a GEN_ECDH_X9_63 struct. A bare public key passed with a
  // length of 73 is refused for its length.
  EXPECT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_X9_63_SHA256, "own", pub.data(), 73, out, &len, 0),
            D_INVALID_DATA_LENGTH);
  Bytes big(1025, 4);
  EXPECT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_KDF_RAW_SECRET, "own", big.data(), 1025, out, &len, 0),
            D_INVALID_DATA_LENGTH);
  GEN_ECDH_X9_63 kdf{};
  kdf.pub_key = big.data();
  // 1000 bytes of key and 25 of KDF data make 1025, the length refused just above for a raw key.
  // Neither part reaches it alone, so the two must be added up.
  kdf.pub_key_len = 1000;
  kdf.kdf_data = big.data();
  kdf.kdf_data_len = 25;
  EXPECT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_X9_63_SHA256, "own", reinterpret_cast<uint8_t *>(&kdf), sizeof(kdf), out,
                        &len, 0),
            D_INVALID_DATA_LENGTH);
  std::memset(kdf.target_key_name, 'n', sizeof(kdf.target_key_name));  // no NUL in the name field
  // Dropping the KDF data brings the total down to 1000, so the length check no longer fires first
  // and the unterminated name is what gets refused.
  kdf.kdf_data_len = 0;
  EXPECT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_X9_63_SHA256, "own", reinterpret_cast<uint8_t *>(&kdf), sizeof(kdf), out,
                        &len, 0),
            D_INVALID_KEY_ID);
  EXPECT_EQ(Requests(46), before) << "nothing was sent";

  // The HSM's refusals: a peer on another curve, a key that is not for ECDH, a result too big for the buffer.
  EXPECT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_KDF_RAW_SECRET, "own", pub.data(), n, out, &len, 0),
            D_ERR_CANNOT_DECODE_PUB_KEY);
  Key aes{Generate("aes", ALG_AES_128)};
  EXPECT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_KDF_RAW_SECRET, "aes", pub.data(), n, out, &len, 0), D_ERR_INVALID_KEY);
  const crypto_test::OsslKey same = crypto_test::MakeKey(dir_.path(), "same", "EC", "group", "P-256");
  uint8_t tiny[8];
  // The buffer is 8 bytes and the P-256 secret 32. The failed call puts the exact need into len,
  // unlike the size query, which answers 128.
  len = sizeof(tiny);
  EXPECT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_KDF_RAW_SECRET, "own", same.public_der.data(),
                        static_cast<uint32_t>(same.public_der.size()), tiny, &len, 0),
            D_MORE_DATA);
  EXPECT_EQ(len, 32u);
  // The session goes on.
  len = sizeof(out);
  EXPECT_EQ(DGenEcdhKey(session_, QX_GEN_KEY_KDF_RAW_SECRET, "own", same.public_der.data(),
                        static_cast<uint32_t>(same.public_der.size()), out, &len, 0),
            0);
}

}  // namespace
