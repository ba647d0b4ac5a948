// HSM objects by name: the object read, object information, removal, renaming and map objects.
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "qelvo_common/alg.h"

namespace qelvo {

namespace {

// Works on HSM objects by name: reads their contents or their type record, removes and renames
// them, and creates and reads map objects, which tie one name to two others. Requests with a
// single name go through CallWithId, while rename and map creation lay out bodies of fixed-width
// fields themselves. The exported functions check session and pointers before they build or send a
// request, and the internal functions rely on that. A name too long for its field ends the call
// with an error before anything is sent.
int32_t NameTooLong(SESSION_CTX *session, size_t len) {
  QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%u", len,
             static_cast<unsigned>(kMaxObjectIdLen));
  return D_INVALID_KEY_ID;
}

// A request whose body is one id field (33 or 50 bytes; the HSM tells them apart by the length).
int32_t CallWithId(SESSION_CTX *session, Op op, const char *name, Reply *reply) {
  Request req(op);
  // A result of 0 from IdField is taken as a name that does not fit, and the function returns
  // before the request goes out.
  if (req.body.IdField(name, ByteWriter::NameLen(name)) == 0) return NameTooLong(session, ByteWriter::NameLen(name));
  return Call(session, req, reply);
}

}  // namespace

// Reads the bytes of an object into a DAlloc buffer that the caller must release with DFree. An
// empty reply counts as success but leaves *out null and *out_len 0, so callers have to look at
// the length as well as the result.
int32_t Mod_Core_Obj_Exp(SESSION_CTX *session, Op op, const char *object_id, uint8_t **out, uint32_t *out_len,
                         bool pkcs1) {
  *out = nullptr;
  *out_len = 0;
  size_t len = ByteWriter::NameLen(object_id);
  if (object_id == nullptr || len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid object ID Len.", D_INVALID_PARAM, "object_id_len=%zu max_object_id_len=%d", len,
               static_cast<int>(kMaxObjectIdLen));
    return D_INVALID_PARAM;
  }
  Reply reply;
  int32_t rv = CallWithId(session, op, object_id, &reply);
  if (rv != D_SUCCESS) return rv;

  const uint8_t *payload = reply.data();
  uint32_t payload_len = reply.size();
  // A call can succeed and still bring a reply with another id. Its payload is then not the
  // object, so it is reported as a notification and not copied.
  if (reply.id() != kIdOk) {
    rv = D_ERROR_NOTIFY;
    QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%u", static_cast<uint32_t>(reply.id()));
  } else if (payload_len > 0) {
    if (pkcs1) {
      uint32_t pri_len = 0;
      // The null output makes this a question for the length alone; no key bytes are written.
      rv = HSMPri2Pkcs1(payload, payload_len, nullptr, &pri_len);
      if (rv == D_SUCCESS) {
        // The PKCS #1 structure is the tail of the payload, so the start moves forward by the
        // difference. With a payload of 1220 bytes and a pri_len of 1192, the first 28 bytes are
        // skipped.
        payload += payload_len - pri_len;
        payload_len = pri_len;
      }
    }
    if (rv == D_SUCCESS) {
      // payload points into the buffer of reply, possibly past its start, and that buffer does not
      // outlive this function. The result therefore needs a block of its own.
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
  return rv;
}

int32_t GetObjectInfo(SESSION_CTX *session, const char *object_id, ObjectInfo *info) {
  Reply reply;
  int32_t rv = CallWithId(session, Op::kObjectInfo, object_id, &reply);
  if (rv != D_SUCCESS) return rv;
  ByteReader in = reply.Reader();
  ObjectInfo got{};
  got.version = in.U32();
  got.type = in.U32();
  got.attributes = in.U32();
  // The reply has to be exactly three uint32 values, 12 bytes. They are collected in got first, so
  // a malformed reply leaves the caller's info untouched.
  if (!in.done()) {
    QLOG_ERROR(session, "Invalid response.", D_INVALID_RESPONSE, "data_len=%u expected_data_len=%u", reply.size(),
               12u);
    return D_INVALID_RESPONSE;
  }
  *info = got;
  return D_SUCCESS;
}

int32_t RemoveObject(SESSION_CTX *session, const char *object_id, Op op) {
  Reply reply;
  int32_t rv = CallWithId(session, op, object_id, &reply);
  if (rv == D_SUCCESS) QLOG_DEBUG(session, "The object was removed from HSM.", "object_id=\"%s\"", object_id);
  return rv;
}

}  // namespace qelvo

using namespace qelvo;

namespace {

// Common body of the three exported removals, which differ only in the request they pass: maps
// have their own, keys and other objects share one.
int32_t RemoveExport(SESSION_CTX *session, const char *object_id, Op op) {
  if (int32_t rv = CheckSession(session); rv != 0) return rv;
  if (int32_t rv = CheckNotNull(session, object_id != nullptr); rv != 0) return rv;
  return RemoveObject(session, object_id, op);
}

// Copies a map id field into the caller's record: at most width - 1 characters and a NUL.
void CopyMapId(char *dst, const uint8_t *src, size_t width) {
  // Stopping at width - 1 keeps the read inside the field even when it holds no NUL: 33 non-zero
  // bytes with a width of 33 give 32 characters.
  size_t n = strnlen(reinterpret_cast<const char *>(src), width - 1);
  // Clearing the whole field supplies the terminator and also keeps bytes that followed the NUL in
  // the reply from reaching the caller.
  memset(dst, 0, width);
  memcpy(dst, src, n);
}

}  // namespace

extern "C" DAPI int32_t DRemoveObj(HSESSIONCTX session, const char *object_id) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p object_id=\"%s\"", static_cast<void *>(session),
                    Printable(object_id));
  return scope.Exit(RemoveExport(session, object_id, Op::kRemoveObject));
}

// Sends the same request as DRemoveObj. It works by name alone, so handles already open on the key
// are not changed here.
extern "C" DAPI int32_t DRemoveKey(HSESSIONCTX session, const char *key_id) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p key_id=\"%s\"", static_cast<void *>(session),
                    Printable(key_id));
  return scope.Exit(RemoveExport(session, key_id, Op::kRemoveObject));
}

extern "C" DAPI int32_t DRemoveMapObj(HSESSIONCTX session, const char *map_object_id) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p map_object_id=\"%s\"", static_cast<void *>(session),
                    Printable(map_object_id));
  return scope.Exit(RemoveExport(session, map_object_id, Op::kRemoveMap));
}

extern "C" DAPI int32_t DRenameObj(HSESSIONCTX session, const char *object_id, const char *new_object_id,
                                   uint32_t flags) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p object_id=\"%s\" new_object_id=\"%s\" flags=%u",
                    static_cast<void *>(session), Printable(object_id), Printable(new_object_id), flags);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, object_id && new_object_id); rv != 0) return scope.Exit(rv);
  // Two 50-byte fields. A name that does not fit is refused, never cut: a cut name would rename the
  // wrong object or give it another name than the caller's.
  const size_t old_len = ByteWriter::NameLen(object_id);
  const size_t new_len = ByteWriter::NameLen(new_object_id);
  if (old_len > kMaxObjectIdLen || new_len > kMaxObjectIdLen) {
    return scope.Exit(NameTooLong(session, old_len > kMaxObjectIdLen ? old_len : new_len));
  }
  Request req(Op::kRename);
  req.fail_msg = "Can't execute operation.";
  // Both names take the long field even when they are short, unlike in CallWithId, so the position
  // of the second does not depend on the length of the first.
  req.body.TextField(object_id, kIdFieldLong).TextField(new_object_id, kIdFieldLong);
  Reply reply;
  return scope.Exit(Call(session, req, &reply));
}

// Only map_id is required. A null object id is sent as an empty field with type 0, whatever
// algorithm the caller gave for it.
extern "C" DAPI int32_t DGenerateMapObj(HSESSIONCTX session, const char *map_id, const char *object_1_id,
                                        uint32_t object_1_alg_id, const char *object_2_id,
                                        uint32_t object_2_alg_id) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p map_id=\"%s\" object_1_id=\"%s\" object_1_alg_id=%u object_2_id=\"%s\" "
                    "object_2_alg_id=%u",
                    static_cast<void *>(session), Printable(map_id), Printable(object_1_id), object_1_alg_id,
                    Printable(object_2_id), object_2_alg_id);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, map_id != nullptr); rv != 0) return scope.Exit(rv);
  // Map id[33], int32 type1, id1[33], int32 type2, id2[33]. Names longer than 32 characters do not fit
  // the 33-byte fields and are refused, never cut.
  constexpr size_t kField = kIdFieldShort;
  for (const char *name : {map_id, object_1_id, object_2_id}) {
    // The count stops at 33, so a result of 33 means that no NUL was found in the space of the
    // field. A name of 32 characters passes; for a longer one the log shows 33, not its full
    // length.
    size_t n = name ? strnlen(name, kField) : 0;
    if (n >= kField) {
      QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%zu", n,
                 kField - 1);
      return scope.Exit(D_INVALID_KEY_ID);
    }
  }
  Request req(Op::kCreateMap);
  // The body has a fixed size of 33 + 4 + 33 + 4 + 33 = 107 bytes.
  req.body.TextField(map_id, kField)
      .U32(object_1_id ? object_1_alg_id : 0)
      .TextField(object_1_id, kField)
      .U32(object_2_id ? object_2_alg_id : 0)
      .TextField(object_2_id, kField);
  Reply reply;
  return scope.Exit(Call(session, req, &reply));
}

// Reads a map record in the narrow or the wide layout, as alg_id says. A null data asks for the
// size, but the object is still fetched first, so a size query also fails for a missing object or
// one of another length.
extern "C" DAPI int32_t DGetObjInfo(HSESSIONCTX session, const char *object_id, uint32_t alg_id, void *data,
                                    uint32_t *data_len) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p object_id=\"%s\" alg_id=%u data_ptr=%p data_len=%d",
                    static_cast<void *>(session), Printable(object_id), alg_id, data,
                    data_len ? static_cast<int>(*data_len) : -1);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, object_id && data_len); rv != 0) return scope.Exit(rv);
  uint8_t *value = nullptr;
  uint32_t value_len = 0;
  int32_t rv = Mod_Core_Obj_Exp(session, Op::kMapValue, object_id, &value, &value_len, false);
  if (rv == D_SUCCESS) {
    // For an unknown alg_id these two take the values of the wide layout, but the first test below
    // refuses it before they are used.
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
      // The needed size is stored along with the error, so the caller can repeat the call with a
      // larger buffer.
      rv = D_MORE_DATA;
      QLOG_ERROR(session, "Buffer too small.", rv, "data_len=%u expected_data_len=%u", *data_len, record);
      *data_len = record;
    } else {
      // Both records are {int32 type1, id1, int32 type2, id2} with ids of `width` bytes.
      auto *out = static_cast<uint8_t *>(data);
      // The offsets take both records as packed. With a width of 33 the parts start at 0, 4, 37
      // and 41 and end at 74; with 50 they start at 0, 4, 54 and 58 and end at 108.
      memcpy(out, value, 4);
      CopyMapId(reinterpret_cast<char *>(out + 4), value + 4, width);
      memcpy(out + 4 + width, value + 4 + width, 4);
      CopyMapId(reinterpret_cast<char *>(out + 8 + width), value + 8 + width, width);
      *data_len = record;
    }
  }
  // The branches above set rv and do not return, so that the buffer is released here on success
  // and failure alike. After an empty reply value is null, and the length test has already failed
  // the call.
  if (value) DFree(value);
  return scope.Exit(rv);
}
