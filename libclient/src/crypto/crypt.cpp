// DEncrypt and DDecrypt: symmetric keys go to the HSM's ciphers (symmetric.cpp), RSA keys to the
// PKCS #1 v1.5 operations (rsa_ops.cpp).
#include "crypto/rsa_ops.h"
#include "crypto/rsa_padding.h"
#include "crypto/symmetric.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "qelvo_common/alg.h"

namespace qelvo {
namespace {

// Routes the two exported cipher calls by the kind of key they are given. Each call opens a
// logging scope, checks the key and the length pointer, classifies the key, and then passes the
// work to the symmetric or RSA routine that fits. The hash and final arguments matter only on the
// symmetric road. For RSA, the flags choose between raw and padded operation and can permit the
// reversed use of a key half. Each return goes through the scope's Exit.
enum class KeyRoad { kSymmetric, kRsaPrivate, kRsaPublic, kOther };

// Needs a non-null key, so callers run CheckKey first. A symmetric algorithm id is not enough:
// without symmetric state the key falls through to the RSA test, and with no RSA object either it
// ends as kOther.
KeyRoad RoadOf(const KEY_CTX *key) {
  const auto alg = static_cast<uint32_t>(key->alg_id);
  if (IsSymmetricAlg(alg) && HasSymState(key)) return KeyRoad::kSymmetric;
  if (key->rsa) return AlgIsPublicForm(alg) ? KeyRoad::kRsaPublic : KeyRoad::kRsaPrivate;
  return KeyRoad::kOther;
}

// The masked value is compared with the whole constant, so raw mode needs all of its bits set.
// Otherwise the padding type chosen by the caller applies.
int RsaType(uint32_t flags, int padded_type) { return (flags & D_CRYPT_RSA_RAW) == D_CRYPT_RSA_RAW ? kRsaRaw : padded_type; }

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DEncrypt(HKEYCTX key, HHASHCTX hash, int32_t final, uint32_t flags, uint8_t *data,
                                 uint32_t *data_len, uint32_t buffer_len) {
  SESSION_CTX *session = key ? key->session : nullptr;
  char name[ALG_NAME_MAX] = "";
  ExportScope scope(QLOG_SITE, session,
                    "key_ptr=%p alg_id=%d(%s) hash_ptr=%p final=%d flags=%u data_ptr=%p data_len=%d buffer_len=%u",
                    static_cast<void *>(key), key ? key->alg_id : 0,
                    key ? KeyAlgName(key->alg_id, name, kLogDebug) : name, static_cast<void *>(hash), final, flags,
                    static_cast<void *>(data), data_len ? static_cast<int>(*data_len) : -1, buffer_len);
  if (int32_t rv = CheckKey(key); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, data_len != nullptr); rv != 0) return scope.Exit(rv);
  switch (RoadOf(key)) {
    case KeyRoad::kSymmetric:
      return scope.Exit(SymmetricOperation(key, hash, final != 0, true, data, data_len, buffer_len));
    case KeyRoad::kRsaPrivate:
      // Encrypting with a private key is the signature-style direction, so it must be asked for
      // with D_CRYPT_RSA_REVERSE and uses block type 1. Without the flag the call ends in the key
      // algorithm error below.
      if (flags & D_CRYPT_RSA_REVERSE) {
        return scope.Exit(RSAPrivateEncrypt(key, RsaType(flags, kBlockType1), data, data_len, buffer_len, 0));
      }
      break;
    case KeyRoad::kRsaPublic:
      // The normal direction for a public key, with block type 2 padding. D_CRYPT_RSA_REVERSE is
      // not consulted here.
      return scope.Exit(RSAPublicEncrypt(key, RsaType(flags, kBlockType2), data, data_len, buffer_len));
    case KeyRoad::kOther:
      break;
  }
  QLOG_ERROR(session, "Wrong key algorithm", D_INVALID_KEY_ALG, "alg_id=%d flags=%u", key->alg_id, flags);
  return scope.Exit(D_INVALID_KEY_ALG);
}

extern "C" DAPI int32_t DDecrypt(HKEYCTX key, HHASHCTX hash, int32_t final, uint32_t flags, uint8_t *data,
                                 uint32_t *data_len) {
  SESSION_CTX *session = key ? key->session : nullptr;
  char name[ALG_NAME_MAX] = "";
  ExportScope scope(QLOG_SITE, session,
                    "key_ptr=%p alg_id=%d(%s) hash_ptr=%p final=%d flags=%u data_ptr=%p data_len=%d",
                    static_cast<void *>(key), key ? key->alg_id : 0,
                    key ? KeyAlgName(key->alg_id, name, kLogDebug) : name, static_cast<void *>(hash), final, flags,
                    static_cast<void *>(data), data_len ? static_cast<int>(*data_len) : -1);
  if (int32_t rv = CheckKey(key); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, data_len != nullptr); rv != 0) return scope.Exit(rv);
  const KeyRoad road = RoadOf(key);
  if (road == KeyRoad::kSymmetric) {
    // DDecrypt has no separate buffer size, so the incoming *data_len also serves as the capacity.
    return scope.Exit(SymmetricOperation(key, hash, final != 0, false, data, data_len, *data_len));
  }
  // Mirror image of DEncrypt: a private key decrypts without any flag, while a public key needs
  // D_CRYPT_RSA_REVERSE.
  const bool supported = road == KeyRoad::kRsaPrivate || (road == KeyRoad::kRsaPublic && (flags & D_CRYPT_RSA_REVERSE));
  if (!supported) {
    QLOG_ERROR(session, "Invalid key algorithm.", D_INVALID_KEY_ALG, "alg_id=%d flags=%u", key->alg_id, flags);
    return scope.Exit(D_INVALID_KEY_ALG);
  }
  // This check covers the RSA roads only; the symmetric road has already returned and passes data
  // on even when it is null.
  if (int32_t rv = CheckNotNull(session, data != nullptr); rv != 0) return scope.Exit(rv);
  if (road == KeyRoad::kRsaPrivate) return scope.Exit(RSAPrivateDecrypt(key, RsaType(flags, kBlockType2), data, data_len));
  // Block types pair up with DEncrypt: type 1 data made with the private key is opened here with
  // the public key, and type 2 data is opened by the private key above.
  return scope.Exit(RSAPublicDecrypt(key, RsaType(flags, kBlockType1), data, data_len, 0));
}
