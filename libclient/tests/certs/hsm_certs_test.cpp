// The certificate exports that involve the HSM: the CRL check (request 27) against CRLs made by
// `openssl ca -gencrl`, the HSM's TLS certificate, and DKP_CERT_X509_INFO of certificate objects.
#include "certs_fixture.h"

namespace certs_test {
namespace {

constexpr uint32_t kX509 = 13;
constexpr uint32_t kCrl = 15;
constexpr char kEcKey[] = "ec -pkeyopt ec_paramgen_curve:P-256";

class HsmCertsTest : public crypto_test::HsmSession {
 protected:
  void PutFile(const std::string &name, uint32_t kind, const std::string &path) { PutKey(name, kind, ReadFile(path)); }
};

TEST_F(HsmCertsTest, CrlCheckAgainstOpensslCa) {
  Pki &pki = Pki::Get();
  pki.Issue("good", "/CN=good", kEcKey);
  pki.Issue("revoked", "/CN=revoked", kEcKey);
  Ossl("openssl ca -config ca.cnf -revoke revoked.pem");
  Ossl("openssl ca -config ca.cnf -gencrl -out crl.pem");
  Ossl("openssl ca -config ca.cnf -gencrl -crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z "
      "-out old-crl.pem");
  // A certificate of another CA, and a CRL signed by a key that is not the CA's.
  Ossl("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key "
      "-subj '/CN=Other CA' -days 30 -out other.pem");
  Ossl("openssl crl -in crl.pem -outform DER -out crl.der");

  PutFile("ca", kX509, pki.File("ca.pem"));
  PutFile("other", kX509, pki.File("other.pem"));
  PutFile("good", kX509, pki.File("good.pem"));
  PutKey("good-der", kX509, pki.Der("good.pem"));
  PutFile("revoked", kX509, pki.File("revoked.pem"));
  PutFile("crl", kCrl, pki.File("crl.pem"));
  PutFile("crl-der", kCrl, pki.File("crl.der"));
  PutFile("old-crl", kCrl, pki.File("old-crl.pem"));

  struct Row {
    const char *crl, *cert, *verifier;
    int32_t want;
  } rows[] = {
      {"crl", "good", "ca", 0},
      {"crl-der", "good-der", "ca", 0},
      {"crl", "revoked", "ca", D_ERR_CERTIFICATE_REVOKED},
      {"old-crl", "good", "ca", D_ERR_CRL_EXPIRED},
      {"crl", "good", "other", D_ERR_INVALID_CRL_SIGN},
      {"crl", "other", "ca", D_ERR_CRL_CERT_MISMATCH},
      {"crl", "missing", "ca", D_ERR_CANNOT_OPEN_OBJ},
      {"good", "good", "ca", D_ERR_INVALID_CRL_SIGN},  // a certificate where the CRL should be
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.crl) + " " + r.cert + " " + r.verifier);
    EXPECT_EQ(DCRLCertCheck(session_, r.crl, r.cert, r.verifier), r.want);
  }

  // Names longer than the request's 33-byte fields would name another object: refused, nothing sent.
  const int64_t sent = Requests(27);
  const std::string long_name(33, 'c');
  EXPECT_EQ(DCRLCertCheck(session_, long_name.c_str(), "good", "ca"), D_INVALID_KEY_ID);
  EXPECT_EQ(DCRLCertCheck(session_, "crl", "good", ""), D_INVALID_KEY_ID);
  EXPECT_EQ(DCRLCertCheck(session_, "crl", nullptr, "ca"), D_INVALID_PARAM);
  EXPECT_EQ(Requests(27), sent);
  EXPECT_EQ(DCRLCertCheck(session_, "crl", "good", "ca"), 0);  // the session still serves
}

TEST_F(HsmCertsTest, TlsCertificateIsTheOneTheHsmPresents) {
  const std::string pem = emu_->ServerCertificatePem();
  uint8_t *out = nullptr;
  uint32_t out_len = 0;
  ASSERT_EQ(DGetHSMTLSCert(emu_->host().c_str(), emu_->port(), CERT_OUT_PEM, &out, &out_len, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), out_len), pem);
  DFree(out);
  ASSERT_EQ(DGetHSMTLSCert(emu_->host().c_str(), emu_->port(), CERT_OUT_DER, &out, &out_len, 0), 0);
  uint8_t *again = nullptr;
  uint32_t again_len = 0;
  ASSERT_EQ(DCertEncodingConvert(out, out_len, CERT_OUT_PEM, &again, &again_len, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(again), again_len), pem);
  DFree(out);
  DFree(again);
  EXPECT_EQ(DGetHSMTLSCert(emu_->host().c_str(), emu_->port(), 3, &out, &out_len, 0), D_INVALID_PARAM);
}

TEST_F(HsmCertsTest, CertX509InfoOfCertificateObjects) {
  Pki &pki = Pki::Get();
  pki.Issue("param", "/O=Qelvo/CN=param leaf", kEcKey, "-startdate 20250102030405Z -enddate 20551231235959Z");
  PutFile("cert", kX509, pki.File("param.pem"));
  PutKey("aes", 7, Bytes(16, 0x11));
  crypto_test::Key cert, aes;
  cert.k = UserKey("cert");
  aes.k = UserKey("aes");

  CERT_X509_INFO info{};
  uint32_t len = sizeof info;
  ASSERT_EQ(DGetKeyParam(cert.k, DKP_CERT_X509_INFO, &info, &len, 0), 0);
  EXPECT_EQ(std::string(info.start_date, 8), "20250102");
  EXPECT_EQ(std::string(info.end_date, 8), "20551231");
  std::string serial = Ossl("openssl x509 -in param.pem -noout -serial");
  EXPECT_EQ("serial=" + qelvo_test::Hex(info.serial, info.serial_len, true) + "\n", serial);
  DCleanCERT_X509_INFO(&info);

  // The record's exact size is required; the object must be a certificate.
  len = sizeof info - 1;
  EXPECT_EQ(DGetKeyParam(cert.k, DKP_CERT_X509_INFO, &info, &len, 0), D_INVALID_TYPE);
  len = sizeof info;
  EXPECT_EQ(DGetKeyParam(aes.k, DKP_CERT_X509_INFO, &info, &len, 0), D_INVALID_KEY_ALG);

  // A certificate object whose bytes are no certificate.
  PutKey("junk", kX509, B("not a certificate"));
  crypto_test::Key junk;
  junk.k = UserKey("junk");
  memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(DGetKeyParam(junk.k, DKP_CERT_X509_INFO, &info, &len, 0), D_CERTIFICATE_PARSE_FAILED);
}

}  // namespace
}  // namespace certs_test
