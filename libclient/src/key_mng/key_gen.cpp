// Key generation in the HSM and handles of existing keys.
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "mng/session_pool.h"
#include "qelvo_common/alg.h"

using namespace qelvo;

namespace {

// uint32 alg_id, uint32 attributes, id field (41 or 58 bytes in all).
int32_t CreateKey(SESSION_CTX *session, const char *name, size_t name_len, uint32_t alg_id, uint32_t attributes) {
  Request req(Op::kCreateKey);
  req.fail_msg = "Can't execute operation.";
  // The two words take 8 bytes, followed by a 33- or 50-byte id field, which makes the 41 or 58
  // above.
  req.body.U32(alg_id).U32(attributes);
  // The returned width is not looked at because DGenerateKey has already refused names longer than
  // kMaxObjectIdLen.
  req.body.IdField(name, name_len);
  Reply reply;
  return Call(session, req, &reply);
}

int32_t OfflineHandle(SESSION_CTX *session, const GET_USR_KEY_OFFLINE *record, KEY_CTX **out) {
  if (record == nullptr) {
    QLOG_ERROR(session, "Key Id cannot be NULL (offline).", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  // The search is bounded by the array because key_id in the record may fill it without a closing
  // NUL.
  size_t id_len = strnlen(record->key_id, sizeof(record->key_id));
  if (id_len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%u", id_len,
               static_cast<unsigned>(kMaxObjectIdLen));
    return D_INVALID_KEY_ID;
  }
  // The zeroed buffer supplies the terminator the record may lack. This holds as long as
  // kIdFieldLong stays larger than kMaxObjectIdLen.
  char name[kIdFieldLong] = {};
  memcpy(name, record->key_id, id_len);
  // Nothing is asked of the HSM: algorithm, attributes and the temporary mark are taken from the
  // record as given. An empty id becomes null, which makes a handle with local key bytes only, and
  // a null key_data forces the length to 0.
  int32_t rv = GenKeyHandle(session, id_len ? name : nullptr, static_cast<uint32_t>(record->alg_id),
                            static_cast<uint32_t>(record->attributes), record->temporary, record->key_data,
                            record->key_data ? record->key_data_len : 0, out);
  if (rv != D_SUCCESS) QLOG_ERROR(session, "Failed to generate key handle(offline).", rv, nullptr);
  return rv;
}

int32_t OnlineHandle(SESSION_CTX *session, const char *key_id, KEY_CTX **out) {
  if (key_id == nullptr) {
    QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  ObjectInfo info{};
  int32_t rv = GetObjectInfo(session, key_id, &info);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to recover object info.", rv, "key_id=\"%s\"", key_id);
    return rv;
  }
  uint8_t *der = nullptr;
  uint32_t der_len = 0;
  // The type of such an object says only that it is a public key. GenKeyHandle needs the DER to
  // find the actual algorithm, and it keeps a copy that GetPubKey can later return without another
  // read. For other types der stays null.
  if (IsPubKeyObject(info.type)) {
    rv = Mod_Core_Obj_Exp(session, Op::kObjectRead, key_id, &der, &der_len, false);
    if (rv != D_SUCCESS) {
      QLOG_ERROR(session, "Failed to recover public key blob info.", rv, "key_id=\"%s\"", key_id);
      return rv;
    }
  }
  // The temporary argument is 0 whatever the object's attributes say, so destroying this handle
  // leaves the object in the HSM unless removal is asked for.
  rv = GenKeyHandle(session, key_id, info.type, info.attributes, 0, der, der_len, out);
  if (rv != D_SUCCESS) QLOG_ERROR(session, "Failed to generate key handle.", rv, nullptr);
  // GenKeyHandle took its own copy of the bytes, so this block is released on success and on
  // failure alike.
  DFree(der);
  return rv;
}

}  // namespace

extern "C" DAPI int32_t DGenerateKey(HSESSIONCTX session, const char *key_id, uint32_t alg_id, uint32_t flags,
                                     HKEYCTX *key) {
  char alg_name[ALG_NAME_MAX] = "";
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p key_id=\"%s\" alg_id=%u (%s) flags=%u key_ptr=%p",
                    static_cast<void *>(session), Printable(key_id), alg_id,
                    KeyAlgName(static_cast<int32_t>(alg_id), alg_name, kLogDebug), flags, static_cast<void *>(key));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, key != nullptr); rv != 0) return scope.Exit(rv);
  *key = nullptr;
  int32_t rv = D_SUCCESS;
  // A generated name must fit in 32 characters plus the NUL.
  char temp_name[33] = {};
  const char *name = key_id;
  int32_t temporary = (flags & TEMPORARY_KEY) ? 1 : 0;
  // A key without a name from the caller is always temporary. With key_id null and flags 0,
  // TEMPORARY_KEY is still set in the attributes sent to the HSM, and the handle is marked so that
  // DDestroyKey removes the object.
  if (name == nullptr) {
    GetTempKeyName(temp_name, session);
    name = temp_name;
    flags |= TEMPORARY_KEY;
    temporary = 1;
  }
  size_t name_len = ByteWriter::NameLen(name);
  if (name_len > kMaxObjectIdLen) {
    rv = D_INVALID_KEY_ID;
    QLOG_ERROR(session, "Invalid key name length.", rv, "key_id_len=%zu max_key_id_len=%u", name_len,
               static_cast<unsigned>(kMaxObjectIdLen));
  } else {
    // flags goes out as the attribute word, so it must already carry the TEMPORARY_KEY bit added
    // above.
    rv = CreateKey(session, name, name_len, alg_id, flags);
    if (rv != D_SUCCESS) {
      QLOG_ERROR(session, "Can't generate key.", rv, "key_id=\"%s\"", name);
    } else {
      QLOG_DEBUG(session, "New key generated.", "key_id=\"%s\"", name);
      // The handle keeps the same flags that were sent to the HSM, so a later ExportPlain sees the
      // attributes the key was made with. No key bytes are passed, as the key stays in the HSM.
      rv = GenKeyHandle(session, name, alg_id, flags, temporary, nullptr, 0, key);
      if (rv != D_SUCCESS) QLOG_ERROR(session, "Can't generate key handle.", rv, "key_id=\"%s\"", name);
    }
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DGetUserKey(HSESSIONCTX session, const char *key_id, uint32_t flags, HKEYCTX *key) {
  // This compares the whole word and does not test a bit: if other flags are combined with it,
  // key_id is read as a name.
  const bool offline = flags == GET_USR_KEY_OFFLINE_FLAG;
  // In the offline case key_id points to a record and not to text, so a fixed label is logged in
  // its place.
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p key_id=\"%s\" flags=%u key_ptr=%p",
                    static_cast<void *>(session), offline ? "(offline record)" : Printable(key_id), flags,
                    static_cast<void *>(key));
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, key != nullptr); rv != 0) return scope.Exit(rv);
  *key = nullptr;
  // The flag alone decides how the pointer is read, so a caller that sets it must pass a
  // GET_USR_KEY_OFFLINE record.
  return scope.Exit(offline ? OfflineHandle(session, reinterpret_cast<const GET_USR_KEY_OFFLINE *>(key_id), key)
                            : OnlineHandle(session, key_id, key));
}
