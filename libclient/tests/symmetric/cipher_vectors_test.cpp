// Symmetric encryption through DEncrypt and DDecrypt against the emulator, checked against the
// published known answers (SP 800-38A for AES, SP 800-67 for TDEA) and against `openssl enc` for every
// algorithm, mode and padding.
#include "symmetric_test_support.h"

using namespace sym_test;

namespace {

struct KnownAnswer {
  const char *label;
  uint32_t alg;
  std::string key, iv, plain, cipher;  // hex; no IV for ECB
};

// SP 800-38A F.1 and F.2 (four blocks each) and the TDEA example of SP 800-67.
const std::string kAesPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2"
    "b417be66c3710";
const std::vector<KnownAnswer> kKnownAnswers = {
    {"F.1.1 ECB-AES128", ALG_AES_128, "2b7e151628aed2a6abf7158809cf4f3c", "", kAesPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8"
     "223207104725dd4"},
    {"F.1.3 ECB-AES192", ALG_AES_192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "", kAesPlain,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72f"
     "b16691603c18e0e"},
    {"F.1.5 ECB-AES256", ALG_AES_256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "", kAesPlain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff0"
     "67d8d8f9e24ecc7"},
    {"F.2.1 CBC-AES128", ALG_AES_128, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     kAesPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
     "120eca307586e1a7"},
    {"F.2.3 CBC-AES192", ALG_AES_192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "000102030405060708090a0b0c0d0e0f", kAesPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881d"
     "920a9e64f5615cd"},
    {"F.2.5 CBC-AES256", ALG_AES_256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", kAesPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcd"
     "a6c19078c6a9d1b"},
    {"SP 800-67 TDEA ECB", ALG_3DES_168, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "5468652071756663" "6b2062726f776e20" "666f78206a756d70",  // "The qufck brown fox jump"
     "a826fd8ce53b855f" "cce21c8112256fe6" "68d5c05dd9b6b900"},
};

void PrintTo(const KnownAnswer &v, std::ostream *os) { *os << v.label; }

class KnownAnswerTest : public SymmetricTest, public ::testing::WithParamInterface<KnownAnswer> {};

// One call (request 26), then block by block through a context: both give the published blocks, and
// decryption gives the plaintext back.
TEST_P(KnownAnswerTest, OneCallAndBlockByBlock) {
  const KnownAnswer &v = GetParam();
  const uint32_t mode = v.iv.empty() ? D_MODE_ECB : D_MODE_CBC;
  HKEYCTX key = Placed("k", v.alg, FromHex(v.key), mode, D_NO_PADDING, FromHex(v.iv));
  ASSERT_NE(key, nullptr);
  const Bytes plain = FromHex(v.plain), cipher = FromHex(v.cipher);
  const uint32_t block = GetCipherBlockLength(v.alg);
  EXPECT_EQ(ToHex(Call(key, true, plain)), v.cipher);
  EXPECT_EQ(ToHex(Call(key, false, cipher)), v.plain);
  EXPECT_EQ(Requests(26), 2);
  EXPECT_EQ(ToHex(InParts(key, true, plain, block)), v.cipher);
  EXPECT_EQ(ToHex(InParts(key, false, cipher, block)), v.plain);
  EXPECT_EQ(Requests(5), 2);
}

INSTANTIATE_TEST_SUITE_P(Published, KnownAnswerTest, ::testing::ValuesIn(kKnownAnswers),
                         [](const auto &info) {
                           std::string name = info.param.label;
                           for (char &c : name) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

class OpensslAgreementTest : public SymmetricTest, public ::testing::WithParamInterface<CipherRow> {};

// Every mode and padding of the cipher, for a short message (one request) and a long one (a context
// of several pieces): the HSM's output equals `openssl enc`, and decryption gives the message back.
TEST_P(OpensslAgreementTest, EveryModeAndPadding) {
  const CipherRow &c = GetParam();
  const Bytes key_bytes = RandomBytes(c.key_len);
  const Bytes iv = c.alg == ALG_ARC4 ? Bytes{} : RandomBytes(c.block);
  struct Run {
    uint32_t mode;
    int32_t padding;
  };
  std::vector<Run> runs;
  if (c.alg == ALG_ARC4) {
    runs = {{0, D_NO_PADDING}};
  } else {
    for (uint32_t mode : {D_MODE_ECB, D_MODE_CBC})
      for (int32_t padding : {D_NO_PADDING, D_PKCS5_PADDING, D_ZERO_PADDING}) runs.push_back({mode, padding});
  }
  int n = 0;
  for (const Run &run : runs) {
    for (size_t size : {size_t{1000}, size_t{5003}}) {
      const size_t len = run.padding == D_NO_PADDING && c.block > 1 ? size - size % c.block : size;
      SCOPED_TRACE(std::string(c.label) + " mode " + std::to_string(run.mode) + " padding " +
                   std::to_string(run.padding) + " length " + std::to_string(len));
      const Bytes message = RandomBytes(len);
      HKEYCTX key = Placed("k" + std::to_string(n++), c.alg, key_bytes, run.mode, run.padding, iv);
      ASSERT_NE(key, nullptr);
      const Bytes ours = Call(key, true, message);

      // OpenSSL pads with PKCS#5 itself; zero padding is added here and enciphered without padding.
      Bytes input = message;
      if (run.padding == D_ZERO_PADDING && len % c.block) input.resize(len + c.block - len % c.block, 0);
      const bool cbc = run.mode != D_MODE_ECB;
      Bytes theirs;
      if (cbc || c.ecb) {
        theirs = OpensslEnc(dir_.path(), cbc ? c.cbc : c.ecb, key_bytes, cbc ? iv : Bytes{}, input, false,
                            run.padding == D_PKCS5_PADDING);
        EXPECT_EQ(ToHex(ours), ToHex(theirs));
      } else {
        // DESX-ECB, which OpenSSL lacks: each of the first three blocks is a one-block DESX-CBC run
        // from a zero IV.
        ASSERT_GE(ours.size(), 24u);
        for (size_t off = 0; off < 24; off += 8) {
          Bytes one = OpensslEnc(dir_.path(), c.cbc, key_bytes, Bytes(8, 0),
                                 Bytes(input.begin() + static_cast<long>(off), input.begin() + static_cast<long>(off + 8)),
                                 false, false);
          theirs.insert(theirs.end(), one.begin(), one.end());
        }
        EXPECT_EQ(ToHex(Bytes(ours.begin(), ours.begin() + 24)), ToHex(theirs));
      }
      Bytes back = Call(key, false, ours);
      if (run.padding == D_ZERO_PADDING) back.resize(len);  // the message's own trailing zeros may go too
      EXPECT_EQ(ToHex(back), ToHex(message));
    }
  }
}

// A long message over TLS: its pieces go out many records to a write, and their answers, each as long
// as its piece, are read through the session's receive buffer. Both directions equal `openssl enc`.
TEST_F(SymmetricTest, LongMessageOverTlsAgreesWithOpenssl) {
  DCloseSession(&session_, CLOSE_PHYSICALLY);
  session_ = OpenSession(ENCRYPTED_CONN);
  ASSERT_NE(session_, nullptr);
  const Bytes key_bytes = RandomBytes(32), iv = RandomBytes(16);
  const Bytes message = RandomBytes(300 * 1024);
  HKEYCTX key = Placed("tls-aes", ALG_AES_256, key_bytes, D_MODE_CBC, D_NO_PADDING, iv);
  ASSERT_NE(key, nullptr);
  const Bytes ours = Call(key, true, message);
  EXPECT_EQ(ToHex(ours), ToHex(OpensslEnc(dir_.path(), "aes-256-cbc", key_bytes, iv, message, false, false)));
  EXPECT_EQ(ToHex(Call(key, false, ours)), ToHex(message));
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, OpensslAgreementTest, ::testing::ValuesIn(Ciphers()),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
