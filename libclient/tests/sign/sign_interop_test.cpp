// Signatures across the boundary with OpenSSL: signatures made through the library (keys generated in
// the emulator) verify with the openssl command line on the exported public key, and signatures made by
// openssl verify through DVerifySignature, with a public-key handle held locally and with the private
// key's handle; one flipped byte gives D_INVALID_SIGNATURE.
#include <openssl/ec.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto_test_support.h"
#include "key_mng/key_ctx.h"

using namespace crypto_test;

namespace {

// Signs or verifies this one message in both directions, with two tables of algorithms driving the
// parameterized tests. Keys, messages and signatures pass to the openssl command line as files in
// the test directory, and its exit status decides. On the library side the message goes into a
// hash handle, which is then signed or verified with a key handle that carries the padding. Each
// verification gets a hash handle of its own. The remaining tests cover the side-by-side ECDSA
// form, TLS with parallel signing, and RSA over a bare hash.
const std::string kMessage = "The quick brown fox jumps over the lazy dog, signed in an HSM.";

// The names serve both EVP_get_digestbyname and the option of openssl dgst. The identity function
// has no name and yields an empty string, so callers branch away from it before they get here.
std::string DigestName(uint32_t hash_alg) {
  switch (hash_alg) {
    case ALG_MD5: return "md5";
    case ALG_SHA1: return "sha1";
    case ALG_SHA2_224: return "sha224";
    case ALG_SHA2_256: return "sha256";
    case ALG_SHA2_384: return "sha384";
    case ALG_SHA2_512: return "sha512";
    case ALG_SHA3_256: return "sha3-256";
    case ALG_SHA3_512: return "sha3-512";
    default: return "";
  }
}

// Computes the digest with OpenSSL alone, so it is independent of the HSM and costs no request.
// The buffer starts at the largest digest size and is cut to the real one, 32 bytes for SHA-256.
Bytes Digest(uint32_t hash_alg, const std::string &msg) {
  const EVP_MD *md = EVP_get_digestbyname(DigestName(hash_alg).c_str());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr), 1);
  out.resize(n);
  return out;
}

// ---- Library signs, OpenSSL verifies ------------------------------------------------------------

struct SignCase {
  const char *name;
  uint32_t key_alg;
  int32_t padding;  // DKP_PADDING to set, or -1 for the key's default
  uint32_t hash_alg;
  // For RSA this decides where the padding is made: the rows with 0 expect request 7, those with
  // D_SIGN_HSM request 68.
  uint32_t flags;
  const char *sigopts;  // for openssl dgst
  int opcode;           // the request that must carry the signature
};
// GoogleTest finds this overload by argument lookup and prints the case name in failures instead
// of the struct's raw bytes.
void PrintTo(const SignCase &c, std::ostream *os) { *os << c.name; }

// The fixture already is a test class, so the parameter comes in through the interface class
// rather than TestWithParam.
class LibrarySigns : public HsmSession, public ::testing::WithParamInterface<SignCase> {};

TEST_P(LibrarySigns, OpensslVerifiesWithTheExportedPublicKey) {
  const SignCase &c = GetParam();
  Key key;
  ASSERT_EQ(DGenerateKey(session_, "signer", c.key_alg, 0, &key.k), 0);
  // The padding is stored on the key handle. Both the signing and the library's own check further
  // down read it from there, as the verify call passes no flags.
  if (c.padding >= 0) {
    ASSERT_EQ(DSetKeyParam(key.k, DKP_PADDING, reinterpret_cast<const uint8_t *>(&c.padding), 4, 0), 0);
  }
  uint8_t spki[2048];
  uint32_t spki_len = sizeof spki;
  // With these arguments the export is a SubjectPublicKeyInfo, the form the openssl commands below
  // read as a DER public key.
  ASSERT_EQ(qelvo::ExportPlainTextKey(key.k, spki, &spki_len, false, true), 0);
  const std::string pub = dir_.path() + "/pub.der";
  WriteFile(pub, Bytes(spki, spki + spki_len));

  Hash hash;
  ASSERT_EQ(DCreateHash(session_, c.hash_alg, nullptr, 0, &hash.h), 0);
  // Three pieces: EdDSA signs what an identity hash collected, the others a digest made in the HSM.
  for (size_t off = 0; off < kMessage.size(); off += 25) {
    std::string piece = kMessage.substr(off, 25);
    ASSERT_EQ(DHashData(hash.h, reinterpret_cast<const uint8_t *>(piece.data()), static_cast<uint32_t>(piece.size()), 0), 0);
  }
  uint32_t max_len = 0;
  // A null buffer asks for the size: the call reports D_MORE_DATA with an upper bound in max_len
  // and leaves the hash usable for the real signature.
  ASSERT_EQ(DSignHash(hash.h, key.k, c.flags, nullptr, &max_len), D_MORE_DATA);
  Bytes sig(max_len);
  uint32_t sig_len = max_len;
  // Reset after the size query, so that the count below belongs to the signing call alone.
  emu_->ResetCounters();
  ASSERT_EQ(DSignHash(hash.h, key.k, c.flags, sig.data(), &sig_len), 0);
  EXPECT_EQ(Requests(c.opcode), 1);
  ASSERT_LE(sig_len, max_len);
  // The bound can exceed the real size: in a DER ECDSA signature r and s lose their leading zero
  // bytes. Left-over bytes in the file would make openssl refuse it.
  sig.resize(sig_len);
  WriteFile(dir_.path() + "/sig.bin", sig);
  WriteFile(dir_.path() + "/msg.bin", AsBytes(kMessage));

  std::string cmd;
  // EdDSA takes the message itself and not a digest, which pkeyutl does with -rawin; the other
  // algorithms go through dgst with the digest named.
  if (qelvo::IsEdDsaAlg(c.key_alg)) {
    cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + pub + " -rawin -in " + dir_.path() +
          "/msg.bin -sigfile " + dir_.path() + "/sig.bin";
  } else {
    cmd = "openssl dgst -" + DigestName(c.hash_alg) + " " + c.sigopts + " -keyform DER -verify " + pub +
          " -signature " + dir_.path() + "/sig.bin " + dir_.path() + "/msg.bin";
  }
  std::string out;
  EXPECT_EQ(Shell(cmd, &out), 0) << cmd << "\n" << out;
  // Both commands print this word on success, one as "Verified OK" and the other as "Signature
  // Verified Successfully".
  EXPECT_NE(out.find("Verified"), std::string::npos) << out;

  // The library's own check agrees, and refuses the signature with its last byte changed.
  auto message_hash = [&](Hash &h) {
    ASSERT_EQ(DCreateHash(session_, c.hash_alg, nullptr, 0, &h.h), 0);
    ASSERT_EQ(DHashData(h.h, reinterpret_cast<const uint8_t *>(kMessage.data()), static_cast<uint32_t>(kMessage.size()), 0), 0);
  };
  Hash again, flipped;
  message_hash(again);
  message_hash(flipped);
  EXPECT_EQ(DVerifySignature(again.h, sig.data(), sig_len, key.k, 0), 0);
  // In a DER ECDSA signature the last byte is the low byte of s, so the encoding stays well formed
  // and it is the verification that has to refuse.
  sig.back() ^= 0x01;
  EXPECT_EQ(DVerifySignature(flipped.h, sig.data(), sig_len, key.k, 0), D_INVALID_SIGNATURE);
}

// The last column ties each family to its request: 7 for RSA padded in the library, 68 for RSA
// padded in the HSM, 31 for ECDSA and 71 for EdDSA. With saltlen:auto openssl reads the PSS salt
// length out of the signature, so the rows need not know what length the HSM chose. Case names
// become part of the test names and must be unique, with letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Table, LibrarySigns,
    ::testing::Values(
        SignCase{"rsa_pkcs1_sha256_local_padding", ALG_RSA_2048, -1, ALG_SHA2_256, 0, "", 7},
        SignCase{"rsa_pkcs1_sha1_local_padding", ALG_RSA_2048, -1, ALG_SHA1, 0, "", 7},
        SignCase{"rsa_pkcs1_md5_local_padding", ALG_RSA_2048, -1, ALG_MD5, 0, "", 7},
        SignCase{"rsa_pkcs1_sha512_hsm_padding", ALG_RSA_2048, -1, ALG_SHA2_512, D_SIGN_HSM, "", 68},
        SignCase{"rsa_pkcs1_sha3_256_hsm_padding", ALG_RSA_2048, -1, ALG_SHA3_256, D_SIGN_HSM, "", 68},
        SignCase{"rsa_pss_sha256", ALG_RSA_2048, D_PSS_PADDING, ALG_SHA2_256, D_SIGN_HSM,
                 "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto", 68},
        SignCase{"rsa_pss_sha384_rsa3072", ALG_RSA_3072, D_PSS_PADDING, ALG_SHA2_384, D_SIGN_HSM,
                 "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto", 68},
        SignCase{"rsa_x931_sha256", ALG_RSA_2048, D_X931_PADDING, ALG_SHA2_256, D_SIGN_HSM,
                 "-sigopt rsa_padding_mode:x931", 68},
        SignCase{"ecdsa_p256_sha256", ALG_ECC_SECP256R1, -1, ALG_SHA2_256, 0, "", 31},
        SignCase{"ecdsa_p384_sha384", ALG_ECC_SECP384R1, -1, ALG_SHA2_384, 0, "", 31},
        SignCase{"ecdsa_p521_sha512", ALG_ECC_SECP521R1, -1, ALG_SHA2_512, 0, "", 31},
        SignCase{"ecdsa_secp256k1_sha256", ALG_ECC_SECP256K1, -1, ALG_SHA2_256, 0, "", 31},
        SignCase{"ecdsa_brainpool_p256r1_sha256", ALG_ECC_BRAINPOOL_P256R1, -1, ALG_SHA2_256, 0, "", 31},
        SignCase{"ecdsa_p224_sha1", ALG_ECC_SECP224R1, -1, ALG_SHA1, 0, "", 31},
        SignCase{"ed25519", ALG_EC_ED25519, -1, ALG_IDENTITY_FUNC, 0, "", 71},
        SignCase{"ed448", ALG_EC_ED448, -1, ALG_IDENTITY_FUNC, 0, "", 71}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- OpenSSL signs, the library verifies ----------------------------------------------------------

struct VerifyCase {
  const char *name;
  const char *type;     // OpenSSL key type
  // Also picks how the key is made: with a group the group option is passed, without one the bit
  // size.
  const char *curve;    // EC group, or null
  // Stays 0 for EC and Edwards keys, whose size follows from the curve or type.
  unsigned bits;        // RSA size
  uint32_t key_alg;     // the emulator's id for the key
  uint32_t hash_alg;
  int32_t padding;      // DKP_PADDING to set, or -1
  const char *sigopts;  // for openssl dgst -sign
};
void PrintTo(const VerifyCase &c, std::ostream *os) { *os << c.name; }

// Supplies the three steps of the test below: a signature file made by openssl, a hash handle over
// the same message, and the padding set on a key handle.
class OpensslSigns : public HsmSession, public ::testing::WithParamInterface<VerifyCase> {
 protected:
  // The signature by openssl over kMessage.
  Bytes OpensslSign(const VerifyCase &c, const OsslKey &k) {
    WriteFile(dir_.path() + "/msg.bin", AsBytes(kMessage));
    const std::string sig_file = dir_.path() + "/sig.bin";
    std::string cmd;
    // As in the other direction, Edwards keys sign the raw message, and the rest a named digest
    // with the row's padding options.
    if (c.hash_alg == ALG_IDENTITY_FUNC) {
      cmd = "openssl pkeyutl -sign -inkey " + k.private_pem_file + " -rawin -in " + dir_.path() + "/msg.bin -out " + sig_file;
    } else {
      cmd = "openssl dgst -" + DigestName(c.hash_alg) + " " + c.sigopts + " -sign " + k.private_pem_file + " -out " +
            sig_file + " " + dir_.path() + "/msg.bin";
    }
    std::string out;
    EXPECT_EQ(Shell(cmd, &out), 0) << cmd << "\n" << out;
    // If the command failed the test stops at its check for an empty signature.
    return ReadFile(sig_file);
  }

  // A hash handle over kMessage: identity data in three pieces, an HSM digest, or (`no_requests`) the
  // value set from OpenSSL's digest.
  Hash MessageHash(uint32_t hash_alg, bool no_requests) {
    Hash h;
    // An identity hash has no digest value that could be set, so it collects the message even when
    // no_requests is true. With SHA-256, true sets a value computed locally and false hashes
    // through the handle.
    if (hash_alg == ALG_IDENTITY_FUNC || !no_requests) {
      EXPECT_EQ(DCreateHash(session_, hash_alg, nullptr, 0, &h.h), 0);
      // 62 bytes in steps of 30 give pieces of 30, 30 and 2 bytes.
      for (size_t off = 0; off < kMessage.size(); off += 30) {
        std::string piece = kMessage.substr(off, 30);
        EXPECT_EQ(DHashData(h.h, reinterpret_cast<const uint8_t *>(piece.data()), static_cast<uint32_t>(piece.size()), 0), 0);
      }
    } else {
      Bytes value = Digest(hash_alg, kMessage);
      EXPECT_EQ(DCreateHash(session_, hash_alg, nullptr, 0, &h.h), 0);
      // Gives the handle its finished value, so no message data has to be hashed through the
      // session.
      EXPECT_EQ(DSetHashParam(h.h, DHP_HASH_VALUE, value.data(), static_cast<uint32_t>(value.size()), 0), 0);
    }
    return h;
  }

  // The ASSERT makes this a void function. A failure in it is recorded but does not stop the test
  // that called it.
  void SetPadding(HKEYCTX key, int32_t padding) {
    if (padding >= 0) {
      ASSERT_EQ(DSetKeyParam(key, DKP_PADDING, reinterpret_cast<const uint8_t *>(&padding), 4, 0), 0);
    }
  }
};

TEST_P(OpensslSigns, LibraryVerifiesWithALocalPublicKeyAndWithTheHsmKey) {
  const VerifyCase &c = GetParam();
  // Edwards rows have no curve and take the second call, with a bit size of 0.
  OsslKey k = c.curve ? MakeKey(dir_.path(), "k", c.type, "group", c.curve) : MakeKey(dir_.path(), "k", c.type, nullptr, nullptr, c.bits);
  Bytes sig = OpensslSign(c, k);
  ASSERT_FALSE(sig.empty());
  Bytes bad = sig;
  // Only one bit differs, so the length stays right and the refusal must come from the check
  // itself.
  bad.back() ^= 0x80;

  // A public-key handle made from the SubjectPublicKeyInfo: nothing goes to the HSM.
  Key pub;
  ASSERT_EQ(qelvo::GenKeyHandle(session_, nullptr, ALG_OBJ_PUBKEY, 0, 0, k.public_der.data(),
                                static_cast<uint32_t>(k.public_der.size()), &pub.k),
            0);
  // The handle was given no algorithm, so its id must come from the key data, in the public form
  // of the row's id.
  ASSERT_EQ(static_cast<uint32_t>(pub.k->alg_id), ALG_PUBLIC(c.key_alg));
  SetPadding(pub.k, c.padding);
  emu_->ResetCounters();
  {
    Hash good = MessageHash(c.hash_alg, true), flipped = MessageHash(c.hash_alg, true);
    // Taken after both hashes exist, because creating them may send requests of its own; from here
    // only the two verifications can move the counter.
    const int64_t before = emu_->Counter("requests");
    EXPECT_EQ(DVerifySignature(good.h, sig.data(), static_cast<uint32_t>(sig.size()), pub.k, 0), 0);
    EXPECT_EQ(DVerifySignature(flipped.h, bad.data(), static_cast<uint32_t>(bad.size()), pub.k, 0), D_INVALID_SIGNATURE);
    // The count is compared for digest rows only.
    if (c.hash_alg != ALG_IDENTITY_FUNC) {
      EXPECT_EQ(emu_->Counter("requests"), before);
    }
  }

  // The private key placed in the HSM: its handle's public key comes from the HSM.
  PutKey("k", c.key_alg, k.private_der);
  Key priv;
  priv.k = UserKey("k");
  ASSERT_NE(priv.k, nullptr);
  // The padding was set on the public handle only. Without it here, a PSS or X9.31 signature would
  // be checked under the key's default.
  SetPadding(priv.k, c.padding);
  // With false the digest is now made through the session instead of being set from OpenSSL's
  // value.
  Hash good = MessageHash(c.hash_alg, false), flipped = MessageHash(c.hash_alg, false);
  EXPECT_EQ(DVerifySignature(good.h, sig.data(), static_cast<uint32_t>(sig.size()), priv.k, 0), 0);
  EXPECT_EQ(DVerifySignature(flipped.h, bad.data(), static_cast<uint32_t>(bad.size()), priv.k, 0), D_INVALID_SIGNATURE);
}

// The two PSS rows use different salt lengths, which the verifier has to cope with: the maximum
// for SHA-256 and 2048 bits is 256 - 32 - 2 = 222 bytes, and the digest length for SHA-512 is 64.
// SHA-384 with the 1024-bit key still fits: 11 bytes of overhead, 19 of prefix and 48 of hash make
// 78 of 128. MD5 on P-256 covers a digest shorter than the curve's order, 16 bytes against 32.
INSTANTIATE_TEST_SUITE_P(
    Table, OpensslSigns,
    ::testing::Values(
        VerifyCase{"rsa_pkcs1_md5", "RSA", nullptr, 2048, ALG_RSA_2048, ALG_MD5, -1, ""},
        VerifyCase{"rsa_pkcs1_sha1", "RSA", nullptr, 2048, ALG_RSA_2048, ALG_SHA1, -1, ""},
        VerifyCase{"rsa_pkcs1_sha224", "RSA", nullptr, 2048, ALG_RSA_2048, ALG_SHA2_224, -1, ""},
        VerifyCase{"rsa_pkcs1_sha256", "RSA", nullptr, 2048, ALG_RSA_2048, ALG_SHA2_256, -1, ""},
        VerifyCase{"rsa_pkcs1_sha384_rsa1024", "RSA", nullptr, 1024, ALG_RSA_1024, ALG_SHA2_384, -1, ""},
        VerifyCase{"rsa_pkcs1_sha512", "RSA", nullptr, 2048, ALG_RSA_2048, ALG_SHA2_512, -1, ""},
        VerifyCase{"rsa_pkcs1_sha3_512", "RSA", nullptr, 2048, ALG_RSA_2048, ALG_SHA3_512, -1, ""},
        VerifyCase{"rsa_pss_sha256_max_salt", "RSA", nullptr, 2048, ALG_RSA_2048, ALG_SHA2_256, D_PSS_PADDING,
                   "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:max"},
        VerifyCase{"rsa_pss_sha512_digest_salt", "RSA", nullptr, 2048, ALG_RSA_2048, ALG_SHA2_512, D_PSS_PADDING,
                   "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest"},
        VerifyCase{"rsa_x931_sha256", "RSA", nullptr, 2048, ALG_RSA_2048, ALG_SHA2_256, D_X931_PADDING,
                   "-sigopt rsa_padding_mode:x931"},
        VerifyCase{"ecdsa_p256_sha256", "EC", "P-256", 0, ALG_ECC_SECP256R1, ALG_SHA2_256, -1, ""},
        VerifyCase{"ecdsa_p256_md5", "EC", "P-256", 0, ALG_ECC_SECP256R1, ALG_MD5, -1, ""},
        VerifyCase{"ecdsa_p384_sha384", "EC", "P-384", 0, ALG_ECC_SECP384R1, ALG_SHA2_384, -1, ""},
        VerifyCase{"ecdsa_p521_sha512", "EC", "P-521", 0, ALG_ECC_SECP521R1, ALG_SHA2_512, -1, ""},
        VerifyCase{"ecdsa_secp256k1_sha256", "EC", "secp256k1", 0, ALG_ECC_SECP256K1, ALG_SHA2_256, -1, ""},
        VerifyCase{"ecdsa_brainpool_p384r1_sha384", "EC", "brainpoolP384r1", 0, ALG_ECC_BRAINPOOL_P384R1, ALG_SHA2_384,
                   -1, ""},
        VerifyCase{"ed25519", "ED25519", nullptr, 0, ALG_EC_ED25519, ALG_IDENTITY_FUNC, -1, ""},
        VerifyCase{"ed448", "ED448", nullptr, 0, ALG_EC_ED448, ALG_IDENTITY_FUNC, -1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// An ECDSA signature as r and s side by side verifies with D_VERIFY_P11_ECDSA, not without it; one the
// library makes with D_SIGN_P11_ECDSA is exactly 2n bytes and converts to a DER signature OpenSSL takes.
TEST_F(HsmSession, EcdsaLegacyPkcs11FormBothWays) {
  OsslKey k = MakeKey(dir_.path(), "k", "EC", "group", "P-256");
  PutKey("ec", ALG_ECC_SECP256R1, k.private_der);
  Key key;
  key.k = UserKey("ec");
  const Bytes digest = Digest(ALG_SHA2_256, kMessage);

  // P-256 numbers take 32 bytes each, so r and s fill the buffer exactly, with leading zeros kept.
  uint8_t sig[64];
  uint32_t sig_len = sizeof sig;
  ASSERT_EQ(DSignHashedData(key.k, digest.data(), 32, ALG_SHA2_256, D_SIGN_P11_ECDSA, sig, &sig_len), 0);
  ASSERT_EQ(sig_len, 64u);

  // r || s -> DER, checked by OpenSSL's own verifier.
  ECDSA_SIG *es = ECDSA_SIG_new();
  // set0 takes ownership of both numbers, so freeing the signature object below frees them too.
  ECDSA_SIG_set0(es, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
  unsigned char *der = nullptr;
  // With a null pointer going in, i2d allocates the output itself, hence the OPENSSL_free.
  int der_len = i2d_ECDSA_SIG(es, &der);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.pkey.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
  // No digest is set on the context, so the 32 bytes are taken as the finished hash and not hashed
  // again.
  EXPECT_EQ(EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_len), digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(es);

  // Builds a new hash handle for each call, so the outcome of one check cannot carry over to the
  // next. It returns a value, which rules out ASSERT inside.
  auto verify = [&](const uint8_t *s, uint32_t n, uint32_t flags) {
    Hash h;
    EXPECT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h.h), 0);
    EXPECT_EQ(DSetHashParam(h.h, DHP_HASH_VALUE, digest.data(), 32, 0), 0);
    return DVerifySignature(h.h, s, n, key.k, flags);
  };
  EXPECT_EQ(verify(sig, 64, D_VERIFY_P11_ECDSA), 0);
  // The signature bytes differ from run to run, and so may the way they fail when read in the
  // other form; either code counts as a refusal.
  const int32_t without = verify(sig, 64, 0);
  EXPECT_TRUE(without == D_INVALID_SIGNATURE || without == D_INTERNAL_ERROR) << without;
  // An odd length cannot be split into two equal halves, and is reported as bad data rather than
  // as a wrong signature.
  EXPECT_EQ(verify(sig, 63, D_VERIFY_P11_ECDSA), D_BAD_DATA);
  // The lowest bit of s: the form stays valid and only the number is wrong.
  sig[63] ^= 1;
  EXPECT_EQ(verify(sig, 64, D_VERIFY_P11_ECDSA), D_INVALID_SIGNATURE);
}

// The main road as callers take it: a TLS session, an RSA key found by name, a hash made in the HSM, the
// signature checked by OpenSSL; and eight threads signing at once on sessions of their own.
TEST_F(HsmSession, SignOverTlsAndFromManyThreads) {
  OsslKey k = MakeKey(dir_.path(), "k", "RSA", nullptr, nullptr, 2048);
  PutKey("signer", ALG_RSA_2048, k.private_der);
  WriteFile(dir_.path() + "/msg.bin", AsBytes(kMessage));

  // The zero fill matters: the two memcpy calls below copy no terminator, so the strings end at
  // the zeros already there.
  AUTH_DATA auth{};
  snprintf(auth.host, sizeof auth.host, "%s", emu_->host().c_str());
  auth.port = emu_->port();
  memcpy(auth.user, "alice", 5);
  memcpy(auth.password, "secret", 6);
  HSESSIONCTX tls = nullptr;
  ASSERT_EQ(DOpenSession(&tls, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, ENCRYPTED_CONN | CACHE_BYPASS), 0);
  {
    // The inner scope ends the key and hash wrappers before their session is closed below.
    Key key;
    ASSERT_EQ(DGetUserKey(tls, "signer", 0, &key.k), 0);
    Hash h;
    ASSERT_EQ(DCreateHash(tls, ALG_SHA2_256, nullptr, 0, &h.h), 0);
    ASSERT_EQ(DHashData(h.h, reinterpret_cast<const uint8_t *>(kMessage.data()), static_cast<uint32_t>(kMessage.size()), 0), 0);
    Bytes sig(256);
    uint32_t len = 256;
    ASSERT_EQ(DSignHash(h.h, key.k, 0, sig.data(), &len), 0);
    WriteFile(dir_.path() + "/sig.bin", sig);
    std::string out;
    EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + k.public_pem_file + " -signature " + dir_.path() + "/sig.bin " +
                        dir_.path() + "/msg.bin",
                    &out),
              0)
        << out;
  }
  DCloseSession(&tls, CLOSE_PHYSICALLY);

  Key pub;
  ASSERT_EQ(qelvo::GenKeyHandle(session_, nullptr, ALG_OBJ_PUBKEY, 0, 0, k.public_der.data(),
                                static_cast<uint32_t>(k.public_der.size()), &pub.k),
            0);
  constexpr int kThreads = 8, kEach = 10;
  // Each thread appends only to its own element and the outer vector keeps its size, so no lock is
  // needed.
  std::vector<std::vector<Bytes>> sigs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      HSESSIONCTX s = OpenSession();
      HKEYCTX key = nullptr;
      // A thread that cannot start leaves its list empty, and the size check after the join
      // reports it.
      if (!s || DGetUserKey(s, "signer", 0, &key) != 0) return;
      for (int i = 0; i < kEach; ++i) {
        // Each signature covers a text of its own: thread 3 in round 7 appends 307. With ten
        // rounds per thread the numbers never meet, so signatures swapped between sessions would
        // fail to verify.
        const Bytes digest = Digest(ALG_SHA2_256, kMessage + std::to_string(t * 100 + i));
        Bytes sig(256);
        uint32_t len = 256;
        // Alternates between padding in the library and in the HSM; both must verify the same way
        // under the public key.
        const uint32_t flags = i % 2 ? D_SIGN_HSM : 0;
        // Failures are not stored. The list then falls short of ten and the size check stops the
        // test before its indexes could be misread.
        if (DSignHashedData(key, digest.data(), 32, ALG_SHA2_256, flags, sig.data(), &len) == 0) sigs[t].push_back(sig);
      }
      // These are bare handles without a wrapper, so the thread releases the key itself, and does
      // so before closing the session it came from.
      DDestroyKey(&key, 0);
      DCloseSession(&s, CLOSE_PHYSICALLY);
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(sigs[t].size(), static_cast<size_t>(kEach)) << t;
    for (int i = 0; i < kEach; ++i) {
      const Bytes digest = Digest(ALG_SHA2_256, kMessage + std::to_string(t * 100 + i));
      Hash h;
      // A null session is refused, and the same handle variable can then be filled by a proper
      // call.
      ASSERT_EQ(DCreateHash(nullptr, ALG_SHA2_256, nullptr, 0, &h.h), D_INVALID_CONTEXT);
      ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h.h), 0);
      ASSERT_EQ(DSetHashParam(h.h, DHP_HASH_VALUE, digest.data(), 32, 0), 0);
      EXPECT_EQ(DVerifySignature(h.h, sigs[t][i].data(), 256, pub.k, 0), 0) << t << " " << i;
    }
  }
}

// RSA signatures over the bare hash: made with D_SIGN_NO_HASH_OID (and by openssl pkeyutl over the
// hash bytes), checked with D_VERIFY_NO_HASH_OID through the HSM's public-key operation.
TEST_F(HsmSession, RsaSignaturesWithoutDigestInfo) {
  OsslKey k = MakeKey(dir_.path(), "k", "RSA", nullptr, nullptr, 2048);
  PutKey("rsa", ALG_RSA_2048, k.private_der);
  Key key;
  key.k = UserKey("rsa");
  const Bytes digest = Digest(ALG_SHA2_256, kMessage);
  // Takes the key as an argument, as the end of the test repeats the check with an EC key.
  auto verify = [&](const Bytes &sig, HKEYCTX with, uint32_t flags) {
    Hash h;
    EXPECT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h.h), 0);
    EXPECT_EQ(DSetHashParam(h.h, DHP_HASH_VALUE, digest.data(), 32, 0), 0);
    return DVerifySignature(h.h, sig.data(), static_cast<uint32_t>(sig.size()), with, flags);
  };

  Bytes sig(256);
  uint32_t sig_len = 256;
  // Without the 19-byte prefix the block holds 256 - 3 - 32 = 221 bytes of 0xFF, then the
  // separator and the 32 hash bytes.
  ASSERT_EQ(DSignHashedData(key.k, digest.data(), 32, ALG_SHA2_256, D_SIGN_NO_HASH_OID, sig.data(), &sig_len), 0);
  // OpenSSL without a digest compares the recovered block's content with the input: the bare hash.
  WriteFile(dir_.path() + "/hash.bin", digest);
  WriteFile(dir_.path() + "/sig.bin", sig);
  std::string out;
  EXPECT_EQ(Shell("openssl pkeyutl -verify -pubin -inkey " + k.public_pem_file + " -in " + dir_.path() +
                    "/hash.bin -sigfile " + dir_.path() + "/sig.bin",
                &out),
            0)
      << out;

  emu_->ResetCounters();
  EXPECT_EQ(verify(sig, key.k, D_VERIFY_NO_HASH_OID), 0);
  // The public operation runs in the HSM even though the check compares bare hashes: exactly one
  // request 8.
  EXPECT_EQ(Requests(8), 1);
  // Against the DigestInfo form the same bytes do not verify.
  EXPECT_EQ(verify(sig, key.k, 0), D_INVALID_SIGNATURE);

  // With no digest option pkeyutl pads the 32 input bytes as they are and adds no prefix.
  ASSERT_EQ(Shell("openssl pkeyutl -sign -inkey " + k.private_pem_file + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                    dir_.path() + "/hash.bin -out " + dir_.path() + "/ossl.bin",
                &out),
            0)
      << out;
  Bytes ossl = ReadFile(dir_.path() + "/ossl.bin");
  EXPECT_EQ(ossl, sig);  // PKCS #1 v1.5 is deterministic
  // After this change the recovered block is unrelated to the original, so either its padding or
  // its content can be what fails; hence the two codes accepted below.
  ossl[10] ^= 0x40;
  const int32_t rv = verify(ossl, key.k, D_VERIFY_NO_HASH_OID);
  EXPECT_TRUE(rv == D_INVALID_SIGNATURE || rv == D_BAD_DATA) << rv;
  // An empty signature (a null pointer) is no modulus-sized block.
  EXPECT_EQ(verify(Bytes{}, key.k, D_VERIFY_NO_HASH_OID), D_INVALID_DATA_LENGTH);

  // Only PKCS #1 v1.5 keys have this form.
  int32_t pss = D_PSS_PADDING;
  // Changes the handle for good, so it has to come after the checks that need the default padding.
  ASSERT_EQ(DSetKeyParam(key.k, DKP_PADDING, reinterpret_cast<const uint8_t *>(&pss), 4, 0), 0);
  EXPECT_EQ(verify(sig, key.k, D_VERIFY_NO_HASH_OID), D_INVALID_PADDING);
  Key ec;
  ASSERT_EQ(DGenerateKey(session_, "ec", ALG_ECC_SECP256R1, 0, &ec.k), 0);
  // The answer concerns the kind of key and not the signature, whose 256 bytes are no ECDSA
  // signature at all.
  EXPECT_EQ(verify(sig, ec.k, D_VERIFY_NO_HASH_OID), D_INVALID_PADDING);
}

}  // namespace
