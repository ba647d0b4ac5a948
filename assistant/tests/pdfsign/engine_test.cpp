// The signing engine end to end against an independent PKCS #11 module (SoftHSM, key and certificate put
// in by pkcs11-tool) and a loopback timestamp service, every signed file checked by pdfsig, qpdf and
// openssl; and every failure leaving the document byte for byte as it was.
#include "core/pdfsign/signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "core/app_log.h"
#include "pdfsign/env/pdfsign_env.h"
#include "qelvo_common/http_client.h"
#include "support/settings_env.h"

namespace fennik::pdfsign {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

// The engine's working copies are hidden files beside the document.
size_t HiddenFiles(const std::string &dir) {
  size_t n = 0;
  for (const auto &entry : fs::directory_iterator(dir)) n += entry.path().filename().string().front() == '.';
  return n;
}

// The engine's own signature, checked with openssl: the CMS over its byte ranges, the attribute
// signingCertificateV2, and, when there is one, the timestamp token against the TSA's CA.
void ExpectOpensslAccepts(const SigningHome &home, const FileSignature &sig, bool timestamped) {
  const std::string cms = home.dir + "/sig.der", content = home.dir + "/content.bin";
  WriteText(cms, sig.cms);
  WriteText(content, sig.signed_bytes);
  auto r = RunShell("openssl cms -verify -binary -noverify -inform DER -in " + Quote(cms) + " -content " + Quote(content) +
               " -out /dev/null");
  EXPECT_EQ(r.code, 0) << r.output;
  r = RunShell("openssl cms -cmsout -print -inform DER -in " + Quote(cms));
  EXPECT_NE(r.output.find("signingCertificateV2"), std::string::npos);
  EXPECT_NE(r.output.find("sha256"), std::string::npos);
  const std::string token = TimestampToken(sig.cms);
  ASSERT_EQ(!token.empty(), timestamped);
  if (!timestamped) return;
  WriteText(home.dir + "/token.der", token);
  r = RunShell("openssl ts -verify -token_in -in " + Quote(home.dir + "/token.der") + " -digest " +
          SignatureValueSha256(sig.cms) + " -CAfile " + Quote(home.pki.ca_cert_pem) + " -untrusted " +
          Quote(home.pki.tsa.cert_pem));
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("Verification: OK"), std::string::npos) << r.output;
}

TEST(PdfSigningEngine, SignedInputsPassPdfsigQpdfAndOpenssl) {
  SigningHome home;
  auto tsa = StartTsa(home.dir, home.pki);
  struct Input {
    const char *name;
    std::function<std::string()> make;
    int earlier_signatures;
    bool timestamp;
  };
  const Input inputs[] = {
      {"libharu sheet", [&] { return home.HaruPdf("sheet.pdf"); }, 0, false},
      {"object streams",
       [&] {
         const std::string path = home.dir + "/objstm.pdf";
         const auto r = RunShell("qpdf --object-streams=generate " + Quote(home.HaruPdf("objstm.src.pdf")) + " " + Quote(path));
         EXPECT_EQ(r.code, 0) << r.output;
         return path;
       },
       0, true},
      {"signed by pdfsig", [&] { return home.PdfsigSigned("pdfsig.pdf"); }, 1, true},
  };
  for (const Input &input : inputs) {
    SCOPED_TRACE(input.name);
    const std::string pdf = input.make();
    const std::string before = Slurp(pdf);
    SigningRequest request = home.Request(pdf);
    if (input.timestamp) request.tsa_url = tsa.Origin("127.0.0.1") + "/tsa";
    ASSERT_EQ(SignPdfWithDevice(request), kSuccess) << Slurp(AppLogPath());

    const std::string after = Slurp(pdf);
    EXPECT_EQ(after.compare(0, before.size(), before), 0) << "an incremental update keeps every earlier byte";
    const PdfsigReport report = Pdfsig(pdf);
    EXPECT_EQ(report.signatures, input.earlier_signatures + 1);
    EXPECT_EQ(report.valid, report.signatures) << "earlier signatures stay valid";
    EXPECT_NE(report.last_block.find("Signer Certificate Common Name: Alice Signer"), std::string::npos);
    EXPECT_NE(report.last_block.find("Signature Type: ETSI.CAdES.detached"), std::string::npos);
    EXPECT_NE(report.last_block.find("Signing Hash Algorithm: SHA-256"), std::string::npos);
    EXPECT_NE(report.last_block.find("Total document signed"), std::string::npos);
    const auto qpdf = RunShell("qpdf --check " + Quote(pdf));
    EXPECT_EQ(qpdf.code, 0) << qpdf.output;

    const auto signatures = SignaturesInFile(pdf);
    ASSERT_EQ(signatures.size(), static_cast<size_t>(input.earlier_signatures + 1));
    ExpectOpensslAccepts(home, signatures.back(), input.timestamp);
    // The dictionary's entries, as written (a name escapes its blanks and "/").
    const std::string update = after.substr(before.size());
    for (const char *entry : {"/Filter/Assistente#20do#20HSM#2FFennik", "/SubFilter/ETSI.CAdES.detached",
                              "/ContactInfo(Informacao de Contato)", "/Name(Autor da Assinatura)", "/Reason(Alice Signer)"}) {
      EXPECT_NE(update.find(entry), std::string::npos) << entry;
    }
    EXPECT_EQ(update.find("/Location"), std::string::npos) << "no extra text, no entry";
  }
  EXPECT_EQ(tsa.Requests(), (std::vector<std::string>{"POST /tsa", "POST /tsa"})) << "no timestamp, no request";
}

// What the token holds or how the certificate is named changes which key signs, never whether it does.
TEST(PdfSigningEngine, ChoosesCertificateByLabelAndKeyByIdOrModulus) {
  struct Case {
    const char *name;
    const char *key_id;
    const char *cert_object_name;
  };
  const Case cases[] = {
      {"owner-qualified name", "0a0b", "joao/ABCDEF123456_cer"},
      {"key with another CKA_ID", "7777", kCertLabel},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SettingsHome settings;
    const std::string dir = settings.root() + "/work";
    fs::create_directories(dir);
    const SigningPki pki = SigningPki::Create(dir);
    SoftToken token(dir);
    // A decoy first: a certificate labelled alike in another case, with its own key.
    token.Import(pki.other_signer, "abcdef123456_cer", "abcdef123456_cer", "0c0c", "0c0c");
    token.Import(pki.signer, "ABCDEF123456", kCertLabel, c.key_id, "0a0b");
    const std::string pdf = dir + "/doc.pdf";
    MakeHaruPdf(pdf);
    SigningRequest r;
    r.pdf_path = pdf;
    r.user = kUser;
    r.password = kPassword;
    r.host = kHost;
    r.cert_object_name = c.cert_object_name;
    r.provider_path = kSoftHsmModule;
    ASSERT_EQ(SignPdfWithDevice(r), kSuccess) << Slurp(AppLogPath());
    const PdfsigReport report = Pdfsig(pdf);
    EXPECT_EQ(report.valid, 1);
    EXPECT_NE(report.last_block.find("Common Name: Alice Signer"), std::string::npos);
    EXPECT_NE(Slurp(pdf).find("/Filter/Adobe.PPKLite"), std::string::npos) << "the default filter";
  }
}

// The signed copy takes the document's place whole: its mode stays, and a link keeps pointing at it.
TEST(PdfSigningEngine, ReplacesTheDocumentKeepingModeAndLinks) {
  SigningHome home;
  const std::string real = home.HaruPdf("real.pdf");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  const std::string link = home.dir + "/link.pdf";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(SignPdfWithDevice(home.Request(link)), kSuccess) << Slurp(AppLogPath());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(FileMode(real), 0640u);
  EXPECT_EQ(Pdfsig(real).valid, 1);
  EXPECT_EQ(HiddenFiles(home.dir), 0u) << "no copy left behind";
}

TEST(PdfSigningEngine, FailuresLeaveTheDocumentAsItWas) {
  SigningHome home;
  auto tsa = StartTsa(home.dir, home.pki);
  const std::string pdf = home.HaruPdf("doc.pdf");
  const std::string text = home.dir + "/notes.pdf";
  WriteText(text, "not a PDF at all\n");
  const std::string folder = home.dir + "/folder.pdf";
  fs::create_directories(folder);

  struct Case {
    const char *name;
    std::function<void(SigningRequest &)> change;
    int32_t expected;
  };
  const Case cases[] = {
      {"TSA down", [&](SigningRequest &r) { r.tsa_url = DeadUrl(); }, kTimestampFailed},
      {"TSA rejection", [&](SigningRequest &r) { r.tsa_url = tsa.Origin("127.0.0.1") + "/tsa/reject"; }, kTimestampFailed},
      {"TSA empty reply", [&](SigningRequest &r) { r.tsa_url = tsa.Origin("127.0.0.1") + "/tsa/empty"; }, kTimestampFailed},
      {"TSA reply as text", [&](SigningRequest &r) { r.tsa_url = tsa.Origin("127.0.0.1") + "/tsa/text"; }, kTimestampFailed},
      {"TSA status 500", [&](SigningRequest &r) { r.tsa_url = tsa.Origin("127.0.0.1") + "/status/500"; }, kTimestampFailed},
      {"wrong password", [](SigningRequest &r) { r.password = "bad"; }, kLoginFailed},
      {"empty host", [](SigningRequest &r) { r.host.clear(); }, kLoginFailed},
      {"a folder", [&](SigningRequest &r) { r.pdf_path = folder; }, kCannotOpen},
      {"not a PDF", [&](SigningRequest &r) { r.pdf_path = text; }, kNotPdf},
      {"no such certificate", [](SigningRequest &r) { r.cert_object_name = "FFFFFFFFFFFF_cer"; }, kSigningFailed},
      {"no module path", [](SigningRequest &r) { r.provider_path.clear(); }, kNoModulePath},
      {"module missing", [&](SigningRequest &r) { r.provider_path = home.dir + "/libnothing.so"; }, kNoSession},
  };
  const std::string original = Slurp(pdf), original_text = Slurp(text);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SigningRequest r = home.Request(pdf);
    c.change(r);
    EXPECT_EQ(SignPdfWithDevice(r), c.expected) << Slurp(AppLogPath());
    EXPECT_EQ(Slurp(pdf), original);
    EXPECT_EQ(Slurp(text), original_text);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(HiddenFiles(home.dir), 0u) << "no copy left behind";
  }
}

// What follows a document's last "%%EOF" in its file: a line end or nothing (the update then starts a line
// of its own), bytes that are kept in the signed file and left out of what the PDF library reads, or so
// many that the file is refused without being searched (the library would look for the marker one byte at
// a time from the end).
TEST(PdfSigningEngine, BytesAfterTheEndMarker) {
  SigningHome home;
  std::string junk;
  for (uint32_t x = 2463534242u; junk.size() < (1 << 20) + 1;) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    junk += static_cast<char>('a' + x % 26);  // no "%%EOF" in it
  }
  struct Case {
    const char *name;
    std::function<std::string(const std::string &)> tail;  // the file from the PDF's own bytes
    int32_t expected;
  };
  const Case cases[] = {
      {"no line end after the marker", [](const std::string &pdf) { return pdf.substr(0, pdf.find_last_not_of("\r\n") + 1); }, kSuccess},
      {"half a MiB after the marker", [&](const std::string &pdf) { return pdf + junk.substr(0, 512 * 1024); }, kSuccess},
      {"the marker just within the last MiB",
       [&](const std::string &pdf) { return pdf.substr(0, pdf.rfind("%%EOF") + 5) + junk.substr(0, (1 << 20) - 5); }, kSuccess},
      {"the marker further than a MiB from the end", [&](const std::string &pdf) { return pdf + junk; }, kNotPdf},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = home.HaruPdf("tail.pdf");
    WriteText(pdf, c.tail(Slurp(pdf)));
    const std::string before = Slurp(pdf);
    ASSERT_EQ(SignPdfWithDevice(home.Request(pdf)), c.expected) << Slurp(AppLogPath());
    const std::string after = Slurp(pdf);
    EXPECT_EQ(after.compare(0, before.size(), before), 0) << "every byte of the file is kept";
    EXPECT_EQ(HiddenFiles(home.dir), 0u);
    if (c.expected != kSuccess) {
      EXPECT_EQ(after, before);
      continue;
    }
    const size_t start = before.back() == '\n' ? before.size() : before.size() + 1;
    EXPECT_EQ(after.at(start - 1), '\n') << "the update starts a line";
    EXPECT_TRUE(std::regex_search(after.substr(start, 16), std::regex("^[0-9]+ 0 obj"))) << after.substr(start, 16);
    const PdfsigReport report = Pdfsig(pdf);
    EXPECT_EQ(report.signatures, 1);
    EXPECT_EQ(report.valid, 1) << report.last_block;
    EXPECT_NE(report.last_block.find("Total document signed"), std::string::npos);
    const auto qpdf = RunShell("qpdf --check " + Quote(pdf));
    EXPECT_EQ(qpdf.code, 0) << qpdf.output;
  }
}

// A signing waiting on a timestamp service that never answers ends when it is cancelled from another
// thread, and leaves the document as it was.
TEST(PdfSigningEngine, CancelStopsTheSigningAndKeepsTheDocument) {
  SigningHome home;
  auto tsa = StartTsa(home.dir, home.pki);
  const std::string pdf = home.HaruPdf("doc.pdf");
  const std::string before = Slurp(pdf);
  SigningRequest r = home.Request(pdf);
  r.tsa_url = tsa.Origin("127.0.0.1") + "/hang";
  qelvo::http::CancelSource cancel;
  std::thread user([&] {
    EXPECT_TRUE(tsa.WaitForRequests(1));
    cancel.Cancel();
  });
  EXPECT_EQ(SignPdfWithDevice(r, &cancel), kSigningFailed);
  user.join();
  EXPECT_EQ(Slurp(pdf), before);
  EXPECT_EQ(HiddenFiles(home.dir), 0u);
  EXPECT_NE(Slurp(AppLogPath()).find("cancelled by the user"), std::string::npos);
}

}  // namespace
}  // namespace fennik::pdfsign
