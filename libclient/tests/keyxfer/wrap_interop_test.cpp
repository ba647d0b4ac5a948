// Keys wrapped by the HSM under symmetric and RSA KEKs, undone by Python's `cryptography` and OpenSSL, and
// keys those peers wrapped, imported through the HSM: every blob type that travels under a KEK, end to end.
#include <gtest/gtest.h>

#include <string>

#include "keyxfer_support.h"
#include "qelvo_common/alg.h"

using namespace keyxfer_test;

namespace {

struct SymCase {
  const char *label;
  uint32_t kek_alg;
  uint32_t mode;
  uint32_t padding;
  uint32_t key_alg;
  uint32_t blob_type;
};

const char *PeerCipher(uint32_t alg) { return qelvo::IsAesAlg(alg) ? "aes" : "3des"; }
const char *PeerMode(uint32_t mode) { return mode == D_MODE_ECB ? "ecb" : "cbc"; }
const char *PeerPadding(uint32_t padding) {
  return padding == D_PKCS5_PADDING ? "pkcs5" : padding == D_ZERO_PADDING ? "zeros" : "none";
}

class SymmetricWrap : public KeyTransferTest, public ::testing::WithParamInterface<SymCase> {};

// The HSM wraps a key under the KEK; the peer, knowing the KEK's bytes, unwraps it to the key's plain
// export; a key the peer wrapped comes back into the HSM with the same bytes.
TEST_P(SymmetricWrap, HsmAndPeerUndoEachOther) {
  const SymCase &c = GetParam();
  Key kek{Generate("kek", c.kek_alg)};
  Key key{Generate("key", c.key_alg)};
  Bytes kek_iv = crypto_test::FromHex("0001020304050607f8f9fafbfcfdfeff");
  kek_iv.resize(qelvo::IsAesAlg(c.kek_alg) ? 16 : 8);
  Configure(kek.k, c.mode, c.padding, c.mode == D_MODE_CBC ? kek_iv : Bytes{});
  const Bytes kek_bytes = Export(kek.k, nullptr, PLAINTEXTKEY_BLOB);
  const Bytes key_bytes = Export(key.k, nullptr, PLAINTEXTKEY_BLOB);
  ASSERT_FALSE(kek_bytes.empty());

  const Bytes wrapped = Export(key.k, kek.k, c.blob_type);
  const std::string how = std::string(PeerCipher(c.kek_alg)) + " " + PeerMode(c.mode) + " " + PeerPadding(c.padding) +
                          " " + ToHex(kek_bytes) + " " + ToHex(kek_iv) + " ";
  Bytes unwrapped = Peer("sym-decrypt " + how + ToHex(wrapped));
  if (c.padding == D_ZERO_PADDING) unwrapped.resize(key_bytes.size());
  EXPECT_EQ(ToHex(unwrapped), ToHex(key_bytes));

  // The other way: a fresh key of the peer's, wrapped by the peer, imported and exported in clear.
  Bytes fresh(key_bytes.size());
  ASSERT_EQ(DGetRandom(session_, fresh.data(), static_cast<uint32_t>(fresh.size())), 0);
  if (qelvo::IsDesFamilyAlg(c.key_alg)) {
    for (auto &b : fresh) b = static_cast<uint8_t>((b & 0xFE) | ((__builtin_popcount(b & 0xFE) & 1) ? 0 : 1));
  }
  Key imported;
  ASSERT_EQ(Import("imported", kek.k, c.blob_type, c.key_alg, EXPORTABLE_KEY,
                   Peer("sym-encrypt " + how + ToHex(fresh)), &imported),
            0);
  EXPECT_EQ(ToHex(Export(imported.k, nullptr, PLAINTEXTKEY_BLOB)), ToHex(fresh));
}

INSTANTIATE_TEST_SUITE_P(
    KeksModesPaddings, SymmetricWrap,
    ::testing::Values(SymCase{"Aes128CbcPkcs5Aes256", ALG_AES_128, D_MODE_CBC, D_PKCS5_PADDING, ALG_AES_256,
                              SYM_WRAPPED_KEY_BLOB},
                      SymCase{"Aes256EcbNoneHmac", ALG_AES_256, D_MODE_ECB, D_NO_PADDING, ALG_HMAC_SHA2_256,
                              SYM_WRAPPED_KEY_BLOB_P11},
                      SymCase{"Tdes168CbcZeros3Des112", ALG_3DES_168, D_MODE_CBC, D_ZERO_PADDING, ALG_3DES_112,
                              SYM_WRAPPED_KEY_BLOB},
                      SymCase{"Tdes112CbcPkcs5Aes192", ALG_3DES_112, D_MODE_CBC, D_PKCS5_PADDING, ALG_AES_192,
                              SYM_WRAPPED_KEY_BLOB},
                      SymCase{"DesEcbPkcs5Des", ALG_DES, D_MODE_ECB, D_PKCS5_PADDING, ALG_DES, SYM_WRAPPED_KEY_BLOB},
                      SymCase{"Aes192CbcZerosHmacSha384", ALG_AES_192, D_MODE_CBC, D_ZERO_PADDING,
                              ALG_HMAC_SHA2_384, SYM_WRAPPED_KEY_BLOB}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(KeyTransferTest, SymmetricWrapSendsTheKeksModePaddingAndIv) {
  // An AES key under a 3DES KEK in CBC with PKCS #5: the peer can only undo it with that IV.
  Key kek{Generate("kek", ALG_3DES_168)};
  Key key{Generate("key", ALG_AES_128)};
  const Bytes iv = crypto_test::FromHex("a1a2a3a4a5a6a7a8");
  Configure(kek.k, D_MODE_CBC, D_PKCS5_PADDING, iv);
  const Bytes wrapped = Export(key.k, kek.k, SYM_WRAPPED_KEY_BLOB);
  EXPECT_EQ(wrapped.size(), 24u);
  EXPECT_EQ(ToHex(Peer("sym-decrypt 3des cbc pkcs5 " + ToHex(Export(kek.k, nullptr, PLAINTEXTKEY_BLOB)) + " " +
                       ToHex(iv) + " " + ToHex(wrapped))),
            ToHex(Export(key.k, nullptr, PLAINTEXTKEY_BLOB)));
}

// RSA KEKs: the HSM's SIMPLE_BLOB_OAEP is undone by Python's OAEP, its SIMPLE_BLOB_PKCS1 by OpenSSL's
// PKCS #1 v1.5; an OAEP blob that Python made for the HSM's public key is imported.
TEST_F(KeyTransferTest, RsaKekBlobsMatchOutsidePeers) {
  Key rsa{Generate("rsa-kek", ALG_RSA_2048)};
  Key aes{Generate("aes", ALG_AES_256)};
  const Bytes aes_bytes = Export(aes.k, nullptr, PLAINTEXTKEY_BLOB);
  const std::string pkcs1 = File("kek.der", Export(rsa.k, nullptr, PRIVATEKEY_BLOB_STRICT));
  const std::string pem = dir_.path() + "/kek.pem";
  Openssl("rsa -inform DER -in " + pkcs1 + " -out " + pem);

  uint32_t size = 0;
  ASSERT_EQ(DExportKey(aes.k, rsa.k, SIMPLE_BLOB_OAEP, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 256u);  // the KEK's modulus, without a request
  const Bytes oaep = Export(aes.k, rsa.k, SIMPLE_BLOB_OAEP);
  ASSERT_EQ(oaep.size(), 256u);
  EXPECT_EQ(ToHex(Peer("oaep-decrypt " + pem + " " + ToHex(oaep))), ToHex(aes_bytes));

  const std::string blob = File("pkcs1.bin", Export(aes.k, rsa.k, SIMPLE_BLOB_PKCS1));
  const std::string plain = dir_.path() + "/plain.bin";
  Openssl("pkeyutl -decrypt -inkey " + pem + " -pkeyopt rsa_padding_mode:pkcs1 -in " + blob + " -out " + plain);
  EXPECT_EQ(ToHex(crypto_test::ReadFile(plain)), ToHex(aes_bytes));

  // Python wraps for the HSM's public key (exported as SubjectPublicKeyInfo); the HSM unwraps.
  const std::string pub = dir_.path() + "/kek.pub.pem";
  Openssl("pkey -pubin -inform DER -in " + File("kek.spki", Export(rsa.k, nullptr, PUBLICKEY_BLOB_X509)) +
          " -out " + pub);
  const Bytes fresh = crypto_test::FromHex("00112233445566778899aabbccddeeff");
  Key from_oaep;
  ASSERT_EQ(Import("from-oaep", rsa.k, SIMPLE_BLOB_OAEP, ALG_AES_128, EXPORTABLE_KEY,
                   Peer("oaep-encrypt " + pub + " " + ToHex(fresh)), &from_oaep),
            0);
  EXPECT_EQ(ToHex(Export(from_oaep.k, nullptr, PLAINTEXTKEY_BLOB)), ToHex(fresh));
  // And OpenSSL's PKCS #1 v1.5 the same way.
  const std::string fresh_file = File("fresh.bin", fresh);
  const std::string wrapped_file = dir_.path() + "/wrapped.bin";
  Openssl("pkeyutl -encrypt -pubin -inkey " + pub + " -pkeyopt rsa_padding_mode:pkcs1 -in " + fresh_file + " -out " +
          wrapped_file);
  Key from_pkcs1;
  ASSERT_EQ(Import("from-pkcs1", rsa.k, SIMPLE_BLOB_PKCS1, ALG_AES_128, EXPORTABLE_KEY,
                   crypto_test::ReadFile(wrapped_file), &from_pkcs1),
            0);
  EXPECT_EQ(ToHex(Export(from_pkcs1.k, nullptr, PLAINTEXTKEY_BLOB)), ToHex(fresh));
}

// Key pairs under a symmetric KEK: PKCS #8 inside (-33) is undone by the peer and read by
// `openssl pkey`, whose public key is the HSM's; each wrapped form comes back as a key with the same
// public key.
struct PairCase {
  const char *label;
  uint32_t alg;
};

class PrivateKeyWrap : public KeyTransferTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(PrivateKeyWrap, Pkcs8AndHsmBlobRoundTrip) {
  const PairCase &c = GetParam();
  Key kek{Generate("kek", ALG_AES_256)};
  Key pair{Generate("pair", c.alg)};
  const Bytes iv(16, 0x5A);
  Configure(kek.k, D_MODE_CBC, D_PKCS5_PADDING, iv);
  const Bytes spki = Export(pair.k, nullptr, PUBLICKEY_BLOB_X509);

  const Bytes p8_wrapped = Export(pair.k, kek.k, PRIVATEKEY_BLOB_P8);
  const Bytes p8 = Peer("sym-decrypt aes cbc pkcs5 " + ToHex(Export(kek.k, nullptr, PLAINTEXTKEY_BLOB)) + " " +
                        ToHex(iv) + " " + ToHex(p8_wrapped));
  const std::string pub = dir_.path() + "/from-p8.pub";
  Openssl("pkey -inform DER -in " + File("p8.der", p8) + " -pubout -outform DER -out " + pub);
  EXPECT_EQ(ToHex(crypto_test::ReadFile(pub)), ToHex(spki));

  for (uint32_t type : {PRIVATEKEY_BLOB_P8, PRIVATEKEY_BLOB}) {
    const Bytes wrapped = Export(pair.k, kek.k, type);
    Key back;
    const std::string name = "back" + std::to_string(type);
    ASSERT_EQ(Import(name.c_str(), kek.k, type, static_cast<uint32_t>(ALG_ANY_PRIVATE_P8), EXPORTABLE_KEY, wrapped,
                     &back),
              0)
        << type;
    int32_t alg = 0;
    uint32_t len = 4;
    ASSERT_EQ(DGetKeyParam(back.k, DKP_ALGID, &alg, &len, 0), 0);
    EXPECT_EQ(static_cast<uint32_t>(alg), c.alg) << "the handle takes the kind the HSM stored";
    EXPECT_EQ(ToHex(Export(back.k, nullptr, PUBLICKEY_BLOB_X509)), ToHex(spki)) << type;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, PrivateKeyWrap,
                         ::testing::Values(PairCase{"Rsa1024", ALG_RSA_1024}, PairCase{"P256", ALG_ECC_SECP256R1},
                                           PairCase{"Ed25519", ALG_EC_ED25519}, PairCase{"X448", ALG_EC_X448}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(KeyTransferTest, WrappedImportWithoutNameIsTemporary) {
  Key kek{Generate("kek", ALG_AES_128)};
  Key key{Generate("key", ALG_AES_128)};
  const Bytes wrapped = Export(key.k, kek.k, SYM_WRAPPED_KEY_BLOB);
  const int64_t before = Objects();
  HKEYCTX temp = nullptr;
  ASSERT_EQ(DImportKey(session_, nullptr, kek.k, SYM_WRAPPED_KEY_BLOB, ALG_AES_128, EXPORTABLE_KEY, wrapped.data(),
                       static_cast<uint32_t>(wrapped.size()), &temp),
            0);
  EXPECT_EQ(Objects(), before + 1);
  uint32_t permanent = 1;
  uint32_t len = 4;
  ASSERT_EQ(DGetKeyParam(temp, DKP_TEMPORARY_KEY, &permanent, &len, 0), 0);
  EXPECT_EQ(permanent, 0u);
  ASSERT_EQ(DDestroyKey(&temp, 0), 0);
  EXPECT_EQ(Objects(), before);
}

}  // namespace
