// The login's digests: MD5, SHA3-224 (first 16 bytes) and AES-CMAC.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "conn/auth.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// Computes the 16-byte login response with OpenSSL. ModCoreAuthDigest derives a key from the
// password, puts it at the front of the caller's buffer and digests that buffer, through Digest16
// and DigestByName for the plain digests or AesCmac for CMAC. Token logins call AesCmac directly.
// The CMAC algorithm is fetched on first use, then shared and not freed; if that fetch fails, the
// null stays and AesCmac returns false from then on.
EVP_MAC *CmacAlgorithm() {
  static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  return mac;
}

// OpenSSL's CMAC takes its block cipher as a CBC name. Other key lengths give null, which AesCmac
// refuses.
const char *AesCbcName(size_t key_len) {
  switch (key_len) {
    case 16:
      return "AES-128-CBC";
    case 24:
      return "AES-192-CBC";
    case 32:
      return "AES-256-CBC";
    default:
      return nullptr;
  }
}

// The first 16 bytes of digest `name` over `data`.
bool Digest16(const char *name, const uint8_t *data, size_t len, uint8_t out[16]) {
  uint8_t full[EVP_MAX_MD_SIZE];
  uint32_t full_len = sizeof(full);
  // SHA3-224 gives 28 bytes, of which 12 are dropped, and MD5 exactly 16. A shorter digest is
  // refused, since the copy would read bytes that were not written.
  if (!DigestByName(name, data, len, full, &full_len) || full_len < 16) {
    Wipe(full, sizeof(full));
    return false;
  }
  memcpy(out, full, 16);
  Wipe(full, sizeof(full));
  return true;
}

}  // namespace

bool DigestByName(const char *name, const uint8_t *data, size_t len, uint8_t *out, uint32_t *out_len) {
  if (!name || !out_len || (!data && len)) return false;
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) return false;
  int size = EVP_MD_get_size(md);
  bool ok = size > 0;
  if (ok && !out) {
    *out_len = static_cast<uint32_t>(size);
  } else if (ok) {
    // *out_len is the buffer's capacity on entry and the digest's size on success; a buffer that
    // is too small leaves it unchanged.
    if (*out_len < static_cast<uint32_t>(size)) {
      ok = false;
    } else {
      unsigned int n = 0;
      ok = EVP_Digest(data ? data : reinterpret_cast<const uint8_t *>(""), len, out, &n, md, nullptr) == 1;
      if (ok) *out_len = n;
    }
  }
  EVP_MD_free(md);
  return ok;
}

bool AesCmac(const uint8_t *key, size_t key_len, const uint8_t *msg, size_t msg_len, uint8_t out[16]) {
  const char *cipher = AesCbcName(key_len);
  EVP_MAC *mac = CmacAlgorithm();
  if (!cipher || !mac || !key || !out || (!msg && msg_len)) return false;
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>(cipher), 0),
      OSSL_PARAM_construct_end(),
  };
  size_t n = 0;
  // The steps stop at the first failure, and the context is freed either way. An empty message
  // skips the update.
  bool ok = EVP_MAC_init(ctx, key, key_len, params) == 1 &&
            (msg_len == 0 || EVP_MAC_update(ctx, msg, msg_len) == 1) && EVP_MAC_final(ctx, out, &n, 16) == 1 &&
            n == 16;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// The derived key stays in `buffer` after the return, so the caller must wipe it, as LoginSecrets
// does.
bool ModCoreAuthDigest(int32_t scheme, const uint8_t password[16], uint8_t *buffer, uint32_t buffer_len,
                       uint8_t out[16]) {
  QLOG_ENTRY(nullptr,
             "mode=%u pwd_buffer=\"%s\" intermediary_buffer=\"%s\" intermediary_buffer_len=%u out_buffer=\"%s\"",
             static_cast<uint32_t>(scheme), password ? "true" : "NULL", buffer ? "true" : "NULL", buffer_len,
             out ? "true" : "NULL");
  bool ok = false;
  // At least 32 bytes are needed, 16 for the key and 16 for the challenge.
  if (password && buffer && out && buffer_len >= 32 && buffer_len <= kDigestInputMax) {
    uint8_t key[16];
    switch (scheme) {
      case kSchemeMd5:
        ok = Digest16("md5", password, 16, key);
        if (ok) memcpy(buffer, key, 16);
        ok = ok && Digest16("md5", buffer, buffer_len, out);
        break;
      case kSchemeSha3:
        ok = Digest16("sha3-224", password, 16, key);
        if (ok) memcpy(buffer, key, 16);
        ok = ok && Digest16("sha3-224", buffer, buffer_len, out);
        break;
      case kSchemeCmac: {
        static const uint8_t kZero[16] = {};
        ok = AesCmac(password, 16, kZero, sizeof(kZero), key);
        if (ok) memcpy(buffer, key, 16);
        // The derived key serves twice, as the CMAC key and as the first 16 bytes of the message.
        ok = ok && AesCmac(key, 16, buffer, buffer_len, out);
        break;
      }
      default:
        break;
    }
    Wipe(key, sizeof(key));
  }
  LogWithSession(kLogDebug, __func__, __FILE_NAME__, __LINE__, nullptr, nullptr, kPosExit, 0, false, "bool_rv=%s",
                 ok ? "TRUE" : "FALSE");
  return ok;
}

}  // namespace qelvo
