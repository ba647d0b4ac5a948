// Metadata requests that are one exchange each: the object's set read or stored (request 54) and the
// HSM's PKCS #11 token information (request 57).
#include <cstring>

#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"
#include "qx_p11/meta_internal.h"

namespace qelvo {
namespace {

constexpr int32_t kReqManageMetadata = 54;
constexpr int32_t kReqTokenInfo = 57;
constexpr uint32_t kObjectIdField = 50;  // at most 49 characters and a NUL
constexpr uint32_t kManageFixedBody = 1 + kObjectIdField;

// Receives a reply of at most kMaxMetadataJson payload bytes into a new handle. The reply must be
// {0, n}; anything else is the HSM's answer (its code) or D_ERROR_NOTIFY.
int32_t ReceiveMetadata(SESSION_CTX *session, OBJ_META_CTX **out) {
  auto *text = static_cast<char *>(MemAlloc(kMaxMetadataJson));
  if (text == nullptr) {
    QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", kMaxMetadataJson);
    return D_MEMORY_ALLOC;
  }
  PACKET_HEADER hdr{};
  uint32_t len = kMaxMetadataJson;
  int32_t rv = RecvDataOutAlloc(session, &hdr, text, &len, false);
  if (rv == D_MORE_DATA) {
    QLOG_ERROR(session, "Insufficient output buffer.", rv, "out_data_len=%u expected_out_data_len=%u",
               kMaxMetadataJson, len);
  } else if (rv != 0) {
    QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
  } else if (hdr.id != kIdOk) {
    rv = D_ERROR_NOTIFY;
    QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%u", static_cast<uint32_t>(hdr.id));
  } else if (out == nullptr) {
    rv = D_INVALID_CONTEXT;
    QLOG_ERROR(session, "Invalid context handle. Cannot be NULL.", rv, nullptr);
  } else {
    *out = NewMetaCtxFromJsonString(text, len, &rv);
  }
  SecureFree(text);
  return rv;
}

int32_t Mod_Core_Manage_P11(SESSION_CTX *session, uint8_t op, const char *object_id, const char *in_json,
                            uint32_t in_len, OBJ_META_CTX **out) {
  QLOG_ENTRY(session,
             "session_ptr=%p op=%d object_id=\"%s\" in_json_object_ptr=%p in_json_object_len=%u "
             "out_json_object_ptr=%p out_json_object_len=%u",
             static_cast<void *>(session), op, object_id, static_cast<const void *>(in_json), in_len,
             static_cast<void *>(out), kMaxMetadataJson);
  if (op != MNG_OBJ_META_READ && in_json == nullptr) {
    QLOG_ERROR(session, "Invalid parameter. InJsonObj cannot be NULL.", D_INVALID_PARAM, "mode=%d", op);
    return D_INVALID_PARAM;
  }
  if (op != MNG_OBJ_META_READ && in_len > kMaxMetadataJson) {
    // The HSM keeps at most this much per object; a longer text cannot be stored.
    QLOG_ERROR(session, "Invalid input data size.", D_INVALID_DATA_LENGTH, "data_len=%u max_data_len=%u", in_len,
               kMaxMetadataJson);
    return D_INVALID_DATA_LENGTH;
  }
  uint8_t body[kManageFixedBody] = {};
  body[0] = op;
  memcpy(body + 1, object_id, strnlen(object_id, kObjectIdField - 1));
  const uint32_t n = op == MNG_OBJ_META_READ ? 0 : in_len;
  int32_t rv = SendPacket(session, kReqManageMetadata, static_cast<int32_t>(kManageFixedBody + n), body,
                          kManageFixedBody);
  if (rv != 0) {
    QLOG_ERROR(session, "Can't send data(header).", rv, nullptr);
    return rv;
  }
  if (n > 0) {
    int32_t sent = SendRequest(session, in_json, n);
    if (sent < 0) {
      QLOG_ERROR(session, "Can't send data(json).", sent, nullptr);
      return sent;
    }
  }
  if (op == MNG_OBJ_META_READ) {
    rv = ReceiveMetadata(session, out);
  } else {
    uint8_t *reply = nullptr;
    uint32_t reply_len = 0;
    rv = RecvData(session, &reply, &reply_len, false);
    if (rv != 0) {
      QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
    } else if (DecodeHeader(reply).id != kIdOk) {
      rv = D_ERROR_NOTIFY;
      QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%u",
                 static_cast<uint32_t>(DecodeHeader(reply).id));
    }
    SecureFree(reply);
  }
  QLOG_EXIT(session, rv);
  return rv;
}

int32_t Mod_Core_Hsm_P11_Info(SESSION_CTX *session, OBJ_META_CTX **out) {
  QLOG_ENTRY(session, "session_ptr=%p out_json_object_ptr=%p out_json_object_len=%u", static_cast<void *>(session),
             static_cast<void *>(out), kMaxMetadataJson);
  int32_t rv = SendPacket(session, kReqTokenInfo, 0, nullptr, 0);
  if (rv != 0) {
    QLOG_ERROR(session, "Can't send data.", rv, nullptr);
  } else {
    rv = ReceiveMetadata(session, out);
  }
  QLOG_EXIT(session, rv);
  return rv;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DManageObjMetadata(HSESSIONCTX session, uint32_t op, const char *object_id,
                                           HOBJMETACTX in_meta, HOBJMETACTX *out_meta, uint32_t param) {
  QLOG_ENTRY(session, "session_ptr=%p op=%d object_id=\"%s\" in_meta_ptr=%p out_meta_ptr=%p param=%u",
             static_cast<void *>(session), static_cast<int>(op), object_id ? object_id : "NULL",
             static_cast<void *>(in_meta), static_cast<void *>(out_meta), param);
  if (out_meta != nullptr) *out_meta = nullptr;
  const uint8_t mode = static_cast<uint8_t>(op & 0xFF);
  if (mode != MNG_OBJ_META_READ && mode != MNG_OBJ_META_UPDATE && mode != MNG_OBJ_META_REPLACE) {
    QLOG_ERROR(session, "Invalid operation mode.", D_INVALID_PARAM, "mode=%d", mode);
    return D_INVALID_PARAM;
  }
  if (int32_t rv = CheckSessionState(session); rv != 0) return rv;
  if (object_id == nullptr || strnlen(object_id, kObjectIdField) >= kObjectIdField || object_id[0] == '\0') {
    QLOG_ERROR(session, "Invalid object ID Len.", D_INVALID_PARAM, "max_object_id_len=%u", kObjectIdField - 1);
    return D_INVALID_PARAM;
  }
  JsonBuffer text;
  int32_t rv = 0;
  if (mode != MNG_OBJ_META_READ && in_meta != nullptr) {
    rv = CsonObject2JsonString(in_meta, &text);
    if (rv != 0) QLOG_ERROR(session, "Failed to recover Json string.", rv, nullptr);
  }
  if (rv == 0) {
    const uint32_t text_len = text.used > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(text.used);
    rv = Mod_Core_Manage_P11(session, mode, object_id, text.bytes, text_len,
                             mode == MNG_OBJ_META_READ ? out_meta : nullptr);
    if (rv != 0) QLOG_ERROR(session, "Metadata operation failed.", rv, nullptr);
  }
  JsonBufferReserve(&text, 0);
  if (rv != 0 && out_meta != nullptr) DDestroyObjMetadata(out_meta, 0);
  QLOG_EXIT(session, rv);
  return rv;
}

extern "C" DAPI int32_t DGetHSMP11Info(HSESSIONCTX session, HOBJMETACTX *out_meta, uint32_t param) {
  QLOG_ENTRY(session, "session_ptr=%p out_meta_ptr=%p param=%u", static_cast<void *>(session),
             static_cast<void *>(out_meta), param);
  if (int32_t rv = CheckSessionState(session); rv != 0) return rv;
  if (out_meta == nullptr) {
    QLOG_ERROR(session, "Invalid context handle. Cannot be NULL.", D_INVALID_CONTEXT, nullptr);
    return D_INVALID_CONTEXT;
  }
  *out_meta = nullptr;
  int32_t rv = Mod_Core_Hsm_P11_Info(session, out_meta);
  if (rv != 0) {
    QLOG_ERROR(session, "Failed to recover P11 HSM info.", rv, nullptr);
    DDestroyObjMetadata(out_meta, 0);
  }
  QLOG_EXIT(session, rv);
  return rv;
}
