// Certificate requests (request 44) checked with `openssl req -verify`, and PKCS #7 signed messages
// (request 50) checked with `openssl cms -verify`.
#include <functional>

#include "certs_fixture.h"

namespace certs_test {
namespace {

constexpr uint32_t kX509 = 13;

class CsrPkcs7Test : public crypto_test::HsmSession {
 protected:
  // A key made by OpenSSL placed in the HSM under `name`, with its PEM file in the PKI folder.
  void PlaceKey(const std::string &name, const std::string &genpkey_args, uint32_t alg) {
    Ossl("openssl genpkey " + genpkey_args + " -out " + name + ".key");
    Ossl("openssl pkey -in " + name + ".key -outform DER -out " + name + ".p8");
    PutKey(name, alg, ReadFile(Pki::Get().File(name + ".p8")), 0x1);
  }

  Bytes Csr(const std::string &key, const std::string &subject, uint32_t out_type, uint32_t param,
            int32_t want = 0) {
    uint8_t *out = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(DGeneratePKCS10CSR(session_, key.c_str(), 0, subject.c_str(), out_type, &len, &out, param), want);
    Bytes bytes(out, out + len);
    DFree(out);
    return bytes;
  }

  Bytes Sign(const char *key, const char *cert, const char *chain, uint32_t mode, const Bytes &content,
             int32_t want = 0) {
    uint8_t *sig = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(DPKCS7Sign(session_, key, cert, chain, mode, content.data(), static_cast<uint32_t>(content.size()), &len,
                         &sig, 0),
              want);
    Bytes bytes(sig, sig + len);
    DFree(sig);
    return bytes;
  }
};

TEST_F(CsrPkcs7Test, CsrFormsVerifyWithOpenssl) {
  const std::string k32(32, 'k'), k40(40, 'k'), k49(49, 'k');
  for (const std::string &name : {k32, k40, k49}) PlaceKey(name, "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", 5);
  PlaceKey("eckey", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 30);
  PlaceKey("edkey", "-algorithm ED25519", 201);
  const std::string subject = "/C=BR/O=Qelvo\\/Test/OU=One+OU=Two/CN=csr leaf";
  struct Row {
    std::string key;
    uint32_t param;
    const char *sig_alg;  // as `openssl req -text` names it
  } rows[] = {
      {k32, CSR_HASH_DEFAULT, "sha256WithRSAEncryption"}, {k40, CSR_HASH_DEFAULT, "sha256WithRSAEncryption"},
      {k40, CSR_HASH_SHA1, "sha1WithRSAEncryption"},      {k49, CSR_HASH_SHA512, "sha512WithRSAEncryption"},
      {"eckey", CSR_HASH_SHA384, "ecdsa-with-SHA384"},    {"edkey", CSR_HASH_DEFAULT, "ED25519"},
  };
  // The subject `openssl req -subj` makes of the same text.
  Ossl("openssl req -new -key " + k32 + ".key -subj '" + subject + "' -out ref.csr");
  const std::string want_subject = Ossl("openssl req -in ref.csr -noout -subject -nameopt RFC2253");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.key.size());
    for (uint32_t type : {CERT_OUT_DER, CERT_OUT_PEM}) {
      Bytes csr = Csr(r.key, subject, type, r.param);
      ASSERT_FALSE(csr.empty());
      WriteFile(Pki::Get().File("out.csr"), csr);
      const std::string inform = type == CERT_OUT_DER ? " -inform DER" : "";
      EXPECT_NE(Ossl("openssl req -in out.csr" + inform + " -verify -noout").find("verify OK"), std::string::npos);
      EXPECT_EQ(Ossl("openssl req -in out.csr" + inform + " -noout -subject -nameopt RFC2253"), want_subject);
      EXPECT_NE(Ossl("openssl req -in out.csr" + inform + " -noout -text").find(r.sig_alg), std::string::npos);
      // The request carries the HSM key's public key.
      EXPECT_EQ(Ossl("openssl req -in out.csr" + inform + " -noout -pubkey"), Ossl("openssl pkey -in " + r.key + ".key -pubout"));
    }
  }
  // An empty subject is accepted.
  Bytes empty = Csr(k32, "", CERT_OUT_DER, 0);
  WriteFile(Pki::Get().File("empty.csr"), empty);
  Ossl("openssl req -in empty.csr -inform DER -verify -noout");
}

TEST_F(CsrPkcs7Test, CsrRefusals) {
  PlaceKey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", 5);
  const int64_t before = Requests(44);
  // Names over the 50-byte field are refused whatever the hash, never cut.
  const std::string k50(50, 'k');
  Csr(k50, "/CN=x", CERT_OUT_DER, 0, D_INVALID_KEY_ID);
  Csr(k50, "/CN=x", CERT_OUT_DER, CSR_HASH_SHA256, D_INVALID_KEY_ID);
  Csr("rsa", "/CN=" + std::string(2045, 'x'), CERT_OUT_DER, 0, D_INVALID_DATA_LENGTH);
  uint8_t *out = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(DGeneratePKCS10CSR(session_, "rsa", 0, nullptr, CERT_OUT_DER, &len, &out, 0), D_INVALID_PARAM);
  EXPECT_EQ(Requests(44), before);
  // An unknown output type is known only after the HSM answered.
  Csr("rsa", "/CN=x", 3, 0, D_INVALID_TYPE);
  EXPECT_EQ(Requests(44), before + 1);
  // The HSM's refusals: an unknown attribute type, an unknown hash, a missing key, a key that cannot sign.
  Csr("rsa", "/XX=nope", CERT_OUT_DER, 0, D_ERR_INVALID_PAYLOAD);
  Csr("rsa", "/CN=x", CERT_OUT_DER, 9, D_ERR_INVALID_HASH);
  Csr("none", "/CN=x", CERT_OUT_DER, 0, D_ERR_CANNOT_OPEN_OBJ);
  PutKey("aes", 7, Bytes(16, 1));
  Csr("aes", "/CN=x", CERT_OUT_DER, 0, D_ERR_INVALID_KEY);
  Csr("rsa", "/CN=still fine", CERT_OUT_PEM, 0);
}

TEST_F(CsrPkcs7Test, SignedMessagesVerifyWithOpensslCms) {
  Pki &pki = Pki::Get();
  PlaceKey("signer", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 6);
  PlaceKey("second", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 30);
  pki.IssueForKey("signer", "/CN=signer", pki.File("signer.key"));
  pki.IssueForKey("second", "/CN=second signer", pki.File("second.key"));
  PutKey("signer-cert", kX509, ReadFile(pki.File("signer.pem")));
  PutKey("second-cert", kX509, pki.Der("second.pem"));
  PutKey("chain", 14, ReadFile(pki.File("ca.pem")));  // a PEM bundle holding the CA
  const Bytes content = B("Line one\nline two\n");
  WriteFile(pki.File("content.txt"), content);

  struct Row {
    const char *name;
    const char *chain;
    uint32_t mode;
    const char *verify_extra;  // options `openssl cms -verify` needs for the form
    bool has_ca;               // the CA certificate travels in the message
    Bytes out;                 // what verification hands out
  } rows[] = {
      {"attached", nullptr, PKCS7_MODE_BINARY, "", false, content},
      {"detached", "chain", PKCS7_MODE_BINARY | PKCS7_MODE_DETACHED, " -content content.txt", true, content},
      {"no certificates", nullptr, PKCS7_MODE_BINARY | PKCS7_MODE_NOCERTS, " -certfile signer.pem", false, content},
      {"no attributes", nullptr, PKCS7_MODE_BINARY | PKCS7_MODE_NOATTR, "", false, content},
      // Text mode signs a MIME text header and canonical (CRLF) line ends.
      {"text", nullptr, PKCS7_MODE_TEXT, " -text", false, B("Line one\r\nline two\r\n")},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Bytes sig = Sign("signer", "signer-cert", r.chain, r.mode, content);
    ASSERT_FALSE(sig.empty());
    WriteFile(pki.File("sig.der"), sig);
    EXPECT_EQ(Ossl("openssl cms -verify -binary -inform DER -in sig.der -CAfile ca.pem" + std::string(r.verify_extra) +
                  " -out verified.txt"),
              "CMS Verification successful\n");
    EXPECT_EQ(ReadFile(pki.File("verified.txt")), r.out);
    const std::string certs = Ossl("openssl pkcs7 -inform DER -in sig.der -print_certs -noout");
    EXPECT_EQ(certs.find("subject=C = BR, O = Qelvo Test, CN = Test CA") != std::string::npos, r.has_ca) << certs;
  }

  // A second signer on an attached and on a detached message: both signatures verify.
  for (uint32_t mode : {PKCS7_MODE_BINARY, PKCS7_MODE_BINARY | PKCS7_MODE_DETACHED}) {
    SCOPED_TRACE(mode);
    const Bytes first = Sign("signer", "signer-cert", nullptr, mode, content);
    const Bytes both = Sign("second", "second-cert", nullptr, mode | PKCS7_MODE_COSIGN, first);
    WriteFile(pki.File("both.der"), both);
    const std::string extra = (mode & PKCS7_MODE_DETACHED) ? " -content content.txt" : "";
    EXPECT_EQ(Ossl("openssl cms -verify -binary -inform DER -in both.der -CAfile ca.pem -out verified.txt" + extra),
              "CMS Verification successful\n");
    EXPECT_EQ(ReadFile(pki.File("verified.txt")), content);
    const std::string printed = Ossl("openssl cms -cmsout -print -inform DER -in both.der");
    size_t signers = 0;
    for (size_t at = 0; (at = printed.find("signatureAlgorithm:", at)) != std::string::npos; ++at) ++signers;
    EXPECT_EQ(signers, 2u) << printed;
  }
}

TEST_F(CsrPkcs7Test, SignRefusals) {
  Pki &pki = Pki::Get();
  PlaceKey("signer", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", 5);
  PlaceKey("unmatched", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", 5);
  pki.IssueForKey("signer", "/CN=signer", pki.File("signer.key"));
  PutKey("signer-cert", kX509, ReadFile(pki.File("signer.pem")));
  const Bytes content = B("data");
  const int64_t before = Requests(50);
  const std::string n33(33, 'n');
  Sign(n33.c_str(), "signer-cert", nullptr, 0, content, D_INVALID_KEY_ID);
  Sign("signer", n33.c_str(), nullptr, 0, content, D_INVALID_KEY_ID);
  Sign("signer", "signer-cert", n33.c_str(), 0, content, D_INVALID_KEY_ID);
  Sign(nullptr, "signer-cert", nullptr, 0, content, D_INVALID_PARAM);
  EXPECT_EQ(Requests(50), before);
  Sign("unmatched", "signer-cert", nullptr, 0, content, D_ERR_INVALID_CERTIFICATE);  // key and certificate differ
  Sign("signer", "signer-cert", "missing", 0, content, D_ERR_CANNOT_OPEN_OBJ);
  Sign("signer", "signer-cert", nullptr, PKCS7_MODE_COSIGN, content, D_ERR_INVALID_PAYLOAD);  // no message to co-sign
  Sign("signer", "signer-cert", nullptr, 0x1000, content, D_ERR_INVALID_OPERATION);
  // An empty content signs too (the empty message).
  EXPECT_FALSE(Sign("signer", "signer-cert", "", PKCS7_MODE_BINARY, Bytes{}).empty());
}

// DER the library hands on as its result is parsed first: a reply cut by a byte, or with a byte too many,
// is refused with D_INVALID_RESPONSE and hands nothing out; the session goes on.
TEST_F(CsrPkcs7Test, DamagedDerRepliesAreRefused) {
  PlaceKey("dmg", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", 5);
  Pki &pki = Pki::Get();
  pki.IssueForKey("dmg", "/CN=damaged", pki.File("dmg.key"));
  PutKey("dmg-cert", kX509, pki.Der("dmg.pem"));
  struct Export {
    const char *name;
    int opcode;
    std::function<int32_t(uint8_t **, uint32_t *)> run;
  } exports[] = {
      {"CSR", 44,
       [&](uint8_t **out, uint32_t *len) {
         return DGeneratePKCS10CSR(session_, "dmg", 0, "/CN=x", CERT_OUT_DER, len, out, 0);
       }},
      {"CSR as PEM", 44,
       [&](uint8_t **out, uint32_t *len) {
         return DGeneratePKCS10CSR(session_, "dmg", 0, "/CN=x", CERT_OUT_PEM, len, out, 0);
       }},
      {"PKCS #7", 50,
       [&](uint8_t **out, uint32_t *len) {
         const uint8_t content[] = "signed";
         return DPKCS7Sign(session_, "dmg", "dmg-cert", nullptr, PKCS7_MODE_BINARY, content, sizeof content, len,
                           out, 0);
       }},
      {"PKCS #8", 45, [&](uint8_t **out, uint32_t *len) { return DPKCS8ExportKey(session_, "dmg", "secret", out, len); }},
  };
  for (const Export &e : exports) {
    for (int damage : {1, -1}) {
      SCOPED_TRACE(std::string(e.name) + (damage > 0 ? " cut" : " lengthened"));
      const int64_t damaged = emu_->Counter("damaged_replies");
      emu_->SetFault("damage-reply", damage, 1, e.opcode);
      uint8_t *out = nullptr;
      uint32_t len = 0;
      EXPECT_EQ(e.run(&out, &len), D_INVALID_RESPONSE);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(emu_->Counter("damaged_replies"), damaged + 1);
      ASSERT_EQ(e.run(&out, &len), 0);  // the same session, in step
      EXPECT_NE(out, nullptr);
      DFree(out);
    }
  }
}

}  // namespace
}  // namespace certs_test
