// Card values end to end against the emulator: Visa CVV (published example), EMV DAC and IDN checked by
// pay_peer.py, and the issuer signatures (SDA, ICC certificate) recovered with OpenSSL's command line.
#include <openssl/evp.h>

#include <cstring>

#include "pay_support.h"

namespace pay_test {
namespace {

// Sixteen bytes, a two-key triple DES key: the second half is the bitwise complement of the first,
// so swapped halves would give other results. The same text goes to PutDes and to the peer script,
// so the two sides stay in step.
constexpr char kCvk[] = "0123456789ABCDEFFEDCBA9876543210";
constexpr char kImk[] = "0123456789ABCDEFFEDCBA9876543210";
constexpr char kPan[] = "4123456789012345";

class CardTest : public PaySession {
 protected:
  // The base SetUp comes first, because PutDes works on the session it opens. The names "cvk" and
  // "imk" are the key ids that the tests pass to the calls.
  void SetUp() override {
    PaySession::SetUp();
    PutDes("cvk", kCvk);
    PutDes("imk", kImk);
  }
  // The signature recovered with the issuer's public key by OpenSSL's command line.
  Bytes Recover(const crypto_test::OsslKey &key, const Bytes &sig) {
    // With rsa_padding_mode:none the command returns the raw block, so header, padding, hash and
    // trailer are left for the tests to check. A failed command is only recorded and the file is
    // still read, which is why callers assert a size of 128 before they index the result.
    const std::string in = dir_.path() + "/sig.bin", out = dir_.path() + "/rec.bin";
    crypto_test::WriteFile(in, sig);
    std::string text;
    EXPECT_EQ(crypto_test::Shell("openssl pkeyutl -verifyrecover -pubin -inkey '" + key.public_pem_file +
                                     "' -pkeyopt rsa_padding_mode:none -in '" + in + "' -out '" + out + "'",
                                 &text),
              0)
        << text;
    return crypto_test::ReadFile(out);
  }
  static Bytes Sha1(const Bytes &data) {
    Bytes md(20);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha1(), nullptr);
    return md;
  }
  // The private half goes to the device as "ik", and the returned struct keeps the public file for
  // Recover. At 1024 bits a signature is 128 bytes, the number that the offsets in the signature
  // tests are built on.
  crypto_test::OsslKey IssuerKey() {
    crypto_test::OsslKey key = crypto_test::MakeKey(dir_.path(), "issuer", "RSA", nullptr, nullptr, 1024);
    PutKey("ik", ALG_RSA_1024, key.private_der);
    return key;
  }
};

TEST_F(CardTest, CvvMatchesTheVisaExampleAndVerifies) {
  char cvv[4] = {};
  ASSERT_EQ(DGenerateCVV(session_, "cvk", kPan, "8701", "101", cvv, 0), 0);
  EXPECT_STREQ(cvv, "561");
  Sent sent = Last();
  // The body is 1 operation byte, 33 of key id, 25 of PAN, 5 of expiry and 4 of service code: 1 +
  // 33 + 25 = 59, then 64, then 68. The text fields have fixed widths with room for a terminator.
  EXPECT_EQ(sent.length_word, 68u);
  EXPECT_EQ(sent.body[0], 1);
  EXPECT_EQ(FieldText(sent.body, 59, 5), "8701");
  EXPECT_EQ(FieldText(sent.body, 64, 4), "101");

  ASSERT_EQ(DGenerateCVV(session_, "cvk", "5555444433332222", "2512", "201", cvv, 0), 0);
  EXPECT_EQ(cvv, Peer(std::string("cvv ") + kCvk + " 5555444433332222 2512 201"));

  EXPECT_EQ(DVerifyCVV(session_, "cvk", kPan, "8701", "101", "561", 0), 0);
  sent = Last();
  // Verifying sends the same layout with operation 2 and appends the CVV as a 4-byte field at
  // offset 68, hence 72.
  EXPECT_EQ(sent.length_word, 72u);
  EXPECT_EQ(sent.body[0], 2);
  EXPECT_EQ(FieldText(sent.body, 68, 4), "561");
  EXPECT_EQ(DVerifyCVV(session_, "cvk", kPan, "8701", "101", "562", 0), D_ERR_OPERATION_FAILED);
}

TEST_F(CardTest, CvvRefusesBadInputAndShortAnswers) {
  // The marker text shows at the end of the test that no refused call, whether stopped early or
  // failed on its answer, wrote to the output.
  char cvv[4] = {'x', 'y', 'z', 0};
  const int before = SentCount();
  // A 25-digit PAN leaves no room for the terminator in its 25-byte field. The next two calls
  // overrun the expiry and the CVV by one digit in the same way.
  EXPECT_EQ(DGenerateCVV(session_, "cvk", std::string(25, '4').c_str(), "8701", "101", cvv, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DGenerateCVV(session_, "cvk", kPan, "87010", "101", cvv, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DVerifyCVV(session_, "cvk", kPan, "8701", "101", "5610", 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DGenerateCVV(session_, "cvk", kPan, "8701", "101", nullptr, 0), D_INVALID_PARAM);
  EXPECT_EQ(SentCount(), before);
  // The expiry has the right length but holds a letter. It stands after the count check because
  // nothing is claimed here about whether the request is sent.
  EXPECT_EQ(DGenerateCVV(session_, "cvk", kPan, "87A1", "101", cvv, 0), D_ERR_INVALID_PAYLOAD);
  // These bytes are the text "561" without a fourth byte. Three right digits are still refused,
  // since the answer must fill the 4-byte CVV field.
  Canned(30002, "353631");
  EXPECT_EQ(DGenerateCVV(session_, "cvk", kPan, "8701", "101", cvv, 0), D_INVALID_RESPONSE);
  EXPECT_STREQ(cvv, "xyz");
}

TEST_F(CardTest, DacIsTheOptionAKeyPrefixAndVerifies) {
  // The sequence number is two ASCII digits, 0x34 0x35. The binary form 0x00 0x45 at the end of
  // this test is refused as a bad payload.
  const uint8_t seq[2] = {'4', '5'};
  uint8_t dac[2] = {};
  ASSERT_EQ(DGenerateDAC(session_, "imk", "99012345678901234", seq, dac, 0), 0);
  // The published Option A example: 67F8292358083E5E A7AB7FDA58D53B6B.
  EXPECT_EQ(ToHex(dac, 2), "67F8");
  // 33 bytes of key id, 25 of PAN and 2 of sequence number; this request has no operation byte.
  EXPECT_EQ(Last().length_word, 60u);
  EXPECT_EQ(DVerifyDAC(session_, "imk", "99012345678901234", seq, dac, 0), 0);
  // Turns 67F8 into 67F9, so a single wrong bit must fail the check.
  dac[1] ^= 0x01;
  EXPECT_EQ(DVerifyDAC(session_, "imk", "99012345678901234", seq, dac, 0), D_VERIFY_DAC_FAILED);
  // An answer of one byte would verify against a zero-filled buffer.
  Canned(30009, "67");
  // The code differs from D_VERIFY_DAC_FAILED, so a caller can tell a malformed answer from a
  // wrong DAC.
  EXPECT_EQ(DVerifyDAC(session_, "imk", "99012345678901234", seq, dac, 0), D_INVALID_RESPONSE);
  const uint8_t bad_seq[2] = {0x00, 0x45};
  EXPECT_EQ(DGenerateDAC(session_, "imk", "99012345678901234", bad_seq, dac, 0), D_ERR_INVALID_PAYLOAD);
}

TEST_F(CardTest, IdnCheckAcceptsOnlyTheCardsNumber) {
  const uint8_t sep[2] = {'0', '1'}, atc[2] = {0x00, 0x1C}, un[4] = {0x11, 0x22, 0x33, 0x44};
  // The MAC input is the transaction counter followed by the unpredictable number, 001C then
  // 11223344, under sequence number 01. The card's number is the first two bytes of that MAC.
  const Bytes mac = FromHex(Peer(std::string("cardmac3 ") + kImk + " " + kPan + " 01 001C11223344"));
  uint8_t idn[2] = {mac[0], mac[1]};
  EXPECT_EQ(DCheckIDN(session_, "imk", kPan, sep, atc, un, idn, 0), 0);
  const Sent sent = Last();
  // Key id and PAN fill the first 58 bytes; then come 2 of sequence number, 2 of counter, 4 of
  // unpredictable number and, at offset 66, the 2 bytes to check.
  EXPECT_EQ(sent.length_word, 68u);
  EXPECT_EQ(ToHex(sent.body.data() + 58, 8), "3031001C11223344");
  EXPECT_EQ(ToHex(sent.body.data() + 66, 2), ToHex(idn, 2));
  idn[0] ^= 0x80;
  EXPECT_EQ(DCheckIDN(session_, "imk", kPan, sep, atc, un, idn, 0), D_ERR_OPERATION_FAILED);
}

TEST_F(CardTest, SdaSignatureRecoversWithTheIssuerKey) {
  const crypto_test::OsslKey key = IssuerKey();
  const uint8_t dac[2] = {0xDA, 0xC1};
  Bytes data(100);
  // Since 7 is odd, the 100 values are all different, so shifted or reordered data cannot pass the
  // comparisons below.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  uint32_t len = 0;
  ASSERT_EQ(DSignSDA(session_, "ik", dac, 100, data.data(), &len, nullptr, 0), 0);
  ASSERT_EQ(len, 128u);
  Bytes sig(len);
  // One byte too few must fail and put the needed size back into len. The next call relies on that
  // and passes len on unchanged.
  len = 127;
  EXPECT_EQ(DSignSDA(session_, "ik", dac, 100, data.data(), &len, sig.data(), 0), D_MORE_DATA);
  EXPECT_EQ(len, 128u);
  ASSERT_EQ(DSignSDA(session_, "ik", dac, 100, data.data(), &len, sig.data(), 0), 0);
  const Sent sent = Last();
  // 33 bytes of key id, 2 of DAC and 100 of data.
  EXPECT_EQ(sent.length_word, 135u);
  EXPECT_EQ(ToHex(sent.body.data() + 33, 2), "DAC1");
  EXPECT_EQ(Bytes(sent.body.begin() + 35, sent.body.end()), data);

  const Bytes rec = Recover(key, sig);
  ASSERT_EQ(rec.size(), 128u);
  // The 128-byte block is a 5-byte header ending in the DAC, BB padding from 5 to 106, the hash
  // from 107 to 126 and the trailer BC.
  EXPECT_EQ(ToHex(rec.data(), 5), "6A0301DAC1");
  for (size_t i = 5; i < 128 - 21; ++i) ASSERT_EQ(rec[i], 0xBB) << i;
  EXPECT_EQ(rec[127], 0xBC);
  // The hash covers the block from its second byte to the end of the padding, 106 bytes, and then
  // the static data, 206 bytes in all. The leading 6A is left out.
  Bytes hashed(rec.begin() + 1, rec.begin() + (128 - 21));
  hashed.insert(hashed.end(), data.begin(), data.end());
  EXPECT_EQ(ToHex(rec.data() + 107, 20), ToHex(Sha1(hashed)));
}

TEST_F(CardTest, IccCertificateRecoversWithTheIssuerKey) {
  const crypto_test::OsslKey key = IssuerKey();
  Bytes icc_modulus(64, 0xC5);
  // Makes the modulus odd, as an RSA modulus is, and marks its end, so a reversed copy would not
  // compare equal.
  icc_modulus[63] = 0x01;
  Bytes dda = FromHex("1230" "010203" "01" "03" "40");  // expiry, serial, exponent, modulus length
  dda.insert(dda.end(), icc_modulus.begin(), icc_modulus.end());
  // Two tagged values, 10 bytes under tag 5A and 6 under tag 5F24. With the 8-byte head and the
  // 64-byte modulus the input comes to 88 bytes.
  const Bytes static_data = FromHex("5A0841234567890123455F2403301231");
  dda.insert(dda.end(), static_data.begin(), static_data.end());
  uint32_t len = 256;
  Bytes cert(len);
  ASSERT_EQ(DGenerateDDA_ICCCert(session_, 1, "ik", kPan, static_cast<uint32_t>(dda.size()), dda.data(), &len,
                                 cert.data(), 0),
            0);
  ASSERT_EQ(len, 128u);
  // The buffer was offered at 256 bytes and 128 were used. Raw RSA recovery needs a block as long
  // as the modulus, so the unused tail must go.
  cert.resize(len);
  // The 59 bytes ahead of the data are the operation, the key id and the PAN field: 1 + 33 + 25.
  EXPECT_EQ(Last().length_word, 59u + dda.size());
  const Bytes rec = Recover(key, cert);
  ASSERT_EQ(rec.size(), 128u);
  // The PAN's 16 digits take 8 bytes and are filled up with FFFF to 10. With the other fields the
  // header is 21 bytes long, so the modulus starts at offset 21.
  EXPECT_EQ(ToHex(rec.data(), 21), std::string("6A04") + "4123456789012345FFFF" + "1230" + "010203" + "0101" + "40" + "01");
  EXPECT_EQ(Bytes(rec.begin() + 21, rec.begin() + 85), icc_modulus);
  // Between header and hash lie 86 bytes. A 64-byte modulus fits whole and leaves 22 for BB
  // padding.
  for (size_t i = 85; i < 107; ++i) ASSERT_EQ(rec[i], 0xBB) << i;
  EXPECT_EQ(rec[127], 0xBC);
  Bytes hashed(rec.begin() + 1, rec.begin() + 107);
  // The exponent and the static data are not in the recovered block; they are protected through
  // the hash alone, which runs over 106 + 1 + 16 = 123 bytes.
  hashed.push_back(0x03);
  hashed.insert(hashed.end(), static_data.begin(), static_data.end());
  EXPECT_EQ(ToHex(rec.data() + 107, 20), ToHex(Sha1(hashed)));

  EXPECT_EQ(DGenerateDDA_ICCCert(session_, 2, "ik", kPan, static_cast<uint32_t>(dda.size()), dda.data(), &len,
                                 cert.data(), 0),
            D_ERR_INVALID_OPERATION);
  // Counted after the operation 2 call, so the check covers just the overlong PAN, which must be
  // refused before anything is sent.
  const int before = SentCount();
  EXPECT_EQ(DGenerateDDA_ICCCert(session_, 1, "ik", std::string(25, '1').c_str(), 4, dda.data(), &len, cert.data(), 0),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SentCount(), before);
}

}  // namespace
}  // namespace pay_test
