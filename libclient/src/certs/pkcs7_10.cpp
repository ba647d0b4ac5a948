// Structures the HSM builds with keys that never leave it: PKCS #10 certificate requests
// (DGeneratePKCS10CSR, request 44) and PKCS #7 signed messages (DPKCS7Sign, request 50).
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
#include <vector>

#include "conn/framing.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"

namespace qelvo {
namespace {

constexpr size_t kSubjectField = 2049;
constexpr size_t kShortField = 33;
constexpr size_t kLongField = 50;
constexpr int32_t kCsrShort = 2083;
constexpr int32_t kCsrLong = 2100;
constexpr int32_t kCsrWithHash = 2101;
constexpr uint32_t kPkcs7Head = 103;

// Sends a request and receives its payload into a DAlloc block (null and 0 for an empty reply).
int32_t Exchange(SESSION_CTX *session, const std::vector<uint8_t> &request, const uint8_t *tail, uint32_t tail_len,
                 uint8_t **reply, uint32_t *reply_len) {
  int32_t rv = SendRequest(session, request.data(), static_cast<uint32_t>(request.size()));
  if (rv >= 0 && tail_len > 0) {
    rv = SendRequest(session, tail, tail_len);
    if (rv < 0) {
      QLOG_ERROR(session, "Can't send data(content).", rv, nullptr);
      return rv;
    }
  } else if (rv < 0) {
    QLOG_ERROR(session, "Can't send data.", rv, nullptr);
    return rv;
  }
  PACKET_HEADER hdr{};
  rv = RecvDataInAlloc(session, &hdr, reply, reply_len);
  if (rv) {
    QLOG_ERROR(session, "Can't execute operation.", rv, nullptr);
    return rv;
  }
  if (*reply_len == 0) {
    DFree(*reply);
    *reply = nullptr;
  }
  return 0;
}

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
  if (key_id == nullptr || subject == nullptr || out_len == nullptr || out == nullptr) {
    QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  const uint8_t hash = static_cast<uint8_t>(param & 0xFF);
  const size_t id_len = BoundedNameLen(key_id);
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
  int32_t form = hash != 0 ? kCsrWithHash : id_len < kShortField ? kCsrShort : kCsrLong;
  const size_t id_field = form == kCsrShort ? kShortField : kLongField;
  std::vector<uint8_t> request(8 + static_cast<size_t>(form), 0);
  EncodeHeader(request.data(), 44, form);
  uint8_t *body = request.data() + 8;
  memcpy(body, key_id, id_len);
  body[id_field] = version;
  memcpy(body + id_field + 1, subject, subject_len);
  if (form == kCsrWithHash) body[id_field + 1 + kSubjectField] = hash;

  uint8_t *der = nullptr;
  uint32_t der_len = 0;
  int32_t rv = Exchange(session, request, nullptr, 0, &der, &der_len);
  if (rv != 0 || der == nullptr) return rv;  // an empty answer leaves the outputs untouched
  if (out_type == CERT_OUT_DER) {
    *out = der;
    *out_len = der_len;
    return 0;
  }
  if (out_type == CERT_OUT_PEM) {
    rv = CsrToPem(session, der, der_len, out, out_len);
  } else {
    rv = D_INVALID_TYPE;
    QLOG_ERROR(session, "Invalid Output type.", rv, "out_type=%u", out_type);
  }
  DFree(der);
  return rv;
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
  if (key_id == nullptr || key_cert == nullptr || sig_len == nullptr || sig == nullptr ||
      (content == nullptr && content_len > 0)) {
    QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  const long lens[] = {ShortNameLen(key_id, false), ShortNameLen(key_cert, false), ShortNameLen(certs, true)};
  for (long n : lens) {
    // The request has 33-byte name fields: a longer name would name another object.
    if (n < 0) {
      QLOG_ERROR(session, "Invalid object name length.", D_INVALID_KEY_ID, "max_name_len=%zu", kShortField - 1);
      return D_INVALID_KEY_ID;
    }
  }
  if (content_len > static_cast<uint32_t>(INT32_MAX) - kPkcs7Head) {
    QLOG_ERROR(session, "Invalid content length.", D_INVALID_DATA_LENGTH, "content_len=%u", content_len);
    return D_INVALID_DATA_LENGTH;
  }
  std::vector<uint8_t> request(8 + kPkcs7Head, 0);
  EncodeHeader(request.data(), 50, static_cast<int32_t>(content_len + kPkcs7Head));
  uint8_t *body = request.data() + 8;
  PutLE32(body, mode);
  memcpy(body + 4, key_id, static_cast<size_t>(lens[0]));
  memcpy(body + 4 + kShortField, key_cert, static_cast<size_t>(lens[1]));
  if (lens[2] > 0) memcpy(body + 4 + 2 * kShortField, certs, static_cast<size_t>(lens[2]));
  uint8_t *reply = nullptr;
  uint32_t reply_len = 0;
  int32_t rv = Exchange(session, request, content, content_len, &reply, &reply_len);
  if (rv == 0 && reply != nullptr) {
    *sig = reply;
    *sig_len = reply_len;
  }
  return rv;
}

}  // namespace

extern "C" DAPI int32_t DGeneratePKCS10CSR(HSESSIONCTX session, const char *key_id, uint8_t version, const char *dn,
                                           uint32_t out_type, uint32_t *out_len, uint8_t **out, uint32_t param) {
  QLOG_ENTRY(session, "session_ptr=%p key_id=\"%.49s\" version=%u dn=\"%.2048s\" out_type=%u out_len_ptr=%p out_ptr=%p param=%u",
             static_cast<void *>(session), key_id ? key_id : "NULL", version, dn ? dn : "NULL", out_type,
             static_cast<void *>(out_len), static_cast<void *>(out), param);
  int32_t rv = CheckSessionHandle(session);
  if (rv == 0) rv = GenerateCsr(session, key_id, version, dn, out_type, out_len, out, param);
  QLOG_EXIT(session, rv);
  return rv;
}

extern "C" DAPI int32_t DPKCS7Sign(HSESSIONCTX session, const char *key_id, const char *key_cert, const char *certs,
                                   uint32_t mode, const uint8_t *content, uint32_t content_len, uint32_t *sig_len,
                                   uint8_t **sig, uint32_t param) {
  QLOG_ENTRY(session,
             "session_ptr=%p key_id=\"%.49s\" key_cert=\"%.49s\" certs=\"%.49s\" mode=0x%X content_ptr=%p "
             "content_len=%u sig_len_ptr=%p sig_ptr=%p param=%u",
             static_cast<void *>(session), key_id ? key_id : "NULL", key_cert ? key_cert : "NULL",
             certs ? certs : "NULL", mode, static_cast<const void *>(content), content_len,
             static_cast<void *>(sig_len), static_cast<void *>(sig), param);
  int32_t rv = CheckSessionHandle(session);
  if (rv == 0) rv = Pkcs7Sign(session, key_id, key_cert, certs, mode, content, content_len, sig_len, sig);
  QLOG_EXIT(session, rv);
  return rv;
}

}  // namespace qelvo
