// The CMS of a PAdES signature: SignedData, detached, one signer with SHA-256 and the CAdES
// signing-certificate-v2 attribute, the signer's certificate and its issuers, and optionally an RFC 3161
// timestamp of the signature value as the unsigned attribute signatureTimeStampToken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/pdfsign/failure.h"
#include "core/pdfsign/p11_token.h"

namespace qelvo::http {
class CancelSource;
}

namespace fennik::pdfsign {

// Reads up to `room` bytes of the signed content into `out`; 0 at its end, negative on failure. The
// signature asks for large blocks (kContentBlock).
using ContentReader = std::function<long(char *out, size_t room)>;
inline constexpr size_t kContentBlock = 1 << 20;

// kNoSigner: no CMS object; kCancelled: `cancel` fired.
enum class CmsOutcome { kOk, kNoSigner, kSigningFailed, kTimestampFailed, kCancelled };

// Signs the content that `read` yields with the signer's key (the private-key operation runs on the
// token), asks `tsa_url` for a timestamp when it is not empty, and returns the DER of the ContentInfo.
// A `cancel` that fires stops the hashing and the timestamp's exchange.
CmsOutcome BuildCadesSignature(const SignerCredentials &signer, const ContentReader &read,
                               const std::string &tsa_url, qelvo::http::CancelSource *cancel,
                               std::vector<uint8_t> *der, Failure *failure);

}  // namespace fennik::pdfsign
