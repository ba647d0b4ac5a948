// Certificates, certificate lists and revocation lists as the object store keeps them: the bytes of a
// certificate (13), PKCS #7 (14) or CRL (15) object may be DER or PEM. These readers turn them into
// OpenSSL objects for the certificate requests (27, 44, 50).
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <span>
#include <string>

#include "objects/store.h"

namespace hsmemu {
class Session;
}

namespace hsmemu::certs {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct CrlDeleter {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
struct CertStackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlDeleter>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackDeleter>;

// One certificate, DER or PEM; null when the bytes hold none.
X509Ptr ParseCertificate(std::span<const uint8_t> bytes);
// A CRL, DER or PEM; null when the bytes hold none.
CrlPtr ParseCrl(std::span<const uint8_t> bytes);
// Every certificate of a PKCS #7 certificate list (DER or PEM), of a PEM bundle or of one DER
// certificate; null when none is found.
CertStackPtr ParseCertificateList(std::span<const uint8_t> bytes);

// The caller's object `name` for use (missing 5004, blocked 5124), read as a certificate: 5030 when its
// bytes hold none.
X509Ptr UseCertificate(Session& session, const std::string& name);

}  // namespace hsmemu::certs
