// Plain and public-key export of a key handle's key (requests 20 and 9).
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "qelvo_common/alg.h"

namespace qelvo {

// A result of 0 means the algorithm has no estimate, and ExportPublic relies on that to refuse the
// key. A new curve must be added to the switch or its public key cannot be exported.
uint32_t PublicKeyExportEstimate(uint32_t alg_id, bool x509_form) {
  uint32_t estimate = 0;
  if (IsRsaAlg(alg_id)) {
    estimate = 2 * GetRsaModulusLength(alg_id);  // 128 for rsa512 ... 2048 for rsa8192
  } else if (IsEcOrEdXAlg(alg_id)) {
    switch (alg_id) {
      case ALG_ECC_SECP112R1: estimate = 189; break;
      case ALG_ECC_SECP112R2: estimate = 188; break;
      case ALG_ECC_SECP128R1: estimate = 205; break;
      case ALG_ECC_SECP128R2: estimate = 204; break;
      case ALG_ECC_SECP160K1: estimate = 174; break;
      case ALG_ECC_SECP160R1:
      case ALG_ECC_SECP160R2:
      case ALG_ECC_BRAINPOOL_P160R1:
      case ALG_ECC_BRAINPOOL_P160T1: estimate = 237; break;
      case ALG_ECC_SECP192K1: estimate = 200; break;
      case ALG_ECC_SECP192R1:
      case ALG_ECC_X9_62_PRIME192V2:
      case ALG_ECC_X9_62_PRIME192V3:
      case ALG_ECC_BRAINPOOL_P192R1:
      case ALG_ECC_BRAINPOOL_P192T1: estimate = 270; break;
      case ALG_ECC_SECP224K1: estimate = 224; break;
      case ALG_ECC_SECP224R1:
      case ALG_ECC_BRAINPOOL_P224R1:
      case ALG_ECC_BRAINPOOL_P224T1: estimate = 302; break;
      case ALG_ECC_SECP256K1: estimate = 248; break;
      case ALG_ECC_SECP256R1:
      case ALG_ECC_BRAINPOOL_P256R1:
      case ALG_ECC_BRAINPOOL_P256T1:
      case ALG_EC_ED25519:
      case ALG_EC_X25519: estimate = 335; break;
      case ALG_ECC_SECP384R1:
      case ALG_ECC_BRAINPOOL_P320R1:
      case ALG_ECC_BRAINPOOL_P320T1:
      case ALG_ECC_BRAINPOOL_P384R1:
      case ALG_ECC_BRAINPOOL_P384T1: estimate = 464; break;
      case ALG_ECC_SECP521R1:
      case ALG_ECC_BRAINPOOL_P512R1:
      case ALG_ECC_BRAINPOOL_P512T1:
      case ALG_EC_ED448:
      case ALG_EC_X448: estimate = 608; break;
      case ALG_ECC_X9_62_PRIME239V1:
      case ALG_ECC_X9_62_PRIME239V2:
      case ALG_ECC_X9_62_PRIME239V3: estimate = 316; break;
      default: break;
    }
    // The margin is added only to a real estimate, so that 0 keeps its meaning. For
    // ALG_ECC_SECP256R1 this gives 335 + 10 = 345.
    if (estimate) estimate += 10;
  }
  // The X.509 form doubles the figure, so ALG_ECC_SECP256R1 gives 690 and a 2048-bit RSA key 2 *
  // 512 = 1024. Doubling leaves 0 as it is.
  return x509_form ? 2 * estimate : estimate;
}

namespace {

int32_t ExportPlain(KEY_CTX *key, uint8_t *data, uint32_t *data_len) {
  SESSION_CTX *session = key->session;
  // The test uses the attributes recorded in the handle and runs before the size query, so a key
  // that is not exportable does not report its length either.
  if ((key->attributes & kAttrExportable) == 0) {
    QLOG_ERROR(session, "The key is not exportable.", D_KEY_NOT_EXPORTABLE_ERROR, "key_id=\"%s\"", key->object_id);
    return D_KEY_NOT_EXPORTABLE_ERROR;
  }
  const uint32_t key_len = static_cast<uint32_t>(key->key_len);
  // The length comes from the algorithm data in the handle, so no request goes to the HSM.
  if (data == nullptr) {
    *data_len = key_len;
    return D_SUCCESS;
  }
  if (*data_len < key_len) {
    QLOG_ERROR(session, "Buffer too small.", D_MORE_DATA, "data_len=%u expected_data_len=%u", *data_len, key_len);
    *data_len = key_len;
    return D_MORE_DATA;
  }
  uint8_t *bytes = nullptr;
  uint32_t n = 0;
  int32_t rv = Mod_Core_Obj_Exp(session, Op::kObjectRead, key->object_id, &bytes, &n, false);
  if (rv == D_SUCCESS) {
    // The object is measured again because its real length may differ from key_len. If key_len and
    // the buffer are 32 but the object has 40 bytes, nothing is copied and *data_len becomes 40
    // with D_MORE_DATA. A failed read leaves *data_len alone.
    if (n > *data_len) {
      rv = D_MORE_DATA;
      QLOG_ERROR(session, "Buffer too small.", rv, "data_len=%u expected_data_len=%u", *data_len, n);
    } else if (n) {
      memcpy(data, bytes, n);
    }
    *data_len = n;
  }
  DFree(bytes);
  return rv;
}

int32_t ExportPublic(KEY_CTX *key, uint8_t *data, uint32_t *data_len, bool x509_form) {
  SESSION_CTX *session = key->session;
  const uint32_t alg_id = static_cast<uint32_t>(key->alg_id);
  const uint32_t estimate = PublicKeyExportEstimate(alg_id, x509_form);
  // This doubles as the algorithm check, and it runs before the size query so that both calls of a
  // query-then-fetch pair refuse the same keys.
  if (estimate == 0) {
    QLOG_ERROR(session, "The key algorithm is invalid.", D_INVALID_KEY_ALG, "key_type=%u", alg_id);
    return D_INVALID_KEY_ALG;
  }
  // The caller gets the estimate as a buffer size. The true length is known only from the reply to
  // a real export.
  if (data == nullptr) {
    *data_len = estimate;
    return D_SUCCESS;
  }
  Request req(Op::kExportPublicKey);
  // IdField returns the width of the field it wrote, or 0 when the name does not fit. The width
  // goes into the length word below, so a 33-byte field with the X.509 form gives 0x80000021.
  const size_t width = req.body.IdField(key->object_id, ByteWriter::NameLen(key->object_id));
  if (width == 0) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_Len=%zu max_key_id_Len=%d",
               ByteWriter::NameLen(key->object_id), static_cast<int>(kMaxObjectIdLen));
    return D_INVALID_KEY_ID;
  }
  // The length word carries the form bit beside the field width.
  req.SetLenWord(static_cast<int32_t>(static_cast<uint32_t>(width) | (x509_form ? 0x80000000u : 0)));
  // The reply is laid over the caller's buffer, so the key lands in data with no block in between
  // to free.
  Reply reply(data, *data_len);
  int32_t rv = Call(session, req, &reply);
  // This case comes before the general failure test because it alone must report the needed size;
  // other errors leave *data_len as the caller set it.
  if (rv == D_MORE_DATA) {
    QLOG_ERROR(session, "Buffer too small.", rv, "data_len=%u expected_data_len=%u", *data_len, reply.size());
    *data_len = reply.size();
    return rv;
  }
  if (rv != D_SUCCESS) return rv;
  // *data_len is updated only once this check passes too. After an error the contents of data must
  // not be used, as the reply may already have been written there.
  if (int32_t bad = CheckOkReply(session, reply); bad != D_SUCCESS) return bad;
  *data_len = reply.size();
  return D_SUCCESS;
}

}  // namespace

int32_t ExportPlainTextKey(KEY_CTX *key, uint8_t *data, uint32_t *data_len, bool plain, bool x509_form) {
  if (key == nullptr) return D_INVALID_KEY;
  if (data_len == nullptr) return D_INVALID_PARAM;
  // x509_form has no effect on a plain export.
  return plain ? ExportPlain(key, data, data_len) : ExportPublic(key, data, data_len, x509_form);
}

int32_t GetPubKey(KEY_CTX *key, uint8_t **der, uint32_t *der_len) {
  *der = nullptr;
  *der_len = 0;
  // The key is read without a null test, so callers must pass a real handle.
  SESSION_CTX *session = key->session;
  if (AlgIsPublicForm(static_cast<uint32_t>(key->alg_id))) {
    // A public-key handle: its own DER when it holds one (offline keys, public-key objects read at
    // DGetUserKey), else the HSM object as it is.
    if (key->local_key != nullptr && key->local_key_len > 0) {
      // The caller releases the result with DFree, while local_key comes from MemAlloc and stays
      // owned by the handle. Handing out the inner pointer would mix the two allocators and leave
      // the handle with a dangling pointer.
      auto *copy = static_cast<uint8_t *>(DAlloc(key->local_key_len));
      if (copy == nullptr) {
        QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", key->local_key_len);
        return D_MEMORY_ALLOC;
      }
      memcpy(copy, key->local_key, key->local_key_len);
      *der = copy;
      *der_len = key->local_key_len;
      return D_SUCCESS;
    }
    QLOG_DEBUG(session, "Export public key object.", "key_id=\"%s\"", key->object_id);
    int32_t rv = Mod_Core_Obj_Exp(session, Op::kObjectRead, key->object_id, der, der_len, false);
    if (rv != D_SUCCESS) QLOG_ERROR(session, "Failed to export public key.", rv, nullptr);
    return rv;
  }
  QLOG_DEBUG(session, "Export public key from private key object.", "key_id=\"%s\"", key->object_id);
  uint32_t len = 0;
  // The first call only fetches the estimate to size the buffer, and the second replaces len with
  // the true length. A block for ALG_ECC_SECP256R1 is thus 345 bytes, however short the key turns
  // out. An algorithm without an estimate fails here, so DAlloc is not asked for 0 bytes.
  int32_t rv = ExportPlainTextKey(key, nullptr, &len, false, false);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to export RSA(pri) public key.", rv, nullptr);
    return rv;
  }
  auto *buf = static_cast<uint8_t *>(DAlloc(len));
  if (buf == nullptr) {
    QLOG_ERROR(session, "Failed allocate memory for RSA(pri) public key.", D_MEMORY_ALLOC, "requested_size=%u", len);
    return D_MEMORY_ALLOC;
  }
  // There is no second try with a larger buffer: if the key exceeds the estimate, D_MORE_DATA goes
  // back to the caller.
  rv = ExportPlainTextKey(key, buf, &len, false, false);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to export RSA(pri) public key.", rv, nullptr);
    // *der is assigned only after success, so on this path it is still null and the buffer has to
    // be freed here.
    DFree(buf);
    return rv;
  }
  *der = buf;
  *der_len = len;
  return D_SUCCESS;
}

}  // namespace qelvo
