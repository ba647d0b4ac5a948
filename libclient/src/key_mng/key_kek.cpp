// The KEK request: export under a key-encryption key and import of a wrapped key.
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "key_mng/key_transfer.h"
#include "log.h"

namespace qelvo {

namespace {

constexpr uint32_t kKekBodySize = 3 + kKekIvMax + 2 * kIdFieldLong + 8;  // 143
static_assert(kKekBodySize == 143);

// A name for a 50-byte field: 0, 1001 for a missing name, 1035 for one that does not fit.
int32_t CheckLongId(SESSION_CTX *session, const char *name, const char *what) {
  size_t len = ByteWriter::NameLen(name);
  if (len == 0) {
    QLOG_ERROR(session, "Object ID cannot be NULL for Wrap operations.", D_INVALID_PARAM, "field=%s", what);
    return D_INVALID_PARAM;
  }
  if (len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%zu", len,
               kMaxObjectIdLen);
    return D_INVALID_KEY_ID;
  }
  return D_SUCCESS;
}

}  // namespace

KekSetup KekSetupOf(const KEY_CTX *kek) {
  KekSetup setup;
  setup.padding = static_cast<uint8_t>(kek->padding);
  if (HasSymState(kek)) {
    setup.mode = kek->mode;
    setup.iv = kek->iv;
    setup.iv_len = kek->iv_len > 0 ? static_cast<uint32_t>(kek->iv_len) : 0;
  }
  return setup;
}

int32_t Mod_Core_Kek_Wrap_Obj(SESSION_CTX *session, uint8_t direction, const KekSetup &setup, const char *kek_id,
                              const char *key_id, int32_t alg_field, uint32_t attributes, const uint8_t *trailing,
                              uint32_t trailing_len, uint8_t **out, uint32_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  if (setup.padding > kKekPaddingPkcs1) {
    QLOG_ERROR(session, "Invalid Padding.", D_INVALID_PADDING, "padding=%u", setup.padding);
    return D_INVALID_PADDING;
  }
  if (setup.iv_len > kKekIvMax) {
    QLOG_ERROR(session, "Invalid IV length.", D_INVALID_DATA_LENGTH, "max_iv_len=%zu", static_cast<size_t>(kKekIvMax));
    return D_INVALID_DATA_LENGTH;
  }
  if (int32_t rv = CheckLongId(session, kek_id, "kek"); rv != D_SUCCESS) return rv;
  if (int32_t rv = CheckLongId(session, key_id, "key"); rv != D_SUCCESS) return rv;
  // The length word is a signed 32-bit count bounded like every payload: the data must leave room.
  if (trailing_len > kMaxPayload - kKekBodySize) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_len=%u max_data_len=%u", trailing_len,
               kMaxPayload - kKekBodySize);
    return D_INVALID_DATA_LENGTH;
  }
  // 143 bytes: direction, mode, padding, IV[32], KEK id[50], key id[50], int32 algorithm field, uint32
  // attributes (unwrap only); then the wrapped key of an unwrap.
  Request req(Op::kKekTransfer);
  req.fail_msg = direction == kKekWrap ? "Failed to wrap object." : "Failed to unwrap object.";
  req.body.U8(direction).U8(setup.mode).U8(setup.padding);
  req.body.Bytes(setup.iv, setup.iv ? setup.iv_len : 0).Zeros(kKekIvMax - (setup.iv ? setup.iv_len : 0));
  req.body.TextField(kek_id, kIdFieldLong, kMaxObjectIdLen).TextField(key_id, kIdFieldLong, kMaxObjectIdLen);
  req.body.I32(alg_field).U32(direction == kKekUnwrap ? attributes : 0);
  req.body.Bytes(trailing, trailing_len);
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  if (rv != D_SUCCESS) return rv;
  if (int32_t bad = CheckOkReply(session, reply); bad != D_SUCCESS) return bad;
  *out_len = reply.size();
  *out = reply.Release();
  return D_SUCCESS;
}

}  // namespace qelvo
