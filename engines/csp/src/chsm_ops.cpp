// CHsm's HSM operations: one client-library call each, logged, under the connection lock, with the retry
// policy of its kind:
//   reconnect, then once more   a new session and the same call again (GetUserKey, ImportKey, GetRandom)
//   rebind, then once more      a new session, the key moved to it (DKP_SESSION), the same call again
//                               (encrypt and decrypt, SignHashedData, ExportKey)
// Nothing is retried with auto_reconnect 0. Hashes are made in this process (provider_hash.h) and hold
// nothing in the HSM, so making one needs no request and no probe of the session: the HSM receives a
// hash's value only, with the request that signs it. The Part of the provider leaves some calls outside the lock;
// here every call on the session holds it, since the library's session serves one thread at a time.
#include "alg_tables.h"
#include "chsm.h"
#include "qelvo_common/alg.h"
#include "qelvo_common/local_digest.h"
#include "qelvocsp/csp_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace qelvocsp {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kExportable = 1;  // key attribute of DGenerateKey, DImportKey and DDeriveKey

bool EncryptRetried(int rc) { return rc != kMoreData && rc != kBadData && rc != kInvalidOperation; }
bool SignRetried(int rc) { return rc != kMoreData && rc != kInvalidHashState; }
bool AlwaysRetried(int) { return true; }

// One hash of `alg_id` over `data`: its value into `out` (64 bytes at most).
int HashOnce(uint32_t alg_id, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *out_len) {
  qelvo::LocalDigest digest;
  if (!digest.Start(alg_id)) return kInvalidParam;
  return digest.Update(data, len) && digest.Finish(out, out_len) ? 0 : kInvalidParam;
}

// A hash of the library on `session` that holds a value made here (nothing is sent), for the library calls
// that take a hash.
int HashHolding(HSESSIONCTX session, uint32_t hash_id, const uint8_t *value, uint32_t len, HHASHCTX *hash) {
  *hash = nullptr;
  int rc = DCreateHash(session, hash_id, nullptr, 0, hash);
  if (rc == 0) rc = DSetHashParam(*hash, DHP_HASH_VALUE, value, len, 0);
  if (rc != 0 && *hash != nullptr) DDestroyHash(hash);
  return rc;
}

}  // namespace

template <typename Call>
int CHsm::reconnect_then_once(const char *what, Call call) {
  int rc = call();
  if (rc != 0 && reconnect_) {
    log_write(kLogDebug, "[%s] failed (%d): reconnecting", what, rc);
    if (Reconnect() == 0) rc = call();
  }
  return rc;
}

template <typename Call>
int CHsm::rebind_then_once(const char *what, HKEYCTX key, Call call, bool (*retried)(int)) {
  int rc = call();
  if (rc == 0 || !reconnect_ || !retried(rc)) return rc;
  log_write(kLogDebug, "[%s] failed (%d): reconnecting", what, rc);
  if (Reconnect() != 0) return rc;
  int bound = DSetKeyParam(key, DKP_SESSION, &session_, sizeof session_, 0);
  log_write(kLogDebug, "[%s] DSetKeyParam(0x%X) return: %d", what, DKP_SESSION, bound);
  if (bound != 0) return bound;
  return call();
}

int CHsm::gen_key(const char *method, const char *id, uint32_t alg_id, bool exportable, HKEYCTX *key) {
  Lock lock(lock_);
  log_write(kLogInfo, "[%s] %s Id: '%s', Size: %d, Exportable: %d", method, "DGenerateKey", id != nullptr ? id : "",
            static_cast<int>(alg_id), exportable ? 1 : 0);
  int rc = DGenerateKey(session_, id, alg_id, exportable ? kExportable : 0, key);
  log_write(kLogDebug, "[%s] %s return: %d, hKey: 0x%016" PRIXPTR, method, "DGenerateKey", rc,
            reinterpret_cast<uintptr_t>(rc == 0 ? *key : nullptr));
  return rc;
}

int CHsm::GetUserKey(const char *id, HKEYCTX *key) {
  Lock lock(lock_);
  return reconnect_then_once("CHsm::GetUserKey", [&] {
    int rc = DGetUserKey(session_, id, 0, key);
    log_write(kLogDebug, "[%s] DGetUserKey return: %d", "CHsm::GetUserKey", rc);
    return rc;
  });
}

int CHsm::DestroyKey(HKEYCTX *key, uint32_t flags) {
  Lock lock(lock_);
  int rc = DDestroyKey(key, flags);
  log_write(kLogDebug, "[%s] flag: %u, return: %d", "CHsm::DestroyKey", flags, rc);
  return rc;
}

int CHsm::GetKeyParam(HKEYCTX key, uint32_t param, void *data, uint32_t *data_len) {
  Lock lock(lock_);
  int rc = DGetKeyParam(key, param, data, data_len, 0);
  log_write(kLogDebug, "[%s] DGetKeyParam(0x%X) return: %d", "CHsm::GetKeyParam", param, rc);
  return rc;
}

int CHsm::SetKeyParam(HKEYCTX key, uint32_t param, const void *data, uint32_t data_len, uint32_t flags) {
  Lock lock(lock_);
  int rc = DSetKeyParam(key, param, data, data_len, flags);
  log_write(kLogDebug, "[%s] DSetKeyParam(0x%X) return: %d", "CHsm::SetKeyParam", param, rc);
  return rc;
}

int CHsm::DuplicateKey(HKEYCTX key, HKEYCTX *copy) {
  Lock lock(lock_);
  *copy = nullptr;
  int rc = DDuplicateKey(key, 0, copy);
  if (rc != 0) *copy = nullptr;
  log_write(kLogDebug, "[%s] DDuplicateKey return: %d", "CHsm::DuplicateKey", rc);
  return rc;
}

int CHsm::encrypt(bool encrypting, HKEYCTX key, bool final, uint32_t flags, uint8_t *data, uint32_t *data_len,
                  uint32_t buffer_len) {
  Lock lock(lock_);
  const uint32_t given = *data_len;
  return rebind_then_once("CHsm::encrypt", key, [&] {
    *data_len = given;
    int rc;
    if (encrypting) {
      rc = DEncrypt(key, nullptr, final ? 1 : 0, flags, data, data_len, buffer_len);
      log_write(kLogDebug, "[%s] DEncrypt return: %d", "CHsm::encrypt", rc);
    } else {
      rc = DDecrypt(key, nullptr, final ? 1 : 0, flags, data, data_len);
      log_write(kLogDebug, "[%s] DDecrypt return: %d", "CHsm::encrypt", rc);
    }
    return rc;
  }, EncryptRetried);
}

int CHsm::SignHashedData(HKEYCTX key, uint32_t hash_id, const uint8_t *value, uint32_t value_len, uint32_t flags,
                         uint8_t *signature, uint32_t *signature_len) {
  Lock lock(lock_);
  const uint32_t given = *signature_len;
  return rebind_then_once("CHsm::SignHashedData", key, [&] {
    *signature_len = given;
    int rc = DSignHashedData(key, value, value_len, hash_id, flags, signature, signature_len);
    log_write(kLogDebug, "[%s] DSignHashedData return: %d", "CHsm::SignHashedData", rc);
    return rc;
  }, SignRetried);
}

int CHsm::VerifySignature(uint32_t hash_id, const uint8_t *value, uint32_t value_len, const uint8_t *signature,
                          uint32_t signature_len, HKEYCTX key, uint32_t flags) {
  Lock lock(lock_);
  HHASHCTX hash = nullptr;
  int rc = HashHolding(session_, hash_id, value, value_len, &hash);
  if (rc == 0) rc = DVerifySignature(hash, signature, signature_len, key, flags);
  if (hash != nullptr) DDestroyHash(&hash);
  log_write(kLogDebug, "[%s] DVerifySignature return: %d", "CHsm::VerifySignature", rc);
  return rc;
}

int CHsm::ExportKey(HKEYCTX key, HKEYCTX wrapping, uint32_t blob_type, uint32_t flags, uint8_t *data,
                    uint32_t *data_len) {
  Lock lock(lock_);
  const uint32_t given = *data_len;
  return rebind_then_once("CHsm::ExportKey", key, [&] {
    *data_len = given;
    int rc = DExportKey(key, wrapping, blob_type, flags, data, data_len);
    log_write(kLogDebug, "[%s] DExportKey return: %d", "CHsm::ExportKey", rc);
    return rc;
  }, AlwaysRetried);
}

int CHsm::ImportKey(const char *id, HKEYCTX unwrapping, uint32_t blob_type, uint32_t alg_id, uint32_t flags,
                    const uint8_t *data, uint32_t data_len, HKEYCTX *key) {
  Lock lock(lock_);
  return reconnect_then_once("CHsm::ImportKey", [&] {
    int rc = DImportKey(session_, id, unwrapping, blob_type, alg_id, flags, data, data_len, key);
    log_write(kLogDebug, "[%s] DImportKey return: %d [dwBlobType: %u, nAlgId: %08X]", "CHsm::ImportKey", rc,
              blob_type, alg_id);
    return rc;
  });
}

int CHsm::SessionKeyBytes(HKEYCTX key, bool little_endian, uint8_t *out, uint32_t *out_len) {
  Lock lock(lock_);
  uint32_t id = 0, len = sizeof id;
  int rc = DGetKeyParam(key, DKP_ALGID, &id, &len, 0);
  if (rc == 0 && id != ALG_DES && id != ALG_3DES_112 && id != ALG_3DES_168) rc = D_INVALID_ALG_ID;
  if (rc == 0) rc = DExportKey(key, nullptr, PLAINTEXTKEY_BLOB, 0, out, out_len);
  if (rc == 0 && little_endian) std::reverse(out, out + *out_len);
  log_write(kLogDebug, "[%s] DExportKey return: %d", "CHsm::SessionKeyBytes", rc);
  return rc;
}

int CHsm::GetRandom(uint8_t *buffer, uint32_t length) {
  Lock lock(lock_);
  return reconnect_then_once("CHsm::GetRandom", [&] {
    int rc = DGetRandom(session_, buffer, length);
    log_write(kLogDebug, "[%s] DGetRandom return: %d.", "CHsm::GetRandom", rc);
    return rc;
  });
}

// CryptoAPI's derivation of a key from a hash: when the hash is shorter than the key, or always for 3DES
// with two keys and AES-128, the material is hash(0x36 x 64 ^ H) || hash(0x5C x 64 ^ H); otherwise the
// library derives the key from the hash value itself.
int CHsm::DeriveKey(uint32_t hash_id, const uint8_t *value, uint32_t value_len, uint32_t alg_id, bool exportable,
                    HKEYCTX *key) {
  static const char *const kWho = "CHsm::DeriveKey";
  Lock lock(lock_);
  const uint32_t bits = key_bits(alg_id, true);
  log_write(kLogDebug, "[%s] KEY_LEN: %d:%u", kWho, static_cast<int>(bits), bits / 8);
  const uint32_t flags = exportable ? kExportable : 0;
  auto library_derive = [&] {
    HHASHCTX hash = nullptr;
    int rc = HashHolding(session_, hash_id, value, value_len, &hash);
    if (rc == 0) rc = DDeriveKey(hash, nullptr, alg_id, flags, key);
    if (hash != nullptr) DDestroyHash(&hash);
    log_write(kLogDebug, "[%s] derive_key() return: %d", kWho, rc);
    return rc;
  };
  if (bits == 0 || (value_len >= bits / 8 && alg_id != ALG_3DES_112 && alg_id != ALG_AES_128)) {
    return library_derive();
  }
  int rc = hash_from_library(hash_id) == 0 || value_len > 64 ? kInvalidParam : 0;
  uint8_t x1[64], x2[64], material[128] = {};
  if (rc == 0) {
    log_write(kLogDebug, "[%s] hash len: %u", kWho, value_len);
    std::memset(x1, 0x36, sizeof x1);
    std::memset(x2, 0x5C, sizeof x2);
    for (uint32_t i = 0; i < value_len; ++i) {
      x1[i] ^= value[i];
      x2[i] ^= value[i];
    }
    uint32_t first = 64, second = 64;
    rc = HashOnce(hash_id, x1, sizeof x1, material, &first);
    if (rc == 0) rc = HashOnce(hash_id, x2, sizeof x2, material + first, &second);
    if (rc == 0 && first + second < bits / 8) rc = kInvalidParam;
    if (rc == 0) rc = DImportKey(session_, nullptr, nullptr, PLAINTEXTKEY_BLOB, alg_id, flags, material, bits / 8, key);
  }
  explicit_bzero(x1, sizeof x1);
  explicit_bzero(x2, sizeof x2);
  explicit_bzero(material, sizeof material);
  log_write(kLogDebug, "[%s] derive_key() return: %d", kWho, rc);
  return rc;
}

ALG_ID CHsm::GetCSPKeyType(HKEYCTX key) {
  static const char *const kWho = "CHsm::GetCSPKeyType";
  uint32_t id = 0, len = sizeof id;
  int rc;
  {
    Lock lock(lock_);
    rc = DGetKeyParam(key, DKP_ALGID, &id, &len, 0);
  }
  if (rc != 0) {
    log_write(kLogDebug, "[%s] DGetKeyParam failed! Return: %d", kWho, rc);
    return 0;
  }
  ALG_ID alg = key_class(id) != KeyClass::kSymmetric ? CALG_RSA_KEYX : alg_from_library(id, AT_KEYEXCHANGE);
  if (alg == 0) log_write(kLogDebug, "[%s] Unexpected key type: %u", kWho, id);
  return alg;
}

}  // namespace qelvocsp
