// PKCS #8 envelopes of the HSM (requests 45 and 48) opened and made by `openssl pkcs8`, and PKCS #12
// files written here and read by `openssl pkcs12`, or made by `openssl pkcs12 -export` and read here.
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
};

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
  // Only RSA keys are taken.
  pki.Issue("ecp12", "/CN=ec", "ec -pkeyopt ec_paramgen_curve:P-256");
  Ossl("openssl pkcs12 -export -in ecp12.pem -inkey ecp12.key -passout pass:pw -out ec.p12");
  EXPECT_EQ(qelvo::Pkcs12ToHSM(pki.File("ec.p12").c_str(), "pw", &key, &key_len, &alg, &cert, &cert_len),
            D_INTERNAL_ERROR);
}

}  // namespace
}  // namespace certs_test
