// Key generation in the HSM and handles of existing keys.
#include <cstring>

#include "conn/framing.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "mng/session_check.h"
#include "qelvo_alg.h"

using namespace qelvo;

namespace {

const char *Printable(const char *name) { return name ? name : "NULL"; }

// Request 2: {2, 41 | 58}: int32 alg_id, uint32 attributes, id field.
int32_t CreateKey(SESSION_CTX *session, const char *name, size_t name_len, uint32_t alg_id, uint32_t attributes) {
  uint8_t body[8 + kIdFieldLong];
  PutLE32(body, alg_id);
  PutLE32(body + 4, attributes);
  size_t width = PutIdField(body + 8, name, name_len);
  uint32_t body_len = static_cast<uint32_t>(8 + width);
  uint8_t *reply = nullptr;
  uint32_t reply_len = 0;
  int32_t rv = KeyExchange(session, 2, static_cast<int32_t>(body_len), body, body_len, &reply, &reply_len,
                           "Can't execute operation.");
  SecureFree(reply);
  return rv;
}

int32_t OfflineHandle(SESSION_CTX *session, const GET_USR_KEY_OFFLINE *record, KEY_CTX **out) {
  if (record == nullptr) {
    QLOG_ERROR(session, "Key Id cannot be NULL (offline).", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  size_t id_len = strnlen(record->key_id, sizeof(record->key_id));
  if (id_len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%u", id_len,
               static_cast<unsigned>(kMaxObjectIdLen));
    return D_INVALID_KEY_ID;
  }
  char name[kIdFieldLong] = {};
  memcpy(name, record->key_id, id_len);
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
  if (IsPubKeyObject(info.type)) {
    rv = Mod_Core_Obj_Exp(session, 20, key_id, &der, &der_len, false);
    if (rv != D_SUCCESS) {
      QLOG_ERROR(session, "Failed to recover public key blob info.", rv, "key_id=\"%s\"", key_id);
      return rv;
    }
  }
  rv = GenKeyHandle(session, key_id, info.type, info.attributes, 0, der, der_len, out);
  if (rv != D_SUCCESS) QLOG_ERROR(session, "Failed to generate key handle.", rv, nullptr);
  DFree(der);
  return rv;
}

}  // namespace

extern "C" DAPI int32_t DGenerateKey(HSESSIONCTX session, const char *key_id, uint32_t alg_id, uint32_t flags,
                                     HKEYCTX *key) {
  char alg_name[ALG_NAME_MAX] = "";
  QLOG_ENTRY(session, "session_ptr=%p key_id=\"%s\" alg_id=%u (%s) flags=%u key_ptr=%p", static_cast<void *>(session),
             Printable(key_id), alg_id, KeyAlgName(static_cast<int32_t>(alg_id), alg_name, kLogDebug), flags,
             static_cast<void *>(key));
  int32_t rv = CheckSessionState(session);
  if (rv == D_SUCCESS && key == nullptr) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameter cannot be NULL.", rv, nullptr);
  }
  if (rv != D_SUCCESS) {
    QLOG_EXIT(session, rv);
    return rv;
  }
  *key = nullptr;
  char temp_name[33] = {};
  const char *name = key_id;
  int32_t temporary = (flags & TEMPORARY_KEY) ? 1 : 0;
  if (name == nullptr) {
    GetTempKeyName(temp_name, session);
    name = temp_name;
    flags |= TEMPORARY_KEY;
    temporary = 1;
  }
  size_t name_len = BoundedNameLen(name);
  if (name_len > kMaxObjectIdLen) {
    rv = D_INVALID_KEY_ID;
    QLOG_ERROR(session, "Invalid key name length.", rv, "key_id_len=%zu max_key_id_len=%u", name_len,
               static_cast<unsigned>(kMaxObjectIdLen));
  } else {
    rv = CreateKey(session, name, name_len, alg_id, flags);
    if (rv != D_SUCCESS) {
      QLOG_ERROR(session, "Can't generate key.", rv, "key_id=\"%s\"", name);
    } else {
      QLOG_DEBUG(session, "New key generated.", "key_id=\"%s\"", name);
      rv = GenKeyHandle(session, name, alg_id, flags, temporary, nullptr, 0, key);
      if (rv != D_SUCCESS) QLOG_ERROR(session, "Can't generate key handle.", rv, "key_id=\"%s\"", name);
    }
  }
  QLOG_EXIT(session, rv);
  return rv;
}

extern "C" DAPI int32_t DGetUserKey(HSESSIONCTX session, const char *key_id, uint32_t flags, HKEYCTX *key) {
  const bool offline = flags == GET_USR_KEY_OFFLINE_FLAG;
  QLOG_ENTRY(session, "session_ptr=%p key_id=\"%s\" flags=%u key_ptr=%p", static_cast<void *>(session),
             offline ? "(offline record)" : Printable(key_id), flags, static_cast<void *>(key));
  int32_t rv = CheckSession(session);
  if (rv == D_SUCCESS && key == nullptr) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameter cannot be NULL.", rv, nullptr);
  }
  if (rv == D_SUCCESS) {
    *key = nullptr;
    rv = offline ? OfflineHandle(session, reinterpret_cast<const GET_USR_KEY_OFFLINE *>(key_id), key)
                 : OnlineHandle(session, key_id, key);
  }
  QLOG_EXIT(session, rv);
  return rv;
}
