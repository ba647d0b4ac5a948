/*
 * Makes throw-away certificates with OpenSSL and writes them as files, which command-line tools
 * run through RunShell then load into a SoftHSM token, serve timestamps with or sign PDFs with.
 * SigningHome ties this together in a fixed order: work folder, PKI, token, then the import of
 * Alice's key and certificate. The reading half goes the other way: SignaturesInFile cuts the CMS
 * out of a signed PDF, and TimestampToken and SignatureValueSha256 take that CMS apart. Set-up
 * failures throw, while the readers answer with empty results when a CMS does not parse or holds
 * no signer.
 */
#include "pdfsign/env/pdfsign_env.h"

#include <arpa/inet.h>
#include <hpdf.h>
#include <netinet/in.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <regex>
#include <stdexcept>

#include "qelvo_common/hex.h"
#include "qelvo_common/ossl_ptr.h"

namespace fennik::testing {
namespace {

using qelvo::ossl::PkeyPtr;
using qelvo::ossl::X509Ptr;

// Stops the set-up at the call that failed. MakeHaruPdf uses it too, so its errors also carry the
// "test PKI: " prefix.
void Check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

PkeyPtr NewRsaKey() {
  PkeyPtr key(EVP_RSA_gen(2048));
  Check(key != nullptr, "RSA key");
  return key;
}

PkeyPtr NewEcKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key");
  return key;
}

// With no configuration database behind the context, `value` must be a complete literal such as
// "critical,CA:TRUE", not a reference to a section. X509_add_ext stores a copy, so the extension
// made here is still ours to free.
void AddExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed: it takes its own name as the issuer's, serves
// as its own extension context and is signed with its own key. With an issuer, `issuer_key` must
// be the key of that issuer. Serials have to differ under one CA, hence 1 to 4 in Create.
X509Ptr NewCert(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key, long serial,
                const std::vector<std::pair<int, const char *>> &extensions) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back keeps the certificate valid for a checker whose clock is slightly
  // behind; it ends 30 * 24 * 3600 = 2592000 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Fennik Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509 *signer = issuer != nullptr ? issuer : cert.get();
  // "hash" is computed from the certificate's public key, so X509_set_pubkey has to come first.
  // "keyid" on the next line copies the issuer's subject key identifier, which the CA got from
  // this same line when it was made.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  for (const auto &[nid, value] : extensions) AddExtension(cert.get(), signer, nid, value);
  // The signature covers the names, dates, key and extensions, so it comes last: a field changed
  // afterwards would invalidate it. X509_sign returns the signature's length, or 0 on failure.
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void WriteFile(const std::string &path, const std::string &bytes) { WriteText(path, bytes); }

std::string CertPem(X509 *cert) {
  qelvo::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char *data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO goes away.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// For "alice" the files are alice.crt, alice.key, alice.crt.der and alice.key.der, given in the
// order of TestIdentity's fields. The PEM pair goes to openssl, the DER pair to pkcs11-tool.
TestIdentity Save(const std::string &dir, const std::string &name, X509 *cert, EVP_PKEY *key) {
  TestIdentity id{dir + "/" + name + ".crt", dir + "/" + name + ".key", dir + "/" + name + ".crt.der",
                  dir + "/" + name + ".key.der"};
  WriteFile(id.cert_pem, CertPem(cert));
  FILE *f = fopen(id.key_pem.c_str(), "w");
  // No cipher and no passphrase: the key is stored unencrypted, so the tools can load it without a
  // prompt.
  Check(f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key file");
  fclose(f);
  unsigned char *der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  int n = i2d_X509(cert, &der);
  WriteFile(id.cert_der, std::string(reinterpret_cast<char *>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  f = fopen(id.key_der.c_str(), "wb");
  Check(f != nullptr && i2d_PKCS8PrivateKey_fp(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key DER");
  fclose(f);
  return id;
}

}  // namespace

// The CA comes first because its name and key go into the other three certificates. Its key is not
// saved, so nothing more can be issued under this CA once Create returns. `dir` must already
// exist.
SigningPki SigningPki::Create(const std::string &dir) {
  SigningPki pki;
  PkeyPtr ca_key = NewEcKey();
  X509Ptr ca = NewCert("Fennik Test CA", ca_key.get(), nullptr, nullptr, 1,
                       {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  pki.ca_cert_pem = dir + "/ca.crt";
  WriteFile(pki.ca_cert_pem, CertPem(ca.get()));
  pki.ca_cert_der = dir + "/ca.crt.der";
  unsigned char *der = nullptr;
  const int n = i2d_X509(ca.get(), &der);
  WriteFile(pki.ca_cert_der, std::string(reinterpret_cast<char *>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  const std::vector<std::pair<int, const char *>> signing = {{NID_key_usage, "critical,digitalSignature,nonRepudiation"}};
  PkeyPtr alice_key = NewRsaKey();
  X509Ptr alice = NewCert("Alice Signer", alice_key.get(), ca.get(), ca_key.get(), 2, signing);
  pki.signer = Save(dir, "alice", alice.get(), alice_key.get());
  PkeyPtr bob_key = NewRsaKey();
  X509Ptr bob = NewCert("Bob Signer", bob_key.get(), ca.get(), ca_key.get(), 3, signing);
  pki.other_signer = Save(dir, "bob", bob.get(), bob_key.get());
  PkeyPtr tsa_key = NewEcKey();
  // `openssl ts` refuses a signer certificate whose extended key usage is not timeStamping alone
  // and critical.
  X509Ptr tsa = NewCert("Fennik Test TSA", tsa_key.get(), ca.get(), ca_key.get(), 4,
                        {{NID_key_usage, "critical,digitalSignature"}, {NID_ext_key_usage, "critical,timeStamping"}});
  pki.tsa = Save(dir, "tsa", tsa.get(), tsa_key.get());
  return pki;
}

// conf_ is initialised before the body runs, so the child processes started here and by the
// imports inherit SOFTHSM2_CONF and work on this token, not on one of the machine's own.
SoftToken::SoftToken(const std::string &dir) : dir_(dir + "/softhsm"), conf_("SOFTHSM2_CONF", dir + "/softhsm2.conf") {
  std::filesystem::create_directories(dir_ + "/tokens");
  WriteText(dir + "/softhsm2.conf",
            "directories.tokendir = " + dir_ + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
  // --free picks the first slot without a token, so no slot number has to be known. The PIN joins
  // the same user, password and host that SigningHome::Request puts in a request.
  const auto r = RunShell(std::string("softhsm2-util --init-token --free --label fennik --so-pin 12345678 --pin ") +
                     Quote(std::string(kUser) + ":" + kPassword + "@" + kHost));
  if (r.code != 0) throw std::runtime_error("softhsm2-util: " + r.output);
}

// Two separate runs, the key first; if the second fails, the key stays in the token without its
// certificate. The ids go to the shell unquoted and must be plain hex: "0a0b" stands for the two
// bytes 0x0a and 0x0b.
void SoftToken::Import(const TestIdentity &identity, const std::string &key_label, const std::string &cert_label,
                       const std::string &key_id, const std::string &cert_id) {
  const std::string tool = std::string("pkcs11-tool --module ") + kSoftHsmModule + " --login --pin " +
                           Quote(std::string(kUser) + ":" + kPassword + "@" + kHost);
  auto r = RunShell(tool + " --write-object " + Quote(identity.key_der) + " --type privkey --id " + key_id + " --label " +
               Quote(key_label));
  if (r.code != 0) throw std::runtime_error("pkcs11-tool (key): " + r.output);
  r = RunShell(tool + " --write-object " + Quote(identity.cert_der) + " --type cert --id " + cert_id + " --label " +
          Quote(cert_label));
  if (r.code != 0) throw std::runtime_error("pkcs11-tool (certificate): " + r.output);
}

void SoftToken::ImportCertificate(const std::string &der_file, const std::string &label, const std::string &id) {
  const auto r = RunShell(std::string("pkcs11-tool --module ") + kSoftHsmModule + " --login --pin " +
                          Quote(std::string(kUser) + ":" + kPassword + "@" + kHost) + " --write-object " +
                          Quote(der_file) + " --type cert --id " + id + " --label " + Quote(label));
  if (r.code != 0) throw std::runtime_error("pkcs11-tool (certificate): " + r.output);
}

// The configuration holds paths, not contents, so the PKI's files must stay in place while the
// server answers.
qelvo_test::WebServer StartTsa(const std::string &dir, const SigningPki &pki) {
  const std::string config = dir + "/tsa.cnf";
  // `openssl ts` reads this number and writes back the next one for each token, so that tokens get
  // different serials.
  WriteText(dir + "/tsaserial", "01\n");
  WriteText(config, "[ tsa ]\ndefault_tsa = fennik_tsa\n[ fennik_tsa ]\n"
                    "serial = " + dir + "/tsaserial\n"
                    "signer_cert = " + pki.tsa.cert_pem + "\n"
                    "certs = " + pki.ca_cert_pem + "\n"
                    "signer_key = " + pki.tsa.key_pem + "\n"
                    "signer_digest = sha256\n"
                    "default_policy = 1.2.3.4.1\n"
                    "digests = sha256, sha384, sha512\n"
                    "accuracy = secs:1\n"
                    "ess_cert_id_alg = sha256\n");
  qelvo_test::WebServerOptions options;
  options.tsa_config = config;
  return qelvo_test::WebServer::Start(options);
}

std::string DeadUrl() {
  // A port taken and given back: nothing listens there.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialising leaves the port at 0, which asks the kernel to choose an unused one;
  // getsockname then tells which, in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/tsa";
}

void MakeHaruPdf(const std::string &path, int pages, size_t image_bytes) {
  HPDF_Doc pdf = HPDF_New(nullptr, nullptr);
  Check(pdf != nullptr, "libharu");
  HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
  HPDF_Font font = HPDF_GetFont(pdf, "Helvetica", "WinAnsiEncoding");
  // Image data that does not compress, as a scanned page's would not.
  std::vector<HPDF_BYTE> pixels(image_bytes);
  // A xorshift generator with a fixed seed gives the same bytes on each run. The seed must not be
  // zero, since shifts and XORs would then yield nothing but zeros.
  uint32_t x = 2463534242u;
  for (auto &b : pixels) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<HPDF_BYTE>(x);
  }
  // The image is a square with three bytes a pixel, its side rounded down: 1000 bytes make 333
  // pixels, so the side is 18 and 972 bytes are used. Under 3 bytes the side is 0 and the pages
  // carry text alone.
  const HPDF_UINT side = image_bytes > 0 ? static_cast<HPDF_UINT>(std::sqrt(static_cast<double>(image_bytes / 3))) : 0;
  for (int p = 0; p < pages; ++p) {
    HPDF_Page page = HPDF_AddPage(pdf);
    HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    HPDF_Page_BeginText(page);
    HPDF_Page_SetFontAndSize(page, font, 14);
    HPDF_Page_TextOut(page, 60, 780, ("Contrato de teste, pagina " + std::to_string(p + 1)).c_str());
    HPDF_Page_EndText(page);
    if (side > 0) {
      HPDF_Image image = HPDF_LoadRawImageFromMem(pdf, pixels.data() + (p % 7), side, side, HPDF_CS_DEVICE_RGB, 8);
      // PDF coordinates start at the lower left, so the image spans heights 200 to 600 and stays
      // below the text at 780.
      HPDF_Page_DrawImage(page, image, 60, 200, 400, 400);
    }
  }
  // The status is kept until the document is freed, because Check throws on failure.
  const HPDF_STATUS saved = HPDF_SaveToFile(pdf, path.c_str());
  HPDF_Free(pdf);
  Check(saved == HPDF_OK, "libharu save");
}

// The redirection is appended to the text, so in a pipeline or a list it applies to the last
// command. A failed popen leaves the defaults, code -1 and no output, which callers testing for a
// nonzero code take as a failure.
CommandResult RunShell(const std::string &command) {
  CommandResult r;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  // A command ended by a signal has no exit code and gives -1; a program the shell cannot find
  // gives 127.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Quote(const std::string &text) {
  std::string q = "'";
  // A quote cannot be escaped inside single quotes, so the text is closed, an escaped quote added
  // and the text reopened: it's becomes 'it'\''s'.
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Searches the raw bytes without parsing the PDF's objects. The first range is taken from the
// start of the file whatever its first number says.
std::vector<FileSignature> SignaturesInFile(const std::string &path) {
  const std::string pdf = Slurp(path);
  std::vector<FileSignature> out;
  static const std::regex kRange(R"(/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\])");
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), kRange); it != std::sregex_iterator(); ++it) {
    FileSignature sig;
    for (int i = 1; i <= 4; ++i) sig.byte_range.push_back(std::stoll((*it)[i].str()));
    const auto &br = sig.byte_range;
    // Skips a match whose second range runs past the end of the file or leaves no gap after the
    // first.
    if (br[2] + br[3] > static_cast<long long>(pdf.size()) || br[2] <= br[1]) continue;
    sig.signed_bytes = pdf.substr(0, static_cast<size_t>(br[1])) + pdf.substr(static_cast<size_t>(br[2]), static_cast<size_t>(br[3]));
    // The gap holds the hex string with its angle brackets. With [0 1000 1202 500] the "<" is at
    // 1000 and the ">" at 1201, so 1202 - 1000 - 2 = 200 digits from 1001 on give 100 bytes.
    std::string hex = pdf.substr(static_cast<size_t>(br[1]) + 1, static_cast<size_t>(br[2] - br[1] - 2));
    std::vector<uint8_t> bytes(hex.size() / 2);
    if (qelvo::HexStringToBytes(hex.c_str(), bytes.data())) sig.cms.assign(bytes.begin(), bytes.end());
    // The room is zero-padded after the DER: keep what the DER's own length says.
    const auto *p = reinterpret_cast<const unsigned char *>(sig.cms.data());
    // Parsing moves `p` just past the structure, so its distance from the start is the length to
    // keep. If parsing fails, the padded bytes stay; if the hex did not decode, the CMS is empty.
    // The signature is listed in both cases.
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.cms.size()));
    if (cms != nullptr) sig.cms.resize(static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(sig.cms.data())));
    CMS_ContentInfo_free(cms);
    out.push_back(std::move(sig));
  }
  return out;
}

namespace {
// Accepts null, so callers can pass on a failed parse unchecked. The signer belongs to `cms` and
// must not be used after that is freed.
CMS_SignerInfo *FirstSigner(CMS_ContentInfo *cms) {
  STACK_OF(CMS_SignerInfo) *signers = cms != nullptr ? CMS_get0_SignerInfos(cms) : nullptr;
  return signers != nullptr && sk_CMS_SignerInfo_num(signers) > 0 ? sk_CMS_SignerInfo_value(signers, 0) : nullptr;
}
}  // namespace

std::string TimestampToken(const std::string &cms_der) {
  const auto *p = reinterpret_cast<const unsigned char *>(cms_der.data());
  CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cms_der.size()));
  std::string token;
  CMS_SignerInfo *si = FirstSigner(cms);
  const int at = si != nullptr ? CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1) : -1;
  if (at >= 0) {
    ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, at), 0);
    // OpenSSL keeps a SEQUENCE value in its encoded form, tag and length included, so these bytes
    // are the token's whole DER. They are copied before the CMS is freed.
    if (value != nullptr && value->type == V_ASN1_SEQUENCE) {
      token.assign(reinterpret_cast<const char *>(value->value.sequence->data), static_cast<size_t>(value->value.sequence->length));
    }
  }
  CMS_ContentInfo_free(cms);
  return token;
}

// A signature timestamp covers the signature value, not the document, so this is the hash to look
// for in a SHA-256 token's message imprint.
std::string SignatureValueSha256(const std::string &cms_der) {
  const auto *p = reinterpret_cast<const unsigned char *>(cms_der.data());
  CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cms_der.size()));
  std::string hex;
  if (CMS_SignerInfo *si = FirstSigner(cms)) {
    const ASN1_OCTET_STRING *sig = CMS_SignerInfo_get0_signature(si);
    unsigned char md[32];
    EVP_Digest(sig->data, static_cast<size_t>(sig->length), md, nullptr, EVP_sha256(), nullptr);
    char text[2 * sizeof md + 1];
    qelvo::BytesToLowerHex(md, sizeof md, text);
    hex = text;
  }
  CMS_ContentInfo_free(cms);
  return hex;
}

// The comma expression creates the folder before SigningPki::Create writes into it. Members are
// initialised as declared, dir, pki, token, so `dir` is ready for the token.
SigningHome::SigningHome()
    : pki((std::filesystem::create_directories(root() + "/work"), SigningPki::Create(root() + "/work"))), token(dir) {
  token.Import(pki.signer, kCertLabel, kCertLabel, "0a0b", "0a0b");
}

// key_name lacks the "_cer" ending that cert_object_name has, whereas in the token the key and the
// certificate both carry it.
pdfsign::SigningRequest SigningHome::Request(const std::string &pdf) const {
  pdfsign::SigningRequest r;
  r.pdf_path = pdf;
  r.user = kUser;
  r.password = kPassword;
  r.key_name = "ABCDEF123456";
  r.cert_object_name = kCertLabel;
  r.host = kHost;
  r.filter_name = "Assistente do HSM/Fennik";
  r.cert_text = "Alice Signer";
  r.provider_path = kSoftHsmModule;
  return r;
}

std::string SigningHome::HaruPdf(const std::string &name) const {
  const std::string path = dir + "/" + name;
  MakeHaruPdf(path, 2);
  return path;
}

std::string SigningHome::PdfsigSigned(const std::string &name) const {
  const std::string nss = dir + "/nss";
  std::filesystem::create_directories(nss);
  const std::string unsigned_pdf = HaruPdf(name + ".unsigned.pdf");
  const std::string path = dir + "/" + name;
  // The order matters: the database must exist before pk12util fills it, and the PKCS#12 file
  // before it is imported. The name "bob" given to openssl becomes the NSS nickname by which
  // pdfsig finds the key.
  for (const std::string &cmd : {
           "certutil -N -d sql:" + Quote(nss) + " --empty-password",
           "openssl pkcs12 -export -in " + Quote(pki.other_signer.cert_pem) + " -inkey " +
               Quote(pki.other_signer.key_pem) + " -out " + Quote(dir + "/bob.p12") + " -passout pass:p12 -name bob",
           "pk12util -i " + Quote(dir + "/bob.p12") + " -d sql:" + Quote(nss) + " -W p12",
           "pdfsig -nssdir sql:" + Quote(nss) + " -add-signature -nick bob " + Quote(unsigned_pdf) + " " + Quote(path),
       }) {
    const auto r = RunShell(cmd);
    if (r.code != 0) throw std::runtime_error(cmd + ": " + r.output);
  }
  return path;
}

// -nocert leaves out the validation of the certificate, which comes from a CA nobody trusts, and
// -no-ocsp the online revocation check. The exit code is not looked at: output without the
// expected phrases gives zero counts.
PdfsigReport Pdfsig(const std::string &pdf) {
  const auto r = RunShell("pdfsig -nocert -no-ocsp " + Quote(pdf));
  PdfsigReport report;
  size_t at = 0;
  while ((at = r.output.find("Signature #", at)) != std::string::npos) {
    ++report.signatures;
    // Overwritten at each heading, so after the loop it runs from the last signature's heading to
    // the end of the output.
    report.last_block = r.output.substr(at);
    ++at;
  }
  for (size_t p = 0; (p = r.output.find("Signature is Valid.", p)) != std::string::npos; ++p) ++report.valid;
  return report;
}

}  // namespace fennik::testing
