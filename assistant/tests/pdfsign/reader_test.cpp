// The signature reader over documents signed by pdfsig and by the engine: counts, the certificates of
// each signature (the signer's first), integrity after a byte is changed, and what it refuses.
#include "core/pdfsign/reader.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <filesystem>

#include "core/app_log.h"
#include "pdfsign/env/pdfsign_env.h"

namespace fennik::pdfsign {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

std::string AsString(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Reading {
  int count = 0;
  std::vector<PdfSignatureInfo> signatures;
};

Reading ReadAll(const std::string &path) {
  Reading r;
  SignedPdfPtr doc;
  r.count = OpenSignedPdf(path, &doc);
  for (int i = 0; i < r.count; ++i) {
    PdfSignatureInfo info;
    EXPECT_EQ(ReadPdfSignature(doc.get(), i, &info), i);
    r.signatures.push_back(std::move(info));
  }
  CloseSignedPdf(&doc);
  EXPECT_EQ(doc, nullptr);
  return r;
}

TEST(PdfSignatureReader, OpenGivesTheCountOrWhyNot) {
  SettingsHome home;
  const std::string dir = home.root();
  MakeHaruPdf(dir + "/plain.pdf");
  WriteText(dir + "/notes.pdf", "just some text\n");
  WriteText(dir + "/empty.pdf", "");
  // Bytes after the last "%%EOF": read past within the last MiB, refused beyond it.
  WriteText(dir + "/tail.pdf", Slurp(dir + "/plain.pdf") + std::string(1000 * 1024, 'x'));
  WriteText(dir + "/long-tail.pdf", Slurp(dir + "/plain.pdf") + std::string(1 << 20, 'x'));
  fs::create_directories(dir + "/folder.pdf");
  const std::pair<std::string, int> table[] = {
      {dir + "/plain.pdf", 0},   {dir + "/notes.pdf", kNotPdf}, {dir + "/empty.pdf", kNotPdf},
      {dir + "/tail.pdf", 0},    {dir + "/long-tail.pdf", kNotPdf},
      {dir + "/folder.pdf", kCannotOpen}, {dir + "/missing.pdf", kCannotOpen}, {"", kCannotOpen},
  };
  for (const auto &[path, expected] : table) {
    SignedPdfPtr doc;
    EXPECT_EQ(OpenSignedPdf(path, &doc), expected) << path;
    EXPECT_EQ(doc == nullptr, expected < 0) << path;
    CloseSignedPdf(&doc);
  }
  PdfSignatureInfo info;
  EXPECT_EQ(ReadPdfSignature(nullptr, 0, &info), kNoSuchSignature);
  CloseSignedPdf(nullptr);
}

TEST(PdfSignatureReader, CertificatesOfPdfsigAndEngineSignatures) {
  SigningHome home;
  const std::string pdf = home.PdfsigSigned("two.pdf");
  ASSERT_EQ(SignPdfWithDevice(home.Request(pdf)), kSuccess) << Slurp(AppLogPath());

  const Reading r = ReadAll(pdf);
  ASSERT_EQ(r.count, 2);
  ASSERT_FALSE(r.signatures[0].certificates.empty());
  ASSERT_FALSE(r.signatures[1].certificates.empty());
  EXPECT_EQ(AsString(r.signatures[0].certificates[0]), Slurp(home.pki.other_signer.cert_der));
  EXPECT_EQ(AsString(r.signatures[1].certificates[0]), Slurp(home.pki.signer.cert_der));
  EXPECT_EQ(r.signatures[0].integrity, Integrity::kIntact);
  EXPECT_EQ(r.signatures[1].integrity, Integrity::kIntact);

  SignedPdfPtr doc;
  ASSERT_EQ(OpenSignedPdf(pdf, &doc), 2);
  PdfSignatureInfo info;
  EXPECT_EQ(ReadPdfSignature(doc.get(), 2, &info), kNoSuchSignature);
  EXPECT_EQ(ReadPdfSignature(doc.get(), -1, &info), kNoSuchSignature);
  EXPECT_EQ(ReadPdfSignature(doc.get(), 0, nullptr), kNoSuchSignature);
  CloseSignedPdf(&doc);
}

// One byte changed inside what a signature covers breaks that signature, and only the signatures that
// cover it.
TEST(PdfSignatureReader, ChangedByteShowsAsBroken) {
  SigningHome home;
  const std::string signed_pdf = home.PdfsigSigned("signed.pdf");
  ASSERT_EQ(SignPdfWithDevice(home.Request(signed_pdf)), kSuccess) << Slurp(AppLogPath());
  const std::string bytes = Slurp(signed_pdf);
  struct Case {
    const char *name;
    std::string marker;  // the first byte of its first match in the file is changed
    Integrity first, second;
  };
  const Case cases[] = {
      {"in the engine's revision", "(Informacao de Contato)", Integrity::kIntact, Integrity::kBroken},
      {"in the original document", "/Producer", Integrity::kBroken, Integrity::kBroken},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = bytes;
    const size_t at = changed.find(c.marker);
    ASSERT_NE(at, std::string::npos);
    changed[at + 1] ^= 0x01;
    const std::string path = home.dir + "/changed.pdf";
    WriteText(path, changed);
    const Reading r = ReadAll(path);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.signatures[0].integrity, c.first);
    EXPECT_EQ(r.signatures[1].integrity, c.second);
    EXPECT_EQ(AsString(r.signatures[1].certificates.at(0)), Slurp(home.pki.signer.cert_der)) << "still listed";
  }
}

// A CMS whose digest algorithm no one knows cannot be checked: the signature reads as broken, its
// certificates are still listed, and nothing of the check is left behind (the sanitiser's leak check sees to
// that at the end of the program).
TEST(PdfSignatureReader, UnknownDigestAlgorithmReadsAsBroken) {
  SigningHome home;
  const std::string pdf = home.PdfsigSigned("signed.pdf");
  std::string bytes = Slurp(pdf);
  // SHA-256's OID in /Contents' hex digits: its last byte becomes one that names no digest.
  const size_t at = bytes.find("0609608648016503040201");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 20] = '7';
  bytes[at + 21] = 'F';
  WriteText(pdf, bytes);
  const Reading r = ReadAll(pdf);
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(r.signatures[0].integrity, Integrity::kBroken);
  ASSERT_FALSE(r.signatures[0].certificates.empty());
  EXPECT_EQ(AsString(r.signatures[0].certificates[0]), Slurp(home.pki.other_signer.cert_der));
}

// With the issuer on the token the CMS carries it too, and DER orders the certificate set so that the
// (shorter) CA comes first; the reader still gives the signer first.
TEST(PdfSignatureReader, SignerFirstWhenTheCmsListsTheCaFirst) {
  SigningHome home;
  home.token.ImportCertificate(home.pki.ca_cert_der, "Fennik Test CA", "ca01");
  const std::string pdf = home.HaruPdf("chain.pdf");
  ASSERT_EQ(SignPdfWithDevice(home.Request(pdf)), kSuccess) << Slurp(AppLogPath());

  const auto in_file = SignaturesInFile(pdf);
  ASSERT_EQ(in_file.size(), 1u);
  const auto *p = reinterpret_cast<const unsigned char *>(in_file[0].cms.data());
  CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(in_file[0].cms.size()));
  ASSERT_NE(cms, nullptr);
  STACK_OF(X509) *certs = CMS_get1_certs(cms);
  ASSERT_EQ(sk_X509_num(certs), 2);
  unsigned char *der = nullptr;
  const int n = i2d_X509(sk_X509_value(certs, 0), &der);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(der), static_cast<size_t>(n)), Slurp(home.pki.ca_cert_der))
      << "the CMS lists the CA first";
  OPENSSL_free(der);
  sk_X509_pop_free(certs, X509_free);
  CMS_ContentInfo_free(cms);

  const Reading r = ReadAll(pdf);
  ASSERT_EQ(r.count, 1);
  ASSERT_EQ(r.signatures[0].certificates.size(), 2u);
  EXPECT_EQ(AsString(r.signatures[0].certificates[0]), Slurp(home.pki.signer.cert_der));
  EXPECT_EQ(AsString(r.signatures[0].certificates[1]), Slurp(home.pki.ca_cert_der));
  EXPECT_EQ(r.signatures[0].integrity, Integrity::kIntact);
}

TEST(PdfSignatureReader, CertificateSummary) {
  SettingsHome home;
  fs::create_directories(home.root() + "/pki");
  const SigningPki pki = SigningPki::Create(home.root() + "/pki");
  ScopedEnv tz("TZ", "UTC");
  tzset();
  const std::string der = Slurp(pki.signer.cert_der);
  const CertificateSummary s = CertificateValidityText(reinterpret_cast<const uint8_t *>(der.data()), der.size());
  // "notAfter=Jan 16 17:45:00 2027 GMT" in openssl's words.
  const std::string end = RunShell("date -u -d \"$(openssl x509 -noout -enddate -in " + Quote(pki.signer.cert_pem) +
                                   " | cut -d= -f2)\" +%d/%m/%Y").output;
  EXPECT_EQ(s.valid_until + "\n", end);
  EXPECT_EQ(s.subject, "CN=Alice Signer,O=Fennik Test");
  const CertificateSummary none = CertificateValidityText(reinterpret_cast<const uint8_t *>("xyz"), 3);
  EXPECT_EQ(none.valid_until, "");
  EXPECT_EQ(none.subject, "");
}

}  // namespace
}  // namespace fennik::pdfsign
