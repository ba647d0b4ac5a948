/*
 * Builds the two OpenSSL server contexts, which share one certificate and key, from the instance's
 * options. The constructor loads the certificate and key from files or makes a self-signed pair,
 * keeps the certificate as PEM, then configures a context without client certificates and one that
 * demands them. During a handshake on the second context a callback reads the user table under the
 * state mutex, so a certificate bound later counts without a restart. Setup errors end in an
 * exception that carries OpenSSL's queued messages.
 */
#include "core/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <stdexcept>

#include "core/emulator.h"

namespace hsmemu {

REGISTER_HSM_OPTION("tls-cert", "", "PEM file of the server certificate (made at start when not given)");
REGISTER_HSM_OPTION("tls-key", "", "PEM file of the server's private key (with --tls-cert)");
REGISTER_HSM_OPTION("tls-key-type", "rsa", "key of a made certificate: rsa (2048 bits) or ec (P-256)");
REGISTER_HSM_OPTION("tls-max", "1.3", "highest TLS version: 1.2 or 1.3 (the lowest is 1.2)");
REGISTER_HSM_OPTION("tls-ciphers", "ALL:!aNULL:!eNULL", "OpenSSL cipher list for TLS 1.2");
REGISTER_HSM_OPTION("client-ca", "", "PEM file of the CA that certificate logins (type word 3) must chain to");
REGISTER_HSM_OPTION("tls-cert-out", "", "file to write the server certificate (PEM) to at start");

// Takes every error off this thread's OpenSSL queue, oldest first, and joins them with "; ".
// Draining matters: a stale entry would otherwise show up in the message of a later, unrelated
// failure.
std::string OpenSslError() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Deleter>;

// Does not return. Callers that hold a raw SSL_CTX free it first, since nothing else would after
// the throw.
void Fail(const std::string& what) { throw std::runtime_error(what + ": " + OpenSslError()); }

// Fills both `key` and `cert`, or throws. The result is its own issuer, so a client has to trust
// this very certificate, for example through --tls-cert-out.
void MakeCertificate(const std::string& key_type, const std::string& name, Ptr<EVP_PKEY>& key, Ptr<X509>& cert) {
  if (key_type == "ec") {
    key.reset(EVP_EC_gen("P-256"));
  } else if (key_type == "rsa") {
    key.reset(EVP_RSA_gen(2048));
  } else {
    throw std::runtime_error("--tls-key-type must be rsa or ec");
  }
  if (!key) Fail("cannot make the server key");
  cert.reset(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Keeps the random serial below 2^63, so its DER form needs no extra leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour in the past, so a client whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // OpenSSL refuses a common name over 64 characters, so a longer instance name is cut.
  std::string cn = name.empty() ? "hsm-emulator" : name.substr(0, 64);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("HSM Emulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (san) {
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
  }
  // Comes last because the signature covers all the fields set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Fail("cannot sign the server certificate");
}

// A client certificate is accepted when it chains to --client-ca or when it is, byte for byte, the
// certificate bound to some user (request 62); the login then checks that it is that user's.
int AcceptCaOrBoundCertificate(int preverify_ok, X509_STORE_CTX* store) {
  // Returning 1 lets the handshake go on even after a failed chain check. The fallback below looks
  // at the client's own certificate, whichever certificate in the chain the error was reported
  // for.
  if (preverify_ok == 1) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  int n = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
  if (n <= 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  Emulator& emu = Emu();
  // The handshake runs this callback, so a thread must not hold the state mutex while it performs
  // one.
  std::shared_lock lock(emu.state().mutex());
  for (auto& [name, u] : emu.state().users)
    if (!u.certificate.empty() && u.certificate == bytes) return 1;
  return 0;
}

// The caller owns the returned context. The context takes its own references to `key` and `cert`,
// so the caller may free those afterwards.
SSL_CTX* NewContext(Emulator& emu, EVP_PKEY* key, X509* cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) Fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  const std::string& max = emu.Option("tls-max");
  if (max == "1.2") {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  } else if (max != "1.3") {
    SSL_CTX_free(ctx);
    throw std::runtime_error("--tls-max must be 1.2 or 1.3");
  }
  // This list does not touch the TLS 1.3 suites, which OpenSSL configures separately.
  if (SSL_CTX_set_cipher_list(ctx, emu.Option("tls-ciphers").c_str()) != 1) {
    SSL_CTX_free(ctx);
    Fail("--tls-ciphers");
  }
  // Lets a blocking read carry on after handshake records instead of returning early without data.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The last check catches a key that does not belong to the certificate at start rather than in
  // the first handshake.
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    Fail("server certificate and key");
  }
  return ctx;
}

}  // namespace

TlsServer::TlsServer(Emulator& emu) {
  Ptr<EVP_PKEY> key;
  Ptr<X509> cert;
  const std::string& cert_file = emu.Option("tls-cert");
  const std::string& key_file = emu.Option("tls-key");
  if (!cert_file.empty()) {
    Ptr<BIO> cb(BIO_new_file(cert_file.c_str(), "r"));
    if (!cb) Fail("cannot open --tls-cert " + cert_file);
    cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!cert) Fail("cannot read --tls-cert " + cert_file);
    // Without --tls-key the certificate file must hold the private key as well.
    Ptr<BIO> kb(BIO_new_file((key_file.empty() ? cert_file : key_file).c_str(), "r"));
    if (!kb) Fail("cannot open --tls-key");
    key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!key) Fail("cannot read --tls-key");
  } else {
    MakeCertificate(emu.Option("tls-key-type"), emu.Option("name"), key, cert);
  }
  {
    Ptr<BIO> mem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(mem.get(), cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(mem.get(), &data);
    // `data` points into the BIO's buffer, so the text is copied before `mem` goes out of scope.
    cert_pem_.assign(data, static_cast<size_t>(n));
  }
  plain_ = NewContext(emu, key.get(), cert.get());
  const std::string& ca = emu.Option("client-ca");
  client_ = NewContext(emu, key.get(), cert.get());
  if (!ca.empty()) {
    if (SSL_CTX_load_verify_locations(client_, ca.c_str(), nullptr) != 1) Fail("cannot read --client-ca " + ca);
    // These names go to the client in the certificate request to help it choose; trust comes from
    // the verify locations above. The context takes ownership of the list.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
    if (names) SSL_CTX_set_client_CA_list(client_, names);
  }
  // Set even without --client-ca: a certificate bound to a user can then still be accepted through
  // the callback.
  SSL_CTX_set_verify(client_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptCaOrBoundCertificate);
  const std::string& out = emu.Option("tls-cert-out");
  if (!out.empty()) {
    // Written beside the target and then renamed, so a reader waiting for the file does not see
    // half a certificate.
    std::string tmp = out + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(cert_pem_.data(), 1, cert_pem_.size(), f) != cert_pem_.size() || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), out.c_str()) != 0) {
      throw std::runtime_error("cannot write --tls-cert-out " + out);
    }
  }
}

TlsServer::~TlsServer() {
  SSL_CTX_free(plain_);
  SSL_CTX_free(client_);
}

}  // namespace hsmemu
