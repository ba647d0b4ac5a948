// Shared routines of the certificate operations: certificate decoding, the ASN.1 date conversions,
// the certificate-information record of certificate objects and the EC curve table.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "qelvolib.h"

namespace qelvo {

// ASN.1 time (UTCTime or GeneralizedTime) -> PKCS #11 date "YYYYMMDD" (no terminator). False for
// another type, a short text, non-digits or a month outside 1..12. UTCTime years below 50 are 20YY.
bool Asn1TimeToP11Date(const ASN1_TIME *time, char out[8]);
// ASN.1 time -> broken-down UTC time, normalised (weekday and day of the year filled in). Same
// failures as above.
bool Asn1TimeToP2CTime(const ASN1_TIME *time, P2C_TIME *out);

// Fills `info` from certificate bytes (DER, or PEM as everywhere else). On failure the record is left
// clean (as after DCleanCERT_X509_INFO). 0, D_CERTIFICATE_PARSE_FAILED, D_INTERNAL_ERROR or
// D_MEMORY_ALLOC.
int32_t X509ToCERT_X509_INFO(const uint8_t *cert, uint32_t cert_len, CERT_X509_INFO *info);

// What the HSM hands back for the caller to keep: the whole of the bytes must be one such object.
enum class DerKind {
  kCertificate,         // an X.509 certificate (DER, or PEM as certificate objects may hold it)
  kCertificateRequest,  // a PKCS #10 request
  kPkcs7,               // a PKCS #7 message
  kPkcs8,               // a PKCS #8 envelope, encrypted or plain
};
bool IsWholeDer(DerKind kind, const uint8_t *der, size_t len);
// A reply checked before an operation hands it on as its result: 0, or D_INVALID_RESPONSE (logged)
// when it is not one whole `kind`.
int32_t CheckReplyDer(const SESSION_CTX *session, DerKind kind, const uint8_t *der, size_t len);

// The curve alg_id whose DER object identifier (tag and length included) is a prefix of `bytes`
// (`exact`: equals `bytes`), searched in the table's order; 0 when none.
uint32_t CurveAlgIdOfOid(const uint8_t *bytes, size_t len, bool exact);

}  // namespace qelvo
