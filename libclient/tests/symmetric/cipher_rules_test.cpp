// The rules of DEncrypt and DDecrypt around the cipher itself: which requests carry a message, parts
// cut anywhere, refusals that send nothing, padding removal, the hash of the plaintext, the key's
// context across calls and failures, and the hand-over of RSA keys (checked with OpenSSL's command line).
#include <openssl/evp.h>

#include "symmetric_test_support.h"

using namespace sym_test;

namespace {

const Bytes kAesKey = FromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kIv = FromHex("f0e0d0c0b0a090807060504030201000");

class CipherRulesTest : public SymmetricTest {
 protected:
  int64_t CipherRequests() { return Requests(26) + Requests(5) + Requests(6); }
  int64_t Counter(const std::string &name) { return emu_->Counter(name); }
};

TEST_F(CipherRulesTest, ShortFinalMessagesTakeOneRequestLongerOnesAContext) {
  HKEYCTX aes = Placed("aes", ALG_AES_128, kAesKey, D_MODE_CBC, D_PKCS5_PADDING, kIv);
  ASSERT_NE(aes, nullptr);
  // 16 bytes with PKCS#5: a whole pad block, one request.
  EXPECT_EQ(Call(aes, true, Bytes(16, 'a')).size(), 32u);
  EXPECT_EQ(Requests(26), 1);
  EXPECT_EQ(Requests(5), 0);
  // 2000 bytes: a context and one last piece of 2016 bytes.
  EXPECT_EQ(Call(aes, true, Bytes(2000, 'b')).size(), 2016u);
  EXPECT_EQ(Requests(5), 1);
  EXPECT_EQ(Requests(6), 1);
  EXPECT_EQ(Counter("cipher.last_piece_word"), 2016 | 0x8000);
  // 5000 bytes: pieces of at most 2048.
  EXPECT_EQ(Call(aes, true, Bytes(5000, 'c')).size(), 5008u);
  EXPECT_EQ(Requests(6), 4);
  EXPECT_EQ(Counter("cipher.piece_max"), 2048);

  // The limit is on the padded length: ARC4 does not pad, so 1192 bytes are one request, 1193 not.
  HKEYCTX rc4 = Placed("rc4", ALG_ARC4, RandomBytes(16), 0, D_NO_PADDING);
  ASSERT_NE(rc4, nullptr);
  EXPECT_EQ(Call(rc4, true, Bytes(1192, 'd')).size(), 1192u);
  EXPECT_EQ(Requests(26), 2);
  EXPECT_EQ(Call(rc4, true, Bytes(1193, 'd')).size(), 1193u);
  EXPECT_EQ(Requests(26), 2);
  EXPECT_EQ(Requests(5), 3);

  // A name of 40 characters travels in the 50-byte field (the HSM refuses a field that disagrees
  // with the length word's flag).
  HKEYCTX named = Placed(std::string(40, 'n'), ALG_AES_128, kAesKey, D_MODE_CBC, D_PKCS5_PADDING, kIv);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(Call(named, true, Bytes(16, 'a')), Call(aes, true, Bytes(16, 'a')));
  EXPECT_EQ(Call(named, true, Bytes(2000, 'b')), Call(aes, true, Bytes(2000, 'b')));
}

struct CutCase {
  const char *label;
  uint32_t alg;
  uint32_t key_len;
  uint32_t mode;
  int32_t padding;
  std::vector<size_t> cuts;
};

// Multi-part runs cut at the awkward places give the bytes of one call, both ways. Block ciphers
// take whole blocks in the parts before the last; ARC4 takes anything.
TEST_F(CipherRulesTest, PartsCutAnywhereGiveTheBytesOfOneCall) {
  const CutCase cases[] = {
      {"aes-cbc-pkcs5", ALG_AES_256, 32, D_MODE_CBC, D_PKCS5_PADDING, {16, 32, 2048, 2064}},
      {"3des-cbc-zero", ALG_3DES_112, 16, D_MODE_CBC, D_ZERO_PADDING, {8, 16, 2048, 2056}},
      {"des-ecb-pkcs5", ALG_DES, 8, D_MODE_ECB, D_PKCS5_PADDING, {8, 2048}},
      {"arc4", ALG_ARC4, 16, 0, D_NO_PADDING, {1, 7, 8, 9, 2048, 2049}},
  };
  int n = 0;
  for (const CutCase &c : cases) {
    const Bytes key_bytes = RandomBytes(c.key_len);
    HKEYCTX key = Placed("k" + std::to_string(n++), c.alg, key_bytes, c.mode, c.padding,
                         c.alg == ALG_ARC4 ? Bytes{} : RandomBytes(GetCipherBlockLength(c.alg)));
    ASSERT_NE(key, nullptr);
    for (size_t cut : c.cuts) {
      // Byte-sized parts need no long message to show the chaining.
      const Bytes message = RandomBytes(cut < 8 ? 301 : 2 * 2048 + 101);
      SCOPED_TRACE(std::string(c.label) + " cut " + std::to_string(cut));
      const Bytes whole = Call(key, true, message);
      ASSERT_FALSE(whole.empty());
      EXPECT_EQ(ToHex(InParts(key, true, message, cut)), ToHex(whole));
      Bytes back = InParts(key, false, whole, cut);
      if (c.padding == D_ZERO_PADDING) back.resize(message.size());
      EXPECT_EQ(ToHex(back), ToHex(message));
    }
  }
}

TEST_F(CipherRulesTest, RefusalsSendNothingAndChangeNothing) {
  HKEYCTX aes = Placed("aes", ALG_AES_128, kAesKey, D_MODE_CBC, D_PKCS5_PADDING, kIv);
  HKEYCTX plain = Placed("plain", ALG_AES_128, kAesKey, D_MODE_CBC, D_NO_PADDING, kIv);
  HKEYCTX des = Placed("des", ALG_DES, RandomBytes(8), D_MODE_ECB, D_PKCS5_PADDING);
  ASSERT_TRUE(aes && plain && des);
  Bytes buf(64, 'x');
  struct Row {
    const char *what;
    HKEYCTX key;
    bool encrypt, final;
    uint8_t *data;
    uint32_t len, room;
    int32_t code;
    uint32_t len_after;
  } rows[] = {
      {"part of 10 bytes in CBC", aes, true, false, buf.data(), 10, 64, D_INVALID_DATA_LENGTH, 10},
      {"unpadded final of 10 bytes", plain, true, true, buf.data(), 10, 64, D_INVALID_DATA_LENGTH, 10},
      {"decryption of 20 bytes", aes, false, true, buf.data(), 20, 20, D_INVALID_DATA_LENGTH, 20},
      {"DES part of 12 bytes", des, true, false, buf.data(), 12, 64, D_INVALID_DATA_LENGTH, 12},
      {"size query, 16 bytes PKCS#5", aes, true, true, nullptr, 16, 0, D_MORE_DATA, 32},
      {"size query, 10 bytes PKCS#5", aes, true, true, nullptr, 10, 0, D_MORE_DATA, 16},
      {"size query, unpadded", plain, true, true, nullptr, 32, 0, D_MORE_DATA, 32},
      {"size query, not final", aes, true, false, nullptr, 16, 0, D_INVALID_PARAM, 16},
      {"decryption without data", aes, false, true, nullptr, 16, 0, D_INVALID_PARAM, 16},
      {"no room for the pad block", aes, true, true, buf.data(), 16, 16, D_MORE_DATA, 32},
      {"no room for the data", plain, true, true, buf.data(), 32, 31, D_MORE_DATA, 32},
      {"part longer than its buffer", aes, true, false, buf.data(), 32, 16, D_MORE_DATA, 32},
      {"padded length past 32 bits", aes, true, true, buf.data(), 0xFFFFFFF0u, 64, D_INVALID_DATA_LENGTH, 0xFFFFFFF0u},
  };
  const Bytes before = buf;
  for (const Row &r : rows) {
    uint32_t len = r.len;
    const int32_t rv = r.encrypt ? DEncrypt(r.key, nullptr, r.final, 0, r.data, &len, r.room)
                                 : DDecrypt(r.key, nullptr, r.final, 0, r.data, &len);
    EXPECT_EQ(rv, r.code) << r.what;
    EXPECT_EQ(len, r.len_after) << r.what;
  }
  EXPECT_EQ(buf, before);
  EXPECT_EQ(CipherRequests(), 0);

  uint32_t len = 16;
  EXPECT_EQ(DEncrypt(nullptr, nullptr, 1, 0, buf.data(), &len, 64), D_INVALID_KEY);
  EXPECT_EQ(DDecrypt(nullptr, nullptr, 1, 0, buf.data(), &len), D_INVALID_KEY);
  EXPECT_EQ(DEncrypt(aes, nullptr, 1, 0, buf.data(), nullptr, 64), D_INVALID_PARAM);
  // Keys that are not for these exports.
  PutKey("mac", ALG_HMAC_SHA2_256, RandomBytes(32));
  HKEYCTX mac = UserKey("mac");
  ASSERT_NE(mac, nullptr);
  keys_.push_back(mac);
  HKEYCTX ec = nullptr;
  ASSERT_EQ(DGenerateKey(session_, "ec", ALG_ECC_SECP256R1, 0, &ec), 0);
  keys_.push_back(ec);
  for (HKEYCTX k : {mac, ec}) {
    EXPECT_EQ(DEncrypt(k, nullptr, 1, 0, buf.data(), &len, 64), D_INVALID_KEY_ALG);
    EXPECT_EQ(DDecrypt(k, nullptr, 1, 0, buf.data(), &len), D_INVALID_KEY_ALG);
  }
  EXPECT_EQ(CipherRequests(), 0);
}

// Deciphered padding that does not fit gives one code; zero padding drops at most one block.
TEST_F(CipherRulesTest, PaddingRemoval) {
  struct Row {
    const char *what;
    uint32_t alg;
    std::string last_block;  // hex, as deciphered
    int32_t code;
    size_t kept;
  } rows[] = {
      {"PKCS#5 0x20 in an AES block", ALG_AES_128, "41414141414141414141414141414120", D_BAD_DATA, 0},
      {"PKCS#5 0x00", ALG_AES_128, "41414141414141414141414141414100", D_BAD_DATA, 0},
      {"PKCS#5 0x11, past an AES block", ALG_AES_128, "11111111111111111111111111111111", D_BAD_DATA, 0},
      {"PKCS#5 0x09, past a DES block", ALG_DES, "0909090909090909", D_BAD_DATA, 0},
      {"PKCS#5 0x10, a whole AES block", ALG_AES_128, "10101010101010101010101010101010", 0, 16},
      {"PKCS#5 0x03", ALG_DES, "4141414141030303", 0, 8 + 5},
  };
  int n = 0;
  for (const Row &r : rows) {
    const Bytes key_bytes = RandomBytes(GetCipherBlockLength(r.alg) == 16 ? 16 : 8);
    // The ciphertext of one block of 'A' and the crafted block, made without padding.
    Bytes message(GetCipherBlockLength(r.alg), 'A');
    const Bytes last = FromHex(r.last_block);
    message.insert(message.end(), last.begin(), last.end());
    HKEYCTX maker = Placed("m" + std::to_string(n), r.alg, key_bytes, D_MODE_CBC, D_NO_PADDING, {});
    HKEYCTX key = Placed("d" + std::to_string(n++), r.alg, key_bytes, D_MODE_CBC, D_PKCS5_PADDING, {});
    ASSERT_TRUE(maker && key);
    Bytes data = Call(maker, true, message);
    uint32_t len = static_cast<uint32_t>(data.size());
    EXPECT_EQ(DDecrypt(key, nullptr, 1, 0, data.data(), &len), r.code) << r.what;
    if (r.code == 0) {
      EXPECT_EQ(len, r.kept) << r.what;
    }
  }
  // An empty final part has no pad block to read.
  HKEYCTX aes = Placed("aes", ALG_AES_128, kAesKey, D_MODE_CBC, D_PKCS5_PADDING, kIv);
  uint32_t len = 0;
  uint8_t none[1];
  EXPECT_EQ(DDecrypt(aes, nullptr, 1, 0, none, &len), D_BAD_DATA);

  // Zero padding: "abc" and 29 zero bytes come back as "abc" and 13 zeros.
  HKEYCTX zero = Placed("zero", ALG_AES_128, kAesKey, D_MODE_CBC, D_ZERO_PADDING, kIv);
  Bytes message = {'a', 'b', 'c'};
  message.resize(32, 0);
  const Bytes sealed = Call(zero, true, message);
  ASSERT_EQ(sealed.size(), 32u);
  Bytes expected = message;
  expected.resize(16);
  EXPECT_EQ(Call(zero, false, sealed), expected);
}

Bytes Sha256(const Bytes &data) {
  Bytes md(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  return md;
}

// Encryption feeds the plaintext as given (not its padding) into the hash, decryption the plaintext
// after the padding is removed; a refused call feeds nothing.
TEST_F(CipherRulesTest, TheHashSeesThePlaintext) {
  HKEYCTX aes = Placed("aes", ALG_AES_128, kAesKey, D_MODE_CBC, D_PKCS5_PADDING, kIv);
  ASSERT_NE(aes, nullptr);
  const Bytes message = RandomBytes(3000);
  crypto_test::Hash h1, h2;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h1.h), 0);
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h2.h), 0);
  Call(aes, true, Bytes(message.begin(), message.begin() + 10), false, D_INVALID_DATA_LENGTH, h1.h);
  Bytes sealed = Call(aes, true, Bytes(message.begin(), message.begin() + 2048), false, 0, h1.h);
  Bytes rest = Call(aes, true, Bytes(message.begin() + 2048, message.end()), true, 0, h1.h);
  sealed.insert(sealed.end(), rest.begin(), rest.end());
  EXPECT_EQ(Call(aes, false, sealed, true, 0, h2.h), message);
  for (HHASHCTX h : {h1.h, h2.h}) {
    Bytes value(32);
    uint32_t len = 32;
    ASSERT_EQ(DGetHashParam(h, DHP_HASH_VALUE, value.data(), &len, 0), 0);
    EXPECT_EQ(ToHex(value), ToHex(Sha256(message)));
  }
}

TEST_F(CipherRulesTest, TheKeysContextAcrossCallsAndFailures) {
  HKEYCTX aes = Placed("aes", ALG_AES_128, kAesKey, D_MODE_CBC, D_PKCS5_PADDING, kIv);
  ASSERT_NE(aes, nullptr);
  const Bytes message = RandomBytes(4096 + 5);
  const Bytes whole = Call(aes, true, message);
  const Bytes head(message.begin(), message.begin() + 2048), middle(message.begin() + 2048, message.begin() + 4096),
      tail(message.begin() + 4096, message.end());

  // A refused piece leaves the context open: the same part again, and the run ends as one call would.
  const int64_t opened = Requests(5);
  Bytes out = Call(aes, true, head, false);
  emu_->RefuseNext(5304, 6);
  Call(aes, true, middle, false, 5304);
  Bytes more = Call(aes, true, middle, false);
  out.insert(out.end(), more.begin(), more.end());
  more = Call(aes, true, tail, true);
  out.insert(out.end(), more.begin(), more.end());
  EXPECT_EQ(ToHex(out), ToHex(whole));
  EXPECT_EQ(Requests(5), opened + 1);

  // While an encryption is open the key does not decrypt; the encryption can still be finished.
  Call(aes, true, head, false);
  Call(aes, false, whole, true, D_INVALID_KEY_STATE);
  Call(aes, true, tail, true);
  EXPECT_EQ(Requests(5), opened + 2);

  // A context the HSM no longer knows is dropped: the next call starts a new one.
  Call(aes, true, head, false);
  emu_->RefuseNext(5007, 6);
  Call(aes, true, middle, false, 5007);
  EXPECT_EQ(ToHex(Call(aes, true, message)), ToHex(whole));
  EXPECT_EQ(Requests(5), opened + 4);
}

// A refused piece in the middle of a long part: pieces behind it had already gone through the context,
// so the part fails, nothing from the refused piece on is written back, and the context is ended on
// both sides; the next call starts afresh and the session answers in step.
TEST_F(CipherRulesTest, ARefusedMiddlePieceEndsTheContextAndCountsNothingAfterIt) {
  HKEYCTX aes = Placed("aes", ALG_AES_128, kAesKey, D_MODE_CBC, D_PKCS5_PADDING, kIv);
  ASSERT_NE(aes, nullptr);
  const Bytes message = RandomBytes(20 * 2048);
  const Bytes whole = Call(aes, true, message);
  const int64_t opened = Requests(5), pieces = Requests(6);

  emu_->RefuseAfter(5304, 6, 5);
  Bytes data = message;
  uint32_t len = static_cast<uint32_t>(data.size());
  EXPECT_EQ(DEncrypt(aes, nullptr, 0, 0, data.data(), &len, len), 5304);
  EXPECT_EQ(len, message.size());
  // The five pieces before the refusal came back enciphered; from the refused piece on, nothing did.
  EXPECT_EQ(ToHex(Bytes(data.begin(), data.begin() + 5 * 2048)), ToHex(Bytes(whole.begin(), whole.begin() + 5 * 2048)));
  EXPECT_EQ(ToHex(Bytes(data.begin() + 5 * 2048, data.end())), ToHex(Bytes(message.begin() + 5 * 2048, message.end())));
  EXPECT_LT(Requests(6) - pieces, 20);  // the sending stopped before the end

  EXPECT_EQ(ToHex(Call(aes, true, message)), ToHex(whole));
  EXPECT_EQ(Requests(5), opened + 2);
  EXPECT_EQ(ToHex(OpensslEnc(dir_.path(), "aes-128-cbc", kAesKey, kIv, message, false, true)), ToHex(whole));
}

// An answer must be exactly as long as what was sent: a shorter one is refused, not copied short.
TEST_F(CipherRulesTest, AnAnswerOfAnotherLengthIsRefused) {
  HKEYCTX aes = Placed("aes", ALG_AES_128, kAesKey, D_MODE_CBC, D_PKCS5_PADDING, kIv);
  ASSERT_NE(aes, nullptr);
  emu_->SetFault("reply-length", 16, 1, 26);
  Bytes data(48, 'a');
  uint32_t len = 16;
  EXPECT_EQ(DEncrypt(aes, nullptr, 1, 0, data.data(), &len, 48), D_INVALID_RESPONSE);
  EXPECT_EQ(len, 16u);
}

// RSA keys take the PKCS #1 v1.5 road: public encryption and private decryption by default, the
// reverse with D_CRYPT_RSA_REVERSE, bare blocks with D_CRYPT_RSA_RAW; OpenSSL's command line is the
// other end.
TEST_F(CipherRulesTest, RsaKeysTakeThePkcs1Road) {
  crypto_test::OsslKey rsa = crypto_test::MakeKey(dir_.path(), "rsa", "RSA", nullptr, nullptr, 2048);
  PutKey("rsa", ALG_RSA_2048, rsa.private_der);
  PutKey("rsa-pub", 353, rsa.public_der);
  HKEYCTX pri = UserKey("rsa");
  HKEYCTX pub = UserKey("rsa-pub");
  ASSERT_TRUE(pri && pub);
  keys_.push_back(pri);
  keys_.push_back(pub);
  const std::string in = dir_.path() + "/in", out = dir_.path() + "/out";

  // Public encryption, opened by OpenSSL with the private key.
  Bytes message = RandomBytes(100);
  Bytes data = message;
  data.resize(256);
  uint32_t len = 100;
  ASSERT_EQ(DEncrypt(pub, nullptr, 1, 0, data.data(), &len, 256), 0);
  ASSERT_EQ(len, 256u);
  crypto_test::WriteFile(in, data);
  ASSERT_EQ(crypto_test::Shell("openssl pkeyutl -decrypt -inkey " + rsa.private_pem_file + " -in " + in + " -out " + out), 0);
  EXPECT_EQ(crypto_test::ReadFile(out), message);

  // OpenSSL's encryption, opened with the private key in the HSM.
  crypto_test::WriteFile(in, message);
  ASSERT_EQ(crypto_test::Shell("openssl pkeyutl -encrypt -pubin -inkey " + rsa.public_pem_file + " -in " + in + " -out " + out), 0);
  data = crypto_test::ReadFile(out);
  len = 256;
  ASSERT_EQ(DDecrypt(pri, nullptr, 1, 0, data.data(), &len), 0);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + len), message);

  // Private encryption (block type 1) up to k - 11 bytes, recovered by OpenSSL with the public key.
  data = RandomBytes(246);
  data.resize(256);
  len = 246;
  EXPECT_EQ(DEncrypt(pri, nullptr, 1, D_CRYPT_RSA_REVERSE, data.data(), &len, 256), D_INVALID_DATA_LENGTH);
  message = Bytes(data.begin(), data.begin() + 245);
  len = 245;
  ASSERT_EQ(DEncrypt(pri, nullptr, 1, D_CRYPT_RSA_REVERSE, data.data(), &len, 256), 0);
  crypto_test::WriteFile(in, Bytes(data.begin(), data.begin() + len));
  ASSERT_EQ(crypto_test::Shell("openssl pkeyutl -verifyrecover -pubin -inkey " + rsa.public_pem_file + " -in " + in +
                               " -out " + out),
            0);
  EXPECT_EQ(crypto_test::ReadFile(out), message);
  // ... and decrypted again with the public key here.
  len = 256;
  ASSERT_EQ(DDecrypt(pub, nullptr, 1, D_CRYPT_RSA_REVERSE, data.data(), &len), 0);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + len), message);

  // Bare blocks: exactly the modulus length.
  const int64_t sevens = Requests(7);
  data = RandomBytes(256);
  data[0] = 0;
  len = 255;
  EXPECT_EQ(DEncrypt(pri, nullptr, 1, D_CRYPT_RSA_RAW | D_CRYPT_RSA_REVERSE, data.data(), &len, 256),
            D_INVALID_DATA_LENGTH);
  len = 256;
  EXPECT_EQ(DEncrypt(pri, nullptr, 1, D_CRYPT_RSA_RAW | D_CRYPT_RSA_REVERSE, data.data(), &len, 256), 0);
  EXPECT_EQ(Requests(7), sevens + 1);

  // The directions each key cannot take.
  len = 100;
  EXPECT_EQ(DEncrypt(pri, nullptr, 1, 0, data.data(), &len, 256), D_INVALID_KEY_ALG);
  len = 256;
  EXPECT_EQ(DDecrypt(pub, nullptr, 1, 0, data.data(), &len), D_INVALID_KEY_ALG);
}

}  // namespace
