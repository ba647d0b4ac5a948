// PKCS #11 map objects: a 506-byte record per map that ties an HSM object to the PKCS #11 attributes
// under which applications see it.
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "mng/session_pool.h"
#include "objects/objects_internal.h"

namespace qelvo {
namespace {

// Creates, updates, reads and lists map records on the HSM through four C exports. Each opens an
// ExportScope and returns through it, and all but the listing then check the session and the blob
// type before their other arguments. Create and update share CheckMapArgs and SendMap and differ
// in the opcode and in the few bytes sent between name and record. Reading goes the other way: the
// record arrives in memory that passes to the caller once its size has been confirmed.
constexpr uint32_t kRecordSize = sizeof(struct P11_BLOB);

// Log names of the update-mask bits, in bit order.
constexpr const char *kUpdateNames[] = {
    "update_p11_target",       "update_p11_associate",         "update_p11_class",
    "update_p11_application",  "update_p11_id",                "update_p11_label",
    "update_p11_trusted",      "update_p11_wrapwithtrusted",   "update_p11_local",
    "update_p11_certcategory", "update_p11_javamidpsecdomain", "update_p11_keygenmechanism"};

// One debug line per set bit, with the bit number as the index into kUpdateNames: 0x21 has bits 0
// and 5 and logs update_p11_target and update_p11_label. Bits beyond the table produce no line.
void LogUpdateBits(SESSION_CTX *session, const char *what, uint32_t bits) {
  for (size_t i = 0; i < sizeof(kUpdateNames) / sizeof(kUpdateNames[0]); ++i)
    if (bits & (1u << i)) QLOG_DEBUG(session, what, "%s=1", kUpdateNames[i]);
}

// The checks the create and update exports share: the record and the map name (at most 32 characters,
// refused rather than cut).
int32_t CheckMapArgs(SESSION_CTX *session, const char *map_id, const void *data, uint32_t data_len) {
  if (int32_t rv = CheckNotNull(session, data != nullptr); rv != D_SUCCESS) return rv;
  // SendMap copies kRecordSize bytes whatever length the caller declared, so a different length
  // has to stop here, before that read.
  if (data_len != kRecordSize) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_len=%u expected_data_len=%u", data_len,
               kRecordSize);
    return D_INVALID_DATA_LENGTH;
  }
  // strnlen stops at the field width, so a name without a terminator is not read further and comes
  // back as kIdFieldShort, which the test below refuses together with the empty name. map_id must
  // not be null by this point; both callers see to that.
  const size_t n = strnlen(map_id, kIdFieldShort);
  if (n == 0 || n >= kIdFieldShort) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%zu", n,
               kIdFieldShort - 1);
    return D_INVALID_KEY_ID;
  }
  return D_SUCCESS;
}

// {op, 506 + fields}: the name field, `extra` (the temporary byte or the update mask), the record; the
// reply is empty.
int32_t SendMap(SESSION_CTX *session, Op op, const char *map_id, const uint8_t *extra, uint32_t extra_len,
                const void *data) {
  // Relies on CheckMapArgs having run: neither the name nor the size of data is tested again here.
  Request req(op);
  req.body.TextField(map_id, kIdFieldShort).Bytes(extra, extra_len).Bytes(data, kRecordSize);
  req.fail_msg = "Can't create PKCS#11 Map.";
  Reply reply;
  return Call(session, req, &reply);
}

// The caller chooses the error code because the exports differ: create and update report
// D_INVALID_ALG_ID, the read export D_INVALID_TYPE.
int32_t CheckBlobType(SESSION_CTX *session, uint32_t blob_type, int32_t code) {
  // P11_BLOB here is the type value; the record of the same name is reached by writing struct
  // P11_BLOB, as in kRecordSize.
  if (blob_type == P11_BLOB) return D_SUCCESS;
  QLOG_ERROR(session, "Invalid blob type.", code, "blob_type=%u", blob_type);
  return code;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DGeneratePkcs11Map(HSESSIONCTX session, const char *map_id, uint8_t temporary,
                                           uint32_t blob_type, uint32_t flags, const void *data, uint32_t data_len) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p map_id=\"%s\" temporary=%u blob_type=%u flags=%u data_ptr=%p data_len=%u",
                    static_cast<void *>(session), Printable(map_id), temporary, blob_type, flags, data, data_len);
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckBlobType(session, blob_type, D_INVALID_ALG_ID); rv != D_SUCCESS) return scope.Exit(rv);
  // A flags value of 5 is logged as exportable=1 no_crypto=0 temporary_key=1. The byte that
  // travels in the request comes from the temporary argument, not from this bit.
  QLOG_DEBUG(session, "Map flags.", "exportable=%d no_crypto=%d temporary_key=%d", (flags & 1) != 0, (flags & 2) != 0,
             (flags & 4) != 0);
  // Declared outside the branch because map_id goes on pointing into it until SendMap has copied
  // the name.
  char temp_name[33];
  if (map_id == nullptr) {
    GetTempKeyName(temp_name, session);
    map_id = temp_name;
  }
  if (int32_t rv = CheckMapArgs(session, map_id, data, data_len); rv != D_SUCCESS) return scope.Exit(rv);
  return scope.Exit(SendMap(session, Op::kCreateP11Map, map_id, &temporary, 1, data));
}

extern "C" DAPI int32_t DUpdatePkcs11Map(HSESSIONCTX session, const char *map_id, uint32_t blob_type, uint32_t flags,
                                         uint32_t update_mask, const void *data, uint32_t data_len) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p map_id=\"%s\" blob_type=%u flags=%u update_mask=0x%X data_ptr=%p data_len=%u",
                    static_cast<void *>(session), Printable(map_id), blob_type, flags, update_mask, data, data_len);
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckBlobType(session, blob_type, D_INVALID_ALG_ID); rv != D_SUCCESS) return scope.Exit(rv);
  // An update must address an existing name, so null is refused here instead of being replaced by
  // a temporary name as in DGeneratePkcs11Map. An empty string passes this test and is caught by
  // CheckMapArgs.
  if (map_id == nullptr) {
    QLOG_ERROR(session, "Key ID cannot be empty.", D_INVALID_KEY_ID, nullptr);
    return scope.Exit(D_INVALID_KEY_ID);
  }
  LogUpdateBits(session, "Update flags.", flags);
  LogUpdateBits(session, "Update mask.", update_mask);
  if (int32_t rv = CheckMapArgs(session, map_id, data, data_len); rv != D_SUCCESS) return scope.Exit(rv);
  // The mask takes the place that the temporary byte has in a create request. PutLE32 lays it out
  // byte by byte, so the order sent does not hang on the host's own.
  uint8_t mask[4];
  PutLE32(mask, update_mask);
  return scope.Exit(SendMap(session, Op::kUpdateP11Map, map_id, mask, sizeof(mask), data));
}

// On success the caller owns the block stored in *data. The two outputs are written together at
// the end, so a failure on the way leaves them as they were.
extern "C" DAPI int32_t DGetPkcs11Map(HSESSIONCTX session, const char *map_id, uint32_t blob_type, uint32_t flags,
                                      uint8_t **data, uint32_t *data_len) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p map_id=\"%s\" blob_type=%u flags=%u data_ptr=%p data_len_ptr=%p",
                    static_cast<void *>(session), Printable(map_id), blob_type, flags, static_cast<void *>(data),
                    static_cast<void *>(data_len));
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckBlobType(session, blob_type, D_INVALID_TYPE); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, data && data_len); rv != D_SUCCESS) return scope.Exit(rv);
  uint8_t *record = nullptr;
  uint32_t len = 0;
  int32_t rv = Mod_Core_Obj_Exp(session, Op::kReadP11Map, map_id, &record, &len, false);
  if (rv != D_SUCCESS) return scope.Exit(rv);
  // Callers read the block as a struct P11_BLOB: one of another size is not handed out.
  if (len != kRecordSize) {
    QLOG_ERROR(session, "Invalid response.", D_INVALID_RESPONSE, "data_len=%u expected_data_len=%u", len, kRecordSize);
    // The caller never learns of this block, so it has to be released here or it would leak.
    DFree(record);
    return scope.Exit(D_INVALID_RESPONSE);
  }
  *data = record;
  *data_len = len;
  return scope.Exit(D_SUCCESS);
}

extern "C" DAPI int32_t DListPkcs11Maps(HSESSIONCTX session, DListCallback callback, void *context) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p callback_ptr=%p context=%p", static_cast<void *>(session),
                    reinterpret_cast<void *>(callback), context);
  return scope.Exit(ListNames(session, Op::kListP11Maps, callback, context));
}
