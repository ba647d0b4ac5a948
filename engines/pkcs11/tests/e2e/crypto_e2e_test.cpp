// Cryptography through the function list, the same calls on the provider (against the emulator) and on
// SoftHSM2, their bytes compared with each other and with OpenSSL.
#include "module_pair.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <functional>
#include <numeric>
#include <utility>

namespace {

using p11test::Bytes;
using p11test::Module;

// A buffer's address, never null (an empty message is passed as a valid pointer and length 0).
uint8_t *Ptr(const Bytes &b) {
  // Handed out when the vector is empty, because data() may then be null and a null buffer has its
  // own meaning in PKCS #11 calls. Callers pass length 0 with it, so the byte is not part of any
  // message. The const_cast is there because the function list takes non-const pointers for input
  // too.
  static uint8_t none = 0;
  return b.empty() ? &none : const_cast<uint8_t *>(b.data());
}

// Test bytes that are the same on each run: each is 7 more than the last, modulo 256, starting at
// seed * 31. Seed 1 gives 31, 38, 45 and so on; another seed shifts the start, so that keys, IVs
// and data made with different seeds differ.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return out;
}

// Ways of cutting a message into parts (sizes; 0 is an empty update).
const std::vector<std::vector<size_t>> kSplits = {{32}, {10, 22}, {5, 5, 5}, {0, 16, 0, 16}, {1, 30, 1}, {}};

// Builds the message that a split describes: the first bytes of `data`, as many as the sizes add
// up to, with that sum left in *total. {5, 5, 5} gives 15 bytes and {} gives an empty message. The
// sum must not exceed data.size(), or the range would run past the end of the vector.
Bytes Join(const Bytes &data, const std::vector<size_t> &split, size_t *total) {
  *total = std::accumulate(split.begin(), split.end(), size_t{0});
  // The same prefix is what the multi-part helpers feed in pieces from `data`, so one-shot OpenSSL
  // results over this copy are comparable with theirs.
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*total));
}

// One signature in one part on a module, and its verification's answer.
Bytes Sign(Module &mod, CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes &data) {
  // Failures are recorded with EXPECT, since the ASSERT macros return without a value and cannot
  // be used in a function that returns one. The caller carries on with whatever bytes came back.
  EXPECT_EQ(mod.f->C_SignInit(mod.session, &mech, key), CKR_OK) << mod.name;
  CK_ULONG len = 0;
  // A null output buffer asks for the size and must leave the operation active: the next call
  // signs without a new C_SignInit.
  EXPECT_EQ(mod.f->C_Sign(mod.session, Ptr(data), data.size(), nullptr, &len), CKR_OK);
  Bytes sig(len);
  EXPECT_EQ(mod.f->C_Sign(mod.session, Ptr(data), data.size(), sig.data(), &len), CKR_OK) << mod.name;
  // The size query may answer with an upper bound, so the vector is cut to the length the signing
  // call wrote.
  sig.resize(len);
  return sig;
}

// Returns C_Verify's answer unchecked, so that a caller can expect a refusal as well as CKR_OK.
// Only the init has to succeed, which also means that no earlier verification may still be active
// on the session.
CK_RV Verify(Module &mod, CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes &data, const Bytes &sig) {
  EXPECT_EQ(mod.f->C_VerifyInit(mod.session, &mech, key), CKR_OK) << mod.name;
  return mod.f->C_Verify(mod.session, Ptr(data), data.size(), Ptr(sig), sig.size());
}

// Runs each TEST_P once per module: parameter 0 selects the provider and 1 selects SoftHSM2. The
// tests and helpers go through m(), so one body makes identical calls on either, and results are
// checked against OpenSSL instead of against the other module.
class Crypto : public p11test::ModulePair, public ::testing::WithParamInterface<int> {
 protected:
  Module &m() { return GetParam() == 0 ? ours_ : peer_; }
  Module &other() { return GetParam() == 0 ? peer_ : ours_; }

  // A whole multi-part operation: init, updates of `split`, final. Returns the output.
  Bytes Digest(CK_MECHANISM_TYPE mech, const Bytes &data, const std::vector<size_t> &split) {
    CK_MECHANISM mm{mech, nullptr, 0};
    EXPECT_EQ(m().f->C_DigestInit(m().session, &mm), CKR_OK);
    // Offset of the next part in `data`. The parts are consecutive, so the updates cover exactly
    // the prefix that Join copies for the same split.
    size_t at = 0;
    for (size_t n : split) {
      EXPECT_EQ(m().f->C_DigestUpdate(m().session, const_cast<uint8_t *>(data.data() + at), n), CKR_OK);
      at += n;
    }
    // With an empty split no update has been made by this point, and the final must give the
    // digest of the empty message.
    CK_ULONG len = 0;
    EXPECT_EQ(m().f->C_DigestFinal(m().session, nullptr, &len), CKR_OK);  // a size query keeps the digest
    Bytes out(len);
    EXPECT_EQ(m().f->C_DigestFinal(m().session, out.data(), &len), CKR_OK);
    out.resize(len);
    return out;
  }
  // Encrypts or decrypts in parts and returns the joined output. Each step is called twice, first
  // with a null buffer for the size and then for the bytes, so a module that consumed input during
  // a size query would give output that no longer matches OpenSSL's.
  Bytes Cipher(bool encrypt, CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes &data, const std::vector<size_t> &split) {
    CK_FUNCTION_LIST *f = m().f;
    EXPECT_EQ((encrypt ? f->C_EncryptInit : f->C_DecryptInit)(m().session, &mech, key), CKR_OK);
    Bytes out;
    size_t at = 0;
    for (size_t n : split) {
      // Skipping the part leaves the offset right, as it would have moved by 0: {0, 16, 0, 16}
      // becomes two updates of 16 on SoftHSM2 and stays four on the provider.
      if (n == 0 && &m() == &peer_) continue;  // SoftHSM2 refuses an empty update (CKR_ARGUMENTS_BAD)
      CK_ULONG len = 0;
      auto update = encrypt ? f->C_EncryptUpdate : f->C_DecryptUpdate;
      EXPECT_EQ(update(m().session, const_cast<uint8_t *>(data.data() + at), n, nullptr, &len), CKR_OK);
      Bytes part(len);
      // Ptr matters when the size query answers 0, as it can while a block is still incomplete or
      // held back. An empty vector's data() may be null, and the call would then be a second size
      // query that takes no input.
      EXPECT_EQ(update(m().session, const_cast<uint8_t *>(data.data() + at), n, Ptr(part), &len), CKR_OK);
      // Just the reported bytes are kept: an update may write fewer than its size query allowed
      // for.
      out.insert(out.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(len));
      at += n;
    }
    CK_ULONG len = 0;
    auto final = encrypt ? f->C_EncryptFinal : f->C_DecryptFinal;
    // For the padded mechanisms, the last block comes out here: on encryption it carries the
    // padding, on decryption the padding has been removed from it.
    EXPECT_EQ(final(m().session, nullptr, &len), CKR_OK);
    Bytes last(len);
    // Without padding there may be nothing left to give, so `last` can be empty; Ptr keeps this a
    // real final call, which ends the operation so that the next init is accepted.
    EXPECT_EQ(final(m().session, Ptr(last), &len), CKR_OK);
    out.insert(out.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(len));
    return out;
  }
};

// For tests that need both modules at once, one checking what the other made. It takes no
// parameter, so these tests run a single time.
class Peers : public p11test::ModulePair {};

// GoogleTest appends this to the test's name, where letters, digits and underscores are accepted;
// hence no space or hyphen in the names.
std::string ModuleName(const ::testing::TestParamInfo<int> &info) { return info.param == 0 ? "Provider" : "SoftHsm2"; }

TEST_P(Crypto, DigestsWithSplitPatterns) {
  // Longer than any split adds up to (32 at most), so Join stays inside it.
  const Bytes data = Pattern(64, 1);
  struct Row {
    CK_MECHANISM_TYPE mech;
    const EVP_MD *md;
  };
  for (const Row &r : {Row{CKM_MD5, EVP_md5()}, Row{CKM_SHA_1, EVP_sha1()}, Row{CKM_SHA256, EVP_sha256()},
                       Row{CKM_SHA384, EVP_sha384()}, Row{CKM_SHA512, EVP_sha512()}}) {
    for (const auto &split : kSplits) {
      size_t total = 0;
      Bytes message = Join(data, split, &total);
      // Sized by the algorithm, from 16 bytes for MD5 to 64 for SHA-512. The comparison below is
      // of whole vectors, so a digest of the wrong length fails too.
      Bytes expected(EVP_MD_get_size(r.md));
      EVP_Digest(message.data(), message.size(), expected.data(), nullptr, r.md, nullptr);
      EXPECT_EQ(Digest(r.mech, data, split), expected) << r.mech << " split of " << split.size();
    }
  }
  // Single part, with the size asked first: the data is taken once.
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(m().f->C_DigestInit(m().session, &sha256), CKR_OK);
  CK_ULONG len = 0;
  Bytes message = Pattern(100, 2);
  // The size query gets the same data as the real call. If it were hashed here as well, the digest
  // would be over 200 bytes instead of 100 and would not match OpenSSL's.
  ASSERT_EQ(m().f->C_Digest(m().session, message.data(), message.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 32u);
  Bytes out(len), expected(32);
  ASSERT_EQ(m().f->C_Digest(m().session, message.data(), message.size(), out.data(), &len), CKR_OK);
  EVP_Digest(message.data(), message.size(), expected.data(), nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(out, expected);
}

// MACs each split in parts and compares with OpenSSL's one-shot HMAC, then verifies in one part. A
// MAC must therefore not depend on how its message was cut.
TEST_P(Crypto, HmacWithSplitPatterns) {
  const Bytes data = Pattern(32, 3);
  struct Row {
    CK_MECHANISM_TYPE mech;
    const EVP_MD *md;
    // Key length in bytes, here the same as the hash's output length: 20, 32 and 64.
    size_t key;
  };
  for (const Row &r : {Row{CKM_SHA_1_HMAC, EVP_sha1(), 20}, Row{CKM_SHA256_HMAC, EVP_sha256(), 32},
                       Row{CKM_SHA512_HMAC, EVP_sha512(), 64}}) {
    Bytes key = Pattern(r.key, 4);
    // One key object serves the six splits of a row; each split starts its own signing operation
    // on it.
    CK_OBJECT_HANDLE h = m().Secret(CKK_GENERIC_SECRET, key);
    for (const auto &split : kSplits) {
      size_t total = 0;
      Bytes message = Join(data, split, &total);
      // Room for the longest digest. HMAC writes the true length to n and the vector is cut to it,
      // for example to 20 for SHA-1.
      Bytes expected(EVP_MAX_MD_SIZE);
      unsigned int n = 0;
      HMAC(r.md, key.data(), static_cast<int>(key.size()), message.data(), message.size(), expected.data(), &n);
      expected.resize(n);
      CK_MECHANISM mech{r.mech, nullptr, 0};
      // ASSERT here, because the updates below would mean nothing without an active operation. It
      // also shows that the previous split's C_SignFinal ended its operation.
      ASSERT_EQ(m().f->C_SignInit(m().session, &mech, h), CKR_OK);
      size_t at = 0;
      for (size_t part : split) {
        EXPECT_EQ(m().f->C_SignUpdate(m().session, const_cast<uint8_t *>(data.data() + at), part), CKR_OK);
        at += part;
      }
      CK_ULONG len = 0;
      EXPECT_EQ(m().f->C_SignFinal(m().session, nullptr, &len), CKR_OK);
      Bytes mac(len);
      EXPECT_EQ(m().f->C_SignFinal(m().session, mac.data(), &len), CKR_OK);
      EXPECT_EQ(mac, expected) << r.mech;
      // Verifies OpenSSL's bytes, not the module's own, so that the check does not rest on the
      // module agreeing with itself.
      EXPECT_EQ(Verify(m(), mech, h, message, expected), CKR_OK);
      Bytes truncated(expected.begin(), expected.end() - 1);
      // The modules refuse a MAC that is one byte short with different codes, and both answers are
      // pinned here. The refusal must also end the verification, since the next split's Verify
      // expects its init to succeed.
      EXPECT_EQ(Verify(m(), mech, h, message, truncated), GetParam() == 0 ? CKR_SIGNATURE_INVALID
                                                                           : CKR_SIGNATURE_LEN_RANGE);
    }
  }
}

// The OpenSSL cipher for a mechanism. The padded and unpadded CBC forms share one, as padding is
// set on the context afterwards. Both 3DES CBC mechanisms arrive through the default, and so would
// any mechanism newly added to the test without a case of its own.
const EVP_CIPHER *CipherOf(CK_MECHANISM_TYPE mech) {
  switch (mech) {
    case CKM_AES_ECB: return EVP_aes_256_ecb();
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD: return EVP_aes_256_cbc();
    case CKM_DES3_ECB: return EVP_des_ede3_ecb();
    default: return EVP_des_ede3_cbc();
  }
}

TEST_P(Crypto, SymmetricCiphersWithSplitPatterns) {
  // Key sizes decide the ciphers used: 32 bytes is AES-256, and 24 bytes is three-key 3DES,
  // matching what CipherOf returns.
  const Bytes aes = Pattern(32, 5), des3 = Pattern(24, 6), data = Pattern(32, 7);
  const Bytes iv16 = Pattern(16, 8), iv8 = Pattern(8, 9);
  CK_OBJECT_HANDLE aes_key = m().Secret(CKK_AES, aes), des3_key = m().Secret(CKK_DES3, des3);
  for (CK_MECHANISM_TYPE mech : {CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD, CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD}) {
    const bool is_aes = mech == CKM_AES_ECB || mech == CKM_AES_CBC || mech == CKM_AES_CBC_PAD;
    const bool pad = mech == CKM_AES_CBC_PAD || mech == CKM_DES3_CBC_PAD;
    const Bytes &iv = is_aes ? iv16 : iv8;
    const bool ecb = mech == CKM_AES_ECB || mech == CKM_DES3_ECB;
    // ECB takes no parameter; the CBC forms take the IV, whose length is the block size. The
    // mechanism stores a pointer into iv16 or iv8, which outlive the loops.
    CK_MECHANISM param{mech, ecb ? nullptr : const_cast<uint8_t *>(iv.data()), ecb ? 0 : iv.size()};
    for (const auto &split : kSplits) {
      size_t total = 0;
      Bytes message = Join(data, split, &total);
      // Unpadded modes need whole blocks, so {5, 5, 5} with its 15 bytes is left to the padded
      // mechanisms. The empty split passes this test, since 0 is a multiple of either block size:
      // unpadded it must give no output, padded it gives one block of padding.
      if (!pad && total % (is_aes ? 16 : 8) != 0) continue;
      EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(ctx, CipherOf(mech), nullptr, is_aes ? aes.data() : des3.data(), ecb ? nullptr : iv.data());
      EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
      // Padding adds at most one block, 16 bytes for AES and 8 for 3DES. A 32-byte message under
      // CKM_AES_CBC_PAD therefore comes to 48 bytes, just the room given here.
      Bytes expected(message.size() + 16);
      int n = 0, m2 = 0;
      EVP_EncryptUpdate(ctx, expected.data(), &n, message.data(), static_cast<int>(message.size()));
      // Writes after the n bytes of the update; the true length is the sum of the two counts, to
      // which the buffer is then cut.
      EVP_EncryptFinal_ex(ctx, expected.data() + n, &m2);
      expected.resize(n + m2);
      EVP_CIPHER_CTX_free(ctx);
      Bytes encrypted = Cipher(true, param, is_aes ? aes_key : des3_key, data, split);
      EXPECT_EQ(encrypted, expected) << mech << " split of " << split.size() << " total " << total;
      // Decryption gets the whole ciphertext as one part. For an empty ciphertext that is a single
      // part of size 0, which Cipher skips on SoftHSM2.
      std::vector<size_t> back = {encrypted.size()};
      EXPECT_EQ(Cipher(false, param, is_aes ? aes_key : des3_key, encrypted, back), message) << mech;
    }
  }
}

// One operation is carried through a size query and a buffer that is too small, neither of which
// may end it, to the call that delivers the output. 20 bytes of input with 16-byte blocks pad to
// 32.
TEST_P(Crypto, SizeQueriesKeepTheOperation) {
  const Bytes key = Pattern(32, 10), iv = Pattern(16, 11), data = Pattern(20, 12);
  CK_OBJECT_HANDLE h = m().Secret(CKK_AES, key);
  CK_MECHANISM mech{CKM_AES_CBC_PAD, const_cast<uint8_t *>(iv.data()), iv.size()};
  ASSERT_EQ(m().f->C_EncryptInit(m().session, &mech, h), CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(m().f->C_Encrypt(m().session, Ptr(data), data.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 32u);  // the padded size, not the input's
  Bytes small(16);
  // len is both input and output: it tells the module how much room there is, here 16 of the 32
  // bytes needed.
  len = small.size();
  EXPECT_EQ(m().f->C_Encrypt(m().session, Ptr(data), data.size(), small.data(), &len),
            CKR_BUFFER_TOO_SMALL);
  // Sized by what the refused call wrote to len. If CKR_BUFFER_TOO_SMALL did not report the needed
  // size, this buffer would stay at 16 bytes and the next call would fail as well.
  Bytes out(len);
  EXPECT_EQ(m().f->C_Encrypt(m().session, Ptr(data), data.size(), out.data(), &len), CKR_OK);
  EXPECT_EQ(len, 32u);
  // Ended by the call that gave the output.
  EXPECT_EQ(m().f->C_Encrypt(m().session, Ptr(data), data.size(), out.data(), &len),
            CKR_OPERATION_NOT_INITIALIZED);
}

// The RSA key the emulator gives every RSA generation, as OpenSSL signs with it.
Bytes OpensslSign(EVP_PKEY *key, const EVP_MD *md, const Bytes &data) {
  // For an RSA key OpenSSL uses PKCS #1 v1.5 padding unless told otherwise. That padding has no
  // random part, so equal key, hash and data give equal bytes, which is why callers can compare
  // this signature directly with a module's.
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  // A null output gives the largest possible size; the second call below makes the signature and
  // sets the actual one.
  EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size());
  Bytes sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// The private key of the emulator's RSA fixture, given to SoftHSM by its parts.
CK_OBJECT_HANDLE ImportRsaPrivate(Module &mod, EVP_PKEY *key) {
  static CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
  static CK_KEY_TYPE rsa = CKK_RSA;
  static CK_BBOOL yes = CK_TRUE;
  // The attribute template further down points into these buffers, so they have to live until
  // Create has been called.
  std::vector<Bytes> parts;
  // OpenSSL's parameter names, in the same order as the attribute types below. The two lists are
  // matched by index alone, so a change to one needs the same change to the other.
  for (const char *name : {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2",
                           "rsa-coefficient1"}) {
    BIGNUM *bn = nullptr;
    // Allocates the BIGNUM, since bn is null, and hands over its ownership; hence the BN_free once
    // its bytes are copied.
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes b(BN_num_bytes(bn));
    // Writes big-endian without leading zeros, the form PKCS #11 has for big integers. An exponent
    // of 65537, for instance, becomes the three bytes 01 00 01.
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    parts.push_back(b);
  }
  CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                               CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  // Signing, decryption and unwrapping are allowed together because the callers use the imported
  // key both to sign and to unwrap.
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &priv, sizeof priv}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                 {CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &yes, 1}, {CKA_UNWRAP, &yes, 1}};
  for (size_t i = 0; i < parts.size(); ++i) t.push_back({types[i], parts[i].data(), parts[i].size()});
  return mod.Create(t);
}

TEST_F(Peers, RsaSignaturesAreOpensslsAndCrossVerify) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // The emulator answers RSA generation with its fixture key, so fixture_ is the private key
  // behind these handles, and OpenSSL's signature with it can be the expected value.
  ours_.Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, &pub, &priv);
  const Bytes data = Pattern(300, 13);
  // Hash and sign in the HSM, and the raw mechanism over a DigestInfo: both as OpenSSL signs.
  const Bytes expected = OpensslSign(fixture_, EVP_sha256(), data);
  CK_MECHANISM sha256_rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(Sign(ours_, sha256_rsa, priv, data), expected);
  // The fixed head of the DigestInfo for SHA-256, 19 bytes. With the 32-byte digest appended the
  // input is 51 bytes. CKM_RSA_PKCS adds padding but no hash or head, so the caller has to supply
  // both to get the signature that CKM_SHA256_RSA_PKCS makes.
  Bytes digest_info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
                       0x04, 0x20};
  Bytes digest(32);
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  digest_info.insert(digest_info.end(), digest.begin(), digest.end());
  CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
  const Bytes raw_sig = Sign(ours_, raw, priv, digest_info);
  EXPECT_EQ(raw_sig, expected);
  // What C_Sign made, C_Verify takes, with the private key's public half and with the public key.
  EXPECT_EQ(Verify(ours_, raw, priv, digest_info, raw_sig), CKR_OK);
  EXPECT_EQ(Verify(ours_, raw, pub, digest_info, raw_sig), CKR_OK);
  Bytes wrong = raw_sig;
  // One changed bit leaves the length at 256, so the refusal is for the signature's value and not
  // for its size.
  wrong[10] ^= 1;
  EXPECT_EQ(Verify(ours_, raw, pub, digest_info, wrong), CKR_SIGNATURE_INVALID);
  CK_MECHANISM x509{CKM_RSA_X_509, nullptr, 0};
  Bytes block = Pattern(256, 14);
  // Raw RSA works on a number that must be below the modulus. The block is as long as the 256-byte
  // modulus, and a zero first byte makes it smaller whatever the modulus is.
  block[0] = 0;
  EXPECT_EQ(Verify(ours_, x509, pub, block, Sign(ours_, x509, priv, block)), CKR_OK);

  // Ours signs and SoftHSM verifies; SoftHSM signs and ours verifies.
  CK_OBJECT_HANDLE peer_pub = peer_.PublicFrom(ours_, pub, CKK_RSA);
  // `expected` was found equal to the provider's signature above, so this is SoftHSM2 checking the
  // provider's output too.
  EXPECT_EQ(Verify(peer_, sha256_rsa, peer_pub, data, expected), CKR_OK);
  CK_OBJECT_HANDLE peer_pair_pub = 0, peer_priv = 0;
  // SoftHSM2 makes a key pair of its own here, unrelated to the fixture, so that the provider also
  // verifies under a public key that did not come from the emulator.
  peer_.Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, &peer_pair_pub, &peer_priv);
  const Bytes peer_sig = Sign(peer_, sha256_rsa, peer_priv, data);
  CK_OBJECT_HANDLE our_copy = ours_.PublicFrom(peer_, peer_pair_pub, CKK_RSA);
  EXPECT_EQ(Verify(ours_, sha256_rsa, our_copy, data, peer_sig), CKR_OK);
  // The same key in SoftHSM signs the same bytes.
  CK_OBJECT_HANDLE same = ImportRsaPrivate(peer_, fixture_);
  // Possible because PKCS #1 v1.5 signing is deterministic: three implementations with one key
  // have to agree on each byte.
  EXPECT_EQ(Sign(peer_, sha256_rsa, same, data), expected);

  // Raw signature refusals: too long for the padding; a failed call ends the operation.
  Bytes too_long(246, 1);
  EXPECT_EQ(ours_.f->C_SignInit(ours_.session, &raw, priv), CKR_OK);
  CK_ULONG len = 256;
  Bytes sig(256);
  // PKCS #1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus leaves 245 for the data,
  // and these 246 are one too many.
  EXPECT_EQ(ours_.f->C_Sign(ours_.session, too_long.data(), too_long.size(), sig.data(), &len), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(ours_.f->C_SignInit(ours_.session, &raw, priv), CKR_OK);
  // The init before this one succeeded because the refused C_Sign had ended its operation. Nothing
  // has ended the new one, so a further init on the same session is refused.
  EXPECT_EQ(ours_.f->C_SignInit(ours_.session, &raw, priv), CKR_OPERATION_ACTIVE);
}

// ECDSA uses a fresh secret number per signature, so two signatures over the same data normally
// differ and bytes cannot be compared. Each signature is instead verified by the other module,
// with the public key carried across.
TEST_F(Peers, EcdsaCrossVerifies) {
  CK_OBJECT_HANDLE pub = 0, priv = 0, peer_pub = 0, peer_priv = 0;
  ours_.Pair(CKM_EC_KEY_PAIR_GEN, &pub, &priv);
  peer_.Pair(CKM_EC_KEY_PAIR_GEN, &peer_pub, &peer_priv);
  const Bytes data = Pattern(100, 15);
  Bytes digest(32);
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  // SoftHSM2 signs only digests (CKM_ECDSA); the provider also hashes in the HSM (CKM_ECDSA_SHA256).
  CK_MECHANISM raw{CKM_ECDSA, nullptr, 0}, hashed{CKM_ECDSA_SHA256, nullptr, 0};
  CK_OBJECT_HANDLE in_peer = peer_.PublicFrom(ours_, pub, CKK_EC);
  // A signature made from the data and one made from its SHA-256 digest must be interchangeable:
  // each is verified raw by SoftHSM2 over the digest and hashed by the provider over the data.
  for (const Bytes &ours_sig : {Sign(ours_, hashed, priv, data), Sign(ours_, raw, priv, digest)}) {
    // Each half has the fixed length of 32 bytes, which is also the form SoftHSM2 takes; a
    // DER-encoded signature would have another size and fail here.
    EXPECT_EQ(ours_sig.size(), 64u);  // r and s side by side
    EXPECT_EQ(Verify(peer_, raw, in_peer, digest, ours_sig), CKR_OK);
    EXPECT_EQ(Verify(ours_, hashed, pub, data, ours_sig), CKR_OK);
  }
  Bytes peer_sig = Sign(peer_, raw, peer_priv, digest);
  // ASSERT, since a byte of the signature is changed by index further down.
  ASSERT_EQ(peer_sig.size(), 64u);
  CK_OBJECT_HANDLE in_ours = ours_.PublicFrom(peer_, peer_pub, CKK_EC);
  EXPECT_EQ(Verify(ours_, hashed, in_ours, data, peer_sig), CKR_OK);
  EXPECT_EQ(Verify(ours_, raw, in_ours, digest, peer_sig), CKR_OK);
  // Byte 5 lies in r, the first 32 bytes. The length stays 64, so the answer is about the value.
  peer_sig[5] ^= 1;
  EXPECT_EQ(Verify(ours_, raw, in_ours, digest, peer_sig), CKR_SIGNATURE_INVALID);
}

// Hash-and-sign mechanisms hash the caller's data in the provider: each signature is the one signing request
// (the emulator's counters), the data never travels (its request log), and the signatures are OpenSSL's
// (RSA, byte for byte) or verify in SoftHSM2 (ECDSA), in one part and in several.
TEST_F(Peers, HashAndSignSendsOneRequestAndNeverTheData) {
  CK_OBJECT_HANDLE rsa_pub = 0, rsa_priv = 0, ec_pub = 0, ec_priv = 0;
  ours_.Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, &rsa_pub, &rsa_priv);
  ours_.Pair(CKM_EC_KEY_PAIR_GEN, &ec_pub, &ec_priv);
  // SoftHSM2's copy of the provider's EC public key, used for the ECDSA rows. The RSA rows need
  // none, as they are compared with OpenSSL's bytes.
  const CK_OBJECT_HANDLE ec_in_peer = peer_.PublicFrom(ours_, ec_pub, CKK_EC);
  struct Row {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD *md;
    bool ec;
  } rows[] = {{CKM_MD5_RSA_PKCS, EVP_md5(), false},       {CKM_SHA1_RSA_PKCS, EVP_sha1(), false},
              {CKM_SHA224_RSA_PKCS, EVP_sha224(), false}, {CKM_SHA256_RSA_PKCS, EVP_sha256(), false},
              {CKM_SHA384_RSA_PKCS, EVP_sha384(), false}, {CKM_SHA512_RSA_PKCS, EVP_sha512(), false},
              {CKM_ECDSA_SHA1, EVP_sha1(), true},         {CKM_ECDSA_SHA256, EVP_sha256(), true},
              {CKM_ECDSA_SHA384, EVP_sha384(), true},     {CKM_ECDSA_SHA512, EVP_sha512(), true}};
  // Larger than one hash request's piece, and marked so the request log can be searched for it.
  Bytes data = Pattern(5000, 30);
  const std::string marker = "caller's own data, never sent";
  // Starting at offset 100 the marker lies wholly inside the second of the parts used below (bytes
  // 1 to 2100). It is therefore not cut by the splitting, and a search for it in one piece is
  // meaningful.
  std::copy(marker.begin(), marker.end(), data.begin() + 100);
  hsm_->Command("request-log on");
  auto requests = [&] { return hsm_->Counter("requests"); };
  auto hash_requests = [&] {
    return hsm_->Counter("requests.10") + hsm_->Counter("requests.11") + hsm_->Counter("requests.12");
  };
  // Taken after the key pairs exist and compared once after the last row, so it covers signing and
  // verifying with each mechanism.
  const int64_t hashes_before = hash_requests();
  CK_FUNCTION_LIST *f = ours_.f;
  const CK_SESSION_HANDLE s = ours_.session;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.mechanism);
    CK_MECHANISM mech{row.mechanism, nullptr, 0};
    const CK_OBJECT_HANDLE priv = row.ec ? ec_priv : rsa_priv, pub = row.ec ? ec_pub : rsa_pub;
    // One part, with a size query first.
    ASSERT_EQ(f->C_SignInit(s, &mech, priv), CKR_OK);
    // Read after C_SignInit, so that a request the init makes to open the key is not counted. The
    // difference checked below spans the size query and the signature together, so the size has to
    // be answered without asking the HSM.
    int64_t before = requests();
    CK_ULONG len = 0;
    ASSERT_EQ(f->C_Sign(s, Ptr(data), data.size(), nullptr, &len), CKR_OK);
    Bytes one(len);
    ASSERT_EQ(f->C_Sign(s, Ptr(data), data.size(), one.data(), &len), CKR_OK);
    one.resize(len);
    EXPECT_EQ(requests() - before, 1);
    // Several parts, with a size query and a buffer too small before the signature; the key is open on the
    // session by now, so that the whole operation is the one request.
    before = requests();
    ASSERT_EQ(f->C_SignInit(s, &mech, priv), CKR_OK);
    // Half-open ranges of 1, 2099 and 2900 bytes that cover the 5000 without a gap. None of the
    // boundaries falls on a multiple of a hash's block size, so the hash has to carry partial
    // blocks from one update to the next.
    const std::pair<size_t, size_t> parts[] = {{0, 1}, {1, 2100}, {2100, data.size()}};
    for (auto [from, to] : parts) ASSERT_EQ(f->C_SignUpdate(s, Ptr(data) + from, to - from), CKR_OK);
    len = 0;
    ASSERT_EQ(f->C_SignFinal(s, nullptr, &len), CKR_OK);
    Bytes several(len);
    // Smaller than any signature here. The refusal has to write the needed length into this
    // variable and keep the operation, as the next call finishes it without another init.
    CK_ULONG too_small = 8;
    ASSERT_EQ(f->C_SignFinal(s, several.data(), &too_small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(too_small, len);
    ASSERT_EQ(f->C_SignFinal(s, several.data(), &len), CKR_OK);
    several.resize(len);
    // Here the counter was read before C_SignInit, so init, three updates, size query, refused
    // final and signature add up to one request.
    EXPECT_EQ(requests() - before, 1);

    if (row.ec) {
      // SoftHSM2 gets the digest, not the data, so it is computed by OpenSSL with the row's hash:
      // 20 bytes for SHA-1 up to 64 for SHA-512.
      Bytes digest(EVP_MD_get_size(row.md));
      EVP_Digest(data.data(), data.size(), digest.data(), nullptr, row.md, nullptr);
      CK_MECHANISM raw{CKM_ECDSA, nullptr, 0};
      EXPECT_EQ(Verify(peer_, raw, ec_in_peer, digest, one), CKR_OK);
      EXPECT_EQ(Verify(peer_, raw, ec_in_peer, digest, several), CKR_OK);
    } else {
      const Bytes expected = OpensslSign(fixture_, row.md, data);
      EXPECT_EQ(one, expected);
      EXPECT_EQ(several, expected);
    }
    EXPECT_EQ(Verify(ours_, mech, pub, data, one), CKR_OK);
    // The signature made in parts is verified in the same parts, while the one-part signature was
    // verified in one call just above.
    ASSERT_EQ(f->C_VerifyInit(s, &mech, pub), CKR_OK);
    for (auto [from, to] : parts) ASSERT_EQ(f->C_VerifyUpdate(s, Ptr(data) + from, to - from), CKR_OK);
    EXPECT_EQ(f->C_VerifyFinal(s, several.data(), several.size()), CKR_OK);
    Bytes wrong = several;
    // The middle byte is number 128 in a 256-byte RSA signature and number 32 in a 64-byte ECDSA
    // one, where it is the first byte of s.
    wrong[wrong.size() / 2] ^= 1;
    EXPECT_EQ(Verify(ours_, mech, pub, data, wrong), CKR_SIGNATURE_INVALID);
  }
  EXPECT_EQ(hash_requests(), hashes_before);
  // The marker is encoded for the command line, and the log has been on since before the first
  // signature. An answer of 0 means that no logged request held the marker.
  EXPECT_EQ(hsm_->Command("request-log-find " + hsmemu::EmulatorProcess::Encode(marker)), "0");
}

TEST_F(Peers, WrappedKeysUnwrapInSoftHsmAndOpenssl) {
  const Bytes kek = Pattern(32, 16), aes = Pattern(32, 17), iv = Pattern(16, 18), block = Pattern(16, 19);
  CK_OBJECT_HANDLE our_kek = ours_.Secret(CKK_AES, kek), our_key = ours_.Secret(CKK_AES, aes);
  // The same KEK bytes are in both modules, so that what one wraps the other can open.
  CK_OBJECT_HANDLE peer_kek = peer_.Secret(CKK_AES, kek);
  static CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  static CK_KEY_TYPE aes_type = CKK_AES;
  static CK_BBOOL yes = CK_TRUE;
  CK_ULONG value_len = 32;
  // CKA_VALUE_LEN has to stay the third entry: the SoftHSM2 variant below removes it by position.
  // CKA_ENCRYPT is needed because unwrapped keys are checked by encrypting with them.
  std::vector<CK_ATTRIBUTE> unwrapped_t = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aes_type, sizeof aes_type},
                                           {CKA_VALUE_LEN, &value_len, sizeof value_len}, {CKA_ENCRYPT, &yes, 1},
                                           {CKA_EXTRACTABLE, &yes, 1}};
  // Wraps our_key with the given mechanism and key, asking for the size first. C_WrapKey is a
  // single call with no init, so the size query leaves no operation behind.
  auto wrap = [&](CK_MECHANISM mech, CK_OBJECT_HANDLE with) {
    CK_ULONG len = 0;
    EXPECT_EQ(ours_.f->C_WrapKey(ours_.session, &mech, with, our_key, nullptr, &len), CKR_OK);
    Bytes out(len);
    EXPECT_EQ(ours_.f->C_WrapKey(ours_.session, &mech, with, our_key, out.data(), &len), CKR_OK);
    out.resize(len);
    return out;
  };
  // Identifies a key by its effect: one fixed block encrypted with AES-ECB. Equal output is taken
  // to mean equal key, which avoids reading a key's value from the module.
  auto encrypt_block = [&](Module &mod, CK_OBJECT_HANDLE key) {
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    EXPECT_EQ(mod.f->C_EncryptInit(mod.session, &ecb, key), CKR_OK) << mod.name;
    Bytes out(16);
    CK_ULONG len = 16;
    EXPECT_EQ(mod.f->C_Encrypt(mod.session, const_cast<uint8_t *>(block.data()), 16, out.data(), &len), CKR_OK);
    return out;
  };
  const Bytes reference = encrypt_block(ours_, our_key);

  // Under an AES key with CBC_PAD: SoftHSM (which unwraps no CBC blob) deciphers it with the same KEK to the
  // key's bytes.
  CK_MECHANISM cbc_pad{CKM_AES_CBC_PAD, const_cast<uint8_t *>(iv.data()), iv.size()};
  Bytes wrapped = wrap(cbc_pad, our_kek);
  ASSERT_EQ(peer_.f->C_DecryptInit(peer_.session, &cbc_pad, peer_kek), CKR_OK);
  // The padded blob is longer than the key, 48 bytes for 32, so its size is enough room for the
  // plaintext; plain_len then brings it down to the key's own length.
  Bytes plain(wrapped.size());
  CK_ULONG plain_len = plain.size();
  ASSERT_EQ(peer_.f->C_Decrypt(peer_.session, wrapped.data(), wrapped.size(), plain.data(), &plain_len), CKR_OK);
  plain.resize(plain_len);
  EXPECT_EQ(plain, aes);
  // And back into the provider.
  CK_OBJECT_HANDLE back = 0;
  // Reuses the mechanism with the same IV, which CBC needs to recover the first block of the key.
  ASSERT_EQ(ours_.f->C_UnwrapKey(ours_.session, &cbc_pad, our_kek, wrapped.data(), wrapped.size(), unwrapped_t.data(),
                                 unwrapped_t.size(), &back),
            CKR_OK);
  EXPECT_EQ(encrypt_block(ours_, back), reference);

  // Under RSA (the emulator's fixture key), PKCS #1 v1.5 and OAEP: SoftHSM and OpenSSL take them out.
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ours_.Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, &pub, &priv);
  CK_OBJECT_HANDLE peer_rsa = ImportRsaPrivate(peer_, fixture_);
  // SHA-1 for both the hash and MGF1, with no label. These are also OpenSSL's defaults for OAEP,
  // so the decryption below sets the padding mode and nothing else.
  CK_RSA_PKCS_OAEP_PARAMS oaep_params{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  for (CK_MECHANISM mech : {CK_MECHANISM{CKM_RSA_PKCS, nullptr, 0},
                            CK_MECHANISM{CKM_RSA_PKCS_OAEP, &oaep_params, sizeof oaep_params}}) {
    Bytes under_rsa = wrap(mech, pub);
    // An RSA block is as long as the modulus, whichever padding is used and however short the
    // wrapped key is.
    ASSERT_EQ(under_rsa.size(), 256u);
    CK_OBJECT_HANDLE unwrapped = 0;
    // SoftHSM takes the key's length from the blob (it refuses CKA_VALUE_LEN there).
    std::vector<CK_ATTRIBUTE> peer_t(unwrapped_t.begin(), unwrapped_t.end());
    // Removes CKA_VALUE_LEN, at index 2, from a copy; unwrapped_t itself stays whole for the next
    // round of the loop.
    peer_t.erase(peer_t.begin() + 2);
    ASSERT_EQ(peer_.f->C_UnwrapKey(peer_.session, &mech, peer_rsa, under_rsa.data(), under_rsa.size(), peer_t.data(),
                                   peer_t.size(), &unwrapped),
              CKR_OK)
        << mech.mechanism;
    // Both modules must encrypt the block alike, so the key that SoftHSM2 unwrapped is the one the
    // provider wrapped.
    EXPECT_EQ(encrypt_block(peer_, unwrapped), reference);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(fixture_, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, mech.mechanism == CKM_RSA_PKCS ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING);
    Bytes plain(256);
    // In and out: the room available before the call and the length of the recovered key after it.
    // The comparison with `aes` would fail if the buffer were not cut to that.
    size_t plain_len = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plain_len, under_rsa.data(), under_rsa.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    plain.resize(plain_len);
    EXPECT_EQ(plain, aes);
  }
}

// The 24 bytes of data are three DES blocks; encrypted under the base key they give the 24 bytes
// of a new 3DES key. The test computes those with OpenSSL, loads them into SoftHSM2 and compares
// the two keys by what they encrypt.
TEST_F(Peers, DerivedKeyIsTheBaseKeysEncryptionOfTheData) {
  const Bytes base = Pattern(24, 20), data = Pattern(24, 21);
  CK_OBJECT_HANDLE h = ours_.Secret(CKK_DES3, base);
  static CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  static CK_KEY_TYPE des3 = CKK_DES3;
  static CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &des3, sizeof des3},
                                 {CKA_ENCRYPT, &yes, 1}, {CKA_EXTRACTABLE, &yes, 1}};
  // Holds a pointer to the data, and the mechanism in turn points to this structure, so both have
  // to be alive when C_DeriveKey is called.
  CK_KEY_DERIVATION_STRING_DATA param{Ptr(data), data.size()};
  CK_MECHANISM mech{CKM_DES3_ECB_ENCRYPT_DATA, &param, sizeof param};
  CK_OBJECT_HANDLE derived = 0;
  ASSERT_EQ(ours_.f->C_DeriveKey(ours_.session, &mech, h, t.data(), t.size(), &derived), CKR_OK);
  // The derived key's value, as OpenSSL computes it (des-ede3-ecb, no padding), with DES parity.
  Bytes expected(24 + 8);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, base.data(), nullptr);
  // With padding off and whole blocks as input, the update alone writes the 24 bytes and no final
  // call is needed for more output. The extra 8 bytes of room are cut off afterwards.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, expected.data(), &n, data.data(), 24);
  EVP_CIPHER_CTX_free(ctx);
  expected.resize(24);
  // DES does not use the lowest bit of each key byte, so OpenSSL's bytes, whose parity is left as
  // it comes, encrypt exactly like the derived key with its parity set.
  CK_OBJECT_HANDLE peer_copy = peer_.Secret(CKK_DES3, expected);
  const Bytes block = Pattern(8, 22);
  auto encrypt = [&](Module &mod, CK_OBJECT_HANDLE key) {
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    EXPECT_EQ(mod.f->C_EncryptInit(mod.session, &ecb, key), CKR_OK);
    Bytes out(8);
    CK_ULONG len = 8;
    EXPECT_EQ(mod.f->C_Encrypt(mod.session, const_cast<uint8_t *>(block.data()), 8, out.data(), &len), CKR_OK);
    return out;
  };
  EXPECT_EQ(encrypt(ours_, derived), encrypt(peer_, peer_copy));
  // Data that is not whole blocks cannot be derived from.
  CK_KEY_DERIVATION_STRING_DATA short_param{Ptr(data), 20};
  CK_MECHANISM short_mech{CKM_DES3_ECB_ENCRYPT_DATA, &short_param, sizeof short_param};
  // 20 bytes are two blocks and 4 bytes over. The mechanism itself is accepted, and the refusal
  // comes back as a device error.
  EXPECT_EQ(ours_.f->C_DeriveKey(ours_.session, &short_mech, h, t.data(), t.size(), &derived), CKR_DEVICE_ERROR);
}

// Goes through refused inits and then one combined digest-and-encrypt. A refused init must leave
// nothing active: the later C_DigestInit and C_EncryptInit on this session are expected to
// succeed.
TEST_F(Peers, RefusalsAndDualFunctions) {
  const Bytes key = Pattern(32, 23), iv = Pattern(16, 24), data = Pattern(48, 25);
  CK_OBJECT_HANDLE h = ours_.Secret(CKK_AES, key);
  CK_MECHANISM gcm{CKM_AES_GCM, nullptr, 0};
  EXPECT_EQ(ours_.f->C_DecryptInit(ours_.session, &gcm, h), CKR_MECHANISM_INVALID);
  CK_MECHANISM sha224{CKM_SHA224, nullptr, 0};
  EXPECT_EQ(ours_.f->C_DigestInit(ours_.session, &sha224), CKR_MECHANISM_INVALID);
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  CK_MECHANISM cbc{CKM_AES_CBC, const_cast<uint8_t *>(iv.data()), iv.size()};
  // SHA-256 is a mechanism the provider knows, as the digest below shows, but not one that
  // encrypts. The answer therefore depends on the function asked as well as on the mechanism.
  EXPECT_EQ(ours_.f->C_EncryptInit(ours_.session, &sha256, h), CKR_MECHANISM_INVALID);
  CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // The mechanism can sign, but the handle is an AES key, so the complaint is about the key and
  // not the mechanism.
  EXPECT_EQ(ours_.f->C_SignInit(ours_.session, &rsa, h), CKR_KEY_TYPE_INCONSISTENT);
  CK_ULONG len = 0;
  // The refused C_EncryptInit above started no encryption, so even a size query has nothing to
  // refer to.
  EXPECT_EQ(ours_.f->C_EncryptUpdate(ours_.session, Ptr(data), 16, nullptr, &len),
            CKR_OPERATION_NOT_INITIALIZED);
  Bytes random(5000);
  EXPECT_EQ(ours_.f->C_GenerateRandom(ours_.session, random.data(), random.size()), CKR_OK);
  // Says no more than that the buffer was written: 5000 zero bytes would be what the vector
  // started with.
  EXPECT_NE(std::count(random.begin(), random.end(), 0), 5000);
  EXPECT_EQ(ours_.f->C_SeedRandom(ours_.session, random.data(), 4), CKR_RANDOM_SEED_NOT_SUPPORTED);

  // A dual function gives what its two halves give.
  ASSERT_EQ(ours_.f->C_DigestInit(ours_.session, &sha256), CKR_OK);
  ASSERT_EQ(ours_.f->C_EncryptInit(ours_.session, &cbc, h), CKR_OK);
  // More room than the 48 bytes of data need. Unpadded CBC gives as many bytes as it takes, here
  // three blocks.
  Bytes dual(64);
  len = dual.size();
  ASSERT_EQ(ours_.f->C_DigestEncryptUpdate(ours_.session, Ptr(data), data.size(), dual.data(),
                                           &len),
            CKR_OK);
  dual.resize(len);
  Bytes digest(32);
  len = 32;
  // The two halves are finished separately, each by its own final call. The digest is over the
  // plaintext that went in, not over the ciphertext.
  ASSERT_EQ(ours_.f->C_DigestFinal(ours_.session, digest.data(), &len), CKR_OK);
  Bytes rest(32);
  len = rest.size();
  ASSERT_EQ(ours_.f->C_EncryptFinal(ours_.session, rest.data(), &len), CKR_OK);
  // Update and final output are joined before comparing, so it does not matter whether the
  // provider holds back a block until the final call.
  dual.insert(dual.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
  Bytes expected_digest(32);
  EVP_Digest(data.data(), data.size(), expected_digest.data(), nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(digest, expected_digest);
  // The same mechanism structure, and so the same IV, is used again; with another IV the
  // ciphertext could not be compared with the dual function's.
  ASSERT_EQ(ours_.f->C_EncryptInit(ours_.session, &cbc, h), CKR_OK);
  Bytes alone(48);
  len = alone.size();
  ASSERT_EQ(ours_.f->C_Encrypt(ours_.session, Ptr(data), data.size(), alone.data(), &len),
            CKR_OK);
  EXPECT_EQ(dual, alone);
}

// Lengths are CK_ULONG, the library's 32 bits: a length above that is refused, never cut to its low bits
// (the buffers here are 16 bytes, with a length of 2^32 + 16: a cut length would be taken as 16). The next
// operation works as usual.
TEST_F(Peers, LengthsAboveThirtyTwoBitsAreRefusedNotCut) {
  const Bytes key = Pattern(32, 28);
  CK_OBJECT_HANDLE aes = ours_.Secret(CKK_AES, key);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ours_.Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, &pub, &priv);
  Bytes in = Pattern(16, 29), out(512);
  // 4294967312, whose low 32 bits are 16. That is also one whole AES block, so a cut length would
  // pass the ECB calls' block check and show up as a wrong success.
  const CK_ULONG huge = (CK_ULONG{1} << 32) + 16;
  CK_SESSION_HANDLE s = ours_.session;
  CK_FUNCTION_LIST *f = ours_.f;
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0}, ecb{CKM_AES_ECB, nullptr, 0}, rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  struct Case {
    const char *name;
    // init starts the operation and call makes the oversized request. They are separate so that
    // the init can be required to succeed while the call is matched with its own refusal code.
    std::function<CK_RV()> init, call;
    CK_RV rv;
  };
  // Gives each call a fresh length of 512. The calls write to the length they are given, so a
  // shared variable without this reset could hand a small or odd size to the next case. It is
  // static because its address is used after the lambda has returned.
  auto out_len = [&] {
    static CK_ULONG n;
    n = out.size();
    return &n;
  };
  const Case cases[] = {
      {"C_Digest", [&] { return f->C_DigestInit(s, &sha256); },
       [&] { return f->C_Digest(s, in.data(), huge, out.data(), out_len()); }, CKR_DATA_LEN_RANGE},
      {"C_DigestUpdate", [&] { return f->C_DigestInit(s, &sha256); },
       [&] { return f->C_DigestUpdate(s, in.data(), huge); }, CKR_DATA_LEN_RANGE},
      {"C_Encrypt", [&] { return f->C_EncryptInit(s, &ecb, aes); },
       [&] { return f->C_Encrypt(s, in.data(), huge, out.data(), out_len()); }, CKR_DATA_LEN_RANGE},
      {"C_EncryptUpdate", [&] { return f->C_EncryptInit(s, &ecb, aes); },
       [&] { return f->C_EncryptUpdate(s, in.data(), huge, out.data(), out_len()); }, CKR_DATA_LEN_RANGE},
      {"C_Decrypt", [&] { return f->C_DecryptInit(s, &ecb, aes); },
       [&] { return f->C_Decrypt(s, in.data(), huge, out.data(), out_len()); }, CKR_ENCRYPTED_DATA_LEN_RANGE},
      {"C_Sign", [&] { return f->C_SignInit(s, &rsa, priv); },
       [&] { return f->C_Sign(s, in.data(), huge, out.data(), out_len()); }, CKR_DATA_LEN_RANGE},
      {"C_SignUpdate", [&] { return f->C_SignInit(s, &rsa, priv); },
       [&] { return f->C_SignUpdate(s, in.data(), huge); }, CKR_DATA_LEN_RANGE},
      {"C_Verify", [&] { return f->C_VerifyInit(s, &rsa, pub); },
       [&] { return f->C_Verify(s, in.data(), huge, out.data(), 256); }, CKR_DATA_LEN_RANGE},
      {"C_Verify, the signature", [&] { return f->C_VerifyInit(s, &rsa, pub); },
       [&] { return f->C_Verify(s, in.data(), 16, out.data(), (CK_ULONG{1} << 32) + 256); }, CKR_SIGNATURE_LEN_RANGE},
      {"C_UnwrapKey", [] { return CKR_OK; },
       [&] {
         static CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
         static CK_KEY_TYPE type = CKK_AES;
         // Unwrapping has no init step, so this case's init does nothing. The refusal has to come
         // from the length of the wrapped key, as the template itself is complete.
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &type, sizeof type}};
         CK_OBJECT_HANDLE h = 0;
         return f->C_UnwrapKey(s, &ecb, aes, in.data(), huge, t, 2, &h);
       },
       CKR_WRAPPED_KEY_LEN_RANGE},
      {"C_CreateObject, the value", [] { return CKR_OK; },
       [&] {
         static CK_OBJECT_CLASS data = CKO_DATA;
         // Here the oversized length is in an attribute instead of a call argument, hence the
         // attribute error code in place of a length code.
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data}, {CKA_VALUE, in.data(), huge}};
         CK_OBJECT_HANDLE h = 0;
         return f->C_CreateObject(s, t, 2, &h);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  const std::string before = hsm_->Command("obj-count");
  for (const Case &c : cases) {
    // Also shows that the previous case left no operation of this kind active, which would make
    // the init fail.
    ASSERT_EQ(c.init(), CKR_OK) << c.name;
    EXPECT_EQ(c.call(), c.rv) << c.name;
    // Whatever the refusal left of the operation, a new one works.
    f->C_DigestFinal(s, out.data(), out_len());
    // The results are not checked: at most the case's own kind of operation can still be active,
    // and the finals for the other kinds just answer with an error.
    f->C_EncryptFinal(s, out.data(), out_len());
    f->C_DecryptFinal(s, out.data(), out_len());
    f->C_SignFinal(s, out.data(), out_len());
    f->C_VerifyFinal(s, out.data(), 256);
  }
  // Neither the refused unwrap nor the refused creation may leave an object behind in the HSM.
  EXPECT_EQ(hsm_->Command("obj-count"), before);
  ASSERT_EQ(f->C_DigestInit(s, &sha256), CKR_OK);
  CK_ULONG len = 32;
  // An ordinary digest on the same session, 16 bytes with their true length, compared with
  // OpenSSL's.
  EXPECT_EQ(f->C_Digest(s, in.data(), in.size(), out.data(), &len), CKR_OK);
  Bytes expected(32);
  EVP_Digest(in.data(), in.size(), expected.data(), nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), expected);
}

// One row of the table below: the template to ask with, the code expected, and for accepted rows
// the text the HSM's listing must show. Refused rows leave alg and attr empty, since the test
// returns before reading them.
struct GenerationCase {
  const char *name;
  CK_MECHANISM_TYPE mechanism;
  // The attributes carry pointers, not values. Copying a case copies the pointers, so what they
  // point to must outlive the table.
  std::vector<CK_ATTRIBUTE> attributes;
  CK_RV rv;
  const char *alg;   // what the HSM keeps (obj-get)
  const char *attr;
  bool by_create = false;  // asked of C_CreateObject, the mechanism as CKA_MECHANISM_TYPE
};

// GoogleTest finds this by the argument's type and shows the row's name, instead of dumping the
// structure's bytes.
void PrintTo(const GenerationCase &c, std::ostream *os) { *os << c.name; }

// Variables at namespace scope because the table's attributes point at them: the table is built
// when the tests are registered and read when they run. They are not const, as an attribute's
// value pointer is a plain void pointer. No test may change them, since rows share them.
CK_ULONG k16 = 16, k24 = 24, k32 = 32;
CK_BBOOL kYes = CK_TRUE, kNo = CK_FALSE;
CK_KEY_TYPE kAesType = CKK_AES;

class Generation : public Peers, public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(Generation, TemplatesMakeTheHsmKeyTheyAskFor) {
  const GenerationCase &c = GetParam();
  CK_MECHANISM mech{c.mechanism, nullptr, 0};
  // A copy, because the parameter is const and the C_CreateObject rows add two attributes.
  std::vector<CK_ATTRIBUTE> t = c.attributes;
  CK_OBJECT_HANDLE key = 0;
  if (c.by_create) {
    static CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    t.push_back({CKA_CLASS, &secret, sizeof secret});
    // Points into the local mech, which is alive for the call. In this form the generator is named
    // by an attribute, and there is no mechanism argument.
    t.push_back({CKA_MECHANISM_TYPE, &mech.mechanism, sizeof mech.mechanism});
    ASSERT_EQ(ours_.f->C_CreateObject(ours_.session, t.data(), t.size(), &key), c.rv);
  } else {
    ASSERT_EQ(ours_.f->C_GenerateKey(ours_.session, &mech, t.data(), t.size(), &key), c.rv);
  }
  // A refused row made no key, so there is no handle to ask and no object to look up.
  if (c.rv != CKR_OK) return;
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE a{CKA_KEY_TYPE, &type, sizeof type};
  EXPECT_EQ(ours_.f->C_GetAttributeValue(ours_.session, key, &a, 1), CKR_OK);
  const std::string listed = hsm_->Command("obj-list owner=alice");
  // Skips the 6 characters of "alice/" and takes the next 14 as the object's name. It reads the
  // first entry listed, so the new key has to be that entry and its name exactly that long.
  const std::string name = listed.substr(listed.find("alice/") + 6, 14);
  const std::string line = hsm_->Command("obj-get owner=alice name=" + name);
  // The space after the value makes the match exact: "alg=9" alone would also be found in
  // "alg=94", the HMAC row's value.
  EXPECT_NE(line.find(std::string("alg=") + c.alg + " "), std::string::npos) << line;
  EXPECT_NE(line.find(std::string("attr=") + c.attr + " "), std::string::npos) << line;
}

// Rows can be read against each other: 16, 24 and 32 byte AES keys give alg 7, 8 and 9. A row with
// CKA_TOKEN false or absent gives attr 4, a token key 0, and an extractable token key 1. The row
// names are free text, since they are not used as test names here.
INSTANTIATE_TEST_SUITE_P(
    Table, Generation,
    ::testing::Values(
        GenerationCase{"aes192", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &k24, sizeof k24}, {CKA_TOKEN, &kYes, 1}}, CKR_OK,
                       "8", "0"},
        GenerationCase{"aes256 by default, exportable", CKM_AES_KEY_GEN,
                       {{CKA_EXTRACTABLE, &kYes, 1}, {CKA_TOKEN, &kYes, 1}}, CKR_OK, "9", "1"},
        GenerationCase{"kept in though not sensitive", CKM_AES_KEY_GEN,
                       {{CKA_SENSITIVE, &kNo, 1}, {CKA_EXTRACTABLE, &kNo, 1}, {CKA_TOKEN, &kYes, 1}}, CKR_OK, "9", "0"},
        GenerationCase{"3des112, a session key", CKM_DES3_KEY_GEN,
                       {{CKA_VALUE_LEN, &k16, sizeof k16}, {CKA_TOKEN, &kNo, 1}}, CKR_OK, "2", "4"},
        GenerationCase{"without CKA_TOKEN, a session key", CKM_AES_KEY_GEN, {}, CKR_OK, "9", "4"},
        GenerationCase{"HMAC-SHA256", CKM_GENERIC_SECRET_KEY_GEN,
                       {{CKA_VALUE_LEN, &k32, sizeof k32}, {CKA_TOKEN, &kYes, 1}}, CKR_OK, "94", "0"},
        GenerationCase{"sensitive and extractable", CKM_AES_KEY_GEN,
                       {{CKA_SENSITIVE, &kYes, 1}, {CKA_EXTRACTABLE, &kYes, 1}}, CKR_TEMPLATE_INCONSISTENT, "", ""},
        GenerationCase{"private false", CKM_AES_KEY_GEN, {{CKA_PRIVATE, &kNo, 1}}, CKR_ATTRIBUTE_VALUE_INVALID, "", ""},
        GenerationCase{"AES type with the 3DES generator", CKM_DES3_KEY_GEN, {{CKA_KEY_TYPE, &kAesType, sizeof kAesType}},
                       CKR_TEMPLATE_INCONSISTENT, "", ""},
        GenerationCase{"a generator the provider does not offer", CKM_RC4_KEY_GEN, {}, CKR_MECHANISM_INVALID, "", ""},
        GenerationCase{"aes128 by C_CreateObject with a generator", CKM_AES_KEY_GEN,
                       {{CKA_VALUE_LEN, &k16, sizeof k16}, {CKA_TOKEN, &kYes, 1}}, CKR_OK, "7", "0", true},
        GenerationCase{"C_CreateObject with a mechanism that generates nothing", CKM_AES_ECB, {}, CKR_MECHANISM_INVALID,
                       "", "", true}));

TEST_F(Peers, SessionKeysPairsWithoutPrivateTemplatesAndRawRsa) {
  // A session key used again and again stays (its working copies never own it), and ends with its session.
  CK_SESSION_HANDLE other = 0;
  // A second session to own the key. The encryptions below run on ours_.session, so closing this
  // one shows whose lifetime the key follows.
  ASSERT_EQ(ours_.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other), CKR_OK);
  CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0}, ecb{CKM_AES_ECB, nullptr, 0};
  std::vector<CK_ATTRIBUTE> t = {{CKA_TOKEN, &kNo, 1}, {CKA_VALUE_LEN, &k16, sizeof k16}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(ours_.f->C_GenerateKey(other, &gen, t.data(), t.size(), &key), CKR_OK);
  Bytes block = Pattern(16, 26), first;
  // Three rounds, each with its own init, compared with the first round's output: if using the key
  // destroyed it, the second init would fail.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ours_.f->C_EncryptInit(ours_.session, &ecb, key), CKR_OK) << i;
    Bytes out(16);
    CK_ULONG len = 16;
    ASSERT_EQ(ours_.f->C_Encrypt(ours_.session, block.data(), 16, out.data(), &len), CKR_OK) << i;
    if (i == 0) first = out;
    EXPECT_EQ(out, first);
  }
  // An absolute count, which relies on the HSM holding no other objects at this point of the test.
  EXPECT_EQ(hsm_->Command("obj-count"), "1");
  ASSERT_EQ(ours_.f->C_CloseSession(other), CKR_OK);
  EXPECT_EQ(hsm_->Command("obj-count"), "0");

  // A key pair without a private template.
  CK_ULONG bits = 2048;
  CK_MECHANISM pair{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  std::vector<CK_ATTRIBUTE> pub_t = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // The private template is a null pointer with count 0, and the provider must take its defaults
  // for that half instead of refusing.
  ASSERT_EQ(ours_.f->C_GenerateKeyPair(ours_.session, &pair, pub_t.data(), pub_t.size(), nullptr, 0, &pub, &priv), CKR_OK);
  EXPECT_EQ(hsm_->Command("obj-count"), "2");  // the private key and its public key object

  // Raw RSA encryption with the private key's handle uses its public half; OpenSSL's private key undoes it.
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  Bytes message = Pattern(200, 27);
  ASSERT_EQ(ours_.f->C_EncryptInit(ours_.session, &raw, priv), CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(ours_.f->C_Encrypt(ours_.session, message.data(), message.size(), nullptr, &len), CKR_OK);
  // The output is as long as the modulus, although the message has 200 bytes.
  EXPECT_EQ(len, 256u);
  Bytes encrypted(len);
  ASSERT_EQ(ours_.f->C_Encrypt(ours_.session, message.data(), message.size(), encrypted.data(), &len), CKR_OK);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(fixture_, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  // No padding is removed, so the result is the whole 256-byte number, with the zeros that stand
  // before a shorter message still in place.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes plain(256);
  size_t plain_len = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plain_len, encrypted.data(), encrypted.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  // The message fills the low end of the block. 256 - 200 = 56 bytes remain in front of it, and
  // the next line checks that they are zero.
  EXPECT_EQ(Bytes(plain.end() - 200, plain.end()), message);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 56), Bytes(56, 0));
  // ... and decrypts back in the HSM.
  ASSERT_EQ(ours_.f->C_DecryptInit(ours_.session, &raw, priv), CKR_OK);
  Bytes back(256);
  len = back.size();
  ASSERT_EQ(ours_.f->C_Decrypt(ours_.session, encrypted.data(), encrypted.size(), back.data(), &len), CKR_OK);
  // The provider returns the full block too, leading zeros included: the comparison is with the
  // 256-byte `plain`, not with the 200-byte message.
  EXPECT_EQ(back, plain);

  // ECDSA over data that is too short for any digest.
  CK_OBJECT_HANDLE ec_pub = 0, ec_priv = 0;
  ours_.Pair(CKM_EC_KEY_PAIR_GEN, &ec_pub, &ec_priv);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  ASSERT_EQ(ours_.f->C_SignInit(ours_.session, &ecdsa, ec_priv), CKR_OK);
  Bytes sig(64);
  len = sig.size();
  // 19 bytes is one less than a SHA-1 digest, the shortest hash among the ECDSA mechanisms tested
  // here. The buffer has the full 64 bytes, so the refusal can only be about the data.
  EXPECT_EQ(ours_.f->C_Sign(ours_.session, message.data(), 19, sig.data(), &len), CKR_DATA_LEN_RANGE);
}

// The values are the ones Crypto::m() tells apart, 0 for the provider and 1 for SoftHSM2;
// ModuleName turns them into the test names' endings.
INSTANTIATE_TEST_SUITE_P(Modules, Crypto, ::testing::Values(0, 1), ModuleName);

}  // namespace
