// Structures the HSM builds with keys that never leave it: PKCS #10 certificate requests
// (DGeneratePKCS10CSR, Op::kCsr) and PKCS #7 signed messages (DPKCS7Sign, Op::kPkcs7Sign).
//
//   44 CSR          {44, 2083}  key_id[33], uint8 version, subject[2049]
//                   {44, 2100}  key_id[50], uint8 version, subject[2049]
//                   {44, 2101}  key_id[50], uint8 version, subject[2049], uint8 hash
//                   reply: the request in DER
//   50 PKCS #7      {50, content length + 103}  uint32 flags, key_id[33], key_cert[33], certs[33];
//                   then the content; reply: the signed message
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "certs/certs_internal.h"
#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

constexpr size_t kSubjectField = 2049;
constexpr size_t kShortField = 33;
constexpr size_t kLongField = 50;
constexpr uint32_t kPkcs7Head = 103;

// The DER request as PEM text (no terminating NUL) in a DAlloc block.
int32_t CsrToPem(SESSION_CTX *session, const uint8_t *der, uint32_t der_len, uint8_t **out, uint32_t *out_len) {
  const unsigned char *p = der;
  X509_REQ *req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der_len));
  if (req == nullptr) {
    QLOG_ERROR(session, "Could not decode X509 Certificate Request.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  BIO *bio = BIO_new(BIO_s_mem());
  const bool written = bio != nullptr && PEM_write_bio_X509_REQ(bio, req) == 1;
  X509_REQ_free(req);
  char *text = nullptr;
  const long n = written ? BIO_get_mem_data(bio, &text) : 0;
  if (n <= 0 || text == nullptr) {
    BIO_free(bio);
    QLOG_ERROR(session, "Could not encode X509 Certificate Request in PEM format.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  auto *block = static_cast<uint8_t *>(DAlloc(static_cast<uint32_t>(n)));
  if (block == nullptr) {
    BIO_free(bio);
    QLOG_ERROR(session, "Cannot allocate CSR memory.", D_MEMORY_ALLOC, "requested_size=%ld", n);
    return D_MEMORY_ALLOC;
  }
  memcpy(block, text, static_cast<size_t>(n));
  BIO_free(bio);
  *out = block;
  *out_len = static_cast<uint32_t>(n);
  return 0;
}

int32_t GenerateCsr(SESSION_CTX *session, const char *key_id, uint8_t version, const char *subject, uint32_t out_type,
                    uint32_t *out_len, uint8_t **out, uint32_t param) {
  if (int32_t rv = CheckNotNull(session, key_id && subject && out_len && out); rv != 0) return rv;
  const uint8_t hash = static_cast<uint8_t>(param & 0xFF);
  const size_t id_len = ByteWriter::NameLen(key_id);
  // Every form has room for names of at most 49 characters: a longer one is refused, never cut.
  if (id_len == 0 || id_len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%zu", id_len,
               kMaxObjectIdLen);
    return D_INVALID_KEY_ID;
  }
  const size_t subject_len = strnlen(subject, kSubjectField);
  if (subject_len >= kSubjectField) {
    QLOG_ERROR(session, "Invalid subject length.", D_INVALID_DATA_LENGTH, "max_subject_len=%zu", kSubjectField - 1);
    return D_INVALID_DATA_LENGTH;
  }
  // The form is told by the body size: 2083 (33-byte name), 2100 (50-byte name), 2101 (with the hash).
  Request req(Op::kCsr);
  req.body.TextField(key_id, hash == 0 && id_len < kShortField ? kShortField : kLongField);
  req.body.U8(version);
  req.body.TextField(subject, kSubjectField);
  if (hash != 0) req.body.U8(hash);
  req.fail_msg = "Can't execute operation.";
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  if (reply.size() == 0) return 0;  // an empty answer leaves the outputs untouched
  if (int32_t rv = CheckReplyDer(session, DerKind::kCertificateRequest, reply.data(), reply.size()); rv != 0) {
    return rv;
  }
  if (out_type == CERT_OUT_DER) {
    *out_len = reply.size();
    *out = reply.Release();
    return 0;
  }
  if (out_type == CERT_OUT_PEM) return CsrToPem(session, reply.data(), reply.size(), out, out_len);
  QLOG_ERROR(session, "Invalid Output type.", D_INVALID_TYPE, "out_type=%u", out_type);
  return D_INVALID_TYPE;
}

// A name for a 33-byte field: 1 to 32 characters (0 when absent and `optional`). -1 when it does not fit.
long ShortNameLen(const char *name, bool optional) {
  if (name == nullptr) return optional ? 0 : -1;
  const size_t n = strnlen(name, kShortField);
  if (n >= kShortField || (n == 0 && !optional)) return -1;
  return static_cast<long>(n);
}

int32_t Pkcs7Sign(SESSION_CTX *session, const char *key_id, const char *key_cert, const char *certs, uint32_t mode,
                  const uint8_t *content, uint32_t content_len, uint32_t *sig_len, uint8_t **sig) {
  if (int32_t rv = CheckNotNull(session, key_id && key_cert && sig_len && sig && (content || content_len == 0));
      rv != 0) {
    return rv;
  }
  for (long n : {ShortNameLen(key_id, false), ShortNameLen(key_cert, false), ShortNameLen(certs, true)}) {
    // The request has 33-byte name fields: a longer name would name another object.
    if (n < 0) {
      QLOG_ERROR(session, "Invalid object name length.", D_INVALID_KEY_ID, "max_name_len=%zu", kShortField - 1);
      return D_INVALID_KEY_ID;
    }
  }
  if (content_len > kMaxPayload - kPkcs7Head) {
    QLOG_ERROR(session, "Invalid content length.", D_INVALID_DATA_LENGTH, "content_len=%u", content_len);
    return D_INVALID_DATA_LENGTH;
  }
  Request req(Op::kPkcs7Sign);
  req.body.U32(mode);
  req.body.TextField(key_id, kShortField);
  req.body.TextField(key_cert, kShortField);
  req.body.TextField(certs, kShortField);
  req.body.Bytes(content, content_len);
  req.fail_msg = "Can't execute operation.";
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  if (reply.size() > 0) {  // an empty answer leaves the outputs untouched
    if (int32_t rv = CheckReplyDer(session, DerKind::kPkcs7, reply.data(), reply.size()); rv != 0) return rv;
    *sig_len = reply.size();
    *sig = reply.Release();
  }
  return 0;
}

}  // namespace

extern "C" DAPI int32_t DGeneratePKCS10CSR(HSESSIONCTX session, const char *key_id, uint8_t version, const char *dn,
                                           uint32_t out_type, uint32_t *out_len, uint8_t **out, uint32_t param) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p key_id=\"%.49s\" version=%u dn=\"%.2048s\" out_type=%u out_len_ptr=%p out_ptr=%p "
                    "param=%u",
                    static_cast<void *>(session), Printable(key_id), version, Printable(dn), out_type,
                    static_cast<void *>(out_len), static_cast<void *>(out), param);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(GenerateCsr(session, key_id, version, dn, out_type, out_len, out, param));
}

extern "C" DAPI int32_t DPKCS7Sign(HSESSIONCTX session, const char *key_id, const char *key_cert, const char *certs,
                                   uint32_t mode, const uint8_t *content, uint32_t content_len, uint32_t *sig_len,
                                   uint8_t **sig, uint32_t param) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p key_id=\"%.49s\" key_cert=\"%.49s\" certs=\"%.49s\" mode=0x%X content_ptr=%p "
                    "content_len=%u sig_len_ptr=%p sig_ptr=%p param=%u",
                    static_cast<void *>(session), Printable(key_id), Printable(key_cert), Printable(certs), mode,
                    static_cast<const void *>(content), content_len, static_cast<void *>(sig_len),
                    static_cast<void *>(sig), param);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(Pkcs7Sign(session, key_id, key_cert, certs, mode, content, content_len, sig_len, sig));
}

}  // namespace qelvo
