// DExportKey: a key out of the HSM as one of the key blob types.
#include <cstring>

#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "key_mng/key_transfer.h"
#include "log.h"
#include "qelvo_common/alg.h"

using namespace qelvo;

namespace {

// Hands a blob the HSM made to the caller with the output-buffer rule and frees it.
int32_t DeliverBlob(SESSION_CTX *session, uint8_t *blob, uint32_t blob_len, uint8_t *data, uint32_t *data_len) {
  // Asking for the size is not free here: the HSM has already built the blob by the time a null
  // data is seen, so a size query followed by a fetch does the HSM work twice.
  int32_t rv = D_SUCCESS;
  if (data == nullptr) {
    *data_len = blob_len;
  } else if (*data_len < blob_len) {
    // A 256-byte blob offered to a 100-byte buffer returns D_MORE_DATA with *data_len set to 256
    // and nothing copied. The log line has to run before that assignment, since it prints the
    // caller's own size.
    rv = D_MORE_DATA;
    QLOG_ERROR(session, "More data needed.", rv, "data_len=%u expected_data_len=%u", *data_len, blob_len);
    *data_len = blob_len;
  } else {
    // An empty object arrives as a null block with length 0, and memcpy must not be given a null
    // source even for zero bytes.
    if (blob_len) memcpy(data, blob, blob_len);
    *data_len = blob_len;
  }
  // The blob is released whichever branch ran, so callers give up ownership with the call and must
  // not free it again.
  DFree(blob);
  return rv;
}

// GenKeyHandle sets rsa from the same family test, so for a handle it built either half gives the
// answer.
bool IsRsaKek(const KEY_CTX *kek) { return kek->rsa != 0 || IsRsaFamilyAlg(static_cast<uint32_t>(kek->alg_id)); }

// Types 1, 13 and 14 with a KEK: the key (a private-key blob, or PKCS #8 with -33) under a symmetric KEK.
int32_t ExportUnderSymmetricKek(KEY_CTX *key, KEY_CTX *kek, int32_t alg_field, uint8_t *data, uint32_t *data_len) {
  SESSION_CTX *session = key->session;
  // kek is read without a null test. ExportByType and ExportSymmetricWrapped both rule out null
  // before they call.
  if (IsRsaKek(kek)) {
    QLOG_ERROR(session, "Invalid KEK key algorithm.", D_INVALID_KEY_ALG, "kek_alg_id=%d", kek->alg_id);
    return D_INVALID_KEY_ALG;
  }
  uint8_t *blob = nullptr;
  uint32_t blob_len = 0;
  // The alg_field is 0 except for PRIVATEKEY_BLOB_P8, where kKekAlgPkcs8 asks for the PKCS #8
  // form. The blob's length is known only after this call, so even a size query has to wrap the
  // key.
  int32_t rv = Mod_Core_Kek_Wrap_Obj(session, kKekWrap, KekSetupOf(kek), kek->object_id, key->object_id, alg_field, 0,
                                     nullptr, 0, &blob, &blob_len);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to wrap key.", rv, "key_id=\"%s\" kek_id=\"%s\"", key->object_id, kek->object_id);
    return rv;
  }
  return DeliverBlob(session, blob, blob_len, data, data_len);
}

// Types 3 and 7: a key under an RSA key held in the HSM; the blob is one block of the KEK's modulus.
int32_t ExportUnderRsaKek(KEY_CTX *key, KEY_CTX *kek, bool oaep, uint8_t *data, uint32_t *data_len) {
  SESSION_CTX *session = key->session;
  if (kek == nullptr) {
    QLOG_ERROR(session, "Key Encryption Key (KEK) cannot be NULL.", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  // The wrap request names the KEK by its object id, so a handle that holds only a local public
  // key cannot serve, even if its algorithm is RSA.
  if (kek->object_id[0] == '\0') {
    QLOG_ERROR(session, "Invalid key algorithm. Only HSM based public key is accepted.", D_INVALID_KEY_ALG, nullptr);
    return D_INVALID_KEY_ALG;
  }
  if (!IsRsaAlg(AlgBaseId(static_cast<uint32_t>(kek->alg_id)))) {
    QLOG_ERROR(session, "Invalid key algorithm.", D_INVALID_KEY_ALG, "kek_alg_id=%d", kek->alg_id);
    return D_INVALID_KEY_ALG;
  }
  // An RSA envelope is as long as the modulus whatever the padding, for example 256 bytes for a
  // 2048-bit key. Size queries and short buffers can therefore be answered from the handle without
  // a wrap in the HSM.
  const uint32_t block = static_cast<uint32_t>(kek->key_len);
  if (data == nullptr) {
    *data_len = block;
    return D_SUCCESS;
  }
  if (*data_len < block) {
    QLOG_ERROR(session, "Key blob output buffer too small.", D_MORE_DATA, "data_len=%u expected_data_len=%u",
               *data_len, block);
    *data_len = block;
    return D_MORE_DATA;
  }
  KekSetup setup;
  // The blob type picks the padding; the padding field of the KEK handle plays no part in it.
  setup.padding = oaep ? kKekPaddingOaep : kKekPaddingPkcs1;
  uint8_t *blob = nullptr;
  uint32_t blob_len = 0;
  int32_t rv = Mod_Core_Kek_Wrap_Obj(session, kKekWrap, setup, kek->object_id, key->object_id, 0, 0, nullptr, 0, &blob,
                                     &blob_len);
  // This code is split off only to log a more useful message; the caller gets it unchanged.
  if (rv == D_ERR_INVALID_OPERATION) {
    QLOG_ERROR(session, "The HSM does not know this envelope. Update the HSM firmware.", rv, nullptr);
    return rv;
  }
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to wrap key.", rv, "key_id=\"%s\" kek_id=\"%s\"", key->object_id, kek->object_id);
    return rv;
  }
  // DeliverBlob compares the buffer with the length the HSM really returned, so the copy does not
  // depend on the block computed above.
  return DeliverBlob(session, blob, blob_len, data, data_len);
}

// Types 9 and 15: a symmetric or HMAC key under a symmetric KEK.
int32_t ExportSymmetricWrapped(KEY_CTX *key, KEY_CTX *kek, uint8_t *data, uint32_t *data_len) {
  SESSION_CTX *session = key->session;
  if (kek == nullptr) {
    QLOG_ERROR(session, "Key Encryption Key (KEK) cannot be NULL.", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  const uint32_t key_alg = static_cast<uint32_t>(key->alg_id);
  // Both keys are tested here because ExportUnderSymmetricKek looks only at the KEK and not at the
  // algorithm of the key being wrapped.
  if (!(IsSymmetricAlg(key_alg) || IsHmacAlg(key_alg)) || !IsSymmetricAlg(static_cast<uint32_t>(kek->alg_id))) {
    QLOG_ERROR(session, "Only symmetric keys are accepted.", D_INVALID_KEY_ALG, "alg_id=%d kek_alg_id=%d", key->alg_id,
               kek->alg_id);
    return D_INVALID_KEY_ALG;
  }
  return ExportUnderSymmetricKek(key, kek, 0, data, data_len);
}

// Types 1, 6, 10, 11 without a KEK: the HSM object's bytes; type 14: only the RSAPrivateKey part.
int32_t ExportObjectBytes(KEY_CTX *key, bool pkcs1, uint8_t *data, uint32_t *data_len) {
  SESSION_CTX *session = key->session;
  uint8_t *bytes = nullptr;
  uint32_t n = 0;
  // With pkcs1 set, the read returns just the RSAPrivateKey part of the stored blob. An empty
  // object gives null and 0, which DeliverBlob turns into success with *data_len 0.
  int32_t rv = Mod_Core_Obj_Exp(session, Op::kObjectRead, key->object_id, &bytes, &n, pkcs1);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to read key object.", rv, "key_id=\"%s\"", key->object_id);
    return rv;
  }
  return DeliverBlob(session, bytes, n, data, data_len);
}

// A KEK matters only to the private-key, simple and symmetric wrapped types. For the others a KEK
// that was passed is ignored without an error.
int32_t ExportByType(KEY_CTX *key, KEY_CTX *kek, uint32_t blob_type, uint8_t *data, uint32_t *data_len) {
  SESSION_CTX *session = key->session;
  switch (blob_type) {
    case PRIVATEKEY_BLOB:
    case PRIVATEKEY_BLOB_STRICT:
      // With a KEK both types give the same wrapped blob. The strict type differs only without
      // one, when it yields the PKCS #1 part instead of the whole object.
      if (kek != nullptr) return ExportUnderSymmetricKek(key, kek, 0, data, data_len);
      return ExportObjectBytes(key, blob_type == PRIVATEKEY_BLOB_STRICT, data, data_len);
    case PRIVATEKEY_BLOB_P8:
      if (kek == nullptr) {
        QLOG_ERROR(session, "A KEK must be passed.", D_INVALID_PARAM, nullptr);
        return D_INVALID_PARAM;
      }
      return ExportUnderSymmetricKek(key, kek, kKekAlgPkcs8, data, data_len);
    case HOTP_BLOB:
    case OPAQUE_BLOB:
    case PUBLICKEY_BLOB_HSM:
      return ExportObjectBytes(key, false, data, data_len);
    case SIMPLE_BLOB_PKCS1:
    case SIMPLE_BLOB_OAEP:
      return ExportUnderRsaKek(key, kek, blob_type == SIMPLE_BLOB_OAEP, data, data_len);
    case SYM_WRAPPED_KEY_BLOB:
    case SYM_WRAPPED_KEY_BLOB_P11:
      return ExportSymmetricWrapped(key, kek, data, data_len);
    case PLAINTEXTKEY_BLOB:
      // RSA is turned away before ExportPlain, which answers size queries with key_len. For RSA
      // that field is the modulus length, not the length of the stored object.
      if (key->rsa || IsRsaFamilyAlg(static_cast<uint32_t>(key->alg_id))) {
        QLOG_ERROR(session, "RSA keys can not be exported as PLAINTEXTKEY_BLOB.", D_INVALID_KEY, nullptr);
        return D_INVALID_KEY;
      }
      return ExportPlainTextKey(key, data, data_len, true, false);
    case PUBLICKEY_BLOB:
    case PUBLICKEY_BLOB_X509:
      return ExportPlainTextKey(key, data, data_len, false, blob_type == PUBLICKEY_BLOB_X509);
    // The type keeps its own case so that callers get D_DEPRECATED and can tell it from an unknown
    // type.
    case RAW_BLOB:
      QLOG_ERROR(session, "DEPRECATED OPTION(RAW_BLOB)", D_DEPRECATED, nullptr);
      return D_DEPRECATED;
    default:
      QLOG_ERROR(session, "Invalid blob type.", D_INVALID_TYPE, "blob_type=%u", blob_type);
      return D_INVALID_TYPE;
  }
}

}  // namespace

extern "C" DAPI int32_t DExportKey(HKEYCTX key, HKEYCTX kek, uint32_t blob_type, uint32_t flags, uint8_t *data,
                                   uint32_t *data_len) {
  SESSION_CTX *session = key ? key->session : nullptr;
  // The scope logs its arguments before they are checked, so a null data_len must be tolerated
  // here and is shown as -1.
  ExportScope scope(QLOG_SITE, session, "key_ptr=%p kek_ptr=%p blob_type=%u (%s) flags=%u data_ptr=%p data_len=%d",
                    static_cast<void *>(key), static_cast<void *>(kek), blob_type, GetBlobTypeName(blob_type), flags,
                    static_cast<void *>(data), data_len ? static_cast<int>(*data_len) : -1);
  // CheckKey has to come first because ExportByType reads key->session at once. The kek is not
  // checked here, since null is a valid choice for some types; each branch that needs one tests
  // it. The flags are only logged.
  if (int32_t rv = CheckKey(key); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, data_len != nullptr); rv != 0) return scope.Exit(rv);
  return scope.Exit(ExportByType(key, kek, blob_type, data, data_len));
}
