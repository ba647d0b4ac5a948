// Certificate encodings and the certificate requests that involve the HSM: DCertEncodingConvert,
// DGetHSMTLSCert and the CRL check DCRLCertCheck (request 27).
//
//   27 CRL check  {27, 99}  crl[33], certificate[33], verification certificate[33] -> empty reply
#include <openssl/x509.h>

#include <cstring>

#include "certs/certs_internal.h"
#include "conn/connection.h"
#include "conn/framing.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"

namespace qelvo {
namespace {

constexpr size_t kCrlNameField = 33;

int32_t ConvertCertificate(const uint8_t *cert, uint32_t cert_len, uint32_t out_format, uint8_t **out,
                           uint32_t *out_len) {
  if (out == nullptr || out_len == nullptr) {
    QLOG_ERROR(nullptr, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  X509 *x = nullptr;
  if (Bin2X509(cert, cert_len, &x) != 0) {
    QLOG_ERROR(nullptr, "Error decoding certificate.", D_INVALID_PARAM, "cert_len=%u", cert_len);
    return D_INVALID_PARAM;
  }
  const int32_t rv = ConvertX509(x, out_format, out, out_len);
  X509_free(x);
  return rv;
}

}  // namespace

extern "C" DAPI int32_t DCertEncodingConvert(const uint8_t *cert, uint32_t cert_len, uint32_t out_format,
                                             uint8_t **out, uint32_t *out_len, uint32_t reserved) {
  QLOG_ENTRY(nullptr, "cert_ptr=%p cert_len=%u out_format=%u out_ptr=%p out_len_ptr=%p reserved=%u",
             static_cast<const void *>(cert), cert_len, out_format, static_cast<void *>(out),
             static_cast<void *>(out_len), reserved);
  const int32_t rv = ConvertCertificate(cert, cert_len, out_format, out, out_len);
  QLOG_EXIT(nullptr, rv);
  return rv;
}

extern "C" DAPI int32_t DGetHSMTLSCert(const char *host, int32_t port, uint32_t out_format, uint8_t **out,
                                       uint32_t *out_len, uint32_t flags) {
  QLOG_ENTRY(nullptr, "host=\"%.128s\" port=%d out_format=%u out_ptr=%p out_len_ptr=%p flags=%u",
             host ? host : "NULL", port, out_format, static_cast<void *>(out), static_cast<void *>(out_len), flags);
  const int32_t rv = GetHSMTLSCertificate(host, port, out_format, out, out_len);
  QLOG_EXIT(nullptr, rv);
  return rv;
}

extern "C" DAPI int32_t DCRLCertCheck(HSESSIONCTX session, const char *crl, const char *cert_id,
                                      const char *verify_info) {
  QLOG_ENTRY(session, "session_ptr=%p crl=\"%.49s\" cert_id=\"%.49s\" verify_info=\"%.49s\"",
             static_cast<void *>(session), crl ? crl : "NULL", cert_id ? cert_id : "NULL",
             verify_info ? verify_info : "NULL");
  int32_t rv = CheckSessionHandle(session);
  if (rv == 0 && (crl == nullptr || cert_id == nullptr || verify_info == nullptr)) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameter cannot be NULL.", rv, nullptr);
  }
  uint8_t body[3 * kCrlNameField] = {};
  const char *names[] = {crl, cert_id, verify_info};
  for (int i = 0; rv == 0 && i < 3; ++i) {
    // The request has 33-byte fields: a longer name would name another object.
    const size_t n = strnlen(names[i], kCrlNameField);
    if (n == 0 || n >= kCrlNameField) {
      rv = D_INVALID_KEY_ID;
      QLOG_ERROR(session, "Invalid object name length.", rv, "name_len=%zu max_name_len=%zu", n, kCrlNameField - 1);
    } else {
      memcpy(body + i * kCrlNameField, names[i], n);
    }
  }
  if (rv == 0) {
    uint8_t *reply = nullptr;
    uint32_t reply_len = 0;
    rv = KeyExchange(session, 27, static_cast<int32_t>(sizeof(body)), body, sizeof(body), &reply, &reply_len,
                     "Can't execute operation.");
    SecureFree(reply);
  }
  QLOG_EXIT(session, rv);
  return rv;
}

}  // namespace qelvo
