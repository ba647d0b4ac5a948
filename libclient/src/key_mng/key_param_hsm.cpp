// Key parameters answered by the HSM: block state (request 514), SP 800-57 information (request 64),
// map values (request 35) and the public exponent of an RSA key.
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "key_mng/key_param.h"
#include "log.h"
#include "qelvo_common/alg.h"

namespace qelvo {

namespace {
// Each function takes the object id or key from the handle, asks the HSM and checks the size of
// the answer before any of it reaches the caller. Block state and SP 800-57 information build
// their own request and go through Call, while the map value comes from Mod_Core_Obj_Exp. The
// public exponent is cut out of the exported public key by GetDERRSAPubKeyInfo. Blocks received on
// the way are freed here, except the exponent, which passes to the caller.
constexpr uint8_t kBlock = 0xFF;
constexpr uint8_t kUnblock = 0x00;
constexpr uint8_t kQuery = 0xFE;
}  // namespace

int32_t KeyBlockState(KEY_CTX *key, int op, uint32_t *blocked) {
  SESSION_CTX *session = key->session;
  Request req(Op::kBlockState);
  const size_t name_len = ByteWriter::NameLen(key->object_id);
  // A result of 0 means the id was not accepted for its field, so the function returns before
  // anything is sent.
  if (req.body.IdField(key->object_id, name_len) == 0) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "object_id_len=%zu max_object_id_len=%d",
               name_len, static_cast<int>(kMaxObjectIdLen));
    return D_INVALID_KEY_ID;
  }
  // Only the query and block values are tested; every other op goes out as the unblock byte.
  req.body.U8(op == kBlockOpQuery ? kQuery : op == kBlockOpBlock ? kBlock : kUnblock);
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  if (rv == D_SUCCESS && op == kBlockOpQuery) {
    ByteReader in = reply.Reader();
    const uint8_t state = in.U8();
    // The state byte must be the whole payload. *blocked is written only after this check: 0xFF
    // gives 1, any other byte gives 0.
    if (!in.done()) {
      rv = D_INVALID_RESPONSE;
      QLOG_ERROR(session, "Can't execute operation. Error: %d. Invalid size.", rv, "data_len=%u", reply.size());
    } else {
      *blocked = state == kBlock ? 1 : 0;
    }
  }
  return rv;
}

int32_t KeySp80057Info(KEY_CTX *key, SP80057_INFO *info) {
  SESSION_CTX *session = key->session;
  Request req(Op::kSp80057Info);
  const size_t name_len = ByteWriter::NameLen(key->object_id);
  // TextField's result is not looked at below, so the length limit has to be enforced here first.
  if (name_len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%u", name_len,
               static_cast<unsigned>(kMaxObjectIdLen));
    return D_INVALID_KEY_ID;
  }
  req.body.TextField(key->object_id, kIdFieldLong);  // always the long field
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  // A shorter reply would make the memcpy below read past the payload. A longer one is accepted,
  // and only its first sizeof(SP80057_INFO) bytes are used.
  if (rv == D_SUCCESS && reply.size() < sizeof(SP80057_INFO)) {
    rv = D_INVALID_RESPONSE;
    QLOG_ERROR(session, "Invalid response.", rv, "data_len=%u expected_data_len=%zu", reply.size(),
               sizeof(SP80057_INFO));
  }
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to recover SP80057 info.", rv, nullptr);
  } else {
    // The payload is copied without conversion, so the structure's layout must stay identical to
    // what the HSM sends.
    memcpy(info, reply.data(), sizeof(SP80057_INFO));
    QLOG_DEBUG(session, "SP80057 info.",
               "key_init=%llu key_active=%llu key_proc_s=%llu key_protect_s=%llu key_deactivation=%llu "
               "key_c_occur=%llu key_compromised=%llu key_archive=%llu key_last_change=%llu "
               "key_orig_creation=%llu key_mask=%llu key_state=%u",
               static_cast<unsigned long long>(info->key_init), static_cast<unsigned long long>(info->key_active),
               static_cast<unsigned long long>(info->key_proc_s), static_cast<unsigned long long>(info->key_protect_s),
               static_cast<unsigned long long>(info->key_deactivation),
               static_cast<unsigned long long>(info->key_c_occur),
               static_cast<unsigned long long>(info->key_compromised),
               static_cast<unsigned long long>(info->key_archive),
               static_cast<unsigned long long>(info->key_last_change),
               static_cast<unsigned long long>(info->key_orig_creation),
               static_cast<unsigned long long>(info->key_mask), static_cast<unsigned>(info->key_state));
  }
  return rv;
}

int32_t KeyMapValue(KEY_CTX *key, void *data, uint32_t *data_len) {
  SESSION_CTX *session = key->session;
  uint8_t *value = nullptr;
  uint32_t value_len = 0;
  int32_t rv = Mod_Core_Obj_Exp(session, Op::kMapValue, key->object_id, &value, &value_len, false);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to retrieve MAP value.", rv, nullptr);
  } else if (value_len != sizeof(MAP_VALUE)) {
    // The object's size is tested before the caller's, so an object that is not a map gives
    // D_INVALID_TYPE even when the buffer is also too short.
    rv = D_INVALID_TYPE;
    QLOG_ERROR(session, "Invalid type.", rv, "data_len=%u expected_data_len=%zu", value_len, sizeof(MAP_VALUE));
  } else if (*data_len < sizeof(MAP_VALUE)) {
    rv = D_MORE_DATA;
    QLOG_ERROR(session, "Invalid parameter size.", rv, "data_len=%u expected_data_len=%zu", *data_len,
               sizeof(MAP_VALUE));
    *data_len = sizeof(MAP_VALUE);
  } else {
    // The value is laid out as 4 + 33 + 4 + 33 = 74 bytes, which puts the second type at offset 37
    // and the second id at 41. Starting from zeros matters because only the used part of each id
    // is copied.
    MAP_VALUE out{};
    memcpy(&out.type1, value, 4);
    // Copying stops at the first null byte or one short of the field, so the zeroed last byte
    // always terminates the id.
    memcpy(out.id1, value + 4, strnlen(reinterpret_cast<const char *>(value + 4), sizeof(out.id1) - 1));
    memcpy(&out.type2, value + 37, 4);
    memcpy(out.id2, value + 41, strnlen(reinterpret_cast<const char *>(value + 41), sizeof(out.id2) - 1));
    memcpy(data, &out, sizeof(out));
    *data_len = sizeof(MAP_VALUE);
  }
  // All branches meet here, so the exported value is released on the error paths too.
  DFree(value);
  return rv;
}

int32_t KeyPublicExponent(KEY_CTX *key, RSA_PUB_KEY_EXP *record) {
  SESSION_CTX *session = key->session;
  uint8_t *der = nullptr;
  uint32_t der_len = 0;
  int32_t rv = GetPubKey(key, &der, &der_len);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to export RSA public key.", rv, nullptr);
    return rv;
  }
  uint32_t exp_len = 0;
  uint8_t *exponent = nullptr;
  // A null output asks for the length alone, which sizes the block for the second call. For the
  // exponent 65537 that is 3, and the second call writes 01 00 01.
  rv = GetDERRSAPubKeyInfo(der, der_len, kRsaInfoExponent, nullptr, &exp_len);
  if (rv == D_SUCCESS) {
    exponent = static_cast<uint8_t *>(DAlloc(exp_len));
    if (exponent == nullptr) {
      rv = D_MEMORY_ALLOC;
      QLOG_ERROR(session, "Failed allocate memory for RSA public key exponent.", rv, "requested_size=%u", exp_len);
    } else {
      rv = GetDERRSAPubKeyInfo(der, der_len, kRsaInfoExponent, exponent, &exp_len);
    }
  }
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to recover RSA public exponent from key.", rv, nullptr);
    // The block may exist already if the second call failed, and the record has not been given it
    // yet.
    DFree(exponent);
  } else {
    // From here the caller owns the block. The record is filled only on success, so a failure
    // leaves its fields as they were.
    record->exponent = exponent;
    record->exponent_len = exp_len;
  }
  DFree(der);
  return rv;
}

}  // namespace qelvo
