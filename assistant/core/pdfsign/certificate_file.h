// A certificate from a local file, PEM or DER.
#pragma once

#include <string>

#include "qelvo_common/ossl_ptr.h"

namespace fennik::pdfsign {

// Null when the file does not read or holds no certificate.
qelvo::ossl::X509Ptr ReadCertificateFile(const std::string &path);

}  // namespace fennik::pdfsign
