// Metadata requests that are one exchange each: the object's set read or stored (request 54) and the
// HSM's PKCS #11 token information (request 57).
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"
#include "qx_p11/meta_internal.h"

namespace qelvo {
namespace {

constexpr uint32_t kObjectIdField = 50;  // at most 49 characters and a NUL

// Sends `req` and parses its reply, at most kMaxMetadataJson bytes of JSON text, into a new handle in
// *out. The reply must be {0, n}; another id gives D_ERROR_NOTIFY.
int32_t CallForMetadata(SESSION_CTX *session, Request &req, OBJ_META_CTX **out) {
  // The buffer has room for the longest text accepted, because the reply's length is not known
  // before the exchange; it is released below on success and failure alike.
  auto *text = static_cast<char *>(MemAlloc(kMaxMetadataJson));
  if (text == nullptr) {
    QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", kMaxMetadataJson);
    return D_MEMORY_ALLOC;
  }
  Reply reply(text, kMaxMetadataJson);
  int32_t rv = Call(session, req, &reply);
  // Here reply.size() is logged as the length the HSM wanted to deliver, next to the room there
  // was.
  if (rv == D_MORE_DATA) {
    QLOG_ERROR(session, "Insufficient output buffer.", rv, "out_data_len=%u expected_out_data_len=%u",
               kMaxMetadataJson, reply.size());
  } else if (rv == 0 && reply.id() != kIdOk) {
    rv = D_ERROR_NOTIFY;
    QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%u", static_cast<uint32_t>(reply.id()));
  } else if (rv == 0 && out == nullptr) {
    rv = D_INVALID_CONTEXT;
    QLOG_ERROR(session, "Invalid context handle. Cannot be NULL.", rv, nullptr);
  } else if (rv == 0) {
    *out = NewMetaCtxFromJsonString(text, reply.size(), &rv);
  }
  SecureFree(text);
  return rv;
}

// Builds and sends one request 54. A read sends only the mode and the object ID and leaves the
// reply to CallForMetadata; an update or a replacement appends the JSON text and needs nothing
// back but the id kIdOk.
int32_t Mod_Core_Manage_P11(SESSION_CTX *session, uint8_t op, const char *object_id, const char *in_json,
                            uint32_t in_len, OBJ_META_CTX **out) {
  QLOG_ENTRY(session,
             "session_ptr=%p op=%d object_id=\"%s\" in_json_object_ptr=%p in_json_object_len=%u "
             "out_json_object_ptr=%p out_json_object_len=%u",
             static_cast<void *>(session), op, object_id, static_cast<const void *>(in_json), in_len,
             static_cast<void *>(out), kMaxMetadataJson);
  // DManageObjMetadata converts no text when in_meta is null, so a change without a handle is left
  // for this check to refuse.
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
  Request req(Op::kManageMetadata);
  // The body's order is fixed: the mode byte, the ID in its 50-byte field, then for a change the
  // JSON text, with no length written in front of it here.
  req.body.U8(op).TextField(object_id, kObjectIdField, kObjectIdField - 1);
  if (op != MNG_OBJ_META_READ) req.body.Bytes(in_json, in_len);
  int32_t rv = 0;
  if (op == MNG_OBJ_META_READ) {
    rv = CallForMetadata(session, req, out);
  } else {
    Reply reply;  // any payload of a change is read and dropped
    rv = Call(session, req, &reply);
    // A completed exchange is not yet success: a reply with another id is turned into
    // D_ERROR_NOTIFY, as in CallForMetadata.
    if (rv == 0 && reply.id() != kIdOk) {
      rv = D_ERROR_NOTIFY;
      QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%u",
                 static_cast<uint32_t>(reply.id()));
    }
  }
  QLOG_EXIT(session, rv);
  return rv;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DManageObjMetadata(HSESSIONCTX session, uint32_t op, const char *object_id,
                                           HOBJMETACTX in_meta, HOBJMETACTX *out_meta, uint32_t param) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p op=%d object_id=\"%s\" in_meta_ptr=%p out_meta_ptr=%p param=%u",
                    static_cast<void *>(session), static_cast<int>(op), Printable(object_id),
                    static_cast<void *>(in_meta), static_cast<void *>(out_meta), param);
  // Cleared before the first check, so that every early return leaves the caller a null handle and
  // the cleanup at the end never meets a stale one.
  if (out_meta != nullptr) *out_meta = nullptr;
  // Only the low byte selects the mode; higher bits are dropped, so 0x0103 is handled like 0x03.
  const uint8_t mode = static_cast<uint8_t>(op & 0xFF);
  if (mode != MNG_OBJ_META_READ && mode != MNG_OBJ_META_UPDATE && mode != MNG_OBJ_META_REPLACE) {
    QLOG_ERROR(session, "Invalid operation mode.", D_INVALID_PARAM, "mode=%d", mode);
    return scope.Exit(D_INVALID_PARAM);
  }
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  // strnlen looks at no more than 50 bytes, even without a NUL. An ID of 49 characters gives 49
  // and passes; one of 50 or more gives 50 and is refused.
  if (object_id == nullptr || object_id[0] == '\0' || strnlen(object_id, kObjectIdField) >= kObjectIdField) {
    QLOG_ERROR(session, "Invalid object ID Len.", D_INVALID_PARAM, "max_object_id_len=%u", kObjectIdField - 1);
    return scope.Exit(D_INVALID_PARAM);
  }
  JsonBuffer text;
  int32_t rv = 0;
  // A read ignores in_meta, even when the caller passes one.
  if (mode != MNG_OBJ_META_READ && in_meta != nullptr) {
    rv = CsonObject2JsonString(in_meta, &text);
    if (rv != 0) QLOG_ERROR(session, "Failed to recover Json string.", rv, nullptr);
  }
  if (rv == 0) {
    // A plain cast would wrap: a text of 4 GiB plus 10 bytes would count as 10 and pass the size
    // check. Clamped, it stays too large for the limit in Mod_Core_Manage_P11.
    const uint32_t text_len = text.used > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(text.used);
    rv = Mod_Core_Manage_P11(session, mode, object_id, text.bytes, text_len,
                             mode == MNG_OBJ_META_READ ? out_meta : nullptr);
    if (rv != 0) QLOG_ERROR(session, "Metadata operation failed.", rv, nullptr);
  }
  JsonBufferReserve(&text, 0);
  // A failed call hands back no handle, so one that was already stored is released here.
  if (rv != 0 && out_meta != nullptr) DDestroyObjMetadata(out_meta, 0);
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DGetHSMP11Info(HSESSIONCTX session, HOBJMETACTX *out_meta, uint32_t param) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p out_meta_ptr=%p param=%u", static_cast<void *>(session),
                    static_cast<void *>(out_meta), param);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  // Unlike a metadata read, this call refuses a null out_meta before anything is sent.
  if (out_meta == nullptr) {
    QLOG_ERROR(session, "Invalid context handle. Cannot be NULL.", D_INVALID_CONTEXT, nullptr);
    return scope.Exit(D_INVALID_CONTEXT);
  }
  *out_meta = nullptr;
  QLOG_DEBUG(session, nullptr, "session_ptr=%p out_json_object_ptr=%p out_json_object_len=%u",
             static_cast<void *>(session), static_cast<void *>(out_meta), kMaxMetadataJson);
  // The request has no body; the reply is JSON text, parsed into a handle just as for an object's
  // metadata.
  Request req(Op::kTokenInfo);
  int32_t rv = CallForMetadata(session, req, out_meta);
  if (rv != 0) {
    QLOG_ERROR(session, "Failed to recover P11 HSM info.", rv, nullptr);
    DDestroyObjMetadata(out_meta, 0);
  }
  return scope.Exit(rv);
}
