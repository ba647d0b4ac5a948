// CHsm's HSM operations: one client-library call each, logged, under the connection lock, with the retry
// policy of its kind:
//   reconnect, then once more   a new session and the same call again (GetUserKey, ImportKey, GetRandom)
//   rebind, then once more      a new session, the key moved to it (DKP_SESSION), the same call again
//                               (encrypt and decrypt, SignHash, ExportKey)
//   probe                       hash creation is followed by a keep-alive; when either fails, a new session
//                               and a new hash
// Nothing is retried with auto_reconnect 0. Every call on the session holds the lock, read-only ones too,
// since the library's session serves one thread at a time.
#include "alg_tables.h"
#include "chsm.h"
#include "qelvo_common/alg.h"
#include "qelvocsp/csp_log.h"

#include <cinttypes>
#include <cstring>

namespace qelvocsp {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kExportable = 1;  // key attribute of DGenerateKey, DImportKey and DDeriveKey

bool EncryptRetried(int rc) { return rc != kMoreData && rc != kBadData && rc != kInvalidOperation; }
bool SignRetried(int rc) { return rc != kMoreData && rc != kInvalidHashState; }
bool AlwaysRetried(int) { return true; }

// One hash of `alg_id` over `data` on `session`: its value into `out` (64 bytes at most).
int HashOnce(HSESSIONCTX session, uint32_t alg_id, const uint8_t *data, uint32_t len, uint8_t *out,
             uint32_t *out_len) {
  HHASHCTX h = nullptr;
  int rc = DCreateHash(session, alg_id, nullptr, 0, &h);
  if (rc == 0) rc = DHashData(h, data, len, 0);
  if (rc == 0) rc = DGetHashParam(h, DHP_HASH_VALUE, out, out_len, 0);
  if (h != nullptr) DDestroyHash(&h);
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

int CHsm::encrypt(bool encrypting, HKEYCTX key, HHASHCTX hash, bool final, uint32_t flags, uint8_t *data,
                  uint32_t *data_len, uint32_t buffer_len) {
  Lock lock(lock_);
  const uint32_t given = *data_len;
  return rebind_then_once("CHsm::encrypt", key, [&] {
    *data_len = given;
    int rc;
    if (encrypting) {
      rc = DEncrypt(key, hash, final ? 1 : 0, flags, data, data_len, buffer_len);
      log_write(kLogDebug, "[%s] DEncrypt return: %d", "CHsm::encrypt", rc);
    } else {
      rc = DDecrypt(key, nullptr, final ? 1 : 0, flags, data, data_len);
      log_write(kLogDebug, "[%s] DDecrypt return: %d", "CHsm::encrypt", rc);
      if (rc == 0 && hash != nullptr) {
        rc = DHashData(hash, data, *data_len, 0);
        log_write(kLogDebug, "[%s] DHashData return: %d", "CHsm::encrypt", rc);
      }
    }
    return rc;
  }, EncryptRetried);
}

int CHsm::SignHash(HHASHCTX hash, HKEYCTX key, uint32_t flags, uint8_t *signature, uint32_t *signature_len) {
  Lock lock(lock_);
  const uint32_t given = *signature_len;
  return rebind_then_once("CHsm::SignHash", key, [&] {
    *signature_len = given;
    int rc = DSignHash(hash, key, flags, signature, signature_len);
    log_write(kLogDebug, "[%s] DSignHash return: %d", "CHsm::SignHash", rc);
    return rc;
  }, SignRetried);
}

int CHsm::VerifySignature(HHASHCTX hash, const uint8_t *signature, uint32_t signature_len, HKEYCTX key,
                          uint32_t flags) {
  Lock lock(lock_);
  int rc = DVerifySignature(hash, signature, signature_len, key, flags);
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

int CHsm::CreateHash(uint32_t alg_id, HHASHCTX *hash) {
  Lock lock(lock_);
  *hash = nullptr;
  int rc = DCreateHash(session_, alg_id, nullptr, 0, hash);
  log_write(kLogDebug, "[%s] AlgId: %d Return: %d", "CHsm::CreateHash", static_cast<int>(alg_id), rc);
  if (!reconnect_) return rc;
  int probe = rc == 0 ? DAdmOperation(session_, AO_KEEPALIVE, nullptr, 0, 0) : 0;
  if (rc == 0 && probe == 0) return rc;
  log_write(kLogDebug, "[%s] session probe failed (%d:%d): reconnecting", "CHsm::CreateHash", rc, probe);
  if (Reconnect() != 0) return rc != 0 ? rc : 0;
  if (*hash != nullptr) DDestroyHash(hash);
  rc = DCreateHash(session_, alg_id, nullptr, 0, hash);
  log_write(kLogDebug, "[%s] AlgId: %d Return: %d", "CHsm::CreateHash", static_cast<int>(alg_id), rc);
  return rc;
}

int CHsm::HashData(HHASHCTX hash, const uint8_t *data, uint32_t data_len) {
  if (data == nullptr) {
    log_write(kLogError, "[%s] pbData == NULL", "CHsm::HashData");
    return kInvalidParam;
  }
  Lock lock(lock_);
  int rc = DHashData(hash, data, data_len, 0);
  log_write(kLogDebug, "[%s] DHashData return: %d", "CHsm::HashData", rc);
  return rc;
}

int CHsm::GetHashParam(HHASHCTX hash, uint32_t param, uint8_t *data, uint32_t *data_len) {
  Lock lock(lock_);
  int rc = DGetHashParam(hash, param, data, data_len, 0);
  log_write(kLogDebug, "[%s] DGetHashParam(0x%X) return: %d", "CHsm::GetHashParam", param, rc);
  return rc;
}

int CHsm::SetHashParam(HHASHCTX hash, uint32_t param, const uint8_t *data, uint32_t data_len, uint32_t flags) {
  Lock lock(lock_);
  int rc = DSetHashParam(hash, param, data, data_len, flags);
  log_write(kLogDebug, "[%s] DSetHashParam(0x%X) return: %d", "CHsm::SetHashParam", param, rc);
  return rc;
}

int CHsm::DuplicateHash(HHASHCTX hash, HHASHCTX *copy) {
  Lock lock(lock_);
  *copy = nullptr;
  int rc = DDuplicateHash(hash, 0, copy);
  if (rc != 0) *copy = nullptr;
  log_write(kLogDebug, "[%s] DDuplicateHash return: %d", "CHsm::DuplicateHash", rc);
  return rc;
}

int CHsm::DestroyHash(HHASHCTX *hash) {
  Lock lock(lock_);
  int rc = DDestroyHash(hash);
  log_write(kLogDebug, "[%s] DDestroyHash return: %d", "CHsm::DestroyHash", rc);
  return rc;
}

int CHsm::HashSessionKey(HKEYCTX key, HHASHCTX hash, uint32_t flags) {
  Lock lock(lock_);
  int rc = DHashSessionKey(key, hash, flags);
  log_write(kLogDebug, "[%s] DHashSessionKey return: %d", "CHsm::HashSessionKey", rc);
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
int CHsm::DeriveKey(HHASHCTX hash, uint32_t alg_id, bool exportable, HKEYCTX *key) {
  static const char *const kWho = "CHsm::DeriveKey";
  Lock lock(lock_);
  const uint32_t bits = key_bits(alg_id, true);
  log_write(kLogDebug, "[%s] KEY_LEN: %d:%u", kWho, static_cast<int>(bits), bits / 8);
  const uint32_t flags = exportable ? kExportable : 0;
  auto library_derive = [&] {
    int rc = DDeriveKey(hash, nullptr, alg_id, flags, key);
    log_write(kLogDebug, "[%s] derive_key() return: %d", kWho, rc);
    return rc;
  };
  if (bits == 0) return library_derive();
  uint32_t hash_size = 0, size_len = sizeof hash_size;
  int rc = DGetHashParam(hash, DHP_HASH_SIZE, reinterpret_cast<uint8_t *>(&hash_size), &size_len, 0);
  if (rc != 0 || (hash_size >= bits / 8 && alg_id != ALG_3DES_112 && alg_id != ALG_AES_128)) return library_derive();

  uint32_t hash_alg = 0, alg_len = sizeof hash_alg;
  rc = DGetHashParam(hash, DHP_ALGID, reinterpret_cast<uint8_t *>(&hash_alg), &alg_len, 0);
  if (rc == 0 && hash_from_library(hash_alg) == 0) rc = kInvalidParam;
  uint8_t value[64] = {}, x1[64], x2[64], material[128] = {};
  uint32_t value_len = sizeof value;
  if (rc == 0) rc = DGetHashParam(hash, DHP_HASH_VALUE, value, &value_len, 0);
  if (rc == 0) {
    log_write(kLogDebug, "[%s] hash len: %u", kWho, value_len);
    std::memset(x1, 0x36, sizeof x1);
    std::memset(x2, 0x5C, sizeof x2);
    for (uint32_t i = 0; i < value_len && i < sizeof value; ++i) {
      x1[i] ^= value[i];
      x2[i] ^= value[i];
    }
    uint32_t first = 64, second = 64;
    rc = HashOnce(session_, hash_alg, x1, sizeof x1, material, &first);
    if (rc == 0) rc = HashOnce(session_, hash_alg, x2, sizeof x2, material + first, &second);
    if (rc == 0 && first + second < bits / 8) rc = kInvalidParam;
    if (rc == 0) rc = DImportKey(session_, nullptr, nullptr, PLAINTEXTKEY_BLOB, alg_id, flags, material, bits / 8, key);
  }
  explicit_bzero(value, sizeof value);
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
