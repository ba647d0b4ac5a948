/*
 * Builds two small certificate hierarchies with OpenSSL and writes most of the results to a fresh
 * temporary folder. Create issues each CA before the certificates it signs, turns keys and
 * certificates into PEM text, then stores the texts as files. The OpenSSL objects live only during
 * that call; the returned object holds strings and owns the folder. A non-empty dir marks that
 * ownership, which moves hand over and the destructor ends by deleting the folder.
 */
#include "test_pki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace hsmemu {

namespace {

// Owns both pointers and frees them on every exit, including exceptions; both free functions
// accept null. Pass it by reference, since a copy would free them twice.
struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Issued() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// The context tells OpenSSL which certificates the text value refers to: "hash" is computed from
// the subject's public key, so the key must be set before this is called. X509_add_ext stores a
// copy, hence the free afterwards.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a certificate for a new key; a null issuer makes it self-signed.
void Issue(Issued& out, const char* cn, const Issued* issuer, bool ca, const char* san) {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  if (out.key == nullptr || out.cert == nullptr) throw std::runtime_error("key generation failed");
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(out.cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 8 bytes as a DER integer; a first byte of 0xFF
  // becomes 0x7F and needs no leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(out.cert));
  BN_free(bn);
  // Valid from an hour ago, which tolerates a slightly slow clock, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 30L * 24 * 3600);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(out.cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // When self-signed, the certificate is its own issuer, so its subject name must already be set
  // before it is copied as the issuer name.
  X509* issuer_cert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
  AddExt(out.cert, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExt(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (ca) AddExt(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san != nullptr) AddExt(out.cert, issuer_cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all fields and extensions set above. The
  // result is the signature size, with 0 for failure.
  if (X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
}

std::string CertPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // The pointer refers to the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string Write(const std::string& dir, const char* name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace

TestPki TestPki::Create() {
  TestPki pki;
  std::string tmpl = (std::filesystem::temp_directory_path() / "hsm-pki-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Set before the steps that can throw, so that the folder is removed with pki if one of them
  // fails.
  pki.dir = tmpl;
  Issued ca, server, client, misnamed, other_ca, other_client;
  Issue(ca, "Test CA", nullptr, true, nullptr);
  Issue(server, "127.0.0.1", &ca, false, "IP:127.0.0.1,DNS:localhost");
  Issue(client, "client", &ca, false, nullptr);
  // Signed by the same CA as the server certificate, so its chain verifies and only a host name
  // check can reject it.
  Issue(misnamed, "evil.example", &ca, false, "DNS:evil.example");
  Issue(other_ca, "Other CA", nullptr, true, nullptr);
  Issue(other_client, "intruder", &other_ca, false, nullptr);
  pki.ca_cert_pem = CertPem(ca.cert);
  pki.server_cert_pem = CertPem(server.cert);
  pki.server_key_pem = KeyPem(server.key);
  pki.client_cert_pem = CertPem(client.cert);
  pki.client_key_pem = KeyPem(client.key);
  pki.misnamed_cert_pem = CertPem(misnamed.cert);
  pki.misnamed_key_pem = KeyPem(misnamed.key);
  pki.other_ca_cert_pem = CertPem(other_ca.cert);
  pki.other_client_cert_pem = CertPem(other_client.cert);
  pki.other_client_key_pem = KeyPem(other_client.key);
  pki.ca_cert_file = Write(pki.dir, "ca.pem", pki.ca_cert_pem);
  pki.server_cert_file = Write(pki.dir, "server.pem", pki.server_cert_pem);
  pki.server_key_file = Write(pki.dir, "server.key", pki.server_key_pem);
  pki.client_cert_file = Write(pki.dir, "client.pem", pki.client_cert_pem);
  pki.client_key_file = Write(pki.dir, "client.key", pki.client_key_pem);
  pki.misnamed_cert_file = Write(pki.dir, "misnamed.pem", pki.misnamed_cert_pem);
  pki.misnamed_key_file = Write(pki.dir, "misnamed.key", pki.misnamed_key_pem);
  pki.other_ca_cert_file = Write(pki.dir, "other-ca.pem", pki.other_ca_cert_pem);
  return pki;
}

// The members start out empty, so the assignment finds no old folder to delete.
TestPki::TestPki(TestPki&& other) noexcept { *this = std::move(other); }

// Deletes the folder held so far, then takes over the other's. Fields are moved one by one, so a
// new field must be added here too.
TestPki& TestPki::operator=(TestPki&& other) noexcept {
  if (this != &other) {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    // The source's dir must end up truly empty, which a plain move does not guarantee; otherwise
    // its destructor would delete the folder now owned here.
    dir = std::exchange(other.dir, "");
    ca_cert_pem = std::move(other.ca_cert_pem);
    ca_cert_file = std::move(other.ca_cert_file);
    server_cert_pem = std::move(other.server_cert_pem);
    server_key_pem = std::move(other.server_key_pem);
    server_cert_file = std::move(other.server_cert_file);
    server_key_file = std::move(other.server_key_file);
    client_cert_pem = std::move(other.client_cert_pem);
    client_key_pem = std::move(other.client_key_pem);
    client_cert_file = std::move(other.client_cert_file);
    client_key_file = std::move(other.client_key_file);
    misnamed_cert_pem = std::move(other.misnamed_cert_pem);
    misnamed_key_pem = std::move(other.misnamed_key_pem);
    misnamed_cert_file = std::move(other.misnamed_cert_file);
    misnamed_key_file = std::move(other.misnamed_key_file);
    other_ca_cert_pem = std::move(other.other_ca_cert_pem);
    other_ca_cert_file = std::move(other.other_ca_cert_file);
    other_client_cert_pem = std::move(other.other_client_cert_pem);
    other_client_key_pem = std::move(other.other_client_key_pem);
  }
  return *this;
}

TestPki::~TestPki() {
  if (!dir.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing a filesystem error from
    // the destructor; the result is ignored.
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace hsmemu
