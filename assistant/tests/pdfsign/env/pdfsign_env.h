// What the PDF signing tests sign with and check against: a throw-away PKI (a CA, signers, a timestamp
// authority), a SoftHSM token holding a signer's key and certificate (put in by pkcs11-tool), a loopback
// timestamp service answering through `openssl ts -reply`, PDFs made with libharu, and the outside
// checkers (pdfsig, qpdf, openssl).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/pdfsign/signer.h"
#include "https_test_server.h"
#include "support/settings_env.h"

namespace fennik::testing {

inline constexpr const char *kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char *kUser = "alice";
inline constexpr const char *kPassword = "pw";
inline constexpr const char *kHost = "127.0.0.1";
inline constexpr const char *kCertLabel = "ABCDEF123456_cer";

// One key and its certificate as files: PEM and DER.
struct TestIdentity {
  std::string cert_pem, key_pem, cert_der, key_der;
};

struct SigningPki {
  std::string ca_cert_pem, ca_cert_der;  // the CA of everything below (EC P-256)
  TestIdentity signer;         // "Alice Signer", RSA 2048, issued by the CA
  TestIdentity other_signer;   // "Bob Signer", RSA 2048, issued by the CA (signs with pdfsig)
  TestIdentity tsa;            // the timestamp authority, EC P-256, critical extended key usage timeStamping
  // Makes everything in `dir`. Throws std::runtime_error on failure.
  static SigningPki Create(const std::string &dir);
};

// A SoftHSM token (its own configuration and folder) whose user PIN is "alice:pw@127.0.0.1".
// SOFTHSM2_CONF names the configuration while the object lives.
class SoftToken {
 public:
  explicit SoftToken(const std::string &dir);
  // pkcs11-tool --write-object of the key and of the certificate, each with `label` and `id` (hex).
  void Import(const TestIdentity &identity, const std::string &key_label, const std::string &cert_label,
              const std::string &key_id, const std::string &cert_id);
  // A certificate alone (an issuer's).
  void ImportCertificate(const std::string &der_file, const std::string &label, const std::string &id);

 private:
  std::string dir_;
  ScopedEnv conf_;
};

// The tests' web server with a timestamp service at /tsa (see https_test_server.py), signing with the
// PKI's timestamp authority; its configuration and serial file live in `dir`.
qelvo_test::WebServer StartTsa(const std::string &dir, const SigningPki &pki);

// A loopback address and port where nothing listens.
std::string DeadUrl();

// A PDF made with libharu: `pages` pages of text in a base-14 font, each with `image_bytes` of image data.
void MakeHaruPdf(const std::string &path, int pages = 1, size_t image_bytes = 0);

// Runs a shell command; its exit code and its standard output and error joined.
struct CommandResult {
  int code = -1;
  std::string output;
};
CommandResult RunShell(const std::string &command);
std::string Quote(const std::string &text);

// The signatures of a signed PDF, from the file: each /ByteRange and its CMS (the hex string between the
// ranges, decoded), in file order.
struct FileSignature {
  std::vector<long long> byte_range;
  std::string cms;
  std::string signed_bytes;  // the bytes the ranges cover
};
std::vector<FileSignature> SignaturesInFile(const std::string &path);

// The timestamp token in a CMS's first signer's unsigned attributes (DER), empty when none.
std::string TimestampToken(const std::string &cms_der);
// SHA-256 of the first signer's signature value, as hex.
std::string SignatureValueSha256(const std::string &cms_der);

// A private home (settings, log) with the PKI, and a SoftHSM token holding Alice's key and certificate,
// both labelled kCertLabel with one CKA_ID.
struct SigningHome : SettingsHome {
  std::string dir = root() + "/work";
  SigningPki pki;
  SoftToken token;

  SigningHome();
  // A request for `pdf` as the signing dialog would make it, without a timestamp.
  pdfsign::SigningRequest Request(const std::string &pdf) const;
  // A two-page libharu sheet in `dir`.
  std::string HaruPdf(const std::string &name) const;
  // A document already signed by pdfsig with Bob's key from an NSS database (certutil, pk12util).
  std::string PdfsigSigned(const std::string &name) const;
};

// pdfsig's account of a document: how many signatures, how many "Signature is Valid.", and the last
// signature's lines.
struct PdfsigReport {
  int valid = 0, signatures = 0;
  std::string last_block;
};
PdfsigReport Pdfsig(const std::string &pdf);

}  // namespace fennik::testing
