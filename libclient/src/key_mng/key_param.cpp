// DGetKeyParam and DSetKeyParam.
#include "key_mng/key_param.h"

#include <cstring>

#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "mng/session_pool.h"
#include "qelvo_common/alg.h"

using namespace qelvo;

namespace {

// Reads and changes the parameters of a key handle, selected by number. DGetKeyParam and
// DSetKeyParam check the handle, log the call and pass it to one switch each, GetParam or
// SetParam. Values held in the handle are copied out directly, the others come from helpers such
// as KeyBlockState; fixed-size results share the size query and short-buffer answer of CheckOut.
// The setters test length, pointer and value before they write, so a refused call leaves the
// handle as it was.
int32_t Fail(SESSION_CTX *session, int32_t rv, const char *msg) {
  QLOG_ERROR(session, msg, rv, nullptr);
  return rv;
}

// Also the answer for an ARC4 key whose IV is to be set: a stream cipher without an IV is refused
// in the same way as an asymmetric key.
int32_t NotForAsymmetric(KEY_CTX *key) {
  QLOG_ERROR(key->session, "Invalid key algorithm.", D_INVALID_KEY_ALG, "alg_id=%d", key->alg_id);
  return D_INVALID_KEY_ALG;
}

// Fixed-size output: a null data asks for the size; a short buffer gives D_MORE_DATA. `set_len`
// stores the size on success (every fixed-size parameter but DKP_BLOCKED and DKP_SESSION).
int32_t CheckOut(KEY_CTX *key, void *data, uint32_t *data_len, uint32_t size, bool *size_only) {
  *size_only = false;
  // This case returns success too, so callers must test size_only before they copy; otherwise they
  // would write through the null pointer.
  if (data == nullptr) {
    *data_len = size;
    *size_only = true;
    return D_SUCCESS;
  }
  // A larger buffer is accepted. For a 4-byte parameter and a data_len of 2 the caller gets
  // D_MORE_DATA and finds 4 in data_len.
  if (*data_len < size) {
    QLOG_ERROR(key->session, "Invalid parameter size.", D_MORE_DATA, "data_len=%u expected_data_len=%u", *data_len,
               size);
    *data_len = size;
    return D_MORE_DATA;
  }
  return D_SUCCESS;
}

// With set_len false a successful copy leaves *data_len as the caller gave it. A size query or a
// short buffer still stores the size, because CheckOut does that.
int32_t PutValue(KEY_CTX *key, void *data, uint32_t *data_len, const void *value, uint32_t size, bool set_len) {
  bool size_only = false;
  int32_t rv = CheckOut(key, data, data_len, size, &size_only);
  if (rv != D_SUCCESS || size_only) return rv;
  memcpy(data, value, size);
  if (set_len) *data_len = size;
  return D_SUCCESS;
}

int32_t PutU32(KEY_CTX *key, void *data, uint32_t *data_len, uint32_t value) {
  return PutValue(key, data, data_len, &value, sizeof(value), true);
}

// Fills the caller's record from the handle. If the handle holds local key bytes, the record gets
// its own DAlloc copy of them, which then belongs to the caller; otherwise key_data is null and
// its length 0.
int32_t GetKeyInfo(KEY_CTX *key, void *data, uint32_t *data_len) {
  bool size_only = false;
  int32_t rv = CheckOut(key, data, data_len, sizeof(GET_USR_KEY_OFFLINE), &size_only);
  if (rv != D_SUCCESS || size_only) return rv;
  GET_USR_KEY_OFFLINE info{};
  memcpy(info.key_id, key->object_id, sizeof(key->object_id));
  info.alg_id = key->alg_id;
  info.attributes = static_cast<int32_t>(key->attributes);
  info.temporary = key->temporary;
  if (key->local_key != nullptr && key->local_key_len > 0) {
    info.key_data = static_cast<uint8_t *>(DAlloc(key->local_key_len));
    // Nothing has been written to data yet, so a failed allocation leaves the caller's record
    // unchanged. A size query returns earlier and allocates nothing.
    if (info.key_data == nullptr) return Fail(key->session, D_MEMORY_ALLOC, "Can't allocate memory.");
    memcpy(info.key_data, key->local_key, key->local_key_len);
    info.key_data_len = key->local_key_len;
  }
  memcpy(data, &info, sizeof(info));
  *data_len = sizeof(info);
  return D_SUCCESS;
}

// data_len is never null here, as DGetKeyParam has checked it. data may be null, and each case
// decides whether that is a size query or an error.
int32_t GetParam(KEY_CTX *key, uint32_t param, void *data, uint32_t *data_len) {
  SESSION_CTX *session = key->session;
  const bool asymmetric = IsAsymmetricKey(key);
  switch (param) {
    case DKP_ALGID: return PutU32(key, data, data_len, static_cast<uint32_t>(key->alg_id));
    case DKP_IV:
      if (asymmetric) return NotForAsymmetric(key);
      // The size is that of the IV the handle holds now, so for a key with an iv_len of 0 the call
      // succeeds and reports 0 bytes.
      return PutValue(key, data, data_len, key->iv, static_cast<uint32_t>(key->iv_len), true);
    case DKP_PADDING:
      if (asymmetric) return NotForAsymmetric(key);
      return PutU32(key, data, data_len, static_cast<uint32_t>(key->padding));
    case DKP_MODE:
      if (asymmetric) return NotForAsymmetric(key);
      return PutU32(key, data, data_len, key->mode);
    // The answer is the inverse of the attribute: a key marked exportable reads as 0, not locked.
    case DKP_READ_LOCK: return PutU32(key, data, data_len, (key->attributes & kAttrExportable) ? 0 : 1);
    case DKP_ENCRYPTED: return PutU32(key, data, data_len, (key->attributes & kAttrNoCrypto) ? 0 : 1);
    case DKP_KEYLEN: return PutU32(key, data, data_len, static_cast<uint32_t>(key->key_len));
    case DKP_TEMPORARY_KEY: return PutU32(key, data, data_len, (key->attributes & kAttrTemporary) ? 0 : 1);
    case DKP_MAP_VALUE:
      // There is no size query for this parameter: a null data is an error, as it is for the
      // certificate and public-exponent cases below.
      if (data == nullptr) return Fail(session, D_INVALID_PARAM, "Parameter cannot be NULL.");
      return KeyMapValue(key, data, data_len);
    case DKP_BLOCKED: {
      bool size_only = false;
      int32_t rv = CheckOut(key, data, data_len, sizeof(uint32_t), &size_only);
      if (rv != D_SUCCESS || size_only) return rv;
      // The state is fetched into a local, so a failed query writes nothing to the caller's
      // buffer.
      uint32_t blocked = 0;
      rv = KeyBlockState(key, kBlockOpQuery, &blocked);
      if (rv == D_SUCCESS) memcpy(data, &blocked, sizeof(blocked));
      return rv;
    }
    case DKP_CERT_X509_INFO:
      if (data == nullptr) return Fail(session, D_INVALID_PARAM, "Parameter cannot be NULL.");
      return KeyCertX509Info(key, data, *data_len);
    // The caller gets the bare session pointer. No HoldSession goes with it, unlike in the setter,
    // so it can be used only while something else holds the session.
    case DKP_SESSION: return PutValue(key, data, data_len, &key->session, sizeof(key->session), false);
    case DKP_KEY_ID: return PutValue(key, data, data_len, key->object_id, sizeof(key->object_id), true);
    case DKP_PUB_KEY_EXP: {
      if (data == nullptr) return Fail(session, D_INVALID_PARAM, "Parameter cannot be NULL.");
      // An exact match is required here, so unlike with CheckOut a larger buffer is refused as
      // well, and data_len is not updated.
      if (*data_len != sizeof(RSA_PUB_KEY_EXP)) {
        QLOG_ERROR(session, "Invalid parameter size.", D_INVALID_TYPE, "data_len=%u expected_data_len=%zu", *data_len,
                   sizeof(RSA_PUB_KEY_EXP));
        return D_INVALID_TYPE;
      }
      if (!key->rsa) return Fail(session, D_INVALID_KEY_ALG, "The object is not a RSA key pair.");
      RSA_PUB_KEY_EXP record{};
      int32_t rv = KeyPublicExponent(key, &record);
      if (rv == D_SUCCESS) memcpy(data, &record, sizeof(record));
      return rv;
    }
    case DKP_SP80057_INFO: {
      bool size_only = false;
      // Size queries and short buffers are answered here, before KeySp80057Info is called.
      int32_t rv = CheckOut(key, data, data_len, sizeof(SP80057_INFO), &size_only);
      if (rv != D_SUCCESS || size_only) return rv;
      SP80057_INFO info{};
      rv = KeySp80057Info(key, &info);
      if (rv == D_SUCCESS) {
        memcpy(data, &info, sizeof(info));
        *data_len = sizeof(info);
      }
      return rv;
    }
    case DKP_KEY_INFO: return GetKeyInfo(key, data, data_len);
    default:
      QLOG_ERROR(session, "Invalid parameter.", D_INVALID_TYPE, "param=%u", param);
      return D_INVALID_TYPE;
  }
}

// data can be null on entry, since DSetKeyParam does not test it, so each case that reads it has
// its own check. Asymmetric keys may set a padding but neither an IV nor a mode.
int32_t SetParam(KEY_CTX *key, uint32_t param, const void *data, uint32_t data_len) {
  SESSION_CTX *session = key->session;
  const bool asymmetric = IsAsymmetricKey(key);
  const uint32_t alg_id = static_cast<uint32_t>(key->alg_id);
  switch (param) {
    case DKP_IV:
      if (asymmetric || alg_id == ALG_ARC4) return NotForAsymmetric(key);
      // The new IV replaces the old one in place and iv_len stays as it is, so the lengths must
      // agree: a key with an 8-byte IV refuses one of 16 bytes.
      if (data_len != static_cast<uint32_t>(key->iv_len)) {
        QLOG_ERROR(session, "Invalid IV length.", D_INVALID_DATA_LENGTH, "data_len=%u expected_data_len=%d", data_len,
                   key->iv_len);
        return D_INVALID_DATA_LENGTH;
      }
      // Null with a length of 0 gets through for a key that has no IV, and the call then succeeds
      // without copying.
      if (data == nullptr && data_len != 0) return Fail(session, D_INVALID_PARAM, "Parameter cannot be NULL.");
      if (data_len) memcpy(key->iv, data, data_len);
      return D_SUCCESS;
    case DKP_PADDING: {
      if (data_len != sizeof(uint32_t)) return Fail(session, D_INVALID_DATA_LENGTH, "Invalid data length.");
      if (data == nullptr) return Fail(session, D_INVALID_PARAM, "Parameter cannot be NULL.");
      uint32_t padding;
      // Copied and not read through a cast pointer, because data comes from the caller and need
      // not be aligned for a uint32_t.
      memcpy(&padding, data, sizeof(padding));
      // RSA keys have paddings as well, so no asymmetric test stands in front: the algorithm
      // decides which values are allowed.
      if (!IsPaddingValidForAlg(alg_id, padding)) {
        QLOG_ERROR(session, "Invalid padding.", D_INVALID_PADDING, "padding=%u alg_id=%u", padding, alg_id);
        return D_INVALID_PADDING;
      }
      key->padding = static_cast<int32_t>(padding);
      return D_SUCCESS;
    }
    case DKP_MODE: {
      if (asymmetric) return NotForAsymmetric(key);
      if (data_len != sizeof(uint32_t)) return Fail(session, D_INVALID_DATA_LENGTH, "Invalid data length.");
      if (data == nullptr) return Fail(session, D_INVALID_PARAM, "Parameter cannot be NULL.");
      uint32_t value;
      memcpy(&value, data, sizeof(value));
      // Only the low byte is compared and stored; the log line for a refused mode shows the whole
      // value.
      uint8_t mode = static_cast<uint8_t>(value & 0xFF);
      if (mode != D_MODE_ECB && mode != D_MODE_CBC) {
        QLOG_ERROR(session, "Invalid mode.", D_INVALID_MODE, "mode=%u", value);
        return D_INVALID_MODE;
      }
      key->mode = mode;
      return D_SUCCESS;
    }
    case DKP_READ_LOCK: return D_SUCCESS;
    case DKP_BLOCKED: {
      if (data == nullptr) return Fail(session, D_INVALID_PARAM, "Parameter cannot be NULL.");
      if (data_len > sizeof(uint32_t)) return Fail(session, D_INVALID_DATA_LENGTH, "Invalid data length.");
      // Starts at zero because fewer than four bytes are accepted and the memcpy then fills only
      // part of it. On a little-endian machine the single byte 01 reads as 1.
      uint32_t value = 0;
      memcpy(&value, data, data_len);
      if (value != 0 && value != 1) {
        QLOG_ERROR(session, "Invalid flag.", D_INVALID_FLAG, "value=%u", value);
        return D_INVALID_FLAG;
      }
      return KeyBlockState(key, value == 1 ? kBlockOpBlock : kBlockOpUnblock, nullptr);
    }
    case DKP_SESSION: {
      if (data == nullptr) return Fail(session, D_INVALID_PARAM, "Invalid Session pointer cannot be null.");
      // The whole pointer or nothing: a shorter copy would leave a pointer of mixed bytes.
      if (data_len != sizeof(SESSION_CTX *)) {
        QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_len=%u expected_data_len=%zu",
                   data_len, sizeof(SESSION_CTX *));
        return D_INVALID_DATA_LENGTH;
      }
      SESSION_CTX *new_session;
      memcpy(&new_session, data, sizeof(new_session));
      if (new_session == nullptr) return Fail(session, D_INVALID_PARAM, "Invalid Session pointer cannot be null.");
      // The new session is held before the old one is dropped. If both are the same, the other
      // order could give up its last hold while the key still needs it. The caller must pass a
      // live session, as only null is refused.
      HoldSession(new_session);
      DropSession(key->session);
      key->session = new_session;
      return D_SUCCESS;
    }
    // These parameters can be read through GetParam but not set, and they end in the same error as
    // an unknown number.
    case DKP_ALGID:
    case DKP_ENCRYPTED:
    case DKP_KEYLEN:
    case DKP_TEMPORARY_KEY:
    case DKP_MAP_VALUE:
    case DKP_CERT_X509_INFO:
    case DKP_KEY_ID:
    case DKP_PUB_KEY_EXP:
    case DKP_SP80057_INFO:
    case DKP_KEY_INFO:
    default:
      QLOG_ERROR(session, "Invalid parameter.", D_INVALID_TYPE, "param=%u", param);
      return D_INVALID_TYPE;
  }
}

}  // namespace

extern "C" DAPI int32_t DGetKeyParam(HKEYCTX key, uint32_t param, void *data, uint32_t *data_len, uint32_t flags) {
  // Read ahead of CheckKey because the log scope needs a session before the checks run; a null key
  // simply gives a null session.
  SESSION_CTX *session = key ? key->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "key_ptr=%p param=%u data_ptr=%p data_len=%d flags=%u",
                    static_cast<void *>(key), param, data, data_len ? static_cast<int>(*data_len) : -1, flags);
  if (int32_t rv = CheckKey(key); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, data_len != nullptr); rv != 0) return scope.Exit(rv);
  return scope.Exit(GetParam(key, param, data, data_len));
}

extern "C" DAPI int32_t DSetKeyParam(HKEYCTX key, uint32_t param, const void *data, uint32_t data_len,
                                     uint32_t flags) {
  SESSION_CTX *session = key ? key->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "key_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u remove_attribute=%s",
                    static_cast<void *>(key), param, data, data_len, flags,
                    (flags & REMOVE_ATTRIBUTE) ? "true" : "false");
  if (int32_t rv = CheckKey(key); rv != 0) return scope.Exit(rv);
  int32_t rv = SetParam(key, param, data, data_len);
  // The old session may have been released by DropSession during the call, so the scope must
  // switch to the current one before Exit uses it.
  scope.SetSession(key->session);  // DKP_SESSION moves the key to another session
  return scope.Exit(rv);
}
