// Signing rules: size answers, the choice of the RSA road, argument and length refusals (with nothing
// sent), buffers that are too small, key names that do not fit, HSM refusals, DBatchSign and
// DPowerSignHash.
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <string>

#include "crypto_test_support.h"
#include "key_mng/key_ctx.h"

using namespace crypto_test;

namespace {

const Bytes kSha256Of = FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // "abc"

class SignRules : public HsmSession {
 protected:
  HKEYCTX Generate(const std::string &name, uint32_t alg) {
    HKEYCTX k = nullptr;
    EXPECT_EQ(DGenerateKey(session_, name.c_str(), alg, 0, &k), 0);
    return k;
  }
  int32_t SignData(HKEYCTX key, const Bytes &data, uint32_t hash_alg, uint32_t flags, uint32_t buffer = 1024,
                   uint32_t *out_len = nullptr) {
    Bytes sig(buffer);
    uint32_t len = buffer;
    int32_t rv = DSignHashedData(key, data.data(), static_cast<uint32_t>(data.size()), hash_alg, flags, sig.data(), &len);
    if (out_len) *out_len = len;
    return rv;
  }
};

TEST_F(SignRules, SizeAnswers) {
  Key rsa, ec, ed, aes;
  rsa.k = Generate("rsa", ALG_RSA_2048);
  ec.k = Generate("ec", ALG_ECC_SECP256R1);
  ed.k = Generate("ed", ALG_EC_ED25519);
  aes.k = Generate("aes", ALG_AES_128);
  struct Row {
    HKEYCTX key;
    uint32_t size;
  };
  emu_->ResetCounters();
  for (Row r : {Row{rsa.k, 256}, Row{ec.k, 82}, Row{ed.k, 82}}) {
    uint32_t len = 0;
    EXPECT_EQ(DSignHash(nullptr, r.key, 0, nullptr, &len), D_MORE_DATA);  // no hash needed to ask
    EXPECT_EQ(len, r.size);
    len = 0;
    EXPECT_EQ(DSignHashedData(r.key, nullptr, 0, ALG_SHA2_256, 0, nullptr, &len), 0);
    EXPECT_EQ(len, r.size);
  }
  uint32_t len = 0;
  EXPECT_EQ(DSignHash(nullptr, aes.k, 0, nullptr, &len), D_INVALID_KEY);
  EXPECT_EQ(DSignHash(nullptr, nullptr, 0, nullptr, &len), D_INVALID_KEY);
  EXPECT_EQ(DSignHashedData(aes.k, kSha256Of.data(), 32, ALG_SHA2_256, 0, nullptr, &len), D_INVALID_KEY);
  uint8_t sig[256];
  len = sizeof sig;
  EXPECT_EQ(DSignHash(nullptr, rsa.k, 0, sig, &len), D_INVALID_HASH);
  EXPECT_EQ(emu_->Counter("requests"), 0);

  // A public-key handle cannot sign.
  uint8_t spki[1024];
  uint32_t spki_len = sizeof spki;
  ASSERT_EQ(qelvo::ExportPlainTextKey(rsa.k, spki, &spki_len, false, true), 0);
  Key pub;
  ASSERT_EQ(qelvo::GenKeyHandle(session_, nullptr, ALG_OBJ_PUBKEY, 0, 0, spki, spki_len, &pub.k), 0);
  len = sizeof sig;
  EXPECT_EQ(DSignHashedData(pub.k, kSha256Of.data(), 32, ALG_SHA2_256, 0, sig, &len), D_INVALID_KEY);
}

TEST_F(SignRules, RsaRoadFollowsFlagsAndSetting) {
  Key rsa;
  rsa.k = Generate("rsa", ALG_RSA_2048);
  struct Road {
    uint32_t flags;
    int opcode;
  };
  for (Road r : {Road{0, 7}, Road{D_SIGN_HSM, 68}, Road{D_SIGN_NO_HASH_OID, 7},
                 Road{D_SIGN_NO_HASH_OID | D_SIGN_HSM, 7}}) {
    emu_->ResetCounters();
    EXPECT_EQ(SignData(rsa.k, kSha256Of, ALG_SHA2_256, r.flags), 0) << r.flags;
    EXPECT_EQ(Requests(r.opcode), 1) << r.flags;
    EXPECT_EQ(emu_->Counter("requests"), 1) << r.flags;
  }
  // The local padding knows only MD5, SHA-1, their pair and SHA-2; the HSM's knows SHA-3 too.
  emu_->ResetCounters();
  EXPECT_EQ(SignData(rsa.k, Bytes(32, 1), ALG_SHA3_256, 0), D_INVALID_HASH);
  EXPECT_EQ(emu_->Counter("requests"), 0);
  EXPECT_EQ(SignData(rsa.k, Bytes(32, 1), ALG_SHA3_256, D_SIGN_HSM), 0);

  // HSM_DISABLE_LEGACY_OPERATIONS sends flags 0 to the HSM road; D_SIGN_NO_HASH_OID keeps the local one.
  DCloseSession(&session_, CLOSE_PHYSICALLY);
  DFinalize();
  setenv("HSM_DISABLE_LEGACY_OPERATIONS", "1", 1);
  ASSERT_EQ(DInitialize(0), 0);
  unsetenv("HSM_DISABLE_LEGACY_OPERATIONS");
  session_ = OpenSession();
  Key again;
  again.k = UserKey("rsa");
  for (Road r : {Road{0, 68}, Road{D_SIGN_NO_HASH_OID, 7}}) {
    emu_->ResetCounters();
    EXPECT_EQ(SignData(again.k, kSha256Of, ALG_SHA2_256, r.flags), 0);
    EXPECT_EQ(Requests(r.opcode), 1) << r.flags;
  }
}

// The MD5 and SHA-1 pair (36 bytes) is signed without DigestInfo on both roads: the same bytes, which
// OpenSSL recovers as the bare pair.
TEST_F(SignRules, Md5Sha1PairHasNoDigestInfo) {
  OsslKey k = MakeKey(dir_.path(), "k", "RSA", nullptr, nullptr, 1024);
  PutKey("rsa", ALG_RSA_1024, k.private_der);
  Key key;
  key.k = UserKey("rsa");
  const Bytes pair(36, 0x3C);
  Bytes local(128), hsm(128);
  uint32_t len = 128;
  ASSERT_EQ(DSignHashedData(key.k, pair.data(), 36, ALG_SSL3_SHA_MD5, 0, local.data(), &len), 0);
  len = 128;
  ASSERT_EQ(DSignHashedData(key.k, pair.data(), 36, ALG_SSL3_SHA_MD5, D_SIGN_HSM, hsm.data(), &len), 0);
  EXPECT_EQ(local, hsm);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.pkey.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  Bytes recovered(128);
  size_t n = recovered.size();
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &n, local.data(), local.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  recovered.resize(n);
  EXPECT_EQ(recovered, pair);
}

// Local checks that cannot set up their OpenSSL objects answer 4, which has no row in the error table;
// keys that cannot verify at all answer D_INVALID_KEY_ALG.
TEST_F(SignRules, LocalCheckSetupFailures) {
  OsslKey k = MakeKey(dir_.path(), "k", "RSA", nullptr, nullptr, 1024);
  Key pub, junk, aes;
  ASSERT_EQ(qelvo::GenKeyHandle(session_, nullptr, ALG_OBJ_PUBKEY, 0, 0, k.public_der.data(),
                                static_cast<uint32_t>(k.public_der.size()), &pub.k),
            0);
  const Bytes garbage(140, 0x30);
  ASSERT_EQ(qelvo::GenKeyHandle(session_, nullptr, ALG_PUBLIC(ALG_RSA_1024), 0, 0, garbage.data(),
                                static_cast<uint32_t>(garbage.size()), &junk.k),
            0);
  aes.k = Generate("aes", ALG_AES_128);
  auto verify = [&](uint32_t hash_alg, size_t hash_len, HKEYCTX key) {
    Hash h;
    EXPECT_EQ(DCreateHash(session_, hash_alg, nullptr, 0, &h.h), 0);
    const Bytes value(hash_len, 1);
    EXPECT_EQ(DSetHashParam(h.h, DHP_HASH_VALUE, value.data(), static_cast<uint32_t>(hash_len), 0), 0);
    const Bytes sig(128, 2);
    return DVerifySignature(h.h, sig.data(), 128, key, 0);
  };
  EXPECT_EQ(verify(ALG_SSL3_SHA_MD5, 36, pub.k), D_VERIFY_SETUP_FAILED);  // no OpenSSL digest for the pair
  EXPECT_EQ(verify(ALG_SHA2_256, 32, junk.k), D_VERIFY_SETUP_FAILED);     // not an RSA public key
  EXPECT_EQ(verify(ALG_SHA2_256, 32, aes.k), D_INVALID_KEY_ALG);
  EXPECT_EQ(verify(ALG_SHA2_256, 32, pub.k), D_INVALID_SIGNATURE);
  const int32_t bad_padding = 7;
  pub.k->padding = bad_padding;  // not a value DSetKeyParam accepts; a record from elsewhere
  EXPECT_EQ(verify(ALG_SHA2_256, 32, pub.k), D_INVALID_PADDING);
  EXPECT_EQ(DVerifySignature(nullptr, garbage.data(), 1, pub.k, 0), D_INVALID_HASH);
  Hash h;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h.h), 0);
  EXPECT_EQ(DVerifySignature(h.h, garbage.data(), 1, nullptr, 0), D_INVALID_KEY);
}

TEST_F(SignRules, LengthRefusalsSendNothing) {
  Key rsa, ec, ed;
  rsa.k = Generate("rsa", ALG_RSA_2048);
  ec.k = Generate("ec", ALG_ECC_SECP256R1);
  ed.k = Generate("ed", ALG_EC_ED25519);
  emu_->ResetCounters();
  uint32_t len = 0;
  // HSM road: the request has a 64-byte hash field and no length; the hash must be as long as its algorithm's.
  EXPECT_EQ(SignData(rsa.k, Bytes(65, 1), ALG_SHA2_512, D_SIGN_HSM), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SignData(rsa.k, Bytes(20, 1), ALG_SHA2_256, D_SIGN_HSM), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SignData(rsa.k, Bytes(32, 1), 12, D_SIGN_HSM), D_INVALID_HASH);
  // Local road: the block must keep 8 padding bytes; a buffer below the modulus is refused first.
  EXPECT_EQ(SignData(rsa.k, Bytes(246, 1), ALG_SHA2_256, D_SIGN_NO_HASH_OID), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SignData(rsa.k, Bytes(300, 1), ALG_SHA2_256, D_SIGN_NO_HASH_OID), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SignData(rsa.k, kSha256Of, ALG_SHA2_256, 0, 255, &len), D_MORE_DATA);
  EXPECT_EQ(len, 256u);
  // ECDSA.
  EXPECT_EQ(SignData(ec.k, Bytes(65, 1), ALG_SHA2_512, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SignData(ec.k, kSha256Of, ALG_IDENTITY_FUNC, 0), D_INVALID_HASH);
  EXPECT_EQ(SignData(ec.k, kSha256Of, ALG_SHA2_256, D_SIGN_P11_ECDSA, 63, &len), D_MORE_DATA);
  EXPECT_EQ(len, 64u);
  // EdDSA: the identity function only, at most 4 MiB.
  EXPECT_EQ(SignData(ed.k, kSha256Of, ALG_SHA2_256, 0), D_INVALID_HASH);
  EXPECT_EQ(SignData(ed.k, Bytes(0x400001, 1), ALG_IDENTITY_FUNC, 0), D_INVALID_DATA_LENGTH);
  Hash sha;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &sha.h), 0);
  ASSERT_EQ(DHashData(sha.h, kSha256Of.data(), 3, 0), 0);
  emu_->ResetCounters();
  uint8_t sig[128];
  len = sizeof sig;
  EXPECT_EQ(DSignHash(sha.h, ed.k, 0, sig, &len), D_INVALID_HASH);
  EXPECT_EQ(emu_->Counter("requests"), 0);  // the digest was not even finished

  // At the limits.
  EXPECT_EQ(SignData(rsa.k, Bytes(245, 1), ALG_SHA2_256, D_SIGN_NO_HASH_OID), 0);
  EXPECT_EQ(SignData(ed.k, Bytes(0x400000, 1), ALG_IDENTITY_FUNC, 0, 64, &len), 0);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(SignData(ec.k, kSha256Of, ALG_SHA2_256, D_SIGN_P11_ECDSA, 64, &len), 0);
  EXPECT_EQ(len, 64u);
}

TEST_F(SignRules, ShortBufferForAnHsmSignatureKeepsTheSessionUsable) {
  Key ec;
  ec.k = Generate("ec", ALG_ECC_SECP384R1);
  Bytes sig(200, 0xEE);
  uint32_t len = 10;
  EXPECT_EQ(DSignHashedData(ec.k, Bytes(48, 2).data(), 48, ALG_SHA2_384, 0, sig.data(), &len), D_MORE_DATA);
  EXPECT_GT(len, 10u);  // the DER signature's length
  EXPECT_LE(len, 104u);
  EXPECT_EQ(sig[10], 0xEE);  // nothing past the buffer the caller named
  // The next signature is a new one, whose DER length may differ by a byte or more (r and s lose a
  // leading zero or gain a sign byte at random): the whole of it is one ECDSA signature.
  len = static_cast<uint32_t>(sig.size());
  EXPECT_EQ(DSignHashedData(ec.k, Bytes(48, 2).data(), 48, ALG_SHA2_384, 0, sig.data(), &len), 0);
  EXPECT_LE(len, 104u);
  const unsigned char *p = sig.data();
  ECDSA_SIG *parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  EXPECT_NE(parsed, nullptr);
  EXPECT_EQ(p, sig.data() + len);
  ECDSA_SIG_free(parsed);
}

TEST_F(SignRules, KeyNamesThatDoNotFitAreRefused) {
  const std::string long_name(40, 'n');
  Key ec, rsa;
  ec.k = Generate(long_name, ALG_ECC_SECP256R1);
  rsa.k = Generate(long_name + "r", ALG_RSA_1024);
  emu_->ResetCounters();
  // ECDSA has a 33-byte name field.
  EXPECT_EQ(SignData(ec.k, kSha256Of, ALG_SHA2_256, 0), D_INVALID_KEY_ID);
  EXPECT_EQ(emu_->Counter("requests"), 0);
  // The RSA requests carry 50-byte names.
  EXPECT_EQ(SignData(rsa.k, kSha256Of, ALG_SHA2_256, 0), 0);
  EXPECT_EQ(SignData(rsa.k, kSha256Of, ALG_SHA2_256, D_SIGN_HSM), 0);
  uint8_t *sig = nullptr;
  uint32_t sig_len = 0;
  EXPECT_EQ(DPowerSignHash(session_, (long_name + "r").c_str(), ALG_SHA2_256, 3, kSha256Of.data(), &sig_len, &sig),
            D_INVALID_KEY_ID);
  EXPECT_EQ(sig, nullptr);
}

TEST_F(SignRules, HsmRefusalsComeBack) {
  PutKey("nocrypto", ALG_ECC_SECP256R1, MakeKey(dir_.path(), "k", "EC", "group", "P-256").private_der, NO_CRYPTO);
  Key nocrypto, blocked;
  nocrypto.k = UserKey("nocrypto");
  EXPECT_EQ(SignData(nocrypto.k, kSha256Of, ALG_SHA2_256, 0), D_ERR_ACCESS_DENIED);
  blocked.k = Generate("blocked", ALG_RSA_1024);
  const uint32_t one = 1;
  ASSERT_EQ(DSetKeyParam(blocked.k, DKP_BLOCKED, reinterpret_cast<const uint8_t *>(&one), 4, 0), 0);
  EXPECT_EQ(SignData(blocked.k, kSha256Of, ALG_SHA2_256, 0), D_ERR_ACCESS_DENIED_OBJ_BLOCKED);
  EXPECT_EQ(SignData(blocked.k, kSha256Of, ALG_SHA2_256, D_SIGN_HSM), D_ERR_ACCESS_DENIED_OBJ_BLOCKED);
  // X9.31 names no MD5.
  Key x931;
  x931.k = Generate("x931", ALG_RSA_1024);
  const int32_t pad = D_X931_PADDING;
  ASSERT_EQ(DSetKeyParam(x931.k, DKP_PADDING, reinterpret_cast<const uint8_t *>(&pad), 4, 0), 0);
  EXPECT_EQ(SignData(x931.k, Bytes(16, 1), ALG_MD5, D_SIGN_HSM), D_ERR_INVALID_HASH);
}

TEST_F(SignRules, BatchSignEqualsSingleRawOperations) {
  OsslKey k = MakeKey(dir_.path(), "k", "RSA", nullptr, nullptr, 1024);
  PutKey("rsa", ALG_RSA_1024, k.private_der);
  Key key;
  key.k = UserKey("rsa");
  const uint32_t n = 3;
  Bytes buf(D_BATCH_SIGN_HEADER_LEN + n * 128);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t *block = buf.data() + D_BATCH_SIGN_HEADER_LEN + i * 128;
    block[0] = 0;
    for (int j = 1; j < 128; ++j) block[j] = static_cast<uint8_t>(i * 31 + j);
  }
  const Bytes input(buf.begin() + D_BATCH_SIGN_HEADER_LEN, buf.end());
  emu_->ResetCounters();
  ASSERT_EQ(DBatchSign(key.k, buf.data(), n, 0), 0);
  EXPECT_EQ(Requests(7), 1);
  for (uint32_t i = 0; i < n; ++i) {
    // OpenSSL's bare private-key operation on the same block.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.pkey.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    uint8_t out[128];
    size_t out_len = sizeof out;
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, out, &out_len, input.data() + i * 128, 128), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(ToHex(buf.data() + D_BATCH_SIGN_HEADER_LEN + i * 128, 128), ToHex(out, out_len)) << i;
  }
  EXPECT_EQ(DBatchSign(nullptr, buf.data(), n, 0), D_INVALID_KEY);
  EXPECT_EQ(DBatchSign(key.k, nullptr, n, 0), D_INVALID_PARAM);
  EXPECT_EQ(DBatchSign(key.k, buf.data(), 0, 0), D_INVALID_DATA_LENGTH);
  Key ec;
  ec.k = Generate("ec", ALG_ECC_SECP256R1);
  EXPECT_EQ(DBatchSign(ec.k, buf.data(), 1, 0), D_INVALID_KEY);
}

TEST_F(SignRules, PowerSignIsRsaPkcs1OverTheDigestOfTheData) {
  OsslKey k = MakeKey(dir_.path(), "k", "RSA", nullptr, nullptr, 2048);
  PutKey("power", ALG_RSA_2048, k.private_der);
  const std::string data = "data signed by the power sign request";
  uint8_t *sig = nullptr;
  uint32_t sig_len = 0;
  ASSERT_EQ(DPowerSignHash(session_, "power", ALG_SHA2_256, static_cast<uint32_t>(data.size()),
                           reinterpret_cast<const uint8_t *>(data.data()), &sig_len, &sig),
            0);
  ASSERT_NE(sig, nullptr);
  WriteFile(dir_.path() + "/sig.bin", Bytes(sig, sig + sig_len));
  WriteFile(dir_.path() + "/msg.bin", AsBytes(data));
  DFree(sig);
  std::string out;
  EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + k.public_pem_file + " -signature " + dir_.path() + "/sig.bin " +
                      dir_.path() + "/msg.bin",
                  &out),
            0)
      << out;
  sig = nullptr;
  EXPECT_EQ(DPowerSignHash(session_, "missing", ALG_SHA2_256, 1, kSha256Of.data(), &sig_len, &sig),
            D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(DPowerSignHash(nullptr, "power", ALG_SHA2_256, 1, kSha256Of.data(), &sig_len, &sig), D_INVALID_CONTEXT);
  EXPECT_EQ(DPowerSignHash(session_, "power", ALG_SHA2_256, 1, nullptr, &sig_len, &sig), D_INVALID_PARAM);
  EXPECT_EQ(sig, nullptr);
}

}  // namespace
