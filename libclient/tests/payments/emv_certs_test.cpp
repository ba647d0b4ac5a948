// Issuer certificates end to end: scheme requests parsed and their signatures verified with the issuer key
// by OpenSSL's command line, the split of the hash, and the ISO 9796 certificate recovered with the signing
// key; request layouts and the size rules of the CNS record.
#include <openssl/evp.h>

#include <cstring>
#include <ctime>

#include "pay_support.h"

namespace pay_test {
namespace {

// The non-zero bytes differ across these four arrays, so fields sent in the wrong order or cut at
// the wrong place show up in the hex comparisons.
const uint8_t kTrack[3] = {0x01, 0x02, 0x03}, kService[4] = {0x11, 0x12, 0x13, 0x14};
const uint8_t kIssuer[4] = {0x45, 0x67, 0x89, 0x01}, kExpiry[4] = {0x12, 0x31, 0x00, 0x00};

class EmvCertTest : public PaySession {
 protected:
  void SetUp() override {
    PaySession::SetUp();
    // The same 1024-bit key signs on the device and verifies in OpenSSL. CheckRequest counts on
    // its 128-byte modulus and signature.
    key_ = crypto_test::MakeKey(dir_.path(), "issuer", "RSA", nullptr, nullptr, 1024);
    PutKey("ik", ALG_RSA_1024, key_.private_der);
  }
  static Bytes Digest(const EVP_MD *md, const uint8_t *p, size_t n) {
    Bytes out(EVP_MD_get_size(md));
    unsigned len = 0;
    EVP_Digest(p, n, out.data(), &len, md, nullptr);
    return out;
  }
  // Checks a scheme request: the fields, the issuer's public key, and the signature with OpenSSL.
  void CheckRequest(const Bytes &req, uint32_t op, const std::string &fields_hex) {
    // A request is the operation byte, the scheme's fields, two bytes of modulus length, one of
    // exponent length, the modulus, the exponent and a 128-byte signature. A failed ASSERT in here
    // leaves this helper only; the calling test carries on.
    const size_t fields = fields_hex.size() / 2;
    // Must come before the reads below, which index past the fields without another check.
    ASSERT_GT(req.size(), 1 + fields + 3 + 128u);
    EXPECT_EQ(req[0], op);
    EXPECT_EQ(ToHex(req.data() + 1, fields), fields_hex);
    // The modulus length is high byte first: 00 80 gives 128.
    const size_t mod_len = static_cast<size_t>(req[1 + fields] << 8 | req[2 + fields]);
    const size_t exp_len = req[3 + fields];
    EXPECT_EQ(mod_len, 128u);
    // The 4 is the operation byte plus the three length bytes. For Visa with 15 bytes of fields, 4
    // + 15 + 128 + 3 = 150 bytes are signed and the request is 278 long.
    const size_t signed_len = 4 + fields + mod_len + exp_len;
    ASSERT_EQ(req.size(), signed_len + 128);
    EXPECT_EQ(ToHex(req.data() + signed_len - exp_len, exp_len), "010001");
    // The signature covers everything before it, from the operation byte to the exponent, so the
    // request is cut at signed_len into the two files that OpenSSL expects.
    crypto_test::WriteFile(dir_.path() + "/req.bin", Bytes(req.begin(), req.begin() + static_cast<long>(signed_len)));
    crypto_test::WriteFile(dir_.path() + "/req.sig", Bytes(req.begin() + static_cast<long>(signed_len), req.end()));
    std::string out;
    EXPECT_EQ(crypto_test::Shell("openssl dgst -sha256 -verify '" + key_.public_pem_file + "' -signature '" +
                                     dir_.path() + "/req.sig' '" + dir_.path() + "/req.bin'",
                                 &out),
              0)
        << out;
  }
  crypto_test::OsslKey key_;
};

TEST_F(EmvCertTest, SchemeRequestsByOperation) {
  // The body is 34 bytes, operation and key id, plus the fields: 15 for Visa give 49, 14 give 48
  // and 11 for ELO give 45. Order and content differ by scheme: two rows take three of the four
  // service bytes and ELO takes none. The last member is the size of the hash appended to the
  // answer.
  struct Row {
    uint32_t op;
    uint32_t body;
    std::string fields;
    size_t hash;
  } rows[] = {{EMV_CSR_VISA, 49, "010203" "11121314" "45678901" "12310000", 20},
              {EMV_CSR_MASTERCARD, 48, "45678901" "12310000" "010203" "111213", 28},
              {EMV_CSR_ELO, 45, "45678901" "010203" "12310000", 0},
              {EMV_CSR_OTHER, 48, "45678901" "12310000" "010203" "111213", 0}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.op);
    uint32_t len = 0;
    ASSERT_EQ(DGenerateEMV_CSR(session_, r.op, "ik", kTrack, kService, kIssuer, kExpiry, &len, nullptr, 0), 0);
    // Read after the size query, so this also shows that asking for the length sends the full
    // request.
    EXPECT_EQ(Last().length_word, r.body);
    EXPECT_EQ(ToHex(Last().body.data() + 34, r.fields.size() / 2), r.fields);
    Bytes csr(len);
    ASSERT_EQ(DGenerateEMV_CSR(session_, r.op, "ik", kTrack, kService, kIssuer, kExpiry, &len, csr.data(), 0), 0);
    // The plain form returns request and hash in one buffer; the hash must come off first, because
    // CheckRequest takes the last 128 bytes as the signature.
    const Bytes req(csr.begin(), csr.end() - static_cast<long>(r.hash));
    CheckRequest(req, r.op, r.fields);
    if (r.hash) {
      // This hash runs over the whole request including its signature, unlike the signature's own
      // digest, which stops at the exponent.
      const Bytes hash = Digest(r.op == EMV_CSR_VISA ? EVP_sha1() : EVP_sha224(), req.data(), req.size());
      EXPECT_EQ(ToHex(csr.data() + req.size(), r.hash), ToHex(hash));
    }
  }
  uint32_t len = 10;
  uint8_t small[10];
  // ELO has no service field, so a null pointer is accepted here and the call gets as far as the
  // size check. The same null with Visa, below, is refused before sending.
  EXPECT_EQ(DGenerateEMV_CSR(session_, EMV_CSR_ELO, "ik", kTrack, nullptr, kIssuer, kExpiry, &len, small, 0), D_MORE_DATA);
  EXPECT_GT(len, 10u);
  const int before = SentCount();
  EXPECT_EQ(DGenerateEMV_CSR(session_, 5, "ik", kTrack, kService, kIssuer, kExpiry, &len, nullptr, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGenerateEMV_CSR(session_, EMV_CSR_VISA, "ik", kTrack, nullptr, kIssuer, kExpiry, &len, nullptr, 0),
            D_INVALID_PARAM);
  EXPECT_EQ(SentCount(), before);
}

TEST_F(EmvCertTest, ExtendedFormSplitsTheHashAndAsksTwice) {
  EMV_CSR_DATA csr{};
  // Sized for the longest hash, 28 bytes of SHA-224. Visa writes the first 20.
  uint8_t hash[28];
  memset(hash, 0x5A, sizeof hash);
  const int before = SentCount();
  ASSERT_EQ(DGenerateEMV_CSREx(session_, EMV_CSR_VISA, "ik", kTrack, kService, kIssuer, kExpiry, &csr, hash, 0), 0);
  // One call sends two requests, which is also why the canned answers below are set up with a
  // count of 2.
  EXPECT_EQ(SentCount(), before + 2);
  ASSERT_NE(csr.data, nullptr);
  // Copied before the release, since csr.data is allocated by the call and the caller must give it
  // back with DFree.
  const Bytes req(csr.data, csr.data + csr.len);
  DFree(csr.data);
  CheckRequest(req, EMV_CSR_VISA, "010203" "11121314" "45678901" "12310000");
  EXPECT_EQ(ToHex(hash, 20), ToHex(Digest(EVP_sha1(), req.data(), req.size())));

  // Canned answers show the split: 300 bytes give 280 and a 20-byte hash; for ELO all 300, hash untouched.
  const std::string body = std::string(560, 'A') + std::string(40, 'B');
  Canned(30017, body, 2);
  ASSERT_EQ(DGenerateEMV_CSREx(session_, EMV_CSR_VISA, "ik", kTrack, kService, kIssuer, kExpiry, &csr, hash, 0),
            0);
  EXPECT_EQ(csr.len, 280u);
  EXPECT_EQ(Bytes(csr.data, csr.data + csr.len), Bytes(280, 0xAA));
  EXPECT_EQ(Bytes(hash, hash + 20), Bytes(20, 0xBB));
  DFree(csr.data);
  // The Visa call above overwrote the first 20 bytes, so the pattern is laid down again before ELO
  // is shown to leave the hash alone.
  memset(hash, 0x5A, sizeof hash);
  Canned(30017, body, 2);
  ASSERT_EQ(DGenerateEMV_CSREx(session_, EMV_CSR_ELO, "ik", kTrack, nullptr, kIssuer, kExpiry, &csr, hash, 0), 0);
  EXPECT_EQ(csr.len, 300u);
  DFree(csr.data);
  EXPECT_EQ(ToHex(hash, 4), "5A5A5A5A");

  // A request shorter than its hash is refused and the record stays as it was.
  csr = EMV_CSR_DATA{};
  // Mastercard's hash takes 28 bytes and the answer has 2, so the length of the request part would
  // go below zero. The record was cleared just above, so the null check really tells whether this
  // call set the pointer.
  Canned(30017, "0102", 2);
  EXPECT_EQ(DGenerateEMV_CSREx(session_, EMV_CSR_MASTERCARD, "ik", kTrack, kService, kIssuer, kExpiry, &csr, hash, 0),
            D_INVALID_RESPONSE);
  EXPECT_EQ(csr.data, nullptr);
}

TEST_F(EmvCertTest, CnsCertificateRecoversWithTheSigningKey) {
  Bytes modulus(64, 0xA5), exponent = {0x03};
  CNS_CERT cert;
  uint32_t len = 0;
  EXPECT_EQ(DGenerateCNSCert(session_, "ik", "user-1", "Alice", 64, modulus.data(), 1, exponent.data(), &len, nullptr, 0),
            0);
  // The length counts the whole record with its name, format and time fields, not just the
  // 128-byte certificate inside it.
  EXPECT_EQ(len, 192u);
  len = 191;
  EXPECT_EQ(DGenerateCNSCert(session_, "ik", "user-1", "Alice", 64, modulus.data(), 1, exponent.data(), &len, &cert, 0),
            D_MORE_DATA);
  EXPECT_EQ(len, 192u);
  // The record holds its time in whole seconds, so it is bracketed by two clock readings and both
  // ends are inclusive.
  const time_t before_time = time(nullptr);
  ASSERT_EQ(DGenerateCNSCert(session_, "ik", "user-1", "Alice", 64, modulus.data(), 1, exponent.data(), &len, &cert, 0),
            0);
  const time_t after_time = time(nullptr);
  EXPECT_STREQ(cert.name, "ROOT");
  EXPECT_EQ(cert.format, 2);
  ASSERT_EQ(cert.cert_len, 128);
  // Zeroed first because the record fills six members and timegm reads the struct. The values are
  // copied unchanged, so months count from 0 and years from 1900, and timegm takes them as UTC.
  struct tm t {};
  t.tm_sec = cert.tm_sec;
  t.tm_min = cert.tm_min;
  t.tm_hour = cert.tm_hour;
  t.tm_mday = cert.tm_mday;
  t.tm_mon = cert.tm_mon;
  t.tm_year = cert.tm_year;
  const time_t made = timegm(&t);
  EXPECT_GE(made, before_time);
  EXPECT_LE(made, after_time);

  const Sent sent = Last();
  EXPECT_EQ(sent.opcode, 43);
  // The fields keep their full width however short the values are: with a 64-byte modulus the
  // exponent length still sits at 613, and that byte plus 8 for the exponent reach 622.
  EXPECT_EQ(sent.length_word, 622u);
  EXPECT_EQ(FieldText(sent.body, 33, 33), "user-1");
  EXPECT_EQ(sent.body[99], 64);
  EXPECT_EQ(sent.body[613], 1);

  crypto_test::WriteFile(dir_.path() + "/cert.bin", Bytes(cert.cert, cert.cert + 128));
  std::string out;
  ASSERT_EQ(crypto_test::Shell("openssl pkeyutl -verifyrecover -pubin -inkey '" + key_.public_pem_file +
                                   "' -pkeyopt rsa_padding_mode:none -in '" + dir_.path() + "/cert.bin' -out '" +
                                   dir_.path() + "/rec.bin'",
                               &out),
            0)
      << out;
  const Bytes rec = crypto_test::ReadFile(dir_.path() + "/rec.bin");
  ASSERT_EQ(rec.size(), 128u);
  // The signed message is the 66 bytes of text fields from the request, the modulus and the
  // exponent: 66 + 64 + 1 = 131 bytes.
  Bytes m(sent.body.begin() + 33, sent.body.begin() + 99);
  m.insert(m.end(), modulus.begin(), modulus.end());
  m.push_back(0x03);
  EXPECT_EQ(rec[0], 0x6A);
  // The block has room for 106 message bytes between 6A and the hash. The other 25, the end of the
  // modulus and the exponent, cannot be recovered from the certificate and are bound by the hash,
  // which runs over all 131.
  EXPECT_EQ(Bytes(rec.begin() + 1, rec.begin() + 107), Bytes(m.begin(), m.begin() + 106));
  EXPECT_EQ(ToHex(rec.data() + 107, 20), ToHex(Digest(EVP_sha1(), m.data(), m.size())));
  EXPECT_EQ(rec[127], 0xBC);
}

TEST_F(EmvCertTest, CnsLengthsAndCertificateSize) {
  // One byte longer than the largest accepted sizes, so the lengths 513 and 9 below still describe
  // real memory.
  Bytes modulus(513, 0xA5), exponent(9, 0x01);
  CNS_CERT cert;
  uint32_t len = sizeof cert;
  const int before = SentCount();
  // The values just outside the range: a modulus takes 64 to 512 bytes and an exponent 1 to 8. The
  // upper ends are accepted together after the count check.
  for (uint32_t bad : {63u, 513u})
    EXPECT_EQ(DGenerateCNSCert(session_, "ik", "u", "n", bad, modulus.data(), 1, exponent.data(), &len, &cert, 0),
              D_INVALID_DATA_LENGTH);
  for (uint32_t bad : {0u, 9u})
    EXPECT_EQ(DGenerateCNSCert(session_, "ik", "u", "n", 64, modulus.data(), bad, exponent.data(), &len, &cert, 0),
              D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SentCount(), before);
  EXPECT_EQ(DGenerateCNSCert(session_, "ik", "u", "n", 512, modulus.data(), 8, exponent.data(), &len, &cert, 0), 0);
  // A certificate above 128 bytes (a signing key above 1024 bits) does not fit the record.
  memset(&cert, 0x77, sizeof cert);
  // Two hex digits a byte, so this answer is 129 bytes, one more than the record can hold.
  Canned(43, std::string(129 * 2, '1'));
  EXPECT_EQ(DGenerateCNSCert(session_, "ik", "u", "n", 64, modulus.data(), 1, exponent.data(), &len, &cert, 0),
            D_MORE_DATA);
  // The fill pattern is still there, so the size is checked before the format field is written.
  EXPECT_EQ(cert.format, 0x77777777);
}

}  // namespace
}  // namespace pay_test
