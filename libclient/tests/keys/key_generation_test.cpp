// DGenerateKey for every key family against the emulator: parameters read back, the key found by name,
// renamed and removed; public keys checked with OpenSSL's command line; symmetric keys by their bytes.
#include <regex>
#include <string>

#include "keys_fixture.h"
#include "qelvo_common/alg.h"

namespace keys_test {
using namespace qelvo;

namespace {

// Generates a key, checks what every key shares and runs the caller's checks on it, then renames,
// finds and removes it.
class GenerationTest : public KeysTest {
 protected:
  // Runs `inspect` on a fresh key, then the rename/find/remove round.
  template <class Inspect>
  void GenerateAndCycle(const std::string &name, uint32_t alg_id, uint32_t flags, uint32_t key_len, Inspect inspect) {
    // The tests call this in loops, so the trace names the key that failed. It matters because a
    // failed ASSERT returns only from this function, and the calling loop goes on with the next
    // key.
    SCOPED_TRACE(name);
    HKEYCTX key = nullptr;
    ASSERT_EQ(DGenerateKey(session_, name.c_str(), alg_id, flags, &key), 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(GetU32(key, DKP_ALGID), alg_id);
    EXPECT_EQ(GetU32(key, DKP_KEYLEN), key_len);
    // The parameter reads the opposite way to its name: 1 for a permanent key, 0 for a temporary
    // one. Passing TEMPORARY_KEY in `flags` would therefore fail here.
    EXPECT_EQ(GetU32(key, DKP_TEMPORARY_KEY), 1u);
    EXPECT_EQ(GetU32(key, DKP_READ_LOCK), (flags & EXPORTABLE_KEY) ? 0u : 1u);
    // Runs while the object still has its first name and the handle is open, so an inspection may
    // use either. An ASSERT that fails inside the lambda leaves only the lambda; the rename and
    // removal below still run, and the name does not stay taken.
    inspect(key);

    // Found by name with the type and attributes the HSM keeps.
    HKEYCTX found = nullptr;
    ASSERT_EQ(DGetUserKey(session_, name.c_str(), 0, &found), 0);
    EXPECT_EQ(GetU32(found, DKP_ALGID), alg_id);
    // The stored attributes must equal the flags bit for bit, so a caller can pass only flags that
    // the HSM keeps with the object.
    EXPECT_EQ(found->attributes, flags);
    // Flag 0 on a permanent key releases the handle alone; the rename that follows relies on the
    // object still being there. The call also nulls `found`, which gives the null check after the
    // failed lookup its meaning.
    EXPECT_EQ(DDestroyKey(&found, 0), 0);
    EXPECT_EQ(found, nullptr);

    // The suffix adds two characters and a name may have at most 49, so callers must keep theirs
    // to 47 or fewer.
    const std::string renamed = name + "-r";
    ASSERT_EQ(DRenameObj(session_, name.c_str(), renamed.c_str(), 0), 0);
    EXPECT_EQ(DGetUserKey(session_, name.c_str(), 0, &found), D_ERR_CANNOT_OPEN_OBJ);
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(DGetUserKey(session_, renamed.c_str(), 0, &found), 0);
    EXPECT_EQ(GetU32(found, DKP_ALGID), alg_id);
    EXPECT_EQ(DDestroyKey(&found, 0), 0);
    // The object is removed by its new name while `key`, opened under the old one, is still held.
    // Releasing that handle must succeed even though its object is gone.
    EXPECT_EQ(DRemoveKey(session_, renamed.c_str()), 0);
    EXPECT_EQ(DGetUserKey(session_, renamed.c_str(), 0, &found), D_ERR_CANNOT_OPEN_OBJ);
    EXPECT_EQ(DDestroyKey(&key, 0), 0);  // a permanent key's handle: nothing is removed
  }

  // The public key in both export forms parses with OpenSSL; returns the text of the SPKI form.
  std::string CheckPublicKey(HKEYCTX key) {
    // These checks are EXPECTs because a gtest ASSERT cannot be used in a function that returns a
    // value. On failure the caller still gets whatever text was printed, and its own search then
    // fails too.
    int status = 0;
    std::vector<uint8_t> spki = ExportPublic(key, true);
    std::string text = RunOpenssl(tmp_, spki, "openssl pkey -pubin -inform DER -in {in} -noout -text", &status);
    EXPECT_EQ(status, 0) << text;
    std::vector<uint8_t> form0 = ExportPublic(key, false);
    // For RSA the second form is a bare RSAPublicKey, which OpenSSL reads only with
    // -RSAPublicKey_in. For the other families it is parsed with the same command as the SPKI
    // form.
    const char *cmd = IsRsaAlg(static_cast<uint32_t>(key->alg_id))
                          ? "openssl rsa -RSAPublicKey_in -inform DER -in {in} -noout -text"
                          : "openssl pkey -pubin -inform DER -in {in} -noout -text";
    std::string text0 = RunOpenssl(tmp_, form0, cmd, &status);
    EXPECT_EQ(status, 0) << text0;
    return text;
  }
};

// Takes the size from OpenSSL's heading: "Public-Key: (2048 bit)" gives 2048. Text without such a
// heading gives -1, which equals no key size, so the caller's comparison fails and nothing is
// thrown.
int Bits(const std::string &text) {
  std::smatch m;
  static const std::regex kBits(R"(Public-Key: \((\d+) bit\))");
  return std::regex_search(text, m, kBits) ? std::stoi(m[1]) : -1;
}

TEST_F(GenerationTest, RsaKeysOfEveryListedSizeUpTo4096) {
  for (uint32_t alg : {ALG_RSA_512, ALG_RSA_1024, ALG_RSA_1152, ALG_RSA_1408, ALG_RSA_1984, ALG_RSA_2048,
                       ALG_RSA_2304, ALG_RSA_2560, ALG_RSA_2816, ALG_RSA_3072, ALG_RSA_4096}) {
    // The length is in bytes and serves twice: as the expected DKP_KEYLEN and, times 8, as the
    // size OpenSSL must print. For a 2048-bit key that is 256 bytes, and 256 * 8 = 2048.
    const uint32_t modulus = GetRsaModulusLength(alg);
    GenerateAndCycle("rsa-" + std::to_string(alg), alg, EXPORTABLE_KEY, modulus, [&](HKEYCTX key) {
      std::string text = CheckPublicKey(key);
      EXPECT_EQ(Bits(text), static_cast<int>(modulus * 8)) << text;
      // 65537 is the exponent when the flags do not ask for another; RSA_PUB_EXP3 is the flag that
      // does.
      EXPECT_NE(text.find("Exponent: 65537"), std::string::npos) << text;
    });
  }
}

// Above 4096 bits the generator is slow: the emulator takes rsa8192 keys from its fixture folder.
TEST_F(GenerationTest, Rsa8192) {
  // Checked before generating, so that a badly set up environment is reported by this message and
  // not as a key that could not be made.
  ASSERT_NE(getenv("QELVO_SOURCE_DIR"), nullptr) << "the test environment names no source tree: no fixture folder";
  // The expected length is 8192 / 8 = 1024 bytes. Flag 0 makes this key non-exportable, so here
  // the shared checks expect the read lock to be 1.
  GenerateAndCycle("rsa8192", ALG_RSA_8192, 0, 1024, [&](HKEYCTX key) {
    EXPECT_EQ(Bits(CheckPublicKey(key)), 8192);
  });
}

TEST_F(GenerationTest, EcKeysOnEveryListedCurve) {
  // The curve OpenSSL reports for each id (prime192v1 and prime256v1 are secp192r1 and secp256r1).
  static const char *const kCurves[] = {
      "secp112r1",       "secp112r2",       "secp128r1",       "secp128r2",       "secp160k1",
      "secp160r1",       "secp160r2",       "secp192k1",       "prime192v1",      "secp224k1",
      "secp224r1",       "secp256k1",       "prime256v1",      "secp384r1",       "secp521r1",
      "prime192v2",      "prime192v3",      "prime239v1",      "prime239v2",      "prime239v3",
      "brainpoolP160r1", "brainpoolP160t1", "brainpoolP192r1", "brainpoolP192t1", "brainpoolP224r1",
      "brainpoolP224t1", "brainpoolP256r1", "brainpoolP256t1", "brainpoolP320r1", "brainpoolP320t1",
      "brainpoolP384r1", "brainpoolP384t1", "brainpoolP512r1", "brainpoolP512t1"};
  // The table is indexed by id - 18, so its order must follow the ids: 18 is secp112r1, 30 is
  // prime256v1 and 51 is brainpoolP512t1. The 34 entries match the 34 ids exactly; a wider range
  // needs new entries, or the lookup reads past the table.
  for (uint32_t alg = 18; alg <= 51; ++alg) {
    const std::string curve = kCurves[alg - 18];
    // The expected length is that of the curve's field, not of its order. The lambda may capture
    // the loop's variables by reference because it runs before this call returns.
    GenerateAndCycle("ec-" + curve, alg, 0, GetEcFieldLength(alg), [&](HKEYCTX key) {
      std::string text = CheckPublicKey(key);
      // The curve fixes the size (OpenSSL prints the order's bits, which may exceed the field's by one).
      EXPECT_NE(text.find("ASN1 OID: " + curve), std::string::npos) << text;
      // The id a public key's DER names is the key's own public id.
      std::vector<uint8_t> spki = ExportPublic(key, true);
      EXPECT_EQ(qelvo::PubKeyDerAlgId(spki.data(), static_cast<uint32_t>(spki.size())), ALG_PUBLIC(alg));
    });
  }
}

// These keys are recognised by the algorithm in OpenSSL's heading, as they have no separate curve
// parameter whose name could be looked for.
TEST_F(GenerationTest, EdwardsAndMontgomeryKeys) {
  struct Case {
    uint32_t alg;
    const char *text;
  };
  for (const Case &c : {Case{ALG_EC_ED25519, "ED25519 Public-Key"}, Case{ALG_EC_ED448, "ED448 Public-Key"},
                        Case{ALG_EC_X25519, "X25519 Public-Key"}, Case{ALG_EC_X448, "X448 Public-Key"}}) {
    GenerateAndCycle(std::string("edx-") + std::to_string(c.alg), c.alg, EXPORTABLE_KEY, GetEdXKeyLength(c.alg),
                     [&](HKEYCTX key) {
                       std::string text = CheckPublicKey(key);
                       EXPECT_NE(text.find(c.text), std::string::npos) << text;
                     });
  }
}

// DES keeps the low bit of each key byte as parity, so that the byte has an odd number of one
// bits: 0x01 has one and passes, 0x03 has two and fails.
bool OddParity(uint8_t b) { return __builtin_popcount(b) % 2 == 1; }

TEST_F(GenerationTest, SymmetricAndHmacKeysHaveTheirLengthAndForm) {
  for (uint32_t alg : {ALG_DES, ALG_3DES_112, ALG_3DES_168, ALG_DESX, ALG_AES_128, ALG_AES_192, ALG_AES_256, ALG_ARC4,
                       ALG_HMAC_MD5, ALG_HMAC_SHA1, ALG_HMAC_SHA2_256, ALG_HMAC_SHA2_384, ALG_HMAC_SHA2_512,
                       ALG_HMAC_SHA2_224, ALG_HMAC_SHA3_224, ALG_HMAC_SHA3_256, ALG_HMAC_SHA3_384,
                       ALG_HMAC_SHA3_512}) {
    const uint32_t key_len = GetAlgKeyLength(alg);
    // With an expected length of 0, an empty key would satisfy the length checks below.
    ASSERT_NE(key_len, 0u);
    GenerateAndCycle("sym-" + std::to_string(alg), alg, EXPORTABLE_KEY, key_len, [&](HKEYCTX key) {
      uint32_t len = 0;
      // A null buffer asks for the length alone. In the second call `len` goes in as the buffer's
      // size and comes back as the number of bytes written. The first `true` selects the secret
      // key; `false` in its place asks for the public one.
      ASSERT_EQ(qelvo::ExportPlainTextKey(key, nullptr, &len, true, false), 0);
      ASSERT_EQ(len, key_len);
      std::vector<uint8_t> bytes(len);
      ASSERT_EQ(qelvo::ExportPlainTextKey(key, bytes.data(), &len, true, false), 0);
      ASSERT_EQ(len, key_len);
      if (IsDesFamilyAlg(alg)) {
        for (uint8_t b : bytes) EXPECT_TRUE(OddParity(b)) << Hex(bytes);
        // If the first two 8-byte parts were equal, the encrypt and decrypt steps of 3DES would
        // cancel out and leave single DES. The test for 3DES also protects the ranges: they read
        // 16 bytes, and a single DES key has only 8.
        if (Is3DesAlg(alg)) {
          EXPECT_NE(Hex({bytes.begin(), bytes.begin() + 8}), Hex({bytes.begin() + 8, bytes.begin() + 16}));
        }
      }
      // Symmetric keys have no public key.
      EXPECT_EQ(qelvo::ExportPlainTextKey(key, nullptr, &len, false, false), D_INVALID_KEY_ALG);
    });
  }
}

TEST_F(GenerationTest, RsaPublicExponent3OnRequest) {
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(session_, "rsa-e3", ALG_RSA_1024, RSA_PUB_EXP3, &key), 0);
  int status = 0;
  // The key was made without EXPORTABLE_KEY, which restricts the secret part only; its public key
  // can still be read.
  std::string text = RunOpenssl(tmp_, ExportPublic(key, false),
                                "openssl rsa -RSAPublicKey_in -inform DER -in {in} -noout -text", &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("Exponent: 3 (0x3)"), std::string::npos) << text;
  RSA_PUB_KEY_EXP exp{};
  uint32_t len = sizeof(exp);
  ASSERT_EQ(DGetKeyParam(key, DKP_PUB_KEY_EXP, &exp, &len, 0), 0);
  // Stops the test before the first byte is read if the length is wrong. Exponent 3 takes a single
  // byte.
  ASSERT_EQ(exp.exponent_len, 1u);
  EXPECT_EQ(exp.exponent[0], 3);
  // The library allocates the exponent's bytes and the caller owns them, so they are freed apart
  // from the structure, which is on the stack.
  DFree(exp.exponent);
  EXPECT_EQ(DDestroyKey(&key, REMOVE_FROM_HSM), 0);
  EXPECT_EQ(ObjCount(), 0);
}

TEST_F(GenerationTest, ExportableKeyPairReadsAsHsmBlobWhoseRsaPartOpensslChecks) {
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(session_, "rsa-x", ALG_RSA_1024, EXPORTABLE_KEY, &key), 0);
  uint8_t *pri = nullptr;
  uint32_t pri_len = 0;
  // With `true` as the last argument the result is the bare RSAPrivateKey, which OpenSSL can parse
  // directly. The later read with `false` gives the whole blob, with the public key in front.
  ASSERT_EQ(qelvo::Mod_Core_Obj_Exp(session_, qelvo::Op::kObjectRead, "rsa-x", &pri, &pri_len, true), 0);
  int status = 0;
  std::string text = RunOpenssl(tmp_, std::vector<uint8_t>(pri, pri + pri_len),
                                "openssl rsa -inform DER -in {in} -check -noout", &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("RSA key ok"), std::string::npos) << text;

  // The conversion takes the RSAPrivateKey with or without the RSAPublicKey in front, and nothing else.
  uint8_t *blob = nullptr;
  uint32_t blob_len = 0;
  ASSERT_EQ(qelvo::Mod_Core_Obj_Exp(session_, qelvo::Op::kObjectRead, "rsa-x", &blob, &blob_len, false), 0);
  ASSERT_GT(blob_len, pri_len);
  // The private key is the tail of the blob, so the first blob_len - pri_len bytes are the public
  // key. The bad-data case below uses that length to pass the public part by itself.
  EXPECT_EQ(memcmp(blob + blob_len - pri_len, pri, pri_len), 0);
  uint32_t len = 0;
  EXPECT_EQ(qelvo::HSMPri2Pkcs1(pri, pri_len, nullptr, &len), 0);
  EXPECT_EQ(len, pri_len);
  std::vector<uint8_t> out(pri_len);
  // One byte too few must give D_MORE_DATA and put the needed size into `len`. The next call
  // depends on this, since it passes the corrected `len` on unchanged.
  len = pri_len - 1;
  EXPECT_EQ(qelvo::HSMPri2Pkcs1(blob, blob_len, out.data(), &len), D_MORE_DATA);
  EXPECT_EQ(len, pri_len);
  ASSERT_EQ(qelvo::HSMPri2Pkcs1(blob, blob_len, out.data(), &len), 0);
  EXPECT_EQ(memcmp(out.data(), pri, pri_len), 0);
  EXPECT_EQ(qelvo::HSMPri2Pkcs1(blob, blob_len - pri_len, out.data(), &len), D_BAD_DATA);  // public key alone
  EXPECT_EQ(qelvo::HSMPri2Pkcs1(blob, 0, out.data(), &len), D_BAD_DATA);
  DFree(blob);
  DFree(pri);
  EXPECT_EQ(DDestroyKey(&key, 0), 0);
}

TEST_F(GenerationTest, PublicKeyLengthIsEstimatedAndAShortBufferLeavesTheSessionUsable) {
  EXPECT_EQ(qelvo::PublicKeyExportEstimate(ALG_RSA_2048, true), 1024u);
  EXPECT_EQ(qelvo::PublicKeyExportEstimate(ALG_RSA_2048, false), 512u);
  EXPECT_EQ(qelvo::PublicKeyExportEstimate(ALG_ECC_SECP256R1, false), 345u);
  EXPECT_EQ(qelvo::PublicKeyExportEstimate(ALG_PUBLIC(ALG_RSA_2048), false), 0u);  // public handles: none
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(session_, "rsa-pub", ALG_RSA_2048, 0, &key), 0);
  uint32_t len = 0;
  // Taken before the length query, so that an unchanged count shows that the answer was worked out
  // locally.
  const int64_t exports = Requests(9);
  ASSERT_EQ(qelvo::ExportPlainTextKey(key, nullptr, &len, false, true), 0);
  EXPECT_EQ(len, 1024u);
  EXPECT_EQ(Requests(9), exports);  // the estimate asks nothing
  uint8_t small[10];
  len = sizeof(small);
  EXPECT_EQ(qelvo::ExportPlainTextKey(key, small, &len, false, true), D_MORE_DATA);
  // The modulus INTEGER takes 4 + 257 bytes (a leading zero keeps it positive) and the exponent 5;
  // with a 4-byte header that is 270. The SPKI wrapping adds 24, giving 294. The estimate of 1024
  // is thus an upper size to allocate, not the length of the result.
  EXPECT_EQ(len, 294u);  // the real SubjectPublicKeyInfo of a 2048-bit key
  std::vector<uint8_t> spki = ExportPublic(key, true);  // the next request on the session is read right
  EXPECT_EQ(spki.size(), 294u);
  EXPECT_EQ(qelvo::PubKeyDerAlgId(spki.data(), static_cast<uint32_t>(spki.size())), ALG_PUBLIC(ALG_RSA_2048));
  EXPECT_EQ(DDestroyKey(&key, 0), 0);
}

TEST_F(GenerationTest, NonExportableKeysStayInside) {
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(session_, "aes-ne", ALG_AES_256, 0, &key), 0);
  // 64 bytes are more than the 32 of an AES-256 key, so the refusal cannot be due to a short
  // buffer.
  uint32_t len = 64;
  uint8_t buf[64];
  const int64_t reads = Requests(20);
  EXPECT_EQ(qelvo::ExportPlainTextKey(key, buf, &len, true, false), D_KEY_NOT_EXPORTABLE_ERROR);
  EXPECT_EQ(Requests(20), reads);
  // The HSM refuses on its own too: the library's check is no boundary.
  uint8_t *bytes = nullptr;
  EXPECT_EQ(qelvo::Mod_Core_Obj_Exp(session_, qelvo::Op::kObjectRead, "aes-ne", &bytes, &len, false),
            D_ERR_OBJ_NOT_EXPORTABLE);
  // A refused read hands out no buffer, so there is nothing to free, and the same pointer can be
  // used for the next attempt.
  EXPECT_EQ(bytes, nullptr);
  HKEYCTX pair = nullptr;
  ASSERT_EQ(DGenerateKey(session_, "ec-ne", ALG_ECC_SECP256R1, 0, &pair), 0);
  EXPECT_EQ(qelvo::Mod_Core_Obj_Exp(session_, qelvo::Op::kObjectRead, "ec-ne", &bytes, &len, false),
            D_ERR_OBJ_NOT_EXPORTABLE);
  EXPECT_EQ(DDestroyKey(&key, 0), 0);
  EXPECT_EQ(DDestroyKey(&pair, 0), 0);
}

TEST_F(GenerationTest, IdsThatNameNoGeneratedKeyAreRefusedByTheHsm) {
  for (uint32_t alg : {ALG_CMAC_AES, ALG_OBJ_X509, ALG_OBJ_MAP, ALG_PUBLIC(ALG_RSA_2048), 0u, 999u}) {
    HKEYCTX key = nullptr;
    // The same name serves for each id because no attempt may leave an object behind. If one did,
    // the next would fail with a different code, and the final count would not be 0.
    EXPECT_EQ(DGenerateKey(session_, "nokey", alg, 0, &key), D_ERR_CANNOT_CREATE_UNKNOWN_OBJ) << alg;
    EXPECT_EQ(key, nullptr);
  }
  EXPECT_EQ(ObjCount(), 0);
}

}  // namespace
}  // namespace keys_test
