// DEncrypt and DDecrypt: symmetric keys go to the HSM's ciphers (symmetric.cpp), RSA keys to the
// PKCS #1 v1.5 operations (rsa_ops.cpp).
#include "crypto/rsa_ops.h"
#include "crypto/rsa_padding.h"
#include "crypto/symmetric.h"
#include "key_mng/key_ctx.h"
#include "log.h"

namespace qelvo {
namespace {

enum class KeyRoad { kSymmetric, kRsaPrivate, kRsaPublic, kOther };

KeyRoad RoadOf(const KEY_CTX *key) {
  const auto alg = static_cast<uint32_t>(key->alg_id);
  if (IsSymmetricAlg(alg) && HasSymState(key)) return KeyRoad::kSymmetric;
  if (key->rsa) return AlgIsPublicForm(alg) ? KeyRoad::kRsaPublic : KeyRoad::kRsaPrivate;
  return KeyRoad::kOther;
}

int RsaType(uint32_t flags, int padded_type) { return (flags & D_CRYPT_RSA_RAW) == D_CRYPT_RSA_RAW ? kRsaRaw : padded_type; }

// The checks both exports share; -1 when the call may go on.
int32_t CheckCryptArgs(const KEY_CTX *key, const uint32_t *data_len) {
  if (!key) {
    QLOG_ERROR(nullptr, "Invalid key. Cannot be NULL.", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  if (!data_len) {
    QLOG_ERROR(key->session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  return -1;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DEncrypt(HKEYCTX key, HHASHCTX hash, int32_t final, uint32_t flags, uint8_t *data,
                                 uint32_t *data_len, uint32_t buffer_len) {
  SESSION_CTX *session = key ? key->session : nullptr;
  char name[ALG_NAME_MAX] = "";
  QLOG_ENTRY(session, "key_ptr=%p alg_id=%d(%s) hash_ptr=%p final=%d flags=%u data_ptr=%p data_len=%d buffer_len=%u",
             static_cast<void *>(key), key ? key->alg_id : 0,
             key ? KeyAlgName(key->alg_id, name, kLogDebug) : name, static_cast<void *>(hash), final, flags,
             static_cast<void *>(data), data_len ? static_cast<int>(*data_len) : -1, buffer_len);
  int32_t rv = CheckCryptArgs(key, data_len);
  if (rv == -1) {
    switch (RoadOf(key)) {
      case KeyRoad::kSymmetric:
        rv = SymmetricOperation(key, hash, final != 0, true, data, data_len, buffer_len);
        break;
      case KeyRoad::kRsaPrivate:
        if (flags & D_CRYPT_RSA_REVERSE) {
          rv = RSAPrivateEncrypt(key, RsaType(flags, kBlockType1), data, data_len, buffer_len, 0);
        } else {
          rv = D_INVALID_KEY_ALG;
          QLOG_ERROR(session, "Wrong key algorithm", rv, "flags=%u", flags);
        }
        break;
      case KeyRoad::kRsaPublic:
        rv = RSAPublicEncrypt(key, RsaType(flags, kBlockType2), data, data_len, buffer_len);
        break;
      case KeyRoad::kOther:
        rv = D_INVALID_KEY_ALG;
        QLOG_ERROR(session, "Wrong key algorithm", rv, "alg_id=%d", key->alg_id);
        break;
    }
  }
  QLOG_EXIT(session, rv);
  return rv;
}

extern "C" DAPI int32_t DDecrypt(HKEYCTX key, HHASHCTX hash, int32_t final, uint32_t flags, uint8_t *data,
                                 uint32_t *data_len) {
  SESSION_CTX *session = key ? key->session : nullptr;
  char name[ALG_NAME_MAX] = "";
  QLOG_ENTRY(session, "key_ptr=%p alg_id=%d(%s) hash_ptr=%p final=%d flags=%u data_ptr=%p data_len=%d",
             static_cast<void *>(key), key ? key->alg_id : 0,
             key ? KeyAlgName(key->alg_id, name, kLogDebug) : name, static_cast<void *>(hash), final, flags,
             static_cast<void *>(data), data_len ? static_cast<int>(*data_len) : -1);
  int32_t rv = CheckCryptArgs(key, data_len);
  if (rv == -1) {
    const KeyRoad road = RoadOf(key);
    if (road == KeyRoad::kSymmetric) {
      rv = SymmetricOperation(key, hash, final != 0, false, data, data_len, *data_len);
    } else if (road != KeyRoad::kOther && !data) {
      rv = D_INVALID_PARAM;
      QLOG_ERROR(session, "Invalid data buffer.", rv, nullptr);
    } else if (road == KeyRoad::kRsaPrivate) {
      rv = RSAPrivateDecrypt(key, RsaType(flags, kBlockType2), data, data_len);
    } else if (road == KeyRoad::kRsaPublic && (flags & D_CRYPT_RSA_REVERSE)) {
      rv = RSAPublicDecrypt(key, RsaType(flags, kBlockType1), data, data_len, 0);
    } else {
      rv = D_INVALID_KEY_ALG;
      QLOG_ERROR(session, "Invalid key algorithm.", rv, "alg_id=%d flags=%u", key->alg_id, flags);
    }
  }
  QLOG_EXIT(session, rv);
  return rv;
}
