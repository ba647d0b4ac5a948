// XML signatures: DSignXml (request 5001) carries a document to the HSM and brings it back signed;
// DVerifySignedXmlEx and DVerifySignedXml (request 5002) bring back the HSM's verdict on one.
#include <cstring>

#include "conn/call.h"
#include "crypto/hash_ctx.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"

namespace qelvo {
namespace {

// Must equal the bytes SignXml appends besides the document and the filter, since CheckDocument
// adds it to their lengths to test the request size. A field added to the request has to be added
// here too.
constexpr uint32_t kSignFixed = 2 * kIdFieldShort + 1 + 4 + 4;  // 75: names, hash code, two lengths
constexpr uint32_t kVerifyFixed = kIdFieldShort + 4 + 4;        // 41: name, two lengths
// The top bit says that a CRL name follows the filter, so a real filter length has to stay below
// 0x80000000.
constexpr uint32_t kCrlNamed = 0x80000000u;                     // in the filter length word

// The hash code of the request for a hash handle's algorithm; 0 for algorithms the HSM does not take.
uint8_t XmlHashCode(uint32_t alg_id) {
  // SignXml treats 0 as a refusal and returns before building the request, so 0 is not sent as a
  // code.
  switch (alg_id) {
    case ALG_MD5: return 1;
    case ALG_SHA1: return 2;
    case ALG_SHA2_256: return 3;
    default: return 0;
  }
}

// A name for a 33-byte field: 1 to 32 characters. D_INVALID_KEY_ID otherwise (a longer name would be
// cut into another object's name).
int32_t CheckShortName(const SESSION_CTX *session, const char *name, const char *what) {
  // The scan stops after 33 bytes, so a longer or unterminated name is not read further and is
  // logged with name_len=33. A null name counts as length 0 and fails like an empty one.
  const size_t n = name ? strnlen(name, kIdFieldShort) : 0;
  if (n == 0 || n >= kIdFieldShort) {
    QLOG_ERROR(session, "Invalid object name length.", D_INVALID_KEY_ID, "object=%s name_len=%zu max_name_len=%zu",
               what, n, kIdFieldShort - 1);
    return D_INVALID_KEY_ID;
  }
  return 0;
}

// Document and filter: present when they have bytes, and together small enough for one request.
int32_t CheckDocument(const SESSION_CTX *session, uint32_t doc_len, const uint8_t *doc, uint32_t filter_len,
                      const uint8_t *filter, uint32_t fixed) {
  // A null pointer is accepted with length 0, so a caller without a filter can pass null and 0.
  if (int32_t rv = CheckNotNull(session, (doc || doc_len == 0) && (filter || filter_len == 0)); rv != 0) return rv;
  // The sum is made in 64 bits because two 32-bit lengths could wrap: 0xFFFFFFFF plus 2 would come
  // out as 1 and pass. The extra kIdFieldShort leaves room for the CRL name of a verify request;
  // for signing it is only margin.
  if (static_cast<uint64_t>(doc_len) + filter_len + fixed + kIdFieldShort > kMaxPayload) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "doc_len=%u filter_len=%u", doc_len,
               filter_len);
    return D_INVALID_DATA_LENGTH;
  }
  return 0;
}

// Runs the local checks before a request is built, and the first one that fails decides the code.
// The key must not be null, which DSignXml checks first; a null session inside the key is caught
// by CheckSessionState.
int32_t SignXml(KEY_CTX *key, HASH_CTX *hash, const char *cert_id, uint32_t doc_len, const uint8_t *doc,
                uint32_t filter_len, const uint8_t *filter, uint32_t *signed_len, uint8_t **signed_doc) {
  SESSION_CTX *session = key->session;
  if (int32_t rv = CheckSessionState(session); rv != 0) return rv;
  if (hash == nullptr) {
    QLOG_ERROR(session, "Invalid hash.", D_INVALID_HASH, nullptr);
    return D_INVALID_HASH;
  }
  const uint8_t hash_code = XmlHashCode(hash->alg_id);
  if (hash_code == 0) {
    QLOG_ERROR(session, "Invalid hash algorithm.", D_INVALID_ALG_ID, "hash_alg_id=%u", hash->alg_id);
    return D_INVALID_ALG_ID;
  }
  if (int32_t rv = CheckNotNull(session, cert_id && signed_len && signed_doc); rv != 0) return rv;
  // The request refers to the key by its object name, so a key without one cannot be used. Testing
  // this before CheckShortName gives D_INVALID_KEY instead of the D_INVALID_KEY_ID meant for bad
  // names.
  if (key->object_id[0] == '\0') {
    QLOG_ERROR(session, "Invalid key.", D_INVALID_KEY, "reason=\"no HSM object\"");
    return D_INVALID_KEY;
  }
  if (int32_t rv = CheckShortName(session, key->object_id, "key"); rv != 0) return rv;
  if (int32_t rv = CheckShortName(session, cert_id, "certificate"); rv != 0) return rv;
  if (int32_t rv = CheckDocument(session, doc_len, doc, filter_len, filter, kSignFixed); rv != 0) return rv;

  Request req(Op::kSignXml);
  // The order of these appends is the layout of the request. Each variable part comes straight
  // after its own length, so the two must be moved or changed together.
  req.body.TextField(key->object_id, kIdFieldShort).TextField(cert_id, kIdFieldShort).U8(hash_code);
  req.body.U32(doc_len).Bytes(doc, doc_len).U32(filter_len).Bytes(filter, filter_len);
  req.fail_msg = "Can't process this request.";
  Reply reply;
  // The outputs are written only after the call has succeeded, so on failure they keep the
  // caller's values. The size is taken before Release() gives up the buffer, which then belongs to
  // the caller.
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  *signed_len = reply.size();
  *signed_doc = reply.Release();
  return 0;
}

// Unlike SignXml it does not check the session, so the caller must have done so.
int32_t VerifyXml(SESSION_CTX *session, const char *certs_id, uint32_t doc_len, const uint8_t *doc,
                  uint32_t filter_len, const uint8_t *filter, const char *crl) {
  if (int32_t rv = CheckShortName(session, certs_id, "trusted certificates"); rv != 0) return rv;
  // Null and an empty string both mean that no CRL is used; a non-empty name has to pass the same
  // length check as the others.
  const bool with_crl = crl != nullptr && crl[0] != '\0';
  if (with_crl) {
    if (int32_t rv = CheckShortName(session, crl, "CRL"); rv != 0) return rv;
  }
  if (int32_t rv = CheckDocument(session, doc_len, doc, filter_len, filter, kVerifyFixed); rv != 0) return rv;
  if (filter_len & kCrlNamed) {  // the bit is the CRL flag: such a filter cannot travel
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "filter_len=%u", filter_len);
    return D_INVALID_DATA_LENGTH;
  }
  QLOG_DEBUG(session, with_crl ? "Using CRL." : "Not using CRL.", "filter_len_word=0x%08X",
             filter_len | (with_crl ? kCrlNamed : 0));

  Request req(Op::kVerifyXml);
  req.body.TextField(certs_id, kIdFieldShort).U32(doc_len).Bytes(doc, doc_len);
  // With a 16-byte filter and a CRL the word is 0x80000010, without a CRL 0x00000010. The flag
  // goes into the word only; Bytes still gets the plain length.
  req.body.U32(filter_len | (with_crl ? kCrlNamed : 0)).Bytes(filter, filter_len);
  // The name goes last and only when the flag is set, so flag and field must both follow with_crl.
  if (with_crl) req.body.TextField(crl, kIdFieldShort);
  Reply reply;
  // The verdict is the return code of the call; the body of the reply is not looked at.
  return Call(session, req, &reply);
}

}  // namespace

extern "C" DAPI int32_t DSignXml(HKEYCTX key, HHASHCTX hash, const char *cert_id, uint32_t doc_len,
                                 const uint8_t *doc, uint32_t filter_len, const uint8_t *filter, uint32_t *signed_len,
                                 uint8_t **signed_doc) {
  // The session is wanted for the entry log before the key has been checked, so a null key has to
  // be allowed for here.
  const SESSION_CTX *session = key ? key->session : nullptr;
  ExportScope scope(QLOG_SITE, session,
                    "key_ptr=%p hash_ptr=%p cert_id=\"%.49s\" doc_len=%u doc_ptr=%p filter_len=%u filter_ptr=%p "
                    "signed_len_ptr=%p signed_doc_ptr=%p",
                    static_cast<void *>(key), static_cast<void *>(hash), Printable(cert_id), doc_len,
                    static_cast<const void *>(doc), filter_len, static_cast<const void *>(filter),
                    static_cast<void *>(signed_len), static_cast<void *>(signed_doc));
  if (int32_t rv = CheckKey(key); rv != 0) return scope.Exit(rv);
  return scope.Exit(SignXml(key, hash, cert_id, doc_len, doc, filter_len, filter, signed_len, signed_doc));
}

extern "C" DAPI int32_t DVerifySignedXmlEx(HSESSIONCTX session, const char *certs_id, uint32_t doc_len,
                                           const uint8_t *doc, uint32_t filter_len, const uint8_t *filter,
                                           const char *crl) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p certs_id=\"%.49s\" doc_len=%u doc_ptr=%p filter_len=%u filter_ptr=%p crl=\"%.49s\"",
                    static_cast<void *>(session), Printable(certs_id), doc_len, static_cast<const void *>(doc),
                    filter_len, static_cast<const void *>(filter), Printable(crl));
  // Checked here because VerifyXml uses the session without testing its state.
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(VerifyXml(session, certs_id, doc_len, doc, filter_len, filter, crl));
}

extern "C" DAPI int32_t DVerifySignedXml(HSESSIONCTX session, const char *certs_id, uint32_t doc_len,
                                         const uint8_t *doc, uint32_t filter_len, const uint8_t *filter) {
  // Opens no scope of its own, since the extended export already logs entry and exit; the null
  // stands for no CRL.
  return DVerifySignedXmlEx(session, certs_id, doc_len, doc, filter_len, filter, nullptr);
}

}  // namespace qelvo
