// PKCS #8 envelopes, built and opened by the HSM: DPKCS8ExportKey (Op::kPkcs8Export) and
// DPKCS8ImportKey (Op::kPkcs8Import).
//
//   45 export  {45, 50 | 67}  key_id[33 | 50], secret[17] -> the envelope
//   48 import  {48, envelope length + 58}, or {48, (envelope length + 75) | 0x80000000} for a 50-byte
//              name field: int32 key type, uint32 attributes, key_id[33 | 50], secret[17]; then the
//              envelope -> empty reply
//
// A secret longer than its field is refused: dropping it would export the key in the clear although
// the caller asked for protection.
#include <cstring>

#include "certs/certs_internal.h"
#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// Sends the two key-envelope requests and passes their results back through the C interface. Each
// exported function opens a log scope, checks the session state and hands over to a helper, which
// checks its arguments, fills one request body and makes one Call. Before writing the body, both
// helpers settle the width of the name field with CheckNameAndSecret, because the length word
// depends on it. An exported envelope ends up owned by the caller; an import gives back only a
// status.
constexpr size_t kSecretField = 17;
constexpr size_t kLongField = 50;
// Marks the 50-byte name field in the import's length word: the envelope's length varies, so the
// size alone could not tell the two layouts apart.
constexpr uint32_t kLongNameFlag = 0x80000000u;

// Checks key name and secret; gives the id field width (33 or 50).
int32_t CheckNameAndSecret(SESSION_CTX *session, const char *key_id, const char *secret, size_t *field) {
  if (int32_t rv = CheckNotNull(session, key_id != nullptr); rv != 0) return rv;
  // The scan stops at 50 characters, so 50 stands for any longer name too, also in the log line.
  const size_t id_len = ByteWriter::NameLen(key_id);
  if (id_len == 0 || id_len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid KeyId name length.", D_INVALID_DATA_LENGTH, "key_id_len=%zu max_key_id_len=%zu",
               id_len, kMaxObjectIdLen);
    return D_INVALID_DATA_LENGTH;
  }
  // Reads at most 17 bytes: a 16-character secret passes and keeps a NUL behind it in the field,
  // 17 characters are refused. A null secret is allowed and travels as 17 zero bytes.
  if (secret != nullptr && strnlen(secret, kSecretField) >= kSecretField) {
    QLOG_ERROR(session, "Invalid secret length.", D_PWD_SIZE_ERROR, "max_secret_len=%zu", kSecretField - 1);
    return D_PWD_SIZE_ERROR;
  }
  *field = id_len < kIdFieldShort ? kIdFieldShort : kLongField;
  return 0;
}

int32_t ExportEnvelope(SESSION_CTX *session, const char *key_id, const char *secret, uint8_t **envelope,
                       uint32_t *envelope_len) {
  if (int32_t rv = CheckNotNull(session, envelope && envelope_len); rv != 0) return rv;
  size_t field = 0;
  if (int32_t rv = CheckNameAndSecret(session, key_id, secret, &field); rv != 0) return rv;
  Request req(Op::kPkcs8Export);
  req.body.TextField(key_id, field);
  req.body.TextField(secret, kSecretField);
  req.fail_msg = "Can't execute operation.";
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  if (reply.size() > 0) {
    // A reply refused here stays with `reply`, whose destructor frees it, and the caller's outputs
    // are untouched.
    if (int32_t rv = CheckReplyDer(session, DerKind::kPkcs8, reply.data(), reply.size()); rv != 0) return rv;
  }
  *envelope_len = reply.size();
  // Release gives the block to the caller; otherwise the destructor would free it on return.
  if (reply.size() > 0) *envelope = reply.Release();
  return 0;
}

int32_t ImportEnvelope(SESSION_CTX *session, const char *key_id, const char *secret, uint32_t key_type,
                       uint32_t attributes, const uint8_t *envelope, uint32_t envelope_len) {
  size_t field = 0;
  if (int32_t rv = CheckNameAndSecret(session, key_id, secret, &field); rv != 0) return rv;
  if (int32_t rv = CheckNotNull(session, envelope && envelope_len); rv != 0) return rv;
  const uint32_t head = static_cast<uint32_t>(8 + field + kSecretField);
  // The head is subtracted from the limit because adding it to the length could wrap: 0xFFFFFFF0 +
  // 58 gives 42 in 32 bits, which would pass.
  if (envelope_len > kMaxPayload - head) {
    QLOG_ERROR(session, "Invalid envelope length.", D_INVALID_DATA_LENGTH, "envelope_len=%u", envelope_len);
    return D_INVALID_DATA_LENGTH;
  }
  Request req(Op::kPkcs8Import);
  req.body.U32(key_type).U32(attributes);
  req.body.TextField(key_id, field);
  req.body.TextField(secret, kSecretField);
  req.body.Bytes(envelope, envelope_len);
  const uint32_t len_word = static_cast<uint32_t>(req.body.size());
  // Only the header word carries the flag; Frame takes the byte count to send from the body. A
  // 40-character name with a 1000-byte envelope gives 8 + 50 + 17 + 1000 = 1075, sent as
  // 0x80000433.
  req.SetLenWord(static_cast<int32_t>(field == kLongField ? len_word | kLongNameFlag : len_word));
  req.fail_msg = "Can't execute operation.";
  Reply reply;
  return Call(session, req, &reply);
}

}  // namespace

extern "C" DAPI int32_t DPKCS8ExportKey(HSESSIONCTX session, const char *key_id, const char *secret,
                                        uint8_t **envelope, uint32_t *envelope_len) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p key_id=\"%.49s\" secret=%s key_envelope_ptr=%p envelope_len_ptr=%p",
                    static_cast<void *>(session), Printable(key_id), secret ? "true" : "NULL",
                    static_cast<void *>(envelope), static_cast<void *>(envelope_len));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(ExportEnvelope(session, key_id, secret, envelope, envelope_len));
}

extern "C" DAPI int32_t DPKCS8ImportKey(HSESSIONCTX session, const char *key_id, const char *secret,
                                        uint32_t key_type, uint32_t attributes, const uint8_t *envelope,
                                        uint32_t envelope_len) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p key_id=\"%.49s\" secret=%s key_type=%u attributes=0x%X key_envelope_ptr=%p "
                    "envelope_len=%u",
                    static_cast<void *>(session), Printable(key_id), secret ? "true" : "NULL", key_type, attributes,
                    static_cast<const void *>(envelope), envelope_len);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(ImportEnvelope(session, key_id, secret, key_type, attributes, envelope, envelope_len));
}

}  // namespace qelvo
