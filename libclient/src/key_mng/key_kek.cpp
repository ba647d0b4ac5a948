// The KEK request (42): export under a key-encryption key and import of a wrapped key.
#include <cstring>

#include "conn/framing.h"
#include "export_helpers.h"
#include "key_mng/key_transfer.h"
#include "log.h"
#include "qelvo_alg.h"

namespace qelvo {

namespace {

constexpr uint32_t kKekBodySize = 3 + kKekIvMax + 2 * kIdFieldLong + 8;  // 143
static_assert(kKekBodySize == 143);

// A name into a 50-byte field. Returns 0, 1001 for a missing name, 1035 for one that does not fit.
int32_t PutLongId(SESSION_CTX *session, uint8_t *field, const char *name, const char *what) {
  size_t len = BoundedNameLen(name);
  if (len == 0) {
    QLOG_ERROR(session, "Object ID cannot be NULL for Wrap operations.", D_INVALID_PARAM, "field=%s", what);
    return D_INVALID_PARAM;
  }
  if (len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%zu", len,
               kMaxObjectIdLen);
    return D_INVALID_KEY_ID;
  }
  memset(field, 0, kIdFieldLong);
  memcpy(field, name, len);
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
  // The length word is a signed 32-bit count: the trailing data must leave room for the body.
  if (trailing_len > kMaxPayload - kKekBodySize) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_len=%u max_data_len=%u", trailing_len,
               kMaxPayload - kKekBodySize);
    return D_INVALID_DATA_LENGTH;
  }
  uint8_t body[kKekBodySize] = {};
  body[0] = direction;
  body[1] = setup.mode;
  body[2] = setup.padding;
  if (setup.iv != nullptr && setup.iv_len) memcpy(body + 3, setup.iv, setup.iv_len);
  uint8_t *p = body + 3 + kKekIvMax;
  if (int32_t rv = PutLongId(session, p, kek_id, "kek"); rv != D_SUCCESS) return rv;
  if (int32_t rv = PutLongId(session, p + kIdFieldLong, key_id, "key"); rv != D_SUCCESS) return rv;
  p += 2 * kIdFieldLong;
  PutLE32(p, static_cast<uint32_t>(alg_field));
  PutLE32(p + 4, direction == kKekUnwrap ? attributes : 0);

  int32_t rv = SendPacket(session, 42, static_cast<int32_t>(kKekBodySize + trailing_len), body, kKekBodySize);
  if (rv == D_SUCCESS && trailing_len) {
    int32_t sent = SendRequest(session, trailing, trailing_len);
    rv = sent < 0 ? sent : D_SUCCESS;
  }
  Wipe(body, sizeof(body));
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Can't send data.", rv, nullptr);
    return rv;
  }
  uint8_t *reply = nullptr;
  uint32_t reply_len = 0;
  rv = RecvData(session, &reply, &reply_len, false);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
    return rv;
  }
  PACKET_HEADER hdr = DecodeHeader(reply);
  if (hdr.id != kIdOk) {
    rv = D_ERROR_NOTIFY;
    QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%u", static_cast<uint32_t>(hdr.id));
  } else if (reply_len > 8) {
    const uint32_t n = reply_len - 8;
    auto *copy = static_cast<uint8_t *>(DAlloc(n));
    if (copy == nullptr) {
      rv = D_MEMORY_ALLOC;
      QLOG_ERROR(session, "Can't allocate memory.", rv, "requested_size=%u", n);
    } else {
      memcpy(copy, reply + 8, n);
      *out = copy;
      *out_len = n;
    }
  }
  SecureFree(reply);
  return rv;
}

}  // namespace qelvo
