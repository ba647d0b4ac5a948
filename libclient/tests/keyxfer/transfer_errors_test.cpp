// Refusals of DExportKey and DImportKey: the code for each wrong blob type, KEK family, flag and blob,
// whether anything travelled to the HSM, and that a failed import leaves no object behind.
#include <gtest/gtest.h>

#include <string>

#include "keyxfer_support.h"

using namespace keyxfer_test;

namespace {

// Sends DExportKey and DImportKey requests that must fail, mostly from tables, and checks the
// exact code of each. The emulator's request counter shows whether the library refused by itself
// or the HSM did. The fixture first makes the keys the tests share: an AES key, an RSA and an EC
// pair, a non-exportable secret and an RSA key known by its public half alone. Table rows copy the
// raw handles, so these keys must stay open while a table is in use. Further checks cover the
// length reported for short buffers and the number of stored objects after failed imports.
class TransferErrors : public KeyTransferTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the keys below are generated on what it prepares.
    KeyTransferTest::SetUp();
    aes_.k = Generate("aes", ALG_AES_128);
    rsa_.k = Generate("rsa", ALG_RSA_1024);
    ec_.k = Generate("ec", ALG_ECC_SECP256R1);
    // The explicit 0 leaves out the exportable attribute. The keys above take the default
    // attributes, with which the tests can export them in clear.
    secret_.k = Generate("secret", ALG_AES_256, 0);
    const crypto_test::OsslKey pub = crypto_test::MakeKey(dir_.path(), "pub", "RSA", nullptr, nullptr, 1024);
    // OpenSSL made this pair and just its public half is imported, so the HSM holds no key to wrap
    // with. A fatal failure here makes GoogleTest skip the test body, so no row runs with a
    // missing handle.
    ASSERT_EQ(Import(nullptr, nullptr, PUBLICKEY_BLOB_X509, ALG_PUBLIC(ALG_RSA_1024), 0, pub.public_der, &offline_), 0);
  }
  Key aes_, rsa_, ec_, secret_, offline_;
};

TEST_F(TransferErrors, ExportRefusals) {
  struct Row {
    const char *what;
    HKEYCTX key;
    HKEYCTX kek;
    uint32_t type;
    int32_t code;
    bool sends;  // whether a request reaches the HSM
  };
  // Each row breaks one rule. The library answers the rows down to "null key" itself, and the last
  // four reach the HSM. A non-exportable key shows the difference: a plain export gets the
  // library's D_KEY_NOT_EXPORTABLE_ERROR, a wrapped one the HSM's D_ERR_OBJ_NOT_EXPORTABLE.
  const Row rows[] = {
      {"type 0", aes_.k, nullptr, 0, D_INVALID_TYPE, false},
      {"import-only type 12", rsa_.k, nullptr, PUBLICKEY_RSA_PARTS_HSM, D_INVALID_TYPE, false},
      {"type 16", aes_.k, nullptr, 16, D_INVALID_TYPE, false},
      {"raw blob", aes_.k, nullptr, RAW_BLOB, D_DEPRECATED, false},
      {"P8 without KEK", ec_.k, nullptr, PRIVATEKEY_BLOB_P8, D_INVALID_PARAM, false},
      {"private blob under RSA KEK", ec_.k, rsa_.k, PRIVATEKEY_BLOB, D_INVALID_KEY_ALG, false},
      {"OAEP under AES KEK", aes_.k, aes_.k, SIMPLE_BLOB_OAEP, D_INVALID_KEY_ALG, false},
      {"OAEP under offline RSA key", aes_.k, offline_.k, SIMPLE_BLOB_OAEP, D_INVALID_KEY_ALG, false},
      {"PKCS1 without KEK", aes_.k, nullptr, SIMPLE_BLOB_PKCS1, D_INVALID_KEY, false},
      {"sym wrap without KEK", aes_.k, nullptr, SYM_WRAPPED_KEY_BLOB, D_INVALID_KEY, false},
      {"sym wrap of a key pair", ec_.k, aes_.k, SYM_WRAPPED_KEY_BLOB, D_INVALID_KEY_ALG, false},
      {"sym wrap under RSA KEK", aes_.k, rsa_.k, SYM_WRAPPED_KEY_BLOB_P11, D_INVALID_KEY_ALG, false},
      {"plain RSA key", rsa_.k, nullptr, PLAINTEXTKEY_BLOB, D_INVALID_KEY, false},
      {"plain non-exportable", secret_.k, nullptr, PLAINTEXTKEY_BLOB, D_KEY_NOT_EXPORTABLE_ERROR, false},
      {"null key", nullptr, aes_.k, SYM_WRAPPED_KEY_BLOB, D_INVALID_KEY, false},
      // The HSM's own checks: a non-exportable key leaves neither in clear nor under a KEK.
      {"opaque non-exportable", secret_.k, nullptr, OPAQUE_BLOB, D_ERR_OBJ_NOT_EXPORTABLE, true},
      {"wrap non-exportable", secret_.k, aes_.k, SYM_WRAPPED_KEY_BLOB, D_ERR_OBJ_NOT_EXPORTABLE, true},
      {"OAEP of non-exportable", secret_.k, rsa_.k, SIMPLE_BLOB_OAEP, D_ERR_OBJ_NOT_EXPORTABLE, true},
      {"key pair under RSA KEK", ec_.k, rsa_.k, SIMPLE_BLOB_PKCS1, D_ERR_INVALID_KEY, true},
  };
  for (const Row &r : rows) {
    const int64_t before = emu_->Counter("requests");
    uint8_t buf[512];
    // Set anew for each row, because DExportKey may write to len and a changed value would alter
    // the next row's result.
    uint32_t len = sizeof(buf);
    EXPECT_EQ(DExportKey(r.key, r.kek, r.type, 0, buf, &len), r.code) << r.what;
    // The test asks whether anything was sent, not how many requests it took.
    EXPECT_EQ(emu_->Counter("requests") > before, r.sends) << r.what;
  }
}

TEST_F(TransferErrors, ShortBuffersGiveTheLengthNeeded) {
  Key kek{Generate("kek", ALG_AES_256)};
  const Bytes wrapped = Export(aes_.k, kek.k, SYM_WRAPPED_KEY_BLOB);
  for (uint32_t type : {SYM_WRAPPED_KEY_BLOB, OPAQUE_BLOB, PRIVATEKEY_BLOB_P8}) {
    // PKCS #8 carries a private key, so that type needs the EC pair. The other two types take the
    // AES key.
    HKEYCTX key = type == PRIVATEKEY_BLOB_P8 ? ec_.k : aes_.k;
    uint8_t four[4];
    uint32_t len = sizeof(four);
    // The length left by the failed call must equal the answer of a proper size query, so a caller
    // can allocate from either one.
    EXPECT_EQ(DExportKey(key, kek.k, type, 0, four, &len), D_MORE_DATA) << type;
    uint32_t needed = 0;
    ASSERT_EQ(DExportKey(key, kek.k, type, 0, nullptr, &needed), 0) << type;
    EXPECT_EQ(len, needed) << type;
  }
  EXPECT_EQ(Export(aes_.k, kek.k, SYM_WRAPPED_KEY_BLOB).size(), wrapped.size());
  uint8_t small[64];
  uint32_t len = sizeof(small);
  // An RSA blob is as long as the modulus, 128 bytes for this 1024-bit KEK, so 64 bytes are too
  // few.
  EXPECT_EQ(DExportKey(aes_.k, rsa_.k, SIMPLE_BLOB_OAEP, 0, small, &len), D_MORE_DATA);
  EXPECT_EQ(len, 128u);
  // The session goes on after each of them.
  EXPECT_EQ(Export(aes_.k, nullptr, PLAINTEXTKEY_BLOB).size(), 16u);
}

TEST_F(TransferErrors, ImportRefusalsLeaveNothingBehind) {
  Key kek{Generate("kek", ALG_AES_128)};
  const Bytes wrapped = Export(aes_.k, kek.k, SYM_WRAPPED_KEY_BLOB);
  Bytes corrupt = wrapped;
  // In CBC a byte of the last block but one changes the same byte of the last plain block: the padding
  // byte 0x10 becomes 0x4A, which never checks (a change in the last block itself leaves a random block,
  // which checks as padding one time in about 256).
  ASSERT_GE(wrapped.size(), 32u);
  // The 16-byte key is followed by a full block of padding, which makes the blob 32 bytes long.
  // Index 32 - 17 = 15 is then the last byte of the first block, and it lines up with the final
  // padding byte.
  corrupt[corrupt.size() - 17] ^= 0x5A;
  const Bytes ec_pri = Export(ec_.k, nullptr, PRIVATEKEY_BLOB);
  Bytes lying = ec_pri;
  lying[1] = static_cast<uint8_t>(lying[1] + 3);  // the outer DER length claims more than there is
  const crypto_test::OsslKey x = crypto_test::MakeKey(dir_.path(), "x", "X25519");
  const Bytes tdes32(32, 0x23);
  // All fields are zero, but the size is right. The row using it therefore passes the size check
  // that stops the 16-byte row and fails on its contents.
  RSA_PUB_KEY_PARTS parts{};

  struct Row {
    const char *what;
    HKEYCTX kek;
    uint32_t type;
    uint32_t alg;
    uint32_t flags;
    Bytes data;
    int32_t code;
    bool sends;
  };
  // The rows come in two groups: those refused before anything is sent, then those the HSM
  // refuses. Several rows of the second group reuse one good blob with a wrong KEK or id, so the
  // blob itself cannot be the cause.
  const Row rows[] = {
      {"hotp id", nullptr, PLAINTEXTKEY_BLOB, ALG_OBJ_HOTP, 0, Bytes(16, 1), D_DEPRECATED, false},
      {"unknown blob type", nullptr, 16, ALG_AES_128, 0, Bytes(16, 1), D_INVALID_ALG_ID, false},
      {"raw blob", nullptr, RAW_BLOB, ALG_AES_128, 0, Bytes(16, 1), D_DEPRECATED, false},
      {"symmetric id for a private blob", nullptr, PRIVATEKEY_BLOB, ALG_AES_128, 0, ec_pri, D_INVALID_ALG_ID, false},
      {"key pair id for a plain key", nullptr, PLAINTEXTKEY_BLOB, ALG_RSA_1024, 0, Bytes(16, 1), D_INVALID_ALG_ID,
       false},
      {"private blob flag 0x2000", nullptr, PRIVATEKEY_BLOB, ALG_ECC_SECP256R1, 0x2000, ec_pri, D_INVALID_FLAG, false},
      {"3des168 of 32 bytes", nullptr, PLAINTEXTKEY_BLOB, ALG_3DES_168, 0, tdes32, D_INVALID_KEY, false},
      {"OAEP without KEK", nullptr, SIMPLE_BLOB_OAEP, ALG_AES_128, 0, Bytes(128, 1), D_INVALID_KEY, false},
      {"offline key of a symmetric id", nullptr, PUBLICKEY_BLOB, ALG_AES_128, 0, x.public_der, D_INVALID_ALG_ID, false},
      {"offline RSA id, X25519 key", nullptr, PUBLICKEY_BLOB_X509, ALG_PUBLIC(ALG_RSA_1024), 0, x.public_der,
       D_BAD_DATA, false},
      {"offline EC id, garbage", nullptr, PUBLICKEY_BLOB, ALG_PUBLIC(ALG_ECC_SECP256R1), 0, Bytes(65, 4), D_BAD_DATA,
       false},
      {"HSM public object, private id", nullptr, PUBLICKEY_BLOB_HSM, ALG_RSA_1024, 0, x.public_der, D_INVALID_KEY_ALG,
       false},
      {"RSA parts of the wrong size", nullptr, PUBLICKEY_RSA_PARTS_HSM, ALG_OBJ_RSA_PUBKEY, 0, Bytes(16, 0),
       D_INVALID_PARAM, false},
      {"RSA parts without numbers", nullptr, PUBLICKEY_RSA_PARTS_HSM, ALG_OBJ_RSA_PUBKEY, 0,
       Bytes(reinterpret_cast<uint8_t *>(&parts), reinterpret_cast<uint8_t *>(&parts) + sizeof(parts)), D_BAD_DATA,
       false},
      // Refused by the HSM, and nothing stored.
      {"EC blob under an RSA id", nullptr, PRIVATEKEY_BLOB, ALG_RSA_1024, 0, ec_pri, D_ERR_INVALID_KEY, true},
      {"DER whose length lies", nullptr, PRIVATEKEY_BLOB, ALG_ECC_SECP256R1, 0, lying, D_ERR_INVALID_KEY, true},
      {"AES key of 15 bytes", nullptr, PLAINTEXTKEY_BLOB, ALG_AES_128, 0, Bytes(15, 1), D_ERR_INVALID_KEY, true},
      {"wrapped blob that does not decrypt", kek.k, SYM_WRAPPED_KEY_BLOB, ALG_AES_128, 0, corrupt,
       D_ERR_PADDING_CHECK_FAILED, true},
      {"wrapped blob of part of a block", kek.k, SYM_WRAPPED_KEY_BLOB, ALG_AES_128, 0, Bytes(20, 7),
       D_ERR_CANNOT_DEC_SYM_KEY, true},
      {"KEK of the wrong family", ec_.k, SYM_WRAPPED_KEY_BLOB, ALG_AES_128, 0, wrapped, D_ERR_INVALID_KEY, true},
      {"unwrapped bytes of another id", kek.k, SYM_WRAPPED_KEY_BLOB, ALG_AES_256, 0, wrapped, D_ERR_INVALID_KEY, true},
  };
  // Counted once, after the last key of the set-up exists. As no row may store anything, the same
  // number holds for the whole table.
  const int64_t objects = Objects();
  for (const Row &r : rows) {
    const int64_t before = emu_->Counter("requests");
    Key out;
    // The name is the same in each row. If a refused import did leave an object behind, later ones
    // would also meet D_ERR_OBJ_ALREADY_EXISTS in place of their own code.
    EXPECT_EQ(Import("new-key", r.kek, r.type, r.alg, r.flags, r.data, &out), r.code) << r.what;
    EXPECT_EQ(out.k, nullptr) << r.what;
    EXPECT_EQ(emu_->Counter("requests") > before, r.sends) << r.what;
    EXPECT_EQ(Objects(), objects) << r.what;
  }
  // The flag that a private-key blob refuses is accepted on a wrapped symmetric key.
  Key accepted;
  // This uses the intact blob, so the flag is the only thing in question.
  EXPECT_EQ(Import("accepted", kek.k, SYM_WRAPPED_KEY_BLOB, ALG_AES_128, 0x2000, wrapped, &accepted), 0);
  // A taken name: refused, and the object already there is untouched.
  const Bytes before = Export(aes_.k, nullptr, PLAINTEXTKEY_BLOB);
  Key clash;
  // The blob is the corrupt one, yet the answer is about the name and not the padding. The name is
  // thus checked before a failed unwrap is reported, and the existing key's bytes are compared
  // afterwards.
  EXPECT_EQ(Import("aes", kek.k, SYM_WRAPPED_KEY_BLOB, ALG_AES_128, 0, corrupt, &clash), D_ERR_OBJ_ALREADY_EXISTS);
  EXPECT_EQ(ToHex(Export(aes_.k, nullptr, PLAINTEXTKEY_BLOB)), ToHex(before));
}

}  // namespace
