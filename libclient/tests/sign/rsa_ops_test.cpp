// PKCS #1 v1.5 blocks and the RSA operations split between the library and the HSM (requests 7 and 8),
// checked against OpenSSL's RSA encryption and decryption with the same key.
#include <openssl/rsa.h>

#include <string>

#include "crypto/rsa_ops.h"
#include "crypto/rsa_padding.h"
#include "crypto_test_support.h"
#include "key_mng/key_ctx.h"

using namespace crypto_test;
using qelvo::kBlockType1;
using qelvo::kBlockType2;
using qelvo::kRsaRaw;

namespace {

// Checks padding on plain buffers first, then the RSA operations through an emulator session. The
// padding tests pass a null first argument, need no session and compare blocks byte by byte. The
// RsaOps fixture puts one OpenSSL-made key behind two library handles, so what one side encrypts
// the other must undo. Buffers are worked on in place, with the length word going in as input size
// and coming back as result size. Counters are reset and reply faults set just before the calls
// they concern.
const Bytes kSha256Prefix = FromHex("3031300d060960864801650304020105000420");

TEST(RsaPadding, BlocksOfEachType) {
  const Bytes hash(32, 0x5A);
  Bytes block(256);
  uint32_t len = 32;
  // Here 1 means success and 0 refusal, the reverse of the session calls, where 0 is success.
  ASSERT_EQ(DDoRSAPadding(nullptr, 1, block.data(), hash.data(), &len, 256, D_RSA_DIGEST_SHA256), 1);
  Bytes expected = {0x00, 0x01};
  // The 3 covers the two leading bytes and the zero separator, which leaves 202 bytes of 0xFF
  // before the 19-byte prefix and the 32-byte hash.
  expected.insert(expected.end(), 256 - 3 - 19 - 32, 0xFF);
  expected.push_back(0x00);
  expected.insert(expected.end(), kSha256Prefix.begin(), kSha256Prefix.end());
  expected.insert(expected.end(), hash.begin(), hash.end());
  EXPECT_EQ(ToHex(block), ToHex(expected));

  // Type 0 pads with zeros, so padding and separator run together: 256 - 2 - 32 = 222 zero bytes
  // from index 2 to 223. The call also relies on len still being 32.
  ASSERT_EQ(DDoRSAPadding(nullptr, 0, block.data(), hash.data(), &len, 256, 0), 1);
  EXPECT_EQ(block[1], 0x00);
  EXPECT_EQ(Bytes(block.begin() + 2, block.begin() + 224), Bytes(222, 0x00));
  EXPECT_EQ(Bytes(block.begin() + 224, block.end()), hash);

  // Type 2: random padding that never holds a zero, different each time.
  Bytes previous;
  // Unfiltered random bytes would put a zero among the 221 padding bytes in more than half of the
  // blocks, so 200 rounds would show it.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(DDoRSAPadding(nullptr, 2, block.data(), hash.data(), &len, 256, 0), 1);
    ASSERT_EQ(block[0], 0x00);
    ASSERT_EQ(block[1], 0x02);
    // The first zero after the type byte marks where the message starts; an earlier one would cut
    // the padding short and shift the message.
    for (int j = 2; j < 223; ++j) ASSERT_NE(block[j], 0x00) << j;
    ASSERT_EQ(block[223], 0x00);
    EXPECT_NE(block, previous);
    previous = block;
  }
}

TEST(RsaPadding, DataThatDoesNotFitIsRefused) {
  // The data is longer than the largest length tried below, 254, so no case depends on bytes
  // beyond it.
  Bytes data(300, 1), block(256, 0xCC);
  uint32_t len = 245;  // k - 11: at least 8 padding bytes
  EXPECT_EQ(DDoRSAPadding(nullptr, 1, block.data(), data.data(), &len, 256, 0), 1);
  len = 246;
  EXPECT_EQ(DDoRSAPadding(nullptr, 2, block.data(), data.data(), &len, 256, 0), 0);
  // 3 + 8 + 19 + 227 = 257, so 226 is the longest message that fits with this prefix.
  len = 227;  // with the 19-byte prefix one byte too many
  EXPECT_EQ(DDoRSAPadding(nullptr, 1, block.data(), data.data(), &len, 256, D_RSA_DIGEST_SHA256), 0);
  // Two leading bytes, the separator and 253 data bytes fill 256 exactly, with no padding at all.
  len = 253;  // type 0 keeps only the separator
  EXPECT_EQ(DDoRSAPadding(nullptr, 0, block.data(), data.data(), &len, 256, 0), 1);
  len = 254;
  EXPECT_EQ(DDoRSAPadding(nullptr, 0, block.data(), data.data(), &len, 256, 0), 0);
  // A length that fits, so the refusals below come from the other arguments: null output, null
  // length, unknown type 3, and a block smaller than the 11 bytes of overhead.
  len = 10;
  EXPECT_EQ(DDoRSAPadding(nullptr, 1, nullptr, data.data(), &len, 256, 0), 0);
  EXPECT_EQ(DDoRSAPadding(nullptr, 1, block.data(), data.data(), nullptr, 256, 0), 0);
  EXPECT_EQ(DDoRSAPadding(nullptr, 3, block.data(), data.data(), &len, 256, 0), 0);
  EXPECT_EQ(DDoRSAPadding(nullptr, 1, block.data(), data.data(), &len, 10, 0), 0);
}

TEST(RsaPadding, RemovalChecksTheBlock) {
  const Bytes hash(32, 0x77);
  Bytes block(128);
  uint32_t len = 32;
  ASSERT_EQ(DDoRSAPadding(nullptr, 1, block.data(), hash.data(), &len, 128, D_RSA_DIGEST_SHA256), 1);
  // Removal moves the message to the front of the buffer and overwrites len, so each case starts
  // again from a fresh block and a length of 128.
  Bytes work = block;
  len = 128;
  ASSERT_TRUE(qelvo::UndoRSAPadding(nullptr, kBlockType1, work.data(), &len, D_RSA_DIGEST_SHA256));
  EXPECT_EQ(Bytes(work.begin(), work.begin() + len), hash);
  // The prefix names the digest: a block made for SHA-256 is not a SHA-1 or SHA-512 block.
  for (uint32_t kind : {static_cast<uint32_t>(D_RSA_DIGEST_SHA1), static_cast<uint32_t>(D_RSA_DIGEST_SHA512)}) {
    work = block;
    len = 128;
    EXPECT_FALSE(qelvo::UndoRSAPadding(nullptr, kBlockType1, work.data(), &len, kind));
  }
  // Without a kind the prefix stays part of the message.
  work = block;
  len = 128;
  ASSERT_TRUE(qelvo::UndoRSAPadding(nullptr, kBlockType1, work.data(), &len, 0));
  // 19 prefix bytes plus the 32-byte hash.
  EXPECT_EQ(len, 51u);

  struct Bad {
    const char *name;
    size_t index;
    uint8_t value;
  };
  // Each case spoils one byte. Prefix and hash take the last 51 bytes, so the separator sits at
  // 128 - 52 = 76; with 0x01 there the 0xFF run ends in neither padding nor a zero.
  for (Bad b : {Bad{"first byte", 0, 0x01}, Bad{"type", 1, 0x02}, Bad{"separator", 128 - 52, 0x01}}) {
    work = block;
    work[b.index] = b.value;
    len = 128;
    EXPECT_FALSE(qelvo::UndoRSAPadding(nullptr, kBlockType1, work.data(), &len, D_RSA_DIGEST_SHA256)) << b.name;
  }
  work.assign(128, 0xFF);
  work[0] = 0;
  work[1] = 1;
  len = 128;
  EXPECT_FALSE(qelvo::UndoRSAPadding(nullptr, kBlockType1, work.data(), &len, 0));  // no separator
  // Type 2 padding ends at the first zero, and 0x11 up to the last byte offers none.
  work.assign(128, 0x11);
  work[0] = 0;
  work[1] = 2;
  len = 128;
  EXPECT_FALSE(qelvo::UndoRSAPadding(nullptr, kBlockType2, work.data(), &len, 0));
  work[127] = 0;  // separator as the last byte: an empty message
  len = 128;
  EXPECT_FALSE(qelvo::UndoRSAPadding(nullptr, kBlockType2, work.data(), &len, 0));
}

// One 2048-bit key seen from three sides: key_ is OpenSSL's copy, priv_ names the copy stored in
// the HSM, and pub_ is built from the public DER alone.
class RsaOps : public HsmSession {
 protected:
  // The base class must be set up first, since the directory, emulator and session used here come
  // from it.
  void SetUp() override {
    HsmSession::SetUp();
    key_ = MakeKey(dir_.path(), "k", "RSA", nullptr, nullptr, 2048);
    PutKey("rsa", ALG_RSA_2048, key_.private_der);
    priv_.k = UserKey("rsa");
    ASSERT_EQ(qelvo::GenKeyHandle(session_, nullptr, ALG_OBJ_PUBKEY, 0, 0, key_.public_der.data(),
                                  static_cast<uint32_t>(key_.public_der.size()), &pub_.k),
              0);
  }
  // Runs one EVP operation with the fixture's key. A failed operation gives an empty result, which
  // then shows up as a mismatch in the caller's comparison.
  Bytes Openssl(bool encrypt, int padding, const Bytes &in) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key_.pkey.get(), nullptr);
    EXPECT_EQ(encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, padding), 1);
    Bytes out(256);
    // Goes in as the buffer's capacity and comes back as the bytes written, 28 for a decrypted
    // 28-byte secret.
    size_t n = out.size();
    int ok = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())
                     : EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size());
    EVP_PKEY_CTX_free(ctx);
    if (ok != 1) return {};
    out.resize(n);
    return out;
  }
  OsslKey key_;
  Key priv_, pub_;
};

TEST_F(RsaOps, PublicEncryptionDecryptsWithOpenssl) {
  const Bytes secret = AsBytes("a session key of some length");
  for (HKEYCTX key : {pub_.k, priv_.k}) {  // a private-key handle fetches its public key from the HSM
    // The buffer needs the full modulus size although the secret has 28 bytes, because the padded
    // and encrypted block replaces it in place.
    Bytes buf(256);
    std::copy(secret.begin(), secret.end(), buf.begin());
    uint32_t len = static_cast<uint32_t>(secret.size());
    emu_->ResetCounters();
    ASSERT_EQ(qelvo::RSAPublicEncrypt(key, kBlockType2, buf.data(), &len, 256), 0);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(Requests(8), 1);
    // Type 2 padding is random, so the ciphertext has no fixed value to compare with; only
    // decryption can check it.
    EXPECT_EQ(Openssl(false, RSA_PKCS1_PADDING, buf), secret);
  }
}

TEST_F(RsaOps, PrivateDecryptionOfOpensslCiphertext) {
  const Bytes secret = AsBytes("sixteen byte key");
  Bytes cipher = Openssl(true, RSA_PKCS1_PADDING, secret);
  ASSERT_EQ(cipher.size(), 256u);
  uint32_t len = 256;
  emu_->ResetCounters();
  ASSERT_EQ(qelvo::RSAPrivateDecrypt(priv_.k, kBlockType2, cipher.data(), &len), 0);
  EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + len), secret);
  EXPECT_EQ(Requests(7), 1);

  // Raw: public then private gives the block back.
  Bytes block(256, 0x42);
  // A raw block is a number that must lie below the modulus. A 2048-bit modulus has its top bit
  // set, so a leading zero byte guarantees that.
  block[0] = 0;
  Bytes work = block;
  // The decryption above left len at 16, and raw mode takes whole blocks only.
  len = 256;
  ASSERT_EQ(qelvo::RSAPublicEncrypt(pub_.k, kRsaRaw, work.data(), &len, 256), 0);
  EXPECT_EQ(Openssl(false, RSA_NO_PADDING, work), block);
  ASSERT_EQ(qelvo::RSAPrivateDecrypt(priv_.k, kRsaRaw, work.data(), &len), 0);
  EXPECT_EQ(work, block);
}

TEST_F(RsaOps, PrivateEncryptionLengths) {
  Bytes buf(256, 0x33);
  uint32_t len = 245;
  EXPECT_EQ(qelvo::RSAPrivateEncrypt(priv_.k, kBlockType1, buf.data(), &len, 256, 0), 0);
  EXPECT_EQ(len, 256u);
  // OpenSSL's public-key recovery of the result gives back the 245 bytes.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key_.pkey.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  Bytes recovered(256);
  size_t n = recovered.size();
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &n, buf.data(), 256), 1);
  EVP_PKEY_CTX_free(ctx);
  recovered.resize(n);
  EXPECT_EQ(recovered, Bytes(245, 0x33));
  len = 246;
  EXPECT_EQ(qelvo::RSAPrivateEncrypt(priv_.k, kBlockType1, buf.data(), &len, 256, 0), D_INVALID_DATA_LENGTH);
  // Raw mode adds no padding, so even one byte less than the modulus size is refused.
  len = 255;
  EXPECT_EQ(qelvo::RSAPrivateEncrypt(priv_.k, kRsaRaw, buf.data(), &len, 256, 0), D_INVALID_DATA_LENGTH);
  // The data fits but the buffer is one byte short of the result; len comes back as the size
  // needed.
  len = 10;
  EXPECT_EQ(qelvo::RSAPrivateEncrypt(priv_.k, kBlockType1, buf.data(), &len, 255, 0), D_MORE_DATA);
  EXPECT_EQ(len, 256u);
  // A null buffer asks for the size only, and succeeds.
  len = 0;
  EXPECT_EQ(qelvo::RSAPrivateEncrypt(priv_.k, kBlockType1, nullptr, &len, 0, 0), 0);
  EXPECT_EQ(len, 256u);
  len = 246;
  EXPECT_EQ(qelvo::RSAPublicEncrypt(pub_.k, kBlockType2, buf.data(), &len, 256), D_INVALID_DATA_LENGTH);
  len = 100;
  EXPECT_EQ(qelvo::RSAPrivateDecrypt(priv_.k, kRsaRaw, buf.data(), &len), D_INVALID_DATA_LENGTH);
  // The length is right this time, so it is the value check that refuses.
  buf.assign(256, 0xFF);  // above the modulus
  len = 256;
  EXPECT_EQ(qelvo::RSAPrivateEncrypt(priv_.k, kRsaRaw, buf.data(), &len, 256, 0), D_ERR_DATA_GREATER_THAN_MODULUS_LEN);
}

TEST_F(RsaOps, RequestsRefuseWhatDoesNotFit) {
  uint8_t der[1024];
  uint32_t der_len = sizeof der;
  // Exported before the counters are reset, so that requests made by the export cannot disturb the
  // zero expected below.
  ASSERT_EQ(qelvo::ExportPlainTextKey(priv_.k, der, &der_len, false, false), 0);
  Bytes data(256, 1);
  emu_->ResetCounters();
  EXPECT_EQ(qelvo::RSAPublic(session_, der, der_len, data.data(), 100), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(qelvo::Mod_Core_Asym_Enc(session_, "", 256, 1, data.data(), false), D_INVALID_DATA_LENGTH);
  // Both lengths were refused in the library, before anything was sent.
  EXPECT_EQ(emu_->Counter("requests"), 0);

  // A reply shorter than the block is refused, not copied short.
  data[0] = 0;
  Bytes before = data;
  // One reply to request 8 announces 100 bytes instead of 256.
  emu_->SetFault("reply-length", 100, 1, 8);
  EXPECT_EQ(qelvo::RSAPublic(session_, der, der_len, data.data(), 256), D_INVALID_RESPONSE);
  EXPECT_EQ(data, before);
}

// The same fault on request 7. The leading zero keeps the input below the modulus, so the refusal
// is about the reply.
TEST_F(RsaOps, ShortReplyOfThePrivateOperation) {
  Bytes data(256, 1);
  data[0] = 0;
  emu_->SetFault("reply-length", 100, 1, 7);
  uint32_t len = 256;
  EXPECT_EQ(qelvo::RSAPrivateDecrypt(priv_.k, kRsaRaw, data.data(), &len), D_INVALID_RESPONSE);
}

TEST_F(RsaOps, LongKeyNamesTravelInTheWideField) {
  // A name cut to a shorter field would not find this key, and the decryption would fail.
  const std::string name(40, 'w');
  PutKey(name, ALG_RSA_2048, key_.private_der);
  Key key;
  key.k = UserKey(name);
  const Bytes secret = AsBytes("wide");
  Bytes cipher = Openssl(true, RSA_PKCS1_PADDING, secret);
  uint32_t len = 256;
  ASSERT_EQ(qelvo::RSAPrivateDecrypt(key.k, kBlockType2, cipher.data(), &len), 0);
  EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + len), secret);
}

}  // namespace
