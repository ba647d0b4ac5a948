/*
 * Turns stored bytes into OpenSSL objects, trying DER before PEM. The list reader goes from PKCS
 * #7 to a run of PEM certificates and then to a single certificate, stopping at the first form
 * that yields something. The parsers report failure as null, and UseCertificate, which fetches the
 * object through the session's store, turns that into a Refusal.
 */
#include "certs/cert_objects.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <climits>

#include "core/errors.h"
#include "core/session.h"

namespace hsmemu::certs {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads the caller's memory without copying it, so the bytes must outlive it.
BioPtr MemBio(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// DER readers take a length as long; an empty or oversized input is no object.
template <class T, class Fn>
T* ReadDerWhole(std::span<const uint8_t> bytes, Fn d2i) {
  if (bytes.empty() || bytes.size() > LONG_MAX) return nullptr;
  // The reader advances this local pointer, so a later PEM attempt still starts at the first byte.
  const unsigned char* p = bytes.data();
  T* obj = d2i(nullptr, &p, static_cast<long>(bytes.size()));
  return obj;
}

}  // namespace

X509Ptr ParseCertificate(std::span<const uint8_t> bytes) {
  if (X509* x = ReadDerWhole<X509>(bytes, d2i_X509)) return X509Ptr(x);
  BioPtr bio = MemBio(bytes);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

CrlPtr ParseCrl(std::span<const uint8_t> bytes) {
  if (X509_CRL* c = ReadDerWhole<X509_CRL>(bytes, d2i_X509_CRL)) return CrlPtr(c);
  BioPtr bio = MemBio(bytes);
  if (!bio) return nullptr;
  return CrlPtr(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
}

CertStackPtr ParseCertificateList(std::span<const uint8_t> bytes) {
  CertStackPtr out(sk_X509_new_null());
  if (!out) return nullptr;
  // PKCS #7 certificate list, DER then PEM.
  PKCS7* p7 = ReadDerWhole<PKCS7>(bytes, d2i_PKCS7);
  if (!p7) {
    if (BioPtr bio = MemBio(bytes)) p7 = PEM_read_bio_PKCS7(bio.get(), nullptr, nullptr, nullptr);
  }
  if (p7) {
    // Borrowed from p7, and null when the message is not of the signed type or carries no
    // certificates.
    STACK_OF(X509)* certs = PKCS7_type_is_signed(p7) && p7->d.sign ? p7->d.sign->cert : nullptr;
    for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
      X509* x = sk_X509_value(certs, i);
      // Both p7 and the result free their certificates, so each one needs a reference of its own.
      if (X509_up_ref(x) != 1 || !sk_X509_push(out.get(), x)) {
        PKCS7_free(p7);
        return nullptr;
      }
    }
    PKCS7_free(p7);
    // Input that parsed as PKCS #7 ends here: without certificates the answer is null and the
    // other forms are not tried.
    return sk_X509_num(out.get()) > 0 ? std::move(out) : nullptr;
  }
  // A PEM bundle.
  if (BioPtr bio = MemBio(bytes)) {
    // Stops at the first read that yields no certificate, keeping those already read.
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (!sk_X509_push(out.get(), x)) {
        X509_free(x);
        return nullptr;
      }
    }
  }
  if (sk_X509_num(out.get()) > 0) return out;
  // One DER certificate.
  if (X509Ptr one = ParseCertificate(bytes)) {
    if (sk_X509_push(out.get(), one.get())) {
      // The stack owns the certificate after the push, so the pointer must let go of it.
      one.release();
      return out;
    }
  }
  return nullptr;
}

X509Ptr UseCertificate(Session& session, const std::string& name) {
  objects::Object o = objects::Store(session).Use(session.user(), name);
  // An object that holds a key is refused before its bytes are read as a certificate.
  if (!o.material || o.material->pkey() != nullptr) throw Refusal(err::kInvalidCertificate);
  X509Ptr cert = ParseCertificate(o.material->bytes());
  if (!cert) throw Refusal(err::kInvalidCertificate);
  return cert;
}

}  // namespace hsmemu::certs
