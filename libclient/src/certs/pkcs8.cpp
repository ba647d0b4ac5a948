// PKCS #8 envelopes, built and opened by the HSM: DPKCS8ExportKey (request 45) and DPKCS8ImportKey
// (request 48).
//
//   45 export  {45, 50 | 67}  key_id[33 | 50], secret[17] -> the envelope
//   48 import  {48, envelope length + 58}, or {48, (envelope length + 75) | 0x80000000} for a 50-byte
//              name field: int32 key type, uint32 attributes, key_id[33 | 50], secret[17]; then the
//              envelope -> empty reply
//
// A secret longer than its field is refused: dropping it would export the key in the clear although
// the caller asked for protection.
#include <cstring>
#include <vector>

#include "conn/framing.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"

namespace qelvo {
namespace {

constexpr size_t kSecretField = 17;
constexpr uint32_t kLongNameFlag = 0x80000000u;

// Checks key name and secret; gives the id field width (33 or 50) and the secret's length.
int32_t CheckNameAndSecret(SESSION_CTX *session, const char *key_id, const char *secret, size_t *id_len,
                           size_t *secret_len) {
  if (key_id == nullptr) {
    QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  *id_len = BoundedNameLen(key_id);
  if (*id_len == 0 || *id_len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid KeyId name length.", D_INVALID_DATA_LENGTH, "key_id_len=%zu max_key_id_len=%zu",
               *id_len, kMaxObjectIdLen);
    return D_INVALID_DATA_LENGTH;
  }
  *secret_len = secret ? strnlen(secret, kSecretField) : 0;
  if (*secret_len >= kSecretField) {
    QLOG_ERROR(session, "Invalid secret length.", D_PWD_SIZE_ERROR, "max_secret_len=%zu", kSecretField - 1);
    return D_PWD_SIZE_ERROR;
  }
  return 0;
}

size_t IdFieldFor(size_t id_len) { return id_len < kIdFieldShort ? kIdFieldShort : 50; }

int32_t ExportEnvelope(SESSION_CTX *session, const char *key_id, const char *secret, uint8_t **envelope,
                       uint32_t *envelope_len) {
  if (envelope == nullptr || envelope_len == nullptr) {
    QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  size_t id_len = 0, secret_len = 0;
  int32_t rv = CheckNameAndSecret(session, key_id, secret, &id_len, &secret_len);
  if (rv) return rv;
  const size_t field = IdFieldFor(id_len);
  std::vector<uint8_t> body(field + kSecretField, 0);
  memcpy(body.data(), key_id, id_len);
  if (secret_len) memcpy(body.data() + field, secret, secret_len);
  uint8_t *reply = nullptr;
  uint32_t reply_len = 0;
  rv = KeyExchange(session, 45, static_cast<int32_t>(body.size()), body.data(), static_cast<uint32_t>(body.size()),
                   &reply, &reply_len, "Can't execute operation.");
  Wipe(body.data(), body.size());
  if (rv) return rv;
  const uint32_t n = reply_len - 8;
  if (n > 0) {
    auto *block = static_cast<uint8_t *>(DAlloc(n));
    if (block == nullptr) {
      SecureFree(reply);
      QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", n);
      return D_MEMORY_ALLOC;
    }
    memcpy(block, reply + 8, n);
    *envelope = block;
  }
  *envelope_len = n;
  SecureFree(reply);
  return 0;
}

int32_t ImportEnvelope(SESSION_CTX *session, const char *key_id, const char *secret, uint32_t key_type,
                       uint32_t attributes, const uint8_t *envelope, uint32_t envelope_len) {
  size_t id_len = 0, secret_len = 0;
  int32_t rv = CheckNameAndSecret(session, key_id, secret, &id_len, &secret_len);
  if (rv) return rv;
  if (envelope == nullptr || envelope_len == 0) {
    QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  const size_t field = IdFieldFor(id_len);
  const uint32_t head = static_cast<uint32_t>(8 + field + kSecretField);
  if (envelope_len > kMaxPayload - head) {
    QLOG_ERROR(session, "Invalid envelope length.", D_INVALID_DATA_LENGTH, "envelope_len=%u", envelope_len);
    return D_INVALID_DATA_LENGTH;
  }
  uint32_t len_word = envelope_len + head;
  if (field != kIdFieldShort) len_word |= kLongNameFlag;
  std::vector<uint8_t> request(8 + head, 0);
  EncodeHeader(request.data(), 48, static_cast<int32_t>(len_word));
  uint8_t *body = request.data() + 8;
  PutLE32(body, key_type);
  PutLE32(body + 4, attributes);
  memcpy(body + 8, key_id, id_len);
  if (secret_len) memcpy(body + 8 + field, secret, secret_len);
  rv = SendRequest(session, request.data(), static_cast<uint32_t>(request.size()));
  Wipe(request.data(), request.size());
  if (rv >= 0) rv = SendRequest(session, envelope, envelope_len);
  if (rv < 0) {
    QLOG_ERROR(session, "Can't send data.", rv, nullptr);
    return rv;
  }
  uint8_t *reply = nullptr;
  uint32_t reply_len = 0;
  rv = RecvData(session, &reply, &reply_len, false);
  SecureFree(reply);
  if (rv) QLOG_ERROR(session, "Can't execute operation.", rv, nullptr);
  return rv;
}

}  // namespace

extern "C" DAPI int32_t DPKCS8ExportKey(HSESSIONCTX session, const char *key_id, const char *secret,
                                        uint8_t **envelope, uint32_t *envelope_len) {
  QLOG_ENTRY(session, "session_ptr=%p key_id=\"%.49s\" secret=%s key_envelope_ptr=%p envelope_len_ptr=%p",
             static_cast<void *>(session), key_id ? key_id : "NULL", secret ? "true" : "NULL",
             static_cast<void *>(envelope), static_cast<void *>(envelope_len));
  int32_t rv = CheckSessionHandle(session);
  if (rv == 0) rv = ExportEnvelope(session, key_id, secret, envelope, envelope_len);
  QLOG_EXIT(session, rv);
  return rv;
}

extern "C" DAPI int32_t DPKCS8ImportKey(HSESSIONCTX session, const char *key_id, const char *secret,
                                        uint32_t key_type, uint32_t attributes, const uint8_t *envelope,
                                        uint32_t envelope_len) {
  QLOG_ENTRY(session,
             "session_ptr=%p key_id=\"%.49s\" secret=%s key_type=%u attributes=0x%X key_envelope_ptr=%p "
             "envelope_len=%u",
             static_cast<void *>(session), key_id ? key_id : "NULL", secret ? "true" : "NULL", key_type, attributes,
             static_cast<const void *>(envelope), envelope_len);
  int32_t rv = CheckSessionHandle(session);
  if (rv == 0) rv = ImportEnvelope(session, key_id, secret, key_type, attributes, envelope, envelope_len);
  QLOG_EXIT(session, rv);
  return rv;
}

}  // namespace qelvo
