/*
 * Tries a file as PEM and then as DER, and leaves the OpenSSL error queue empty whatever the
 * result.
 */
#include "core/pdfsign/certificate_file.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace fennik::pdfsign {

qelvo::ossl::X509Ptr ReadCertificateFile(const std::string &path) {
  qelvo::ossl::BioPtr file(BIO_new_file(path.c_str(), "rb"));
  qelvo::ossl::X509Ptr cert;
  if (file) {
    cert.reset(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // The PEM attempt has moved the read position; DER has to start at the first byte.
      BIO_reset(file.get());
      cert.reset(d2i_X509_bio(file.get(), nullptr));
    }
  }
  ERR_clear_error();
  return cert;
}

}  // namespace fennik::pdfsign
