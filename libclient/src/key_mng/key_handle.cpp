// Key handles: construction, copies and release.
#include <cstring>

#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "mng/session_pool.h"
#include "qelvo_common/alg.h"

namespace qelvo {

// GenKeyHandle uses this to decide whether a handle gets symmetric operation state. A new
// asymmetric family must be covered here, or its handles would be set up with a cipher mode and an
// IV length.
bool IsShortFormAlg(uint32_t alg_id) {
  return IsRsaFamilyAlg(alg_id) || IsEllipticFamilyAlg(alg_id) || IsPubKeyObject(alg_id);
}

// Null text gives false. With n = 16, "abc" gives true, while 16 bytes without a NUL give false.
bool HasNulWithin(size_t n, const char *text) { return text != nullptr && memchr(text, 0, n) != nullptr; }

// The new copy is made before the old material is released. A failed allocation therefore leaves
// the handle unchanged, and bytes may even point into the current local_key.
int32_t SetKeyInHandle(KEY_CTX *key, const uint8_t *bytes, uint32_t len) {
  uint8_t *copy = nullptr;
  if (bytes != nullptr && len != 0) {
    copy = static_cast<uint8_t *>(MemAlloc(len));
    if (copy == nullptr) {
      QLOG_ERROR(key->session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", len);
      return D_MEMORY_ALLOC;
    }
    memcpy(copy, bytes, len);
  }
  SecureFree(key->local_key);
  key->local_key = copy;
  key->local_key_len = copy ? len : 0;
  return D_SUCCESS;
}

void FreeKeyHandle(KEY_CTX *key) {
  if (key == nullptr) return;
  SecureFree(key->local_key);
  // This gives back the hold taken by GenKeyHandle or DDuplicateKey. It must come before the
  // record is released, since the session pointer is read from it.
  DropSession(key->session);
  SecureFree(key);
}

int32_t GenKeyHandle(SESSION_CTX *session, const char *object_id, uint32_t alg_id, uint32_t attributes,
                     int32_t temporary, const uint8_t *key_bytes, uint32_t key_len, KEY_CTX **out) {
  *out = nullptr;
  // The id has to be replaced first, because the form, key length, RSA mark and padding below are
  // all derived from it.
  if (IsPubKeyObject(alg_id)) alg_id = key_bytes ? PubKeyDerAlgId(key_bytes, key_len) : 0;

  const bool short_form = IsShortFormAlg(alg_id);
  const size_t size = sizeof(KEY_CTX);
  auto *key = static_cast<KEY_CTX *>(MemAlloc(size));
  if (key == nullptr) {
    QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%zu", size);
    return D_MEMORY_ALLOC;
  }
  // Later steps rely on the zeroes: SetKeyInHandle releases the old local_key, which must be null
  // here, and object_id gets its terminator from them.
  memset(key, 0, size);
  key->session = session;
  // The hold is taken as soon as the session is stored, so that FreeKeyHandle on the failure path
  // below drops exactly what was taken.
  HoldSession(session);
  key->alg_id = static_cast<int32_t>(alg_id);
  key->attributes = attributes;
  key->key_len = static_cast<int32_t>(GetAlgKeyLength(alg_id));
  key->rsa = IsRsaFamilyAlg(alg_id) ? 1 : 0;
  // A name longer than kMaxObjectIdLen is cut without an error, so length checks belong to the
  // callers.
  size_t id_len = object_id ? strnlen(object_id, kMaxObjectIdLen) : 0;
  if (id_len) memcpy(key->object_id, object_id, id_len);
  key->object_id_len = static_cast<int32_t>(id_len);

  int32_t rv = SetKeyInHandle(key, key_bytes, key_len);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to set key in handle.", rv, nullptr);
    FreeKeyHandle(key);
    return rv;
  }

  key->temporary = temporary;
  if (short_form) {
    key->padding = key->rsa ? D_PKCS1_PADDING : D_NO_PADDING;
  } else {
    // HasSymState and IsAsymmetricKey read this mark, not the algorithm id.
    key->long_form = 1;
    if (alg_id == ALG_ARC4) {
      key->mode = 0;
      key->padding = D_NO_PADDING;
    } else {
      key->mode = D_MODE_CBC;
      key->padding = D_PKCS5_PADDING;
    }
    // An HMAC key keeps its digest length here, for example 32 for SHA-256, and AES its 16-byte
    // block. A value that would not fit the 66-byte iv array is stored as 0.
    uint32_t iv_len = IsHmacAlg(alg_id) ? GetHmacDigestLength(alg_id) : GetCipherBlockLength(alg_id);
    key->iv_len = static_cast<int16_t>(iv_len <= sizeof(key->iv) ? iv_len : 0);
  }
  *out = key;
  return D_SUCCESS;
}

}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DDuplicateKey(HKEYCTX key, uint32_t flags, HKEYCTX *new_key) {
  SESSION_CTX *session = key ? key->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "key_ptr=%p flags=%u new_key_ptr=%p", static_cast<void *>(key), flags,
                    static_cast<void *>(new_key));
  if (int32_t rv = CheckKey(key); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, new_key != nullptr); rv != 0) return scope.Exit(rv);
  *new_key = nullptr;
  const size_t size = sizeof(KEY_CTX);
  auto *copy = static_cast<KEY_CTX *>(MemAlloc(size));
  if (copy == nullptr) {
    QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%zu", size);
    return scope.Exit(D_MEMORY_ALLOC);
  }
  memcpy(copy, key, size);
  // The record copy still points to the original's key bytes. SetKeyInHandle would release them
  // under the original handle if this were not cleared first.
  copy->local_key = nullptr;
  copy->local_key_len = 0;
  int32_t rv = SetKeyInHandle(copy, key->local_key, key->local_key_len);
  if (rv != D_SUCCESS) {
    // FreeKeyHandle would be wrong here: it drops a session hold, and the copy has not taken one
    // yet.
    SecureFree(copy);
  } else {
    // Each handle needs its own hold, since each gives one back when freed. Both handles name the
    // same HSM object, and the temporary mark is copied too.
    HoldSession(copy->session);
    *new_key = copy;
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DDestroyKey(HKEYCTX *key_ptr, uint32_t flags) {
  KEY_CTX *key = key_ptr ? *key_ptr : nullptr;
  SESSION_CTX *session = key ? key->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "key_ptr=%p flags=%u remove_from_hsm=%s", static_cast<void *>(key), flags,
                    (flags & REMOVE_FROM_HSM) ? "true" : "false");
  // A null pointer or an already destroyed handle counts as success, so a repeated call through
  // the same variable does no harm.
  if (key == nullptr) return scope.Exit(D_SUCCESS);
  const bool asked = (flags & REMOVE_FROM_HSM) != 0;
  if (session != nullptr && session->state == kSessionClosed) {
    // The session was closed under the handle: its HSM object can no longer be removed through it, and
    // the handle is released all the same (it could never be used again).
    int32_t rv = D_SUCCESS;
    if (asked || key->temporary == 1) {
      QLOG_ERROR(session, "Invalid session state.", D_INVALID_STATE, "key_id=\"%s\" state=%d", key->object_id,
                 session->state);
      // Only an explicit request to remove the object turns into an error. A temporary key is
      // logged, but the call still succeeds.
      if (asked) rv = D_INVALID_STATE;
    }
    FreeKeyHandle(key);
    *key_ptr = nullptr;
    return scope.Exit(rv);
  }
  if (asked || key->temporary == 1) {
    // A handle without an object id, such as an offline key, has nothing in the HSM to remove.
    int32_t rv = key->object_id_len > 0 ? RemoveObject(session, key->object_id, Op::kRemoveObject) : D_SUCCESS;
    // A temporary key whose object is already gone (removed through a copy of the handle, or by its
    // owner) has nothing left to remove: the handle is released.
    if (rv == D_ERR_CANNOT_OPEN_OBJ && !asked) {
      QLOG_DEBUG(session, "Temporary key already removed from HSM.", "key_id=\"%s\"", key->object_id);
      rv = D_SUCCESS;
    }
    if (rv != D_SUCCESS) {
      QLOG_ERROR(session, "Failed to remove key.", rv, "key_id=\"%s\"", key->object_id);
      // The handle and *key_ptr are left intact here, unlike on the closed-session path, so the
      // caller still owns the handle and can try again.
      return scope.Exit(rv);
    }
  }
  FreeKeyHandle(key);
  *key_ptr = nullptr;
  return scope.Exit(D_SUCCESS);
}
