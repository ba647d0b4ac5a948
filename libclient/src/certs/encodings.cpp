// Certificate encodings and the certificate requests that involve the HSM: DCertEncodingConvert,
// DGetHSMTLSCert and the CRL check DCRLCertCheck (Op::kCrlCheck).
//
//   27 CRL check  {27, 99}  crl[33], certificate[33], verification certificate[33] -> empty reply
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>

#include <cstring>

#include "certs/certs_internal.h"
#include "conn/call.h"
#include "conn/connection.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// Decodes certificates to re-encode them, tests whether bytes are one whole DER object, and sends
// the HSM the request that checks a certificate against a CRL. The whole-object test rests on one
// template that each object kind calls with its own OpenSSL decoder, and CheckReplyDer turns its
// answer into a logged return code. The CRL check validates the session and its three names before
// anything is sent. This constant is the width of a name field in that request, terminator
// included, so names have at most 32 characters.
constexpr size_t kCrlNameField = 33;

// Undecodable input is reported as D_INVALID_PARAM, whatever code the decoder gave. The decoded
// certificate lives only for the conversion and is freed whether that succeeds or not.
int32_t ConvertCertificate(const uint8_t *cert, uint32_t cert_len, uint32_t out_format, uint8_t **out,
                           uint32_t *out_len) {
  if (int32_t rv = CheckNotNull(nullptr, out && out_len); rv != 0) return rv;
  X509 *x = nullptr;
  if (Bin2X509(cert, cert_len, &x) != 0) {
    QLOG_ERROR(nullptr, "Error decoding certificate.", D_INVALID_PARAM, "cert_len=%u", cert_len);
    return D_INVALID_PARAM;
  }
  const int32_t rv = ConvertX509(x, out_format, out, out_len);
  X509_free(x);
  return rv;
}

// One d2i of a whole object: it must parse and end exactly where the bytes end.
template <class T>
bool WholeObject(T *(*d2i)(T **, const unsigned char **, long), void (*free_fn)(T *), const uint8_t *der,
                 size_t len) {
  // d2i takes a signed long, so a larger size has to be refused before the cast.
  if (der == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX)) return false;
  const unsigned char *p = der;
  T *object = d2i(nullptr, &p, static_cast<long>(len));
  // d2i leaves `p` just behind the object it read. With one extra byte after a 300-byte object,
  // `p` stops at 300 while the end is 301, and the answer is false.
  const bool whole = object != nullptr && p == der + len;
  free_fn(object);
  return whole;
}

}  // namespace

bool IsWholeDer(DerKind kind, const uint8_t *der, size_t len) {
  bool whole = false;
  switch (kind) {
    case DerKind::kCertificate: {
      // A PEM text starts with a dash, a DER certificate with 0x30, so the first byte tells them
      // apart. The upper limit keeps the cast to 32 bits from cutting the length.
      if (der != nullptr && len > 0 && len <= UINT32_MAX && der[0] == '-') {
        X509 *x = nullptr;
        whole = Bin2X509(der, static_cast<uint32_t>(len), &x) == 0;
        X509_free(x);
      } else {
        whole = WholeObject<X509>(d2i_X509, X509_free, der, len);
      }
      break;
    }
    case DerKind::kCertificateRequest:
      whole = WholeObject<X509_REQ>(d2i_X509_REQ, X509_REQ_free, der, len);
      break;
    case DerKind::kPkcs7:
      whole = WholeObject<PKCS7>(d2i_PKCS7, PKCS7_free, der, len);
      break;
    case DerKind::kPkcs8:
      // The encrypted form is tried first, then the plain one. They cannot be confused: the first
      // starts with an algorithm identifier, the second with a version number.
      whole = WholeObject<X509_SIG>(d2i_X509_SIG, X509_SIG_free, der, len) ||
              WholeObject<PKCS8_PRIV_KEY_INFO>(d2i_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free, der, len);
      break;
  }
  // Failed decoding leaves entries in the thread's OpenSSL error queue, and a plain PKCS #8 key
  // leaves some even though it is accepted. Clearing them keeps later OpenSSL calls from reporting
  // them as their own.
  ERR_clear_error();
  return whole;
}

// Logs the kind and the length only, so no reply bytes, which may be a key, reach the log.
int32_t CheckReplyDer(const SESSION_CTX *session, DerKind kind, const uint8_t *der, size_t len) {
  if (IsWholeDer(kind, der, len)) return 0;
  QLOG_ERROR(session, "Invalid response.", D_INVALID_RESPONSE, "reason=\"damaged DER\" kind=%d data_len=%zu",
             static_cast<int>(kind), len);
  return D_INVALID_RESPONSE;
}

extern "C" DAPI int32_t DCertEncodingConvert(const uint8_t *cert, uint32_t cert_len, uint32_t out_format,
                                             uint8_t **out, uint32_t *out_len, uint32_t reserved) {
  ExportScope scope(QLOG_SITE, nullptr, "cert_ptr=%p cert_len=%u out_format=%u out_ptr=%p out_len_ptr=%p reserved=%u",
                    static_cast<const void *>(cert), cert_len, out_format, static_cast<void *>(out),
                    static_cast<void *>(out_len), reserved);
  return scope.Exit(ConvertCertificate(cert, cert_len, out_format, out, out_len));
}

extern "C" DAPI int32_t DGetHSMTLSCert(const char *host, int32_t port, uint32_t out_format, uint8_t **out,
                                       uint32_t *out_len, uint32_t flags) {
  ExportScope scope(QLOG_SITE, nullptr, "host=\"%.128s\" port=%d out_format=%u out_ptr=%p out_len_ptr=%p flags=%u",
                    Printable(host), port, out_format, static_cast<void *>(out), static_cast<void *>(out_len), flags);
  return scope.Exit(GetHSMTLSCertificate(host, port, out_format, out, out_len));
}

// Null pointers are refused before the names are measured. There is no output parameter: the
// verdict is the return code alone.
extern "C" DAPI int32_t DCRLCertCheck(HSESSIONCTX session, const char *crl, const char *cert_id,
                                      const char *verify_info) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p crl=\"%.49s\" cert_id=\"%.49s\" verify_info=\"%.49s\"",
                    static_cast<void *>(session), Printable(crl), Printable(cert_id), Printable(verify_info));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, crl && cert_id && verify_info); rv != 0) return scope.Exit(rv);
  Request req(Op::kCrlCheck);
  // The order of this list is the order of the fields in the request.
  for (const char *name : {crl, cert_id, verify_info}) {
    // The request has 33-byte fields: a longer name would name another object.
    const size_t n = strnlen(name, kCrlNameField);
    // strnlen stops at 33, so a name of 32 characters passes, while one of 33 or of 200 both give
    // 33 and are refused. An empty name is refused too.
    if (n == 0 || n >= kCrlNameField) {
      QLOG_ERROR(session, "Invalid object name length.", D_INVALID_KEY_ID, "name_len=%zu max_name_len=%zu", n,
                 kCrlNameField - 1);
      return scope.Exit(D_INVALID_KEY_ID);
    }
    req.body.TextField(name, kCrlNameField);
  }
  req.fail_msg = "Can't execute operation.";
  Reply reply;
  return scope.Exit(Call(session, req, &reply));
}

}  // namespace qelvo
