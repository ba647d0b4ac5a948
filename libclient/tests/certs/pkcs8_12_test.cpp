// PKCS #8 envelopes of the HSM (requests 45 and 48) opened and made by `openssl pkcs8`, and PKCS #12
// files written here and read by `openssl pkcs12`, or made by `openssl pkcs12 -export` and read here.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <chrono>

#include "certs/pkcs12_reader.h"
#include "certs_fixture.h"

namespace certs_test {
namespace {

constexpr uint32_t kX509 = 13;

class Pkcs8Pkcs12Test : public crypto_test::HsmSession {
 protected:
  void PlaceKey(const std::string &name, const std::string &genpkey_args, uint32_t alg, uint32_t attr = 0x1) {
    Ossl("openssl genpkey " + genpkey_args + " -out " + name + ".key");
    Ossl("openssl pkey -in " + name + ".key -outform DER -out " + name + ".p8");
    PutKey(name, alg, ReadFile(Pki::Get().File(name + ".p8")), attr);
  }
  Bytes Export(const char *name, const char *secret, int32_t want = 0) {
    uint8_t *env = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(DPKCS8ExportKey(session_, name, secret, &env, &len), want);
    Bytes out(env, env + len);
    DFree(env);
    return out;
  }
  int64_t ObjCount() { return std::stoll(emu_->Command("obj-count")); }
  std::string ObjGetLine(const std::string &name) { return emu_->Command("obj-get owner=alice name=" + name); }
  // A string member of an object's metadata as the library reads it; empty when absent.
  std::string Attr(const std::string &object, uint32_t option) {
    HOBJMETACTX meta = nullptr;
    EXPECT_EQ(DManageObjMetadata(session_, MNG_OBJ_META_READ, object.c_str(), nullptr, &meta, 0), 0) << object;
    char text[4096];
    uint32_t len = sizeof(text);
    const bool found = DGetObjMetadata(meta, option, text, &len, 0) == 0;
    DDestroyObjMetadata(&meta, 0);
    return found ? std::string(text, len) : std::string();
  }
  // Names of the objects whose metadata holds `option` = `value`.
  std::vector<std::string> FindBy(uint32_t option, const std::string &value) {
    HOBJMETACTX query = nullptr;
    EXPECT_EQ(DCreateObjMetadata(&query, 0), 0);
    EXPECT_EQ(DSetObjMetadata(query, option, value.data(), static_cast<uint32_t>(value.size()), 0), 0);
    HMETASEARCHCTX search = nullptr;
    EXPECT_EQ(DFindObjMetadataInit(session_, query, &search, 0), 0);
    std::vector<std::string> names;
    HOBJMETACTX found[8];
    uint32_t count = 0;
    do {
      EXPECT_EQ(DFindObjMetadataCont(search, found, 8, &count, 0), 0);
      for (uint32_t i = 0; i < count; ++i) {
        char name[64];
        uint32_t len = sizeof(name);
        EXPECT_EQ(DGetObjMetadata(found[i], OBJ_META_HSM_OBJ_ID, name, &len, 0), 0);
        names.emplace_back(name, len);
        DDestroyObjMetadata(&found[i], 0);
      }
    } while (count == 8);
    DFindObjMetadataEnd(&search, 0);
    DDestroyObjMetadata(&query, 0);
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Upper-case hex of the DER of a PEM certificate's subject, as the HSM keeps it in CKA_SUBJECT.
std::string SubjectHex(const std::string &pem_file) {
  FILE *f = fopen(pem_file.c_str(), "r");
  X509 *x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  unsigned char *der = nullptr;
  const int n = x ? i2d_X509_NAME(X509_get_subject_name(x), &der) : 0;
  std::string hex = n > 0 ? qelvo_test::Hex(der, static_cast<size_t>(n), true) : "";
  OPENSSL_free(der);
  X509_free(x);
  return hex;
}

// Upper-case hex of SHA-1 over the modulus that `openssl rsa -modulus` prints for a key file.
std::string ModulusSha1Hex(const std::string &key_file) {
  std::string line = Ossl("openssl rsa -noout -modulus -in " + key_file);
  line = line.substr(line.find('=') + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const Bytes modulus = crypto_test::FromHex(line);
  uint8_t digest[20];
  unsigned int len = 0;
  EVP_Digest(modulus.data(), modulus.size(), digest, &len, EVP_sha1(), nullptr);
  return qelvo_test::Hex(digest, sizeof(digest), true);
}

TEST_F(Pkcs8Pkcs12Test, EnvelopesOpenWithOpensslPkcs8) {
  PlaceKey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", 5);
  PlaceKey(std::string(40, 'e').c_str(), "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 30);
  PlaceKey("ed", "-algorithm ED25519", 201);
  for (const std::string &name : {std::string("rsa"), std::string(40, 'e'), std::string("ed")}) {
    SCOPED_TRACE(name);
    const std::string want = Ossl("openssl pkey -in " + name + ".key");
    WriteFile(Pki::Get().File("env.der"), Export(name.c_str(), "sixteen-chars-pw"));
    EXPECT_EQ(Ossl("openssl pkcs8 -inform DER -in env.der -passin pass:sixteen-chars-pw | openssl pkey"), want);
    EXPECT_NE(Shell("cd " + Pki::Get().dir() + " && openssl pkcs8 -inform DER -in env.der -passin pass:wrong"), 0);
    // Without a secret the envelope is a plain PrivateKeyInfo.
    WriteFile(Pki::Get().File("plain.der"), Export(name.c_str(), nullptr));
    EXPECT_EQ(Ossl("openssl pkey -inform DER -in plain.der"), want);
    WriteFile(Pki::Get().File("plain.der"), Export(name.c_str(), ""));
    EXPECT_EQ(Ossl("openssl pkey -inform DER -in plain.der"), want);
  }
  const std::string printed = Ossl("openssl asn1parse -inform DER -in env.der");
  EXPECT_NE(printed.find("PBES2"), std::string::npos);
  EXPECT_NE(printed.find("aes-256-cbc"), std::string::npos);
  EXPECT_NE(printed.find("hmacWithSHA256"), std::string::npos) << printed;

  // A secret of 17 characters would not fit its field: refused, never a clear export instead.
  const int64_t before = Requests(45);
  EXPECT_TRUE(Export("rsa", "seventeen-chars-p", D_PWD_SIZE_ERROR).empty());
  EXPECT_TRUE(Export(std::string(50, 'n').c_str(), "pw", D_INVALID_DATA_LENGTH).empty());
  EXPECT_EQ(Requests(45), before);
  PlaceKey("locked", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", 5, 0);
  EXPECT_TRUE(Export("locked", "pw", D_ERR_OBJ_NOT_EXPORTABLE).empty());
}

TEST_F(Pkcs8Pkcs12Test, OpensslEnvelopesImportAndSign) {
  Ossl("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out in.key");
  Ossl("openssl pkcs8 -topk8 -v2 aes-256-cbc -in in.key -passout pass:import-secret -outform DER -out in.p8e");
  Ossl("openssl pkcs8 -topk8 -nocrypt -in in.key -outform DER -out in.p8");
  const Bytes encrypted = ReadFile(Pki::Get().File("in.p8e"));
  const Bytes plain = ReadFile(Pki::Get().File("in.p8"));
  const std::string n40(40, 'i');
  const int64_t objects = ObjCount();
  // Refusals first: wrong or missing secret, a type that is not the key's, a secret too long. Nothing
  // is kept.
  EXPECT_EQ(DPKCS8ImportKey(session_, "k", "wrong", 6, 1, encrypted.data(), static_cast<uint32_t>(encrypted.size())),
            D_ERR_INVALID_SECRET);
  EXPECT_EQ(DPKCS8ImportKey(session_, "k", nullptr, 6, 1, encrypted.data(), static_cast<uint32_t>(encrypted.size())),
            D_ERR_INVALID_SECRET);
  EXPECT_EQ(DPKCS8ImportKey(session_, "k", "import-secret", 5, 1, encrypted.data(),
                            static_cast<uint32_t>(encrypted.size())),
            D_ERR_INVALID_KEY);
  EXPECT_EQ(DPKCS8ImportKey(session_, "k", "seventeen-chars-p", 6, 1, encrypted.data(),
                            static_cast<uint32_t>(encrypted.size())),
            D_PWD_SIZE_ERROR);
  const Bytes junk = B("junk envelope");
  EXPECT_EQ(DPKCS8ImportKey(session_, "k", nullptr, 6, 1, junk.data(), static_cast<uint32_t>(junk.size())),
            D_ERR_CANNOT_PARSE_DER_PRIV_KEY);
  EXPECT_EQ(ObjCount(), objects);

  ASSERT_EQ(DPKCS8ImportKey(session_, n40.c_str(), "import-secret", 6, 1, encrypted.data(),
                            static_cast<uint32_t>(encrypted.size())),
            0);
  ASSERT_EQ(DPKCS8ImportKey(session_, "plain", nullptr, 6, 0, plain.data(), static_cast<uint32_t>(plain.size())), 0);
  EXPECT_EQ(DPKCS8ImportKey(session_, "plain", nullptr, 6, 0, plain.data(), static_cast<uint32_t>(plain.size())),
            D_ERR_OBJ_ALREADY_EXISTS);
  EXPECT_NE(ObjGetLine(n40).find("alg=6 attr=1"), std::string::npos);
  EXPECT_NE(ObjGetLine("plain").find("alg=6 attr=0"), std::string::npos);

  // The imported key signs in the HSM; OpenSSL verifies with the original key's public half.
  Pki::Get().IssueForKey("imported", "/CN=imported", Pki::Get().File("in.key"));
  PutKey("imported-cert", kX509, ReadFile(Pki::Get().File("imported.pem")));
  const Bytes content = B("signed by an imported key");
  uint8_t *sig = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(DPKCS7Sign(session_, "plain", "imported-cert", nullptr, PKCS7_MODE_BINARY, content.data(),
                       static_cast<uint32_t>(content.size()), &len, &sig, 0),
            0);
  WriteFile(Pki::Get().File("imported.sig"), Bytes(sig, sig + len));
  DFree(sig);
  EXPECT_EQ(Ossl("openssl cms -verify -binary -inform DER -in imported.sig -CAfile ca.pem -out /dev/null"),
            "CMS Verification successful\n");
  // The long-named key is the same key: its PKCS #8 export opens to the original.
  WriteFile(Pki::Get().File("back.der"), Export(n40.c_str(), nullptr));
  EXPECT_EQ(Ossl("openssl pkey -inform DER -in back.der"), Ossl("openssl pkey -in in.key"));
}

TEST_F(Pkcs8Pkcs12Test, ExportedPkcs12OpensWithOpenssl) {
  PlaceKey("p12key", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 6);
  Pki::Get().IssueForKey("p12", "/CN=pkcs12 leaf", Pki::Get().File("p12key.key"));
  PutKey("p12cert", kX509, Pki::Get().Der("p12.pem"));
  uint8_t *file = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(DExportPKCS12(session_, "p12-password", "p12key", "p12cert", nullptr, &file, &len, 0), 0);
  WriteFile(Pki::Get().File("out.p12"), Bytes(file, file + len));
  DFree(file);
  const std::string info = Ossl("openssl pkcs12 -info -in out.p12 -passin pass:p12-password -nodes");
  EXPECT_NE(info.find("friendlyName: Zubera hsm"), std::string::npos) << info;
  EXPECT_NE(info.find("MAC: sha256"), std::string::npos) << info;
  // Key and certificate of the file are the HSM's key and the certificate object.
  EXPECT_EQ(Ossl("openssl pkcs12 -in out.p12 -passin pass:p12-password -nokeys -clcerts | openssl x509 -outform PEM"),
            Ossl("openssl x509 -in p12.pem -outform PEM"));
  EXPECT_EQ(Ossl("openssl pkcs12 -in out.p12 -passin pass:p12-password -nocerts -nodes | openssl pkey"),
            Ossl("openssl pkey -in p12key.key"));
  EXPECT_NE(Shell("cd " + Pki::Get().dir() + " && openssl pkcs12 -info -in out.p12 -passin pass:wrong -nodes"), 0);

  // Without a password the file is in the clear.
  ASSERT_EQ(DExportPKCS12(session_, nullptr, "p12key", "p12cert", nullptr, &file, &len, 0), 0);
  WriteFile(Pki::Get().File("clear.p12"), Bytes(file, file + len));
  DFree(file);
  EXPECT_EQ(Ossl("openssl pkcs12 -in clear.p12 -passin pass: -nocerts -nodes -nomacver | openssl pkey"),
            Ossl("openssl pkey -in p12key.key"));

  // Only RSA keys go into these files; missing objects give the HSM's code.
  PlaceKey("eckey", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 30);
  EXPECT_EQ(DExportPKCS12(session_, "pw", "eckey", "p12cert", nullptr, &file, &len, 0), D_INVALID_KEY);
  EXPECT_EQ(DExportPKCS12(session_, "pw", "p12key", "missing", nullptr, &file, &len, 0), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(DExportPKCS12(session_, "pw", nullptr, "p12cert", nullptr, &file, &len, 0), D_INVALID_PARAM);
}

// Files made by `openssl pkcs12 -export` (current and legacy encryptions, and one whose certificate
// is larger than a file piece) import whole: the key signs in the HSM and the signature verifies with
// the file's own certificate, which the HSM keeps as a certificate object.
TEST_F(Pkcs8Pkcs12Test, OpensslPkcs12FilesImportSignAndVerify) {
  Pki &pki = Pki::Get();
  pki.Issue("imp", "/O=Qelvo Test/CN=imported pkcs12", "rsa:2048");
  std::string names = "subjectAltName=DNS:big0.example";
  for (int i = 1; i < 60; ++i) names += ",DNS:" + std::string(50, 'n') + std::to_string(i) + ".example";
  pki.Issue("impbig", "/CN=big import", "rsa:2048 -addext '" + names + "'");
  Ossl("openssl pkcs12 -export -in imp.pem -inkey imp.key -passout pass:pw -out imp.p12");
  Ossl("openssl pkcs12 -export -legacy -in imp.pem -inkey imp.key -passout pass:pw -out imp-legacy.p12");
  Ossl("openssl pkcs12 -export -in impbig.pem -inkey impbig.key -passout pass:pw -out impbig.p12");
  struct Row {
    const char *file, *pem, *key, *cert;
  } rows[] = {{"imp.p12", "imp.pem", "k-default", "k-default_cer"},
              {"imp-legacy.p12", "imp.pem", "k-legacy", "k-legacy_cer"},
              {"impbig.p12", "impbig.pem", "k-big", "k-big_cer"}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file);
    ASSERT_EQ(DImportPKCS12(session_, pki.File(r.file).c_str(), "pw", r.key, EXPORTABLE_KEY, r.cert), 0);
    EXPECT_NE(ObjGetLine(r.cert).find("alg=13 "), std::string::npos) << ObjGetLine(r.cert);
    EXPECT_NE(ObjGetLine(r.key).find("alg=6 attr=1"), std::string::npos) << ObjGetLine(r.key);
    // The certificate object holds the file's certificate whole, and the HSM reads its subject.
    uint32_t stored_len = 0;
    HKEYCTX cert = UserKey(r.cert);
    ASSERT_EQ(DExportKey(cert, nullptr, OPAQUE_BLOB, 0, nullptr, &stored_len), 0);
    Bytes back(stored_len);
    ASSERT_EQ(DExportKey(cert, nullptr, OPAQUE_BLOB, 0, back.data(), &stored_len), 0);
    DDestroyKey(&cert, 0);
    EXPECT_EQ(back, pki.Der(r.pem));
    EXPECT_EQ(Attr(r.cert, OBJ_META_CKA_SUBJECT), SubjectHex(pki.File(r.pem)));

    const Bytes content = B("signed with a key from a PKCS #12 file");
    uint8_t *sig = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(DPKCS7Sign(session_, r.key, r.cert, nullptr, PKCS7_MODE_BINARY, content.data(),
                         static_cast<uint32_t>(content.size()), &len, &sig, 0),
              0);
    WriteFile(pki.File("p12sig.der"), Bytes(sig, sig + len));
    DFree(sig);
    EXPECT_EQ(Ossl("openssl cms -verify -binary -inform DER -in p12sig.der -CAfile ca.pem -certfile " +
                   std::string(r.pem) + " -signer p12signer.pem -out /dev/null"),
              "CMS Verification successful\n");
    EXPECT_EQ(Ossl("openssl x509 -in p12signer.pem"), Ossl(std::string("openssl x509 -in ") + r.pem));
  }
  EXPECT_GT(pki.Der("impbig.pem").size(), 4096u);
}

// A failed import leaves nothing behind: a wrong password, garbage, a taken certificate name (the key
// stored before it is removed again), bad arguments.
TEST_F(Pkcs8Pkcs12Test, FailedPkcs12ImportsLeaveNothing) {
  Pki &pki = Pki::Get();
  pki.Issue("impfail", "/CN=import failures", "rsa:2048");
  Ossl("openssl pkcs12 -export -in impfail.pem -inkey impfail.key -passout pass:pw -out impfail.p12");
  PutKey("taken_cer", kX509, pki.Der("impfail.pem"));
  const std::string file = pki.File("impfail.p12");
  const std::string not_pkcs12 = pki.File("impfail.pem");
  const std::string long_name(50, 'c');
  const int64_t objects = ObjCount();
  struct Row {
    const char *path, *password, *key, *cert;
    int32_t want;
  } rows[] = {{file.c_str(), "wrong", "k", "k_cer", D_AUTH_FAILED},
              {file.c_str(), nullptr, "k", "k_cer", D_AUTH_FAILED},
              {"/nonexistent/x.p12", "pw", "k", "k_cer", D_FILE_ACCESS_ERROR},
              {not_pkcs12.c_str(), "pw", "k", "k_cer", D_BAD_DATA},
              {file.c_str(), "pw", "k", "taken_cer", D_ERR_OBJ_ALREADY_EXISTS},
              {file.c_str(), "pw", "k", long_name.c_str(), D_INVALID_KEY_ID},
              {file.c_str(), "pw", "k", nullptr, D_INVALID_PARAM},
              {nullptr, "pw", "k", "k_cer", D_INVALID_PARAM}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.cert ? r.cert : "null cert");
    EXPECT_EQ(DImportPKCS12(session_, r.path, r.password, r.key, EXPORTABLE_KEY, r.cert), r.want);
    EXPECT_EQ(ObjCount(), objects);
  }
  EXPECT_EQ(DImportPKCS12(nullptr, file.c_str(), "pw", "k", 0, "k_cer"), D_INVALID_CONTEXT);
}

// The association gives key, certificate and public-key copy the attributes that make them one PKCS #11
// credential; a search by the certificate's subject then finds the certificate and its key.
TEST_F(Pkcs8Pkcs12Test, AssociatedKeyAndCertificateShareTheirPkcs11Attributes) {
  Pki &pki = Pki::Get();
  pki.Issue("assoc", "/O=Qelvo Test/CN=associated", "rsa:2048");
  Ossl("openssl pkcs12 -export -in assoc.pem -inkey assoc.key -passout pass:pw -out assoc.p12");
  ASSERT_EQ(DImportPKCS12(session_, pki.File("assoc.p12").c_str(), "pw", "assoc", 0, "assoc_cer"), 0);
  const std::string subject = SubjectHex(pki.File("assoc.pem"));
  EXPECT_EQ(FindBy(OBJ_META_CKA_SUBJECT, subject), std::vector<std::string>{"assoc_cer"});

  ASSERT_EQ(DAssociatePKCS11Key(session_, "assoc", "assoc_pub", "assoc_cer", nullptr, 0), 0);
  const std::string id = ModulusSha1Hex("assoc.key");
  EXPECT_EQ(Attr("assoc", OBJ_META_CKA_ID), id);
  EXPECT_EQ(Attr("assoc_cer", OBJ_META_CKA_ID), id);
  EXPECT_EQ(Attr("assoc_pub", OBJ_META_CKA_ID), id);
  EXPECT_EQ(Attr("assoc", OBJ_META_CKA_LABEL), "assoc_cer");
  EXPECT_EQ(Attr("assoc_cer", OBJ_META_CKA_LABEL), "assoc_cer");
  EXPECT_EQ(Attr("assoc_pub", OBJ_META_CKA_LABEL), "");
  EXPECT_EQ(Attr("assoc", OBJ_META_CKA_SUBJECT), subject);
  EXPECT_NE(ObjGetLine("assoc_pub").find("alg=351 "), std::string::npos) << ObjGetLine("assoc_pub");
  EXPECT_EQ(FindBy(OBJ_META_CKA_SUBJECT, subject), (std::vector<std::string>{"assoc", "assoc_cer"}));
  EXPECT_EQ(FindBy(OBJ_META_CKA_ID, id), (std::vector<std::string>{"assoc", "assoc_cer", "assoc_pub"}));

  // Again, with the public-key copy present: it is kept, and the association still succeeds.
  const int64_t objects = ObjCount();
  EXPECT_EQ(DAssociatePKCS11Key(session_, "assoc", "assoc_pub", "assoc_cer", nullptr, 0), 0);
  EXPECT_EQ(ObjCount(), objects);
  // Without a public-key name no copy is made.
  EXPECT_EQ(DAssociatePKCS11Key(session_, "assoc", "", "assoc_cer", nullptr, 0), 0);
  EXPECT_EQ(ObjCount(), objects);

  EXPECT_EQ(DAssociatePKCS11Key(session_, nullptr, nullptr, "assoc_cer", nullptr, 0), D_INVALID_PARAM);
  EXPECT_EQ(DAssociatePKCS11Key(session_, "assoc", nullptr, "missing", nullptr, 0), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(DAssociatePKCS11Key(session_, "missing", nullptr, "assoc_cer", nullptr, 0), D_ERR_CANNOT_OPEN_OBJ);
}

TEST(Pkcs12Reader, ReadsOpensslFilesIncludingLegacyOnes) {
  Pki &pki = Pki::Get();
  pki.Issue("reader", "/CN=reader", "rsa:2048");
  // A certificate larger than one 4096-byte piece of a file transfer.
  std::string names = "subjectAltName=DNS:big0.example";
  for (int i = 1; i < 60; ++i) names += ",DNS:" + std::string(50, 'n') + std::to_string(i) + ".example";
  pki.Issue("big", "/CN=big", "rsa:4096 -addext '" + names + "'");
  Ossl("openssl pkcs12 -export -in reader.pem -inkey reader.key -passout pass:pw -out default.p12");
  Ossl("openssl pkcs12 -export -legacy -in reader.pem -inkey reader.key -passout pass:pw -out legacy.p12");
  Ossl("openssl pkcs12 -export -in big.pem -inkey big.key -passout pass:pw -out big.p12");
  Ossl("openssl x509 -in reader.pem -outform DER -out reader.der && openssl rsa -in reader.key -outform DER -traditional -out reader.rsa");
  EXPECT_NE(Ossl("openssl pkcs12 -info -in legacy.p12 -passin pass:pw -nokeys -legacy").find("RC2"), std::string::npos);
  struct Row {
    const char *file;
    const char *cert_der;
    const char *key_der;
    uint32_t alg;
  } rows[] = {{"default.p12", "reader.der", "reader.rsa", ALG_RSA_2048},
              {"legacy.p12", "reader.der", "reader.rsa", ALG_RSA_2048},
              {"big.p12", nullptr, nullptr, ALG_RSA_4096}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file);
    uint8_t *key = nullptr, *cert = nullptr;
    uint32_t key_len = 0, cert_len = 0, alg = 0;
    ASSERT_EQ(qelvo::Pkcs12ToHSM(pki.File(r.file).c_str(), "pw", &key, &key_len, &alg, &cert, &cert_len), 0);
    EXPECT_EQ(alg, r.alg);
    if (r.cert_der) {
      EXPECT_EQ(Bytes(cert, cert + cert_len), ReadFile(pki.File(r.cert_der)));
      EXPECT_EQ(Bytes(key, key + key_len), ReadFile(pki.File(r.key_der)));
    } else {
      EXPECT_GT(cert_len, 4096u);
    }
    DFree(key);
    DFree(cert);
    // A wrong password opens nothing and hands nothing out.
    key = cert = reinterpret_cast<uint8_t *>(0x1);
    EXPECT_EQ(qelvo::Pkcs12ToHSM(pki.File(r.file).c_str(), "wrong", &key, &key_len, &alg, &cert, &cert_len),
              D_AUTH_FAILED);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(cert, nullptr);
  }
  uint8_t *key = nullptr, *cert = nullptr;
  uint32_t key_len = 0, cert_len = 0, alg = 0;
  EXPECT_EQ(qelvo::Pkcs12ToHSM(pki.File("absent.p12").c_str(), "pw", &key, &key_len, &alg, &cert, &cert_len),
            D_FILE_ACCESS_ERROR);
  EXPECT_EQ(qelvo::Pkcs12ToHSM(pki.File("reader.pem").c_str(), "pw", &key, &key_len, &alg, &cert, &cert_len),
            D_BAD_DATA);
  // The payment-system participant code of the certificate, when asked for.
  pki.Issue("spb", "/O=Bank/OU=ISPB-12345678/CN=spb", "rsa:2048");
  Ossl("openssl pkcs12 -export -in spb.pem -inkey spb.key -passout pass:pw -out spb.p12");
  char ispb[9];
  int32_t ispb_kind = 0;
  ASSERT_EQ(qelvo::Pkcs12ToHSM(pki.File("spb.p12").c_str(), "pw", &key, &key_len, &alg, &cert, &cert_len, ispb,
                               &ispb_kind),
            0);
  EXPECT_STREQ(ispb, "12345678");
  EXPECT_EQ(ispb_kind, 1);
  DFree(key);
  DFree(cert);
  EXPECT_EQ(qelvo::Pkcs12ToHSM(pki.File("default.p12").c_str(), "pw", &key, &key_len, &alg, &cert, &cert_len, ispb,
                               &ispb_kind),
            D_CERTIFICATE_PARSE_FAILED);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(cert, nullptr);
  // Only RSA keys are taken.
  pki.Issue("ecp12", "/CN=ec", "ec -pkeyopt ec_paramgen_curve:P-256");
  Ossl("openssl pkcs12 -export -in ecp12.pem -inkey ecp12.key -passout pass:pw -out ec.p12");
  EXPECT_EQ(qelvo::Pkcs12ToHSM(pki.File("ec.p12").c_str(), "pw", &key, &key_len, &alg, &cert, &cert_len),
            D_INTERNAL_ERROR);
}

// A copy of the PKCS #12 file `from` whose MAC asks for `iterations` (the file is re-encoded around the
// changed count; its MAC no longer matches, which no reader gets to check).
void WithMacIterations(const std::string &from, const std::string &to, int64_t iterations) {
  Bytes der = ReadFile(from);
  const unsigned char *p = der.data();
  PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(p12, nullptr);
  const ASN1_INTEGER *iter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
  ASSERT_NE(iter, nullptr);
  ASSERT_EQ(ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER *>(iter), iterations), 1);
  unsigned char *out = nullptr;
  const int n = i2d_PKCS12(p12, &out);
  ASSERT_GT(n, 0);
  WriteFile(to, Bytes(out, out + n));
  OPENSSL_free(out);
  PKCS12_free(p12);
}

// A file that asks for more key-derivation work than a million iterations (of its MAC, of the
// encryption of its contents or of its key) is refused as bad data before any derivation runs, with the
// right password or a wrong one; a million itself is read.
TEST(Pkcs12Reader, DerivationsBeyondTheBoundAreRefusedBeforeAnyRuns) {
  Pki &pki = Pki::Get();
  pki.Issue("iters", "/CN=iterations", "rsa:2048");
  const std::string in = " -in iters.pem -inkey iters.key -passout pass:pw";
  Ossl("openssl pkcs12 -export" + in + " -out iters.p12");
  Ossl("openssl pkcs12 -export" + in + " -iter 1000000 -keypbe NONE -certpbe NONE -out mac-bound.p12");
  Ossl("openssl pkcs12 -export" + in + " -iter 1000001 -keypbe NONE -certpbe NONE -out mac-over.p12");
  Ossl("openssl pkcs12 -export" + in + " -iter 1000001 -nomac -out pbkdf2-over.p12");
  Ossl("openssl pkcs12 -export" + in + " -iter 1000001 -nomac -legacy -out pbe-over.p12");
  WithMacIterations(pki.File("iters.p12"), pki.File("mac-huge.p12"), 0x7FFFFFFF);
  ASSERT_LT(ReadFile(pki.File("mac-huge.p12")).size(), 3000u);

  uint8_t *key = nullptr, *cert = nullptr;
  uint32_t key_len = 0, cert_len = 0, alg = 0;
  ASSERT_EQ(qelvo::Pkcs12ToHSM(pki.File("mac-bound.p12").c_str(), "pw", &key, &key_len, &alg, &cert, &cert_len), 0);
  DFree(key);
  DFree(cert);
  for (const char *file : {"mac-over.p12", "pbkdf2-over.p12", "pbe-over.p12", "mac-huge.p12"}) {
    for (const char *password : {"pw", "wrong"}) {
      SCOPED_TRACE(std::string(file) + " " + password);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(qelvo::Pkcs12ToHSM(pki.File(file).c_str(), password, &key, &key_len, &alg, &cert, &cert_len),
                D_BAD_DATA);
      // 2^31 iterations would take minutes; the refusal reads the file's structure only.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
      EXPECT_EQ(key, nullptr);
      EXPECT_EQ(cert, nullptr);
    }
  }
}

// A PKCS #12 file of the key (in the clear part) and `parts` encrypted parts that each hold the
// certificate under `iterations` of 3DES-SHA1 PBE, its MAC made with "pw" at 2048 iterations. The part is
// encrypted once and repeated, so that making the file costs one derivation.
void RepeatedParts(const std::string &name, int parts, int iterations) {
  Pki &pki = Pki::Get();
  FILE *f = fopen(pki.File(name + ".key").c_str(), "r");
  EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  f = fopen(pki.File(name + ".pem").c_str(), "r");
  X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  ASSERT_TRUE(key && cert);
  STACK_OF(PKCS12_SAFEBAG) *key_bags = nullptr, *cert_bags = nullptr;
  ASSERT_NE(PKCS12_add_key(&key_bags, key, 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "pw"), nullptr);
  ASSERT_NE(PKCS12_add_cert(&cert_bags, cert), nullptr);
  STACK_OF(PKCS7) *safes = sk_PKCS7_new_null();
  sk_PKCS7_push(safes, PKCS12_pack_p7data(key_bags));
  PKCS7 *part = PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "pw", -1, nullptr, 8, iterations,
                                      cert_bags);
  ASSERT_NE(part, nullptr);
  for (int i = 1; i < parts; ++i) sk_PKCS7_push(safes, PKCS7_dup(part));
  sk_PKCS7_push(safes, part);
  PKCS12 *p12 = PKCS12_add_safes(safes, 0);
  ASSERT_NE(p12, nullptr);
  ASSERT_EQ(PKCS12_set_mac(p12, "pw", -1, nullptr, 0, 2048, nullptr), 1);
  unsigned char *der = nullptr;
  const int n = i2d_PKCS12(p12, &der);
  ASSERT_GT(n, 0);
  WriteFile(pki.File(name + ".p12"), Bytes(der, der + n));
  OPENSSL_free(der);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(key_bags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(cert_bags, PKCS12_SAFEBAG_free);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The work of a whole file is bounded, not only that of each derivation: 60 parts of 100,000 iterations each
// (6 million) are refused before any derivation runs, with the right password or a wrong one. Its MAC is
// checked before any part is decrypted: a wrong password costs the MAC alone, less than one part would.
// Files of several parts within the bound are read as before.
TEST_F(Pkcs8Pkcs12Test, TheWorkOfAWholeFileIsBoundedAndItsMacCheckedFirst) {
  Pki &pki = Pki::Get();
  pki.Issue("parts", "/CN=parts", "rsa:2048");
  RepeatedParts("parts", 60, 100000);
  uint8_t *key = nullptr, *cert = nullptr;
  uint32_t key_len = 0, cert_len = 0, alg = 0;
  for (const char *password : {"pw", "wrong"}) {
    SCOPED_TRACE(password);
    EXPECT_EQ(qelvo::Pkcs12ToHSM(pki.File("parts.p12").c_str(), password, &key, &key_len, &alg, &cert, &cert_len),
              D_BAD_DATA);
    EXPECT_EQ(DImportPKCS12(session_, pki.File("parts.p12").c_str(), password, "parts", 0, "parts_cer"), D_BAD_DATA);
  }
  EXPECT_EQ(emu_->Command("obj-list").find("parts"), std::string::npos) << "nothing was imported";

  // Three parts of a million iterations each are within the bound, and take seconds to open.
  pki.Issue("heavy", "/CN=heavy", "rsa:2048");
  RepeatedParts("heavy", 3, 1000000);
  Bytes der = ReadFile(pki.File("heavy.p12"));
  const unsigned char *p = der.data();
  PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(p12, nullptr);
  STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
  const auto one_part_start = std::chrono::steady_clock::now();
  STACK_OF(PKCS12_SAFEBAG) *opened = PKCS12_unpack_p7encdata(sk_PKCS7_value(safes, 1), "pw", -1);
  const auto one_part = std::chrono::steady_clock::now() - one_part_start;
  ASSERT_NE(opened, nullptr);
  sk_PKCS12_SAFEBAG_pop_free(opened, PKCS12_SAFEBAG_free);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  const auto wrong_start = std::chrono::steady_clock::now();
  EXPECT_EQ(qelvo::Pkcs12ToHSM(pki.File("heavy.p12").c_str(), "wrong", &key, &key_len, &alg, &cert, &cert_len),
            D_AUTH_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - wrong_start, one_part / 2) << "a part was decrypted";

  pki.Issue("light", "/CN=light", "rsa:2048");
  RepeatedParts("light", 3, 2048);
  ASSERT_EQ(qelvo::Pkcs12ToHSM(pki.File("light.p12").c_str(), "pw", &key, &key_len, &alg, &cert, &cert_len), 0);
  EXPECT_EQ(alg, static_cast<uint32_t>(ALG_RSA_2048));
  DFree(key);
  DFree(cert);
}

}  // namespace
}  // namespace certs_test
