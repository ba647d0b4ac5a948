// DHashSessionKey: feeds a DES or 3DES key's own bytes into a hash.
#include <algorithm>

#include "crypto/hash_ctx.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"

using namespace qelvo;

// Exports the plaintext bytes of a DES or 3DES key into a stack buffer, reverses them on request
// and passes them to DHashData as ordinary hash input. The checks run in the order key, hash,
// flags, algorithm, and the first one that fails decides the code returned, before the key is
// exported.
extern "C" DAPI int32_t DHashSessionKey(HKEYCTX key, HHASHCTX hash, uint32_t flags) {
  SESSION_CTX *session = key ? key->session : (hash ? hash->session : nullptr);
  ExportScope scope(QLOG_SITE, session, "key_ptr=%p hash_ptr=%p flags=%u%s", static_cast<void *>(key),
                    static_cast<void *>(hash), flags, (flags & DHS_LITTLE_ENDIAN) ? " dhs_little_endian" : "");
  int32_t rv = 0;
  if (!key) {
    rv = D_INVALID_KEY;
    QLOG_ERROR(session, "Invalid key.", rv, nullptr);
  } else if (!hash) {
    rv = D_INVALID_HASH;
    QLOG_ERROR(session, "Invalid hash.", rv, nullptr);
  } else if (flags != 0 && flags != DHS_LITTLE_ENDIAN) {
    rv = D_INVALID_FLAG;
    QLOG_ERROR(session, "Invalid flags.", rv, "flags=%u", flags);
  } else if (key->alg_id != ALG_DES && key->alg_id != ALG_3DES_112 && key->alg_id != ALG_3DES_168) {
    rv = D_INVALID_ALG_ID;
    QLOG_ERROR(session, "Invalid key algorithm. Must be a symmetric key algorithm.", rv, "alg_id=%u",
               static_cast<uint32_t>(key->alg_id));
  } else {
    uint8_t bytes[24];
    uint32_t len = sizeof bytes;
    rv = ExportPlainTextKey(key, bytes, &len, true, false);
    if (rv) {
      QLOG_ERROR(session, "Failed to export key.", rv, nullptr);
    } else {
      // The key is reversed as one string, not in 8-byte parts: of a 24-byte key, byte 23 is
      // hashed first and byte 0 last.
      if (flags & DHS_LITTLE_ENDIAN) std::reverse(bytes, bytes + len);
      rv = DHashData(hash, bytes, len, 0);
    }
    // Also reached after a failed export or a failed hash call.
    Wipe(bytes, sizeof bytes);
  }
  return scope.Exit(rv);
}
