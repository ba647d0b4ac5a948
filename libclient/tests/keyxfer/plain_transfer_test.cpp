// Keys in clear and public keys, checked with OpenSSL: keys made by `openssl genpkey` are imported and
// sign in the HSM, keys the HSM made are exported and read by `openssl pkey`, and public keys travel as
// offline handles and as HSM public-key objects.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <string>

#include "keyxfer_support.h"

using namespace keyxfer_test;

namespace {

struct OpensslKeyCase {
  const char *label;
  const char *genpkey;  // `openssl genpkey` arguments
  const char *convert;  // command turning key.pem into the DER that is imported ({in} {out})
  uint32_t alg;
  uint32_t hash_alg;    // ALG_IDENTITY_FUNC for EdDSA: the message is signed
};

class OpensslKeys : public KeyTransferTest, public ::testing::WithParamInterface<OpensslKeyCase> {};

// A key of OpenSSL's, imported in its usual DER form, signs in the HSM; OpenSSL verifies the signature
// with the original public key.
TEST_P(OpensslKeys, ImportedKeySignsAndOpensslVerifies) {
  const OpensslKeyCase &c = GetParam();
  const std::string pem = dir_.path() + "/key.pem";
  const std::string der = dir_.path() + "/key.der";
  Openssl(std::string("genpkey ") + c.genpkey + " -out " + pem);
  std::string convert = c.convert;
  convert.replace(convert.find("{in}"), 4, pem);
  convert.replace(convert.find("{out}"), 5, der);
  Openssl(convert);

  Key key;
  ASSERT_EQ(Import("imported", nullptr, PRIVATEKEY_BLOB, c.alg, 0, crypto_test::ReadFile(der), &key), 0);
  const Bytes message = crypto_test::AsBytes("signed in the HSM, checked outside");
  const std::string msg_file = File("msg.bin", message);
  const std::string sig_file = dir_.path() + "/sig.bin";
  Bytes sig(1024);
  uint32_t sig_len = static_cast<uint32_t>(sig.size());
  const std::string pub = dir_.path() + "/pub.pem";
  Openssl("pkey -in " + pem + " -pubout -out " + pub);
  if (c.hash_alg == ALG_IDENTITY_FUNC) {
    ASSERT_EQ(DSignHashedData(key.k, message.data(), static_cast<uint32_t>(message.size()), ALG_IDENTITY_FUNC, 0,
                              sig.data(), &sig_len),
              0);
    sig.resize(sig_len);
    crypto_test::WriteFile(sig_file, sig);
    Openssl("pkeyutl -verify -pubin -inkey " + pub + " -rawin -in " + msg_file + " -sigfile " + sig_file);
  } else {
    const Bytes digest = crypto_test::FromHex(Openssl("dgst -sha256 -r " + msg_file).substr(0, 64));
    ASSERT_EQ(DSignHashedData(key.k, digest.data(), 32, ALG_SHA2_256, 0, sig.data(), &sig_len), 0);
    sig.resize(sig_len);
    crypto_test::WriteFile(sig_file, sig);
    EXPECT_NE(Openssl("dgst -sha256 -verify " + pub + " -signature " + sig_file + " " + msg_file).find("Verified OK"),
              std::string::npos);
  }
  // The key came in without the exportable attribute: it never leaves in clear.
  int32_t rv = 0;
  Export(key.k, nullptr, PRIVATEKEY_BLOB, &rv);
  EXPECT_EQ(rv, D_ERR_OBJ_NOT_EXPORTABLE);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, OpensslKeys,
    ::testing::Values(
        OpensslKeyCase{"Rsa2048Pkcs1", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
                       "rsa -in {in} -traditional -outform DER -out {out}", ALG_RSA_2048, ALG_SHA2_256},
        OpensslKeyCase{"P256EcPrivateKey", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
                       "ec -in {in} -outform DER -out {out}", ALG_ECC_SECP256R1, ALG_SHA2_256},
        OpensslKeyCase{"P384Pkcs8", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384",
                       "pkey -in {in} -outform DER -out {out}", ALG_ECC_SECP384R1, ALG_SHA2_256},
        OpensslKeyCase{"Ed25519Pkcs8", "-algorithm ED25519", "pkey -in {in} -outform DER -out {out}", ALG_EC_ED25519,
                       ALG_IDENTITY_FUNC}),
    [](const auto &info) { return std::string(info.param.label); });

// Keys the HSM made, exported in clear: OpenSSL reads every form and finds the HSM's public key in it.
TEST_F(KeyTransferTest, ExportedPrivateKeysParseWithOpenssl) {
  struct Row {
    uint32_t alg;
    uint32_t type;
    const char *read;  // `openssl` command reading {in} and writing the public key to {out} as DER
  };
  const Row rows[] = {
      {ALG_RSA_1024, PRIVATEKEY_BLOB_STRICT, "rsa -inform DER -in {in} -pubout -outform DER -out {out}"},
      {ALG_ECC_SECP256R1, PRIVATEKEY_BLOB, "ec -inform DER -in {in} -pubout -outform DER -out {out}"},
      {ALG_ECC_BRAINPOOL_P384R1, PRIVATEKEY_BLOB, "pkey -inform DER -in {in} -pubout -outform DER -out {out}"},
      {ALG_EC_ED448, PRIVATEKEY_BLOB, "pkey -inform DER -in {in} -pubout -outform DER -out {out}"},
      {ALG_EC_X25519, OPAQUE_BLOB, "pkey -inform DER -in {in} -pubout -outform DER -out {out}"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.alg);
    const std::string name = "pair" + std::to_string(r.alg);
    Key pair{Generate(name.c_str(), r.alg)};
    std::string cmd = r.read;
    const std::string pri = File("pri.der", Export(pair.k, nullptr, r.type));
    Openssl("pkey -inform DER -in " + pri + " -check -noout");
    cmd.replace(cmd.find("{in}"), 4, pri);
    cmd.replace(cmd.find("{out}"), 5, dir_.path() + "/pub.der");
    Openssl(cmd);
    EXPECT_EQ(ToHex(crypto_test::ReadFile(dir_.path() + "/pub.der")), ToHex(Export(pair.k, nullptr, PUBLICKEY_BLOB_X509)));
  }
}

TEST_F(KeyTransferTest, PublicKeyFormsAndTheirSizeAnswers) {
  Key rsa{Generate("rsa", ALG_RSA_2048)};
  uint32_t len = 0;
  ASSERT_EQ(DExportKey(rsa.k, nullptr, PUBLICKEY_BLOB_X509, 0, nullptr, &len), 0);
  EXPECT_EQ(len, 1024u);  // an estimate, made without a request
  Bytes spki(len);
  ASSERT_EQ(DExportKey(rsa.k, nullptr, PUBLICKEY_BLOB_X509, 0, spki.data(), &len), 0);
  EXPECT_LT(len, 1024u);
  spki.resize(len);
  const Bytes pkcs1 = Export(rsa.k, nullptr, PUBLICKEY_BLOB);
  // Both forms name one key: OpenSSL turns the SubjectPublicKeyInfo into the PKCS #1 one.
  Openssl("rsa -pubin -inform DER -in " + File("spki.der", spki) + " -RSAPublicKey_out -outform DER -out " +
          dir_.path() + "/pkcs1.der");
  EXPECT_EQ(ToHex(crypto_test::ReadFile(dir_.path() + "/pkcs1.der")), ToHex(pkcs1));
  Openssl("rsa -RSAPublicKey_in -inform DER -in " + File("p1.der", pkcs1) + " -noout");
}

// Offline public-key handles: nothing is sent, RSA keys are kept as PKCS #1, and the handle's key is the
// one given. HSM public-key objects: the parts of an RSA key become an object whose public key OpenSSL
// reads back with the same modulus.
TEST_F(KeyTransferTest, PublicKeyImports) {
  const crypto_test::OsslKey rsa = crypto_test::MakeKey(dir_.path(), "rsa", "RSA", nullptr, nullptr, 2048);
  const int64_t requests = emu_->Counter("requests");
  Key offline;
  ASSERT_EQ(Import(nullptr, nullptr, PUBLICKEY_BLOB_X509, ALG_PUBLIC(ALG_RSA_2048), 0, rsa.public_der, &offline), 0);
  EXPECT_EQ(emu_->Counter("requests"), requests);
  GET_USR_KEY_OFFLINE info{};
  uint32_t info_len = sizeof(info);
  ASSERT_EQ(DGetKeyParam(offline.k, DKP_KEY_INFO, &info, &info_len, 0), 0);
  EXPECT_EQ(static_cast<uint32_t>(info.alg_id), ALG_PUBLIC(ALG_RSA_2048));
  const Bytes kept(info.key_data, info.key_data + info.key_data_len);
  DFree(info.key_data);
  Openssl("rsa -pubin -inform DER -in " + File("spki.der", rsa.public_der) + " -RSAPublicKey_out -outform DER -out " +
          dir_.path() + "/pkcs1.der");
  EXPECT_EQ(ToHex(kept), ToHex(crypto_test::ReadFile(dir_.path() + "/pkcs1.der")));

  // X25519 public keys come in the same way (kept as given).
  const crypto_test::OsslKey x = crypto_test::MakeKey(dir_.path(), "x", "X25519");
  Key x_offline;
  EXPECT_EQ(Import(nullptr, nullptr, PUBLICKEY_BLOB, ALG_PUBLIC(ALG_EC_X25519), 0, x.public_der, &x_offline), 0);

  // RSA parts -> an HSM object of kind 351; its public key is the modulus given.
  BIGNUM *n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(rsa.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  Bytes modulus(static_cast<size_t>(BN_num_bytes(n)));
  const uint32_t modulus_len = static_cast<uint32_t>(BN_bn2bin(n, modulus.data()));
  BN_free(n);
  uint8_t exponent[3] = {0x01, 0x00, 0x01};
  RSA_PUB_KEY_PARTS parts{modulus.data(), modulus_len, exponent, 3};
  Key object;
  ASSERT_EQ(DImportKey(session_, "rsa-parts", nullptr, PUBLICKEY_RSA_PARTS_HSM, ALG_OBJ_RSA_PUBKEY, 0,
                       reinterpret_cast<const uint8_t *>(&parts), sizeof(parts), &object.k),
            0);
  int32_t alg = 0;
  uint32_t len = 4;
  ASSERT_EQ(DGetKeyParam(object.k, DKP_ALGID, &alg, &len, 0), 0);
  EXPECT_EQ(static_cast<uint32_t>(alg), ALG_PUBLIC(ALG_RSA_2048));
  EXPECT_NE(emu_->Command("obj-get owner=alice name=rsa-parts").find("alg=351"), std::string::npos);
  Key reread{UserKey("rsa-parts")};
  const std::string modulus_text = Openssl("rsa -RSAPublicKey_in -inform DER -in " +
                                           File("obj.der", Export(reread.k, nullptr, PUBLICKEY_BLOB_HSM)) +
                                           " -noout -modulus");
  EXPECT_NE(modulus_text.find(qelvo_test::Hex(modulus.data(), modulus_len, true)), std::string::npos);

  // An EC SubjectPublicKeyInfo as an HSM public-key object; its DER is stored as given.
  const crypto_test::OsslKey ec = crypto_test::MakeKey(dir_.path(), "ec", "EC", "group", "P-256");
  Key ec_object;
  ASSERT_EQ(Import("ec-pub", nullptr, PUBLICKEY_BLOB_HSM, ALG_OBJ_ECC_PUBKEY, 0, ec.public_der, &ec_object), 0);
  EXPECT_EQ(ToHex(Export(ec_object.k, nullptr, PUBLICKEY_BLOB_HSM)), ToHex(ec.public_der));
}

TEST_F(KeyTransferTest, DesKeysGetOddParityOnImport) {
  const Bytes even = crypto_test::FromHex("0003050609000a0c0f11121417181b1d");  // every byte has even parity
  Key key;
  ASSERT_EQ(Import("tdes", nullptr, PLAINTEXTKEY_BLOB, ALG_3DES_112, EXPORTABLE_KEY, even, &key), 0);
  Bytes flipped = even;
  for (auto &b : flipped) b ^= 1;
  EXPECT_EQ(ToHex(Export(key.k, nullptr, PLAINTEXTKEY_BLOB)), ToHex(flipped));
}

TEST_F(KeyTransferTest, ObjectBytesAndHotpBlobs) {
  Key aes{Generate("aes", ALG_AES_128)};
  const Bytes plain = Export(aes.k, nullptr, PLAINTEXTKEY_BLOB);
  for (uint32_t type : {OPAQUE_BLOB, HOTP_BLOB, PRIVATEKEY_BLOB}) EXPECT_EQ(ToHex(Export(aes.k, nullptr, type)), ToHex(plain));
  // The HSM private-key blob of an RSA key is RSAPublicKey followed by RSAPrivateKey; the strict form
  // is the second alone.
  Key rsa{Generate("rsa", ALG_RSA_1024)};
  const Bytes blob = Export(rsa.k, nullptr, PRIVATEKEY_BLOB);
  const Bytes pub = Export(rsa.k, nullptr, PUBLICKEY_BLOB);
  const Bytes strict = Export(rsa.k, nullptr, PRIVATEKEY_BLOB_STRICT);
  ASSERT_EQ(blob.size(), pub.size() + strict.size());
  EXPECT_EQ(ToHex(Bytes(blob.begin(), blob.begin() + static_cast<long>(pub.size()))), ToHex(pub));
  // And it comes back in: imported as a new exportable key, its public key is the same.
  Key back;
  ASSERT_EQ(Import("rsa-back", nullptr, PRIVATEKEY_BLOB, ALG_RSA_1024, EXPORTABLE_KEY, blob, &back), 0);
  EXPECT_EQ(ToHex(Export(back.k, nullptr, PUBLICKEY_BLOB)), ToHex(pub));
}

}  // namespace
