// XML signatures of the HSM (requests 5001 and 5002): documents signed through the library verify with
// `xmlsec1 --verify` and with an independent check in Python (lxml and cryptography); documents signed
// by `xmlsec1 --sign` verify through the library; each kind of damage gets its own verdict.
#include <cstdlib>
#include <filesystem>

#include "certs_fixture.h"

namespace certs_test {
namespace {

// Checks XML signing and verification in both directions between an HSM emulator and outside
// tools. The fixture prepares certificates and CRLs on disk, then loads keys and certificates into
// the store of the emulator started for that test, where the library finds them by name. Sign
// turns a document into signed text, and Verify returns the verdict as a number, which the tests
// compare with tables of expected codes. Store setup must come first, because both helpers pass
// object names rather than key material.
constexpr uint32_t kX509 = 13, kPkcs7 = 14, kCrl = 15;

// The tests depend on these exact strings: the Id values serve as filters, and the namespace is
// spelled out again for xmlsec1. The template below repeats the same content, and the damage table
// searches the result for ">book<" and Id="item-2", so edits must be made in both texts.
const char kDocument[] =
    "<?xml version=\"1.0\"?>\n"
    "<Order xmlns=\"urn:example:orders\" Id=\"order-1\">\n"
    "  <Item Id=\"item-1\">book</Item>\n"
    "  <Item Id=\"item-2\">pen</Item>\n"
    "</Order>\n";

// What `xmlsec1 --sign` fills in: an enveloped RSA-SHA256 signature over the whole document.
const char kTemplate[] =
    "<?xml version=\"1.0\"?>\n"
    "<Order xmlns=\"urn:example:orders\" Id=\"order-1\">\n"
    "  <Item Id=\"item-1\">book</Item>\n"
    "  <Item Id=\"item-2\">pen</Item>\n"
    "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
    "<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
    "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
    "<Reference URI=\"\"><Transforms>"
    "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></Transforms>"
    "<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/></Reference>"
    "</SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo></Signature>\n"
    "</Order>\n";

// Changes the first match alone. A missing `from` fails the test but still returns the text
// unchanged, so a damage case cannot pass unnoticed with an undamaged document.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The text between the first `open` and the next `close`.
std::string Between(const std::string &text, const std::string &open, const std::string &close) {
  // With text "x<D>abc</D>" and open "<D>", a is 1 and b is 7, so the result is substr(4, 3),
  // "abc". If either marker is missing, b ends up as npos and the result is empty, which callers
  // can assert on.
  const size_t a = text.find(open);
  const size_t b = a == std::string::npos ? a : text.find(close, a + open.size());
  return b == std::string::npos ? "" : text.substr(a + open.size(), b - a - open.size());
}

class XmlSignTest : public crypto_test::HsmSession {
 protected:
  // The base class starts a fresh emulator for every test, so the store has to be filled again
  // each time, while the certificate files on disk can be reused.
  void SetUp() override {
    crypto_test::HsmSession::SetUp();
    Pki &pki = Pki::Get();
    // The presence of this one file stands for the whole set. Issuing again would cost several RSA
    // key generations and add further entries to the CA.
    if (!std::filesystem::exists(pki.File("xmlsigner.pem"))) {
      pki.Issue("xmlsigner", "/O=Qelvo Test/CN=xml signer", "rsa:2048");
      pki.Issue("xmlother", "/O=Qelvo Test/CN=other signer", "rsa:2048");
      // The validity window is already over, so the certificate chains to the CA correctly and
      // fails on time alone.
      pki.Issue("xmlexpired", "/CN=expired signer", "rsa:2048",
                "-startdate 20200101000000Z -enddate 20210101000000Z");
      pki.Issue("xmlrevoked", "/CN=revoked signer", "rsa:2048");
      // Revocation has to come before the CRLs are generated, since a CRL lists what the CA has
      // recorded as revoked at that moment.
      Ossl("openssl ca -batch -config ca.cnf -revoke xmlrevoked.pem");
      Ossl("openssl ca -batch -config ca.cnf -gencrl -out xml.crl");
      // Same CA and same revocations as xml.crl, but with a next-update time in the past, so the
      // age of the list is what differs.
      Ossl("openssl ca -batch -config ca.cnf -gencrl -crl_lastupdate 20200101000000Z "
           "-crl_nextupdate 20200201000000Z -out xml-old.crl");
      // Self-signed and outside the test CA: its signatures are mathematically valid but do not
      // chain to ca.pem.
      Ossl("openssl req -x509 -new -newkey rsa:2048 -nodes -keyout stranger.key -subj '/CN=stranger' -days 30 "
           "-out stranger.pem");
      // A PKCS #7 container with certificates and no CRL, giving the same CA certificate in a
      // second encoding.
      Ossl("openssl crl2pkcs7 -nocrl -certfile ca.pem -outform DER -out trusted.p7b");
    }
    // Each signer gets two objects: the private key under its tag and the certificate under the
    // tag plus "_cer". xmlother is left out because its certificate is only pasted into a document
    // and never used from the store.
    for (const char *tag : {"xmlsigner", "xmlexpired", "xmlrevoked", "stranger"}) {
      Ossl(std::string("openssl pkey -in ") + tag + ".key -outform DER -out " + tag + ".p8");
      PutKey(tag, ALG_RSA_2048, ReadFile(pki.File(std::string(tag) + ".p8")));
      PutKey(std::string(tag) + "_cer", kX509, pki.Der(std::string(tag) + ".pem"));
    }
    // The PEM file and the DER container are stored under the same object type, so the tests show
    // that both encodings work as a trust list.
    PutKey("trusted_pem", kPkcs7, ReadFile(pki.File("ca.pem")));
    PutKey("trusted_p7", kPkcs7, ReadFile(pki.File("trusted.p7b")));
    PutKey("crl", kCrl, ReadFile(pki.File("xml.crl")));
    PutKey("old_crl", kCrl, ReadFile(pki.File("xml-old.crl")));
  }

  // DSignXml with a hash handle of `hash_alg`; the signed text, or empty with *rv set.
  std::string Sign(const std::string &key, const std::string &cert, const std::string &doc, const std::string &filter,
                   uint32_t hash_alg = ALG_SHA2_256, int32_t *rv = nullptr) {
    crypto_test::Key k;
    k.k = UserKey(key);
    crypto_test::Hash h;
    // No data is ever added to this hash. It tells DSignXml which digest algorithm to use, and
    // that choice shows up in the SignatureMethod of the result.
    EXPECT_EQ(DCreateHash(session_, hash_alg, nullptr, 0, &h.h), 0);
    uint8_t *out = nullptr;
    uint32_t out_len = 0;
    const int32_t got = DSignXml(k.k, h.h, cert.c_str(), static_cast<uint32_t>(doc.size()),
                                 reinterpret_cast<const uint8_t *>(doc.data()), static_cast<uint32_t>(filter.size()),
                                 reinterpret_cast<const uint8_t *>(filter.data()), &out_len, &out);
    // A caller that passes rv expects to judge the code itself. Without it, any failure to sign
    // fails the test here.
    if (rv) *rv = got;
    else EXPECT_EQ(got, 0);
    // The text is copied before DFree releases the buffer that the library handed out.
    std::string signed_doc(reinterpret_cast<const char *>(out), out_len);
    DFree(out);
    return signed_doc;
  }
  int32_t Verify(const std::string &doc, const std::string &filter = "", const char *crl = nullptr,
                 const char *trusted = "trusted_pem") {
    // A null crl means that revocation is not looked at: a revoked signer then verifies with 0.
    return DVerifySignedXmlEx(session_, trusted, static_cast<uint32_t>(doc.size()),
                              reinterpret_cast<const uint8_t *>(doc.data()), static_cast<uint32_t>(filter.size()),
                              reinterpret_cast<const uint8_t *>(filter.data()), crl);
  }
  std::string Checker() const {
    // QELVO_SOURCE_DIR (set by ctest): __FILE__ is relative in builds through ccache with a base folder.
    const char *src = std::getenv("QELVO_SOURCE_DIR");
    if (src) return std::string(src) + "/libclient/tests/certs/verify_xmldsig.py";
    return std::filesystem::path(__FILE__).parent_path().string() + "/verify_xmldsig.py";
  }
};

TEST_F(XmlSignTest, SignedDocumentsVerifyWithXmlsec1PythonAndTheHsm) {
  // An empty filter signs the whole document, otherwise the filter is the Id of the element to
  // sign. The method strings keep the part after '#', because "xmldsig#" alone also occurs in the
  // Signature namespace and would match any signed document.
  struct Row {
    uint32_t hash;
    const char *filter;
    const char *method;
    const char *trusted;
  } rows[] = {{ALG_SHA2_256, "", "xmldsig-more#rsa-sha256", "trusted_pem"},
              {ALG_SHA1, "", "xmldsig#rsa-sha1", "trusted_p7"},
              {ALG_SHA2_256, "item-2", "xmldsig-more#rsa-sha256", "trusted_p7"},
              {ALG_SHA1, "order-1", "xmldsig#rsa-sha1", "trusted_pem"}};
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.method) + " filter=" + r.filter);
    const std::string signed_doc = Sign("xmlsigner", "xmlsigner_cer", kDocument, r.filter, r.hash);
    // The assertion leaves the test at once, so the outside tools never run on a signed.xml left
    // over from an earlier row.
    ASSERT_FALSE(signed_doc.empty());
    EXPECT_NE(signed_doc.find(r.method), std::string::npos) << signed_doc;
    WriteFile(Pki::Get().File("signed.xml"), B(signed_doc));
    // Without a DTD, xmlsec1 does not know that Id is an ID attribute and could not resolve a
    // reference such as "#item-2". A whole-document reference needs no such lookup.
    const std::string id_attr =
        *r.filter ? " --id-attr:Id urn:example:orders:Item --id-attr:Id urn:example:orders:Order" : "";
    const std::string xmlsec1 = Ossl("xmlsec1 --verify --trusted-pem ca.pem" + id_attr + " signed.xml");
    // rfind with position 0 is a starts-with test: xmlsec1 may print more after its first line,
    // whereas the Python check below must print exactly "OK".
    EXPECT_EQ(xmlsec1.rfind("OK\n", 0), 0u) << xmlsec1;
    EXPECT_EQ(Ossl("/usr/bin/python3 " + Checker() + " signed.xml ca.pem " + r.filter), "OK\n");
    EXPECT_EQ(Verify(signed_doc, r.filter, nullptr, r.trusted), 0);
    // The CRL lists a different certificate, so adding it must not change the verdict.
    EXPECT_EQ(Verify(signed_doc, r.filter, "crl", r.trusted), 0);
  }
}

TEST_F(XmlSignTest, DocumentsSignedByXmlsec1VerifyAndDamageGetsItsVerdict) {
  WriteFile(Pki::Get().File("template.xml"), B(kTemplate));
  // The certificate after the comma is what xmlsec1 writes into the empty X509Certificate element.
  Ossl("xmlsec1 --sign --privkey-pem xmlsigner.key,xmlsigner.pem --output by-xmlsec1.xml template.xml");
  const Bytes raw = ReadFile(Pki::Get().File("by-xmlsec1.xml"));
  const std::string good(raw.begin(), raw.end());
  // Everything below damages this document, so the verdicts mean something only if it verifies
  // untouched.
  ASSERT_EQ(Verify(good), 0);

  const std::string digest = Between(good, "<DigestValue>", "</DigestValue>");
  const std::string cert = Between(good, "<X509Certificate>", "</X509Certificate>");
  ASSERT_FALSE(digest.empty());
  ASSERT_FALSE(cert.empty());
  const Bytes other_der = Pki::Get().Der("xmlother.pem");
  // Base64 needs 4 characters for every started group of 3 bytes, and EVP_EncodeBlock also writes
  // a terminating NUL. For 800 bytes that is 4 * 267 + 1 = 1069; the resize to the returned
  // length, 1068, drops the NUL.
  std::string other_b64(4 * ((other_der.size() + 2) / 3) + 1, '\0');
  other_b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(other_b64.data()),
                                                       other_der.data(), static_cast<int>(other_der.size()))));
  // Each entity repeats the previous one ten times: a is 10 characters, b is 100, and i would
  // reach 1,000,000,000. The parser has to refuse this instead of expanding it.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE b [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
      "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]><b>&i;</b>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE o [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><o>&x;</o>";
  const std::string replaced_signature =
      Replace(good, Between(good, "<SignatureValue>", "</SignatureValue>").substr(0, 8), "AAAAAAAA");
  // The verdict depends on which layer breaks. Altered text leaves SignedInfo intact, so the
  // signature value holds and the digest comparison fails. An altered digest changes SignedInfo
  // itself, so the signature value fails. The swapped certificate comes from the same CA, which
  // leaves the wrong public key as the cause.
  struct Row {
    const char *what;
    std::string doc;
    std::string filter;
    int32_t want;
  } rows[] = {
      {"altered text node", Replace(good, ">book<", ">BOOK<"), "", D_ERR_VERIFY_XML_FAILED},
      {"altered digest", Replace(good, digest, (digest[0] == 'A' ? "B" : "A") + digest.substr(1)), "",
       D_ERR_INVALID_XML_SIGNATURE},
      {"altered signature value", replaced_signature, "", D_ERR_INVALID_XML_SIGNATURE},
      {"swapped certificate", Replace(good, cert, other_b64), "", D_ERR_INVALID_XML_SIGNATURE},
      {"no certificate", Replace(good, "<X509Certificate>" + cert + "</X509Certificate>", ""), "",
       D_ERR_XML_CERT_NODE_NOT_FOUND},
      {"certificate not DER", Replace(good, cert, "AAAA"), "", D_ERR_XML_CANNOT_DECODE_CERT_NODE},
      {"signature over another element", good, "item-1", D_ERR_XML_SIG_NODE_NOT_FOUND},
      {"no signature", kDocument, "", D_ERR_XML_SIG_NODE_NOT_FOUND},
      {"malformed", "<Order><Item></Order>", "", D_ERR_CANNOT_PARSE_XML},
      {"entity expansion", bomb, "", D_ERR_CANNOT_PARSE_XML},
      {"external entity", external, "", D_ERR_CANNOT_PARSE_XML},
      {"empty document", "", "", D_ERR_CANNOT_PARSE_XML},
      {"duplicate ids", Replace(good, "Id=\"item-2\"", "Id=\"item-1\""), "", D_ERR_CANNOT_PARSE_XML},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Verify(r.doc, r.filter), r.want);
  }
  // The emulator served every one of them and is still up.
  EXPECT_EQ(Verify(good), 0);
}

TEST_F(XmlSignTest, CertificateVerdictsFollowTrustValidityAndTheCrl) {
  // Signing succeeds for all four signers, since Sign expects 0 here: expiry, revocation and trust
  // come into play at verification.
  const std::string good = Sign("xmlsigner", "xmlsigner_cer", kDocument, "");
  const std::string expired = Sign("xmlexpired", "xmlexpired_cer", kDocument, "");
  const std::string revoked = Sign("xmlrevoked", "xmlrevoked_cer", kDocument, "");
  const std::string stranger = Sign("stranger", "stranger_cer", kDocument, "");
  // One object serves two rows, as a trust list without certificates and as a CRL that cannot be
  // read, and each role has its own error code.
  PutKey("junk", kPkcs7, B("no certificates here"));
  struct Row {
    const char *what;
    const std::string &doc;
    const char *crl;
    const char *trusted;
    int32_t want;
  } rows[] = {
      {"good", good, "crl", "trusted_pem", 0},
      {"expired signer, valid signature", expired, nullptr, "trusted_pem", D_ERR_CERT_EXPIRED_SIGN_VALID},
      {"revoked signer without a CRL", revoked, nullptr, "trusted_pem", 0},
      {"revoked signer", revoked, "crl", "trusted_pem", D_ERR_CERTIFICATE_REVOKED},
      {"revoked signer, PKCS #7 trust", revoked, "crl", "trusted_p7", D_ERR_CERTIFICATE_REVOKED},
      {"expired CRL", good, "old_crl", "trusted_pem", D_ERR_CRL_EXPIRED},
      {"untrusted signer", stranger, nullptr, "trusted_pem", D_ERR_CERTIFICATE_ISSUER_FAILED},
      {"trusted signer certificate itself", stranger, nullptr, "stranger_cer", 0},
      {"no trusted certificates", good, nullptr, "junk", D_ERR_XML_CANNOT_LOAD_TRUSTED_CERTS},
      {"CRL object holds no CRL", good, "junk", "trusted_pem", D_ERR_INVALID_CRL},
      {"missing trusted object", good, nullptr, "missing", D_ERR_CANNOT_OPEN_OBJ},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Verify(r.doc, "", r.crl, r.trusted), r.want);
  }
}

// What the library refuses itself sends nothing; what it sends reaches the HSM's own verdict.
TEST_F(XmlSignTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
  crypto_test::Key key;
  key.k = UserKey("xmlsigner");
  crypto_test::Hash sha512, sha256;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_512, nullptr, 0, &sha512.h), 0);
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &sha256.h), 0);
  const auto *doc = reinterpret_cast<const uint8_t *>(kDocument);
  // Leaves out the terminating NUL, which is not part of the XML.
  const uint32_t doc_len = sizeof(kDocument) - 1;
  uint8_t *out = nullptr;
  uint32_t out_len = 0;
  const std::string name33(33, 'n');
  // Counters are kept per request number, so creating handles or sessions does not disturb them.
  const int64_t signs = Requests(5001), verifies = Requests(5002);
  // Each call spoils one argument and keeps the others valid, so the returned code can be traced
  // to that argument. A null filter with length 0 is acceptable; the same null with length 4 is
  // not.
  EXPECT_EQ(DSignXml(nullptr, sha256.h, "xmlsigner_cer", doc_len, doc, 0, nullptr, &out_len, &out), D_INVALID_KEY);
  EXPECT_EQ(DSignXml(key.k, nullptr, "xmlsigner_cer", doc_len, doc, 0, nullptr, &out_len, &out), D_INVALID_HASH);
  EXPECT_EQ(DSignXml(key.k, sha512.h, "xmlsigner_cer", doc_len, doc, 0, nullptr, &out_len, &out), D_INVALID_ALG_ID);
  EXPECT_EQ(DSignXml(key.k, sha256.h, name33.c_str(), doc_len, doc, 0, nullptr, &out_len, &out), D_INVALID_KEY_ID);
  EXPECT_EQ(DSignXml(key.k, sha256.h, "xmlsigner_cer", doc_len, nullptr, 0, nullptr, &out_len, &out),
            D_INVALID_PARAM);
  EXPECT_EQ(DSignXml(key.k, sha256.h, "xmlsigner_cer", doc_len, doc, 4, nullptr, &out_len, &out), D_INVALID_PARAM);
  EXPECT_EQ(DSignXml(key.k, sha256.h, "xmlsigner_cer", doc_len, doc, 0, nullptr, nullptr, &out), D_INVALID_PARAM);
  EXPECT_EQ(out, nullptr);
  // A null session never verifies a document.
  EXPECT_EQ(DVerifySignedXml(nullptr, "trusted_pem", doc_len, doc, 0, nullptr), D_INVALID_CONTEXT);
  EXPECT_EQ(DVerifySignedXmlEx(nullptr, "trusted_pem", doc_len, doc, 0, nullptr, "crl"), D_INVALID_CONTEXT);
  EXPECT_EQ(DVerifySignedXml(session_, name33.c_str(), doc_len, doc, 0, nullptr), D_INVALID_KEY_ID);
  EXPECT_EQ(DVerifySignedXml(session_, nullptr, doc_len, doc, 0, nullptr), D_INVALID_KEY_ID);
  EXPECT_EQ(DVerifySignedXmlEx(session_, "trusted_pem", doc_len, doc, 0, nullptr, name33.c_str()), D_INVALID_KEY_ID);
  // Unchanged counters prove that the refusals above came from the library and not from the
  // emulator.
  EXPECT_EQ(Requests(5001), signs);
  EXPECT_EQ(Requests(5002), verifies);

  // MD5 is still signed (as rsa-md5); an empty document travels and gets the HSM's verdict.
  const std::string md5 = Sign("xmlsigner", "xmlsigner_cer", kDocument, "", ALG_MD5);
  EXPECT_NE(md5.find("xmldsig-more#rsa-md5"), std::string::npos);
  EXPECT_EQ(Verify(md5), 0);
  int32_t rv = 0;
  EXPECT_TRUE(Sign("xmlsigner", "xmlsigner_cer", "", "", ALG_SHA2_256, &rv).empty());
  EXPECT_EQ(rv, D_ERR_CANNOT_PARSE_XML);
  EXPECT_TRUE(Sign("xmlsigner", "xmlsigner_cer", kDocument, "no-such-id", ALG_SHA2_256, &rv).empty());
  EXPECT_EQ(rv, D_ERR_CANNOT_ADD_XML_SIG_TEMPL_REF);
  EXPECT_TRUE(Sign("xmlsigner", "xmlother_cer_missing", kDocument, "", ALG_SHA2_256, &rv).empty());
  EXPECT_EQ(rv, D_ERR_CANNOT_OPEN_OBJ);
  // The certificate exists and is readable but belongs to another key, so the HSM rejects the
  // pair.
  EXPECT_TRUE(Sign("xmlsigner", "stranger_cer", kDocument, "", ALG_SHA2_256, &rv).empty());
  EXPECT_EQ(rv, D_ERR_INVALID_CERTIFICATE);
  // Five signing requests were sent since the snapshot: the MD5 one that succeeded and the four
  // that the HSM refused.
  EXPECT_EQ(Requests(5001), signs + 5);
}

}  // namespace
}  // namespace certs_test
