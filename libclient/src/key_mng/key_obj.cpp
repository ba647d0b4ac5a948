// HSM objects by name: the object read, object information, removal, renaming and map objects.
#include <cstring>

#include "conn/framing.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "mng/session_check.h"
#include "qelvo_alg.h"

namespace qelvo {

namespace {

const char *Printable(const char *name) { return name ? name : "NULL"; }

int32_t NameTooLong(SESSION_CTX *session, size_t len) {
  QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%u", len,
             static_cast<unsigned>(kMaxObjectIdLen));
  return D_INVALID_KEY_ID;
}

// A request whose body is one id field (33 or 50 bytes; the HSM tells them apart by the length).
int32_t SendIdRequest(SESSION_CTX *session, int32_t id, const char *name, uint8_t **reply, uint32_t *reply_len,
                      const char *recv_msg) {
  uint8_t field[kIdFieldLong];
  size_t width = PutIdField(field, name, BoundedNameLen(name));
  if (width == 0) return NameTooLong(session, BoundedNameLen(name));
  return KeyExchange(session, id, static_cast<int32_t>(width), field, static_cast<uint32_t>(width), reply, reply_len,
                     recv_msg);
}

}  // namespace

int32_t KeyExchange(SESSION_CTX *session, int32_t id, int32_t len_word, const void *body, uint32_t body_len,
                    uint8_t **reply, uint32_t *reply_len, const char *recv_msg) {
  *reply = nullptr;
  *reply_len = 0;
  int32_t rv = SendPacket(session, id, len_word, body, body_len);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Can't send data.", rv, "request_id=%d", id);
    return rv;
  }
  rv = RecvData(session, reply, reply_len, false);
  if (rv != D_SUCCESS) QLOG_ERROR(session, recv_msg, rv, "request_id=%d", id);
  return rv;
}

int32_t Mod_Core_Obj_Exp(SESSION_CTX *session, int32_t request_id, const char *object_id, uint8_t **out,
                         uint32_t *out_len, bool pkcs1) {
  *out = nullptr;
  *out_len = 0;
  if (request_id == 0) request_id = 20;
  size_t len = BoundedNameLen(object_id);
  if (object_id == nullptr || len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid object ID Len.", D_INVALID_PARAM, "object_id_len=%zu max_object_id_len=%d", len,
               static_cast<int>(kMaxObjectIdLen));
    return D_INVALID_PARAM;
  }
  uint8_t *reply = nullptr;
  uint32_t reply_len = 0;
  int32_t rv = SendIdRequest(session, request_id, object_id, &reply, &reply_len, "Can't receive data.");
  if (rv != D_SUCCESS) return rv;

  PACKET_HEADER hdr = DecodeHeader(reply);
  const uint8_t *payload = reply + 8;
  uint32_t payload_len = reply_len - 8;
  if (hdr.id != kIdOk) {
    rv = D_ERROR_NOTIFY;
    QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%u", static_cast<uint32_t>(hdr.id));
  } else if (payload_len > 0) {
    if (pkcs1) {
      uint32_t pri_len = 0;
      rv = HSMPri2Pkcs1(payload, payload_len, nullptr, &pri_len);
      if (rv == D_SUCCESS) {
        payload += payload_len - pri_len;
        payload_len = pri_len;
      }
    }
    if (rv == D_SUCCESS) {
      auto *copy = static_cast<uint8_t *>(DAlloc(payload_len));
      if (copy == nullptr) {
        rv = D_MEMORY_ALLOC;
        QLOG_ERROR(session, "Can't allocate memory.", rv, "requested_size=%u", payload_len);
      } else {
        memcpy(copy, payload, payload_len);
        *out = copy;
        *out_len = payload_len;
      }
    }
  }
  SecureFree(reply);
  return rv;
}

int32_t GetObjectInfo(SESSION_CTX *session, const char *object_id, ObjectInfo *info) {
  uint8_t *reply = nullptr;
  uint32_t reply_len = 0;
  int32_t rv = SendIdRequest(session, 4, object_id, &reply, &reply_len, "Can't receive data.");
  if (rv != D_SUCCESS) return rv;
  if (reply_len != 8 + 12) {
    rv = D_INVALID_RESPONSE;
    QLOG_ERROR(session, "Invalid response.", rv, "data_len=%u expected_data_len=%u", reply_len - 8, 12u);
  } else {
    info->version = GetLE32(reply + 8);
    info->type = GetLE32(reply + 12);
    info->attributes = GetLE32(reply + 16);
  }
  SecureFree(reply);
  return rv;
}

int32_t RemoveObject(SESSION_CTX *session, const char *object_id, int32_t request_id) {
  uint8_t *reply = nullptr;
  uint32_t reply_len = 0;
  int32_t rv = SendIdRequest(session, request_id, object_id, &reply, &reply_len, "Can't receive data.");
  SecureFree(reply);
  if (rv == D_SUCCESS) QLOG_DEBUG(session, "The object was removed from HSM.", "object_id=\"%s\"", object_id);
  return rv;
}

}  // namespace qelvo

using namespace qelvo;

namespace {

int32_t RemoveExport(SESSION_CTX *session, const char *object_id, int32_t request_id) {
  if (int32_t rv = CheckSession(session); rv != 0) return rv;
  if (object_id == nullptr) {
    QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  return RemoveObject(session, object_id, request_id);
}

// Copies a map id field into the caller's record: at most width - 1 characters and a NUL.
void CopyMapId(char *dst, const uint8_t *src, size_t width) {
  size_t n = strnlen(reinterpret_cast<const char *>(src), width - 1);
  memset(dst, 0, width);
  memcpy(dst, src, n);
}

}  // namespace

extern "C" DAPI int32_t DRemoveObj(HSESSIONCTX session, const char *object_id) {
  QLOG_ENTRY(session, "session_ptr=%p object_id=\"%s\"", static_cast<void *>(session), Printable(object_id));
  int32_t rv = RemoveExport(session, object_id, 3);
  QLOG_EXIT(session, rv);
  return rv;
}

extern "C" DAPI int32_t DRemoveKey(HSESSIONCTX session, const char *key_id) {
  QLOG_ENTRY(session, "session_ptr=%p key_id=\"%s\"", static_cast<void *>(session), Printable(key_id));
  int32_t rv = RemoveExport(session, key_id, 3);
  QLOG_EXIT(session, rv);
  return rv;
}

extern "C" DAPI int32_t DRemoveMapObj(HSESSIONCTX session, const char *map_object_id) {
  QLOG_ENTRY(session, "session_ptr=%p map_object_id=\"%s\"", static_cast<void *>(session), Printable(map_object_id));
  int32_t rv = RemoveExport(session, map_object_id, 34);
  QLOG_EXIT(session, rv);
  return rv;
}

extern "C" DAPI int32_t DRenameObj(HSESSIONCTX session, const char *object_id, const char *new_object_id,
                                   uint32_t flags) {
  QLOG_ENTRY(session, "session_ptr=%p object_id=\"%s\" new_object_id=\"%s\" flags=%u", static_cast<void *>(session),
             Printable(object_id), Printable(new_object_id), flags);
  int32_t rv = CheckSession(session);
  if (rv == D_SUCCESS && (object_id == nullptr || new_object_id == nullptr)) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameters cannot be NULL.", rv, nullptr);
  }
  if (rv == D_SUCCESS) {
    // Two 50-byte fields. A name that does not fit is refused, never cut: a cut name would rename
    // the wrong object or give it another name than the caller's.
    uint8_t body[2 * kIdFieldLong] = {};
    size_t old_len = BoundedNameLen(object_id);
    size_t new_len = BoundedNameLen(new_object_id);
    if (old_len > kMaxObjectIdLen || new_len > kMaxObjectIdLen) {
      rv = NameTooLong(session, old_len > kMaxObjectIdLen ? old_len : new_len);
    } else {
      memcpy(body, object_id, old_len);
      memcpy(body + kIdFieldLong, new_object_id, new_len);
      uint8_t *reply = nullptr;
      uint32_t reply_len = 0;
      rv = KeyExchange(session, 53, sizeof(body), body, sizeof(body), &reply, &reply_len, "Can't execute operation.");
      SecureFree(reply);
    }
  }
  QLOG_EXIT(session, rv);
  return rv;
}

extern "C" DAPI int32_t DGenerateMapObj(HSESSIONCTX session, const char *map_id, const char *object_1_id,
                                        uint32_t object_1_alg_id, const char *object_2_id,
                                        uint32_t object_2_alg_id) {
  QLOG_ENTRY(session,
             "session_ptr=%p map_id=\"%s\" object_1_id=\"%s\" object_1_alg_id=%u object_2_id=\"%s\" "
             "object_2_alg_id=%u",
             static_cast<void *>(session), Printable(map_id), Printable(object_1_id), object_1_alg_id,
             Printable(object_2_id), object_2_alg_id);
  int32_t rv = CheckSession(session);
  if (rv == D_SUCCESS && map_id == nullptr) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameter cannot be NULL.", rv, nullptr);
  }
  if (rv == D_SUCCESS) {
    // {33, 107}: map id[33], int32 type1, id1[33], int32 type2, id2[33]. Names longer than 32
    // characters do not fit the 33-byte fields and are refused, never cut.
    constexpr size_t kField = kIdFieldShort;
    const char *names[3] = {map_id, object_1_id, object_2_id};
    for (const char *name : names) {
      size_t n = name ? strnlen(name, kField) : 0;
      if (n >= kField) {
        rv = D_INVALID_KEY_ID;
        QLOG_ERROR(session, "Invalid key name length.", rv, "key_id_len=%zu max_key_id_len=%zu", n, kField - 1);
        break;
      }
    }
    if (rv == D_SUCCESS) {
      uint8_t body[3 * kField + 8] = {};
      uint8_t *p = body;
      memcpy(p, map_id, strlen(map_id));
      p += kField;
      PutLE32(p, object_1_id ? object_1_alg_id : 0);
      p += 4;
      if (object_1_id) memcpy(p, object_1_id, strlen(object_1_id));
      p += kField;
      PutLE32(p, object_2_id ? object_2_alg_id : 0);
      p += 4;
      if (object_2_id) memcpy(p, object_2_id, strlen(object_2_id));
      uint8_t *reply = nullptr;
      uint32_t reply_len = 0;
      rv = KeyExchange(session, 33, sizeof(body), body, sizeof(body), &reply, &reply_len, "Can't receive data.");
      SecureFree(reply);
    }
  }
  QLOG_EXIT(session, rv);
  return rv;
}

extern "C" DAPI int32_t DGetObjInfo(HSESSIONCTX session, const char *object_id, uint32_t alg_id, void *data,
                                    uint32_t *data_len) {
  QLOG_ENTRY(session, "session_ptr=%p object_id=\"%s\" alg_id=%u data_ptr=%p data_len=%d",
             static_cast<void *>(session), Printable(object_id), alg_id, data,
             data_len ? static_cast<int>(*data_len) : -1);
  int32_t rv = CheckSession(session);
  if (rv == D_SUCCESS && (object_id == nullptr || data_len == nullptr)) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameters cannot be NULL.", rv, nullptr);
  }
  uint8_t *value = nullptr;
  uint32_t value_len = 0;
  if (rv == D_SUCCESS) rv = Mod_Core_Obj_Exp(session, 35, object_id, &value, &value_len, false);
  if (rv == D_SUCCESS) {
    const size_t width = alg_id == ALG_OBJ_MAP ? 33 : 50;
    const uint32_t record = alg_id == ALG_OBJ_MAP ? sizeof(MAP_VALUE) : sizeof(MAP_VALUE_EX);
    if (alg_id != ALG_OBJ_MAP && alg_id != ALG_OBJ_MAP_E) {
      rv = D_INVALID_ALG_ID;
      QLOG_ERROR(session, "Invalid key algorithm.", rv, "alg_id=%d", static_cast<int>(alg_id));
    } else if (value_len != record) {
      rv = D_INVALID_TYPE;
      QLOG_ERROR(session, "Invalid type.", rv, "data_len=%u expected_data_len=%u", value_len, record);
    } else if (data == nullptr) {
      *data_len = record;
    } else if (*data_len < record) {
      rv = D_MORE_DATA;
      QLOG_ERROR(session, "Buffer too small.", rv, "data_len=%u expected_data_len=%u", *data_len, record);
      *data_len = record;
    } else {
      // Both records are {int32 type1, id1, int32 type2, id2} with ids of `width` bytes.
      auto *out = static_cast<uint8_t *>(data);
      memcpy(out, value, 4);
      CopyMapId(reinterpret_cast<char *>(out + 4), value + 4, width);
      memcpy(out + 4 + width, value + 4 + width, 4);
      CopyMapId(reinterpret_cast<char *>(out + 8 + width), value + 8 + width, width);
      *data_len = record;
    }
  }
  if (value) DFree(value);
  QLOG_EXIT(session, rv);
  return rv;
}
