// Hash handles: DCreateHash, DHashData, DGetHashParam, DSetHashParam, DDuplicateHash, DDestroyHash.
#include <cstring>
#include <new>

#include "crypto/hash_ctx.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "mng/session_pool.h"
#include "qelvo_common/alg.h"

namespace qelvo {
namespace {

// Runs the life of a hash handle, whose data takes one of three paths: an OpenSSL digest for
// offline hashes, a growing buffer for identity hashes, or a context in the HSM for the rest. A
// handle starts as kHashCreated, moves to kHashData once data is accepted, and a remote hash
// becomes kHashDone when its value has been fetched. Setting a value directly also leads to
// kHashDone. The HSM context is opened by the first DHashData call, not at creation, and is ended
// by reading the value or by destroying the handle. Each handle takes a hold on its session that
// FreeHash gives back.
const EVP_MD *OfflineDigest(uint32_t alg_id) {
  switch (alg_id) {
    case ALG_MD5: return EVP_md5();
    case ALG_SHA1: return EVP_sha1();
    case ALG_SHA2_224: return EVP_sha224();
    default: return nullptr;
  }
}

// After these failures of the end request the HSM's context no longer exists (the connection is gone,
// or the HSM does not know the context), so a retry can never succeed.
bool ContextIsGone(int32_t rv) {
  return rv == D_SEND_FAILED || rv == D_RECV_FAILED || rv == D_INVALID_PACKAGE_SIZE || rv == D_ERR_INVALID_CTX;
}

// Single release path for complete and half-built handles, so the creating functions can call it
// after a failure. It sends nothing to the HSM; an open context has to be ended beforehand, as
// DDestroyHash does.
void FreeHash(HASH_CTX *hash) {
  EVP_MD_CTX_free(hash->local);
  hash->local = nullptr;
  SecureFree(hash->ident.data);
  hash->ident = IdentityBuffer{};
  // Must come before the destructor call, because the session pointer is read from the object
  // itself.
  DropSession(hash->session);
  hash->~HASH_CTX_();
  SecureFree(hash);
}

HASH_CTX *NewHash() {
  // MemAlloc returns raw memory, so placement new runs the constructor. FreeHash mirrors this with
  // an explicit destructor call and SecureFree; plain delete would not match.
  void *mem = MemAlloc(sizeof(HASH_CTX));
  return mem ? new (mem) HASH_CTX() : nullptr;
}

// Appends to the identity buffer, growing it by doubling; the old block is wiped when released.
bool AppendIdentity(IdentityBuffer &buf, const uint8_t *data, uint32_t len) {
  if (len == 0) return true;
  const uint64_t need = static_cast<uint64_t>(buf.size) + len;
  // The size is later stored in hash_size, a signed 32-bit field, so the total may not pass
  // INT32_MAX. The sum is made in 64 bits and cannot wrap before this test.
  if (need > INT32_MAX) return false;
  if (need > buf.capacity) {
    // Example: capacity 1000 holding 900 bytes, with 2000 more arriving, gives need 2900, and cap
    // goes 1000, 2000, 4000.
    uint64_t cap = buf.capacity ? buf.capacity : kIdentityReserve;
    while (cap < need) cap *= 2;
    // Doubling can overshoot the limit although need fits. With capacity 1500000000 and need
    // 1800000000, cap becomes 3000000000 and is brought back to exactly 1800000000.
    if (cap > INT32_MAX) cap = need;
    auto *grown = static_cast<uint8_t *>(MemAlloc(cap));
    // Nothing in buf has changed yet, so a failed allocation keeps the data gathered so far.
    if (!grown) return false;
    if (buf.size) memcpy(grown, buf.data, buf.size);
    SecureFree(buf.data);
    buf.data = grown;
    buf.capacity = static_cast<uint32_t>(cap);
  }
  memcpy(buf.data + buf.size, data, len);
  buf.size = static_cast<uint32_t>(need);
  return true;
}

int32_t FinishOffline(HASH_CTX *hash) {
  // Makes the call repeatable: a digest context can be finalized once, so later reads and
  // DDestroyHash reuse the stored value.
  if (hash->local_final) return 0;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(hash->local, hash->hash_value, &n) != 1 || n != static_cast<unsigned>(hash->hash_size)) {
    QLOG_ERROR(hash->session, "Failed to finalize offline hash.", D_END_HASH_FAILED, nullptr);
    return D_END_HASH_FAILED;
  }
  // The state stays kHashData for an offline hash; this flag is what makes DHashData refuse
  // further input.
  hash->local_final = true;
  return 0;
}

}  // namespace

// Expects non-null out and len; DGetHashParam handles the null cases before calling. On entry *len
// is the capacity, and on success it is the number of bytes written.
int32_t ReadHashValue(HASH_CTX *hash, uint8_t *out, uint32_t *len) {
  if (hash->state == kHashCreated || hash->state == kHashBroken) {
    QLOG_ERROR(hash->session, "Invalid hash state (not initialized).", D_INVALID_HASH_STATE, nullptr);
    return D_INVALID_HASH_STATE;
  }
  const uint32_t size = static_cast<uint32_t>(hash->hash_size);
  // Checked before anything is finalized, so a buffer that is too small costs nothing: the hash
  // stays open and the caller can retry with the size returned in *len.
  if (*len < size) {
    QLOG_ERROR(hash->session, "Buffer too small.", D_MORE_DATA, "data_len=%u expected_data_len=%u", *len, size);
    *len = size;
    return D_MORE_DATA;
  }
  // The value of an identity hash is the collected input itself. The state is left alone, so more
  // data may be added after a read.
  if (hash->identity) {
    if (size) memcpy(out, hash->ident.data, size);
    *len = size;
    return 0;
  }
  if (hash->state == kHashDone) {
    // A value set by the caller or read from the HSM before.
  } else if (hash->offline) {
    int32_t rv = FinishOffline(hash);
    if (rv) return rv;
  } else {
    int32_t rv = HashEndRemote(hash);
    if (rv) {
      QLOG_ERROR(hash->session, "Failed to end hash operation.", rv, nullptr);
      return rv;
    }
    // The HSM context has been ended, so the value is now served from hash_value. Later reads take
    // the kHashDone branch and DDestroyHash sends no second end request.
    hash->state = kHashDone;
  }
  // The end request may have settled the size; it never exceeds the caller's buffer checked above.
  memcpy(out, hash->hash_value, static_cast<uint32_t>(hash->hash_size));
  *len = static_cast<uint32_t>(hash->hash_size);
  return 0;
}

}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DCreateHash(HSESSIONCTX session, uint32_t alg_id, HKEYCTX key, uint32_t flags, HHASHCTX *hash) {
  char name[ALG_NAME_MAX] = "";
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p alg_id=%u(%s) key_ptr=%p flags=%u hash_ptr=%p",
                    static_cast<void *>(session), alg_id, HashAlgName(static_cast<int32_t>(alg_id), name, kLogDebug),
                    static_cast<void *>(key), flags, static_cast<void *>(hash));
  int32_t rv = 0;
  const bool offline = (flags & kHashOffline) != 0;
  const bool keyed = IsHmacAlg(alg_id) || IsCmacAlg(alg_id);
  uint32_t size = 0;
  HASH_CTX *h = nullptr;
  if (!hash) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameter cannot be NULL.", rv, nullptr);
    return scope.Exit(rv);
  }
  *hash = nullptr;
  if (offline && !OfflineDigest(alg_id)) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Offline hash is only supported with MD5, SHA1 or SHA224 algorithms.", rv, nullptr);
    return scope.Exit(rv);
  }
  // An offline hash is computed locally and may therefore be created without a session.
  if (!session && !offline) {
    rv = D_INVALID_CONTEXT;
    QLOG_ERROR(session, "Invalid session context.", rv, nullptr);
    return scope.Exit(rv);
  }
  if (keyed) {
    if (!key) {
      rv = D_INVALID_PARAM;
      QLOG_ERROR(session, "Invalid key(NULL). HMAC/CMAC must receive a key.", rv, nullptr);
      return scope.Exit(rv);
    }
    const uint32_t key_alg = static_cast<uint32_t>(key->alg_id);
    // An HMAC key must carry the very algorithm id of the hash, while a CMAC accepts either a 3DES
    // or an AES key.
    const bool match = IsHmacAlg(alg_id) ? key_alg == alg_id : (Is3DesAlg(key_alg) || IsAesAlg(key_alg));
    if (!match) {
      rv = D_INVALID_TYPE;
      QLOG_ERROR(session, "Invalid Key Type or Algorithm Type. HMAC/CMAC key type and algorithm must match.", rv,
                 "key_type=%u alg_id=%d", key_alg, static_cast<int>(alg_id));
      return scope.Exit(rv);
    }
    // The start request carries the key's name in a 33-byte field: a longer name would name another key.
    const size_t id_len = strnlen(key->object_id, sizeof key->object_id);
    // strnlen returns the full field size if no terminator is found, so the scan stays inside
    // object_id. A 32-character name plus its terminator fills the 33 bytes; 33 characters are
    // refused.
    if (id_len == 0 || id_len > 32) {
      rv = D_INVALID_KEY_ID;
      QLOG_ERROR(session, "Invalid key name length.", rv, "key_id_len=%zu max_key_id_len=%d", id_len, 32);
      return scope.Exit(rv);
    }
    // The MAC length comes from the key's algorithm, since for CMAC it is the key that names the
    // cipher.
    size = GetMacLength(key_alg);
  } else {
    size = GetHashSize(alg_id);
  }
  // Size 0 normally marks an unknown algorithm. Identity hashes are exempt because their size
  // starts at 0 and grows with the input.
  if (size == 0 && !IsIdentityHash(alg_id)) {
    rv = D_INVALID_ALG_ID;
    QLOG_ERROR(session, "Not a valid hash algorithm.", rv, "alg_id=%u", alg_id);
    return scope.Exit(rv);
  }
  h = NewHash();
  if (!h) {
    rv = D_MEMORY_ALLOC;
    QLOG_ERROR(session, "Can't allocate memory.", rv, nullptr);
    return scope.Exit(rv);
  }
  h->session = session;
  // Paired with DropSession in FreeHash, so it has to be done before the first failure path below
  // that calls FreeHash. The key pointer is merely stored, and FreeHash does nothing with it.
  HoldSession(session);
  h->alg_id = static_cast<uint8_t>(alg_id);
  h->state = kHashCreated;
  h->hash_size = static_cast<int32_t>(size);
  h->key = keyed ? key : nullptr;
  h->offline = offline ? 1 : 0;
  h->identity = IsIdentityHash(alg_id) ? 1 : 0;
  if (offline) {
    h->local = EVP_MD_CTX_new();
    // The digest is started right away, so an offline hash is ready for its first DHashData call
    // without a separate start step.
    if (!h->local || EVP_DigestInit_ex(h->local, OfflineDigest(alg_id), nullptr) != 1) {
      rv = D_INIT_HASH_FAILED;
      QLOG_ERROR(session, "Failed to init offline hash.", rv, nullptr);
      FreeHash(h);
      return scope.Exit(rv);
    }
  } else if (h->identity) {
    h->ident.data = static_cast<uint8_t *>(MemAlloc(kIdentityReserve));
    if (!h->ident.data) {
      rv = D_MEMORY_ALLOC;
      QLOG_ERROR(session, "Memory allocation error in identity buffer.", rv, "mem_size=%u", kIdentityReserve);
      FreeHash(h);
      return scope.Exit(rv);
    }
    h->ident.capacity = kIdentityReserve;
  }
  *hash = h;
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DHashData(HHASHCTX hash, const uint8_t *data, uint32_t data_len, uint32_t flags) {
  SESSION_CTX *session = hash ? hash->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "hash_ptr=%p data_ptr=%p data_len=%u flags=%u", static_cast<void *>(hash),
                    static_cast<const void *>(data), data_len, flags);
  int32_t rv = 0;
  if (!hash) {
    rv = D_INVALID_HASH;
    QLOG_ERROR(session, "The hash cannot be NULL.", rv, nullptr);
  } else if (hash->state == kHashDone || hash->state == kHashBroken || (hash->offline && hash->local_final)) {
    rv = D_INVALID_HASH_STATE;
    QLOG_ERROR(session, "The hash is already finished.", rv, nullptr);
  } else if (!data && data_len) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameter cannot be NULL.", rv, nullptr);
  } else if (hash->offline) {
    if (EVP_DigestUpdate(hash->local, data, data_len) != 1) {
      rv = D_INVALID_HASH_STATE;
      QLOG_ERROR(session, "Failed to update offline hash.", rv, nullptr);
    } else {
      hash->state = kHashData;
    }
  } else if (hash->identity) {
    if (!AppendIdentity(hash->ident, data, data_len)) {
      rv = D_MEMORY_ALLOC;
      QLOG_ERROR(session, "Failed to insert data into identity buffer.", rv, "data_len=%u", data_len);
    } else {
      // Keeps hash_size equal to the collected length, which is what DGetHashParam reports and
      // ReadHashValue copies.
      hash->hash_size = static_cast<int32_t>(hash->ident.size);
      hash->state = kHashData;
    }
  } else {
    // The HSM context is opened lazily. If the start fails, the state stays kHashCreated and the
    // next call tries again.
    if (hash->state == kHashCreated) {
      rv = HashStartRemote(hash);
      if (rv) {
        QLOG_ERROR(session, "Failed to start hash operation.", rv, nullptr);
      } else {
        hash->state = kHashData;
      }
    }
    // A zero length still passes through the start above, so a call with no data leaves an open
    // context whose value can be read: the hash of an empty message.
    if (rv == 0 && data_len) {
      rv = HashContinueRemote(hash, data, data_len);
      if (rv) QLOG_ERROR(session, "Failed to update hash operation.", rv, nullptr);
    }
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DGetHashParam(HHASHCTX hash, uint32_t param, uint8_t *data, uint32_t *data_len,
                                      uint32_t flags) {
  SESSION_CTX *session = hash ? hash->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "hash_ptr=%p param=%u data_ptr=%p data_len=%d flags=%u",
                    static_cast<void *>(hash), param, static_cast<void *>(data),
                    data_len ? static_cast<int>(*data_len) : -1, flags);
  int32_t rv = 0;
  if (!hash) {
    rv = D_INVALID_HASH;
    QLOG_ERROR(session, "The hash cannot be NULL.", rv, nullptr);
  } else if (!data_len) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameter cannot be NULL.", rv, nullptr);
  } else if (param == DHP_ALGID || param == DHP_HASH_SIZE) {
    const uint32_t value = param == DHP_ALGID ? hash->alg_id : static_cast<uint32_t>(hash->hash_size);
    // For these two parameters a null buffer gives D_MORE_DATA, not success, with the needed 4
    // bytes reported in *data_len.
    if (!data || *data_len < sizeof(uint32_t)) {
      rv = D_MORE_DATA;
      QLOG_ERROR(session, "Buffer too small.", rv, "data_len=%u expected_data_len=%zu", *data_len, sizeof(uint32_t));
    } else {
      memcpy(data, &value, sizeof value);
    }
    *data_len = sizeof(uint32_t);
  } else if (param == DHP_HASH_VALUE) {
    // A size query succeeds here and does not finalize the hash, so data can still be added
    // afterwards.
    if (!data) {
      *data_len = static_cast<uint32_t>(hash->hash_size);
    } else {
      rv = ReadHashValue(hash, data, data_len);
    }
  } else {
    rv = D_INVALID_TYPE;
    QLOG_ERROR(session, "Invalid parameter.", rv, "param=%u", param);
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DSetHashParam(HHASHCTX hash, uint32_t param, const uint8_t *data, uint32_t data_len,
                                      uint32_t flags) {
  SESSION_CTX *session = hash ? hash->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "hash_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u",
                    static_cast<void *>(hash), param, static_cast<const void *>(data), data_len, flags);
  int32_t rv = 0;
  if (!hash) {
    rv = D_INVALID_HASH;
    QLOG_ERROR(session, "The hash cannot be NULL.", rv, nullptr);
  } else if (param != DHP_HASH_VALUE) {
    rv = D_INVALID_TYPE;
    QLOG_ERROR(session, "Invalid parameter.", rv, "param=%u", param);
  } else if (hash->state != kHashCreated) {
    rv = D_INVALID_HASH_STATE;
    QLOG_ERROR(session, "Invalid hash state.", rv, nullptr);
  } else if (data_len != static_cast<uint32_t>(hash->hash_size) || data_len > kHashValueMax) {
    rv = D_INVALID_DATA_LENGTH;
    QLOG_ERROR(session, "Invalid buffer len.", rv, "expected_len=%u", static_cast<uint32_t>(hash->hash_size));
  } else if (!data && data_len) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameter cannot be NULL.", rv, nullptr);
  } else {
    if (data_len) memcpy(hash->hash_value, data, data_len);
    // From here the handle acts as finished: DHashData refuses it, and ReadHashValue returns the
    // stored bytes without contacting the HSM.
    hash->state = kHashDone;
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DDuplicateHash(HHASHCTX hash, uint32_t flags, HHASHCTX *new_hash) {
  SESSION_CTX *session = hash ? hash->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "hash_ptr=%p flags=%u new_hash_ptr=%p", static_cast<void *>(hash), flags,
                    static_cast<void *>(new_hash));
  int32_t rv = 0;
  HASH_CTX *copy = nullptr;
  if (new_hash) *new_hash = nullptr;
  if (!hash) {
    rv = D_INVALID_HASH;
    QLOG_ERROR(session, "The hash cannot be NULL.", rv, nullptr);
  } else if (!new_hash) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameter cannot be NULL.", rv, nullptr);
  } else if (!(copy = NewHash())) {
    rv = D_MEMORY_ALLOC;
    QLOG_ERROR(session, "Can't allocate memory.", rv, nullptr);
  } else {
    // The copy shares the session, the key and the HSM context; local state is its own.
    copy->session = hash->session;
    // Taken as soon as the session is stored, because FreeHash on the failure path below drops it
    // again.
    HoldSession(copy->session);
    copy->alg_id = hash->alg_id;
    copy->state = hash->state;
    copy->context_id = hash->context_id;
    copy->hash_size = hash->hash_size;
    memcpy(copy->hash_value, hash->hash_value, sizeof copy->hash_value);
    copy->key = hash->key;
    copy->offline = hash->offline;
    copy->local_final = hash->local_final;
    copy->identity = hash->identity;
    if (hash->local) {
      copy->local = EVP_MD_CTX_new();
      // Copies the running digest state, so original and copy can take different data from this
      // point on.
      if (!copy->local || EVP_MD_CTX_copy_ex(copy->local, hash->local) != 1) rv = D_MEMORY_ALLOC;
    }
    if (rv == 0 && hash->ident.data &&
        !(copy->ident.data = static_cast<uint8_t *>(MemAlloc(hash->ident.capacity ? hash->ident.capacity : 1)))) {
      rv = D_MEMORY_ALLOC;
    }
    if (rv == 0 && copy->ident.data) {
      // Just the used part is copied, though the new block has the full capacity, leaving the copy
      // the same room to grow.
      if (hash->ident.size) memcpy(copy->ident.data, hash->ident.data, hash->ident.size);
      copy->ident.size = hash->ident.size;
      copy->ident.capacity = hash->ident.capacity;
    }
    if (rv) {
      QLOG_ERROR(session, "Can't allocate memory.", rv, nullptr);
      FreeHash(copy);
    } else {
      *new_hash = copy;
    }
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DDestroyHash(HHASHCTX *hash) {
  SESSION_CTX *session = hash && *hash ? (*hash)->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "hash_ptr=%p", hash ? static_cast<void *>(*hash) : nullptr);
  int32_t rv = 0;
  // A null argument or an already cleared handle is accepted and returns 0, so destroying the same
  // variable twice is harmless.
  if (hash && *hash) {
    HASH_CTX *h = *hash;
    bool release = true;
    // Only kHashData can mean an open HSM context: in kHashCreated none was started, and in
    // kHashDone it was ended or never needed.
    if (h->state == kHashData) {
      if (h->offline) {
        // A failure here is reported through rv, but the handle is still released because release
        // stays true.
        rv = FinishOffline(h);
      } else if (!h->identity) {
        rv = HashEndRemote(h);
        if (rv) {
          QLOG_ERROR(session, "Failed to end hash operation.", rv, nullptr);
          // Other HSM refusals may be retried; the handle stays valid for that.
          release = ContextIsGone(rv);
        }
      }
    }
    // When the handle is kept, *hash stays set and the call can be repeated. After a release it is
    // cleared, even if rv reports an error, so callers should look at the pointer to see whether a
    // retry is possible.
    if (release) {
      FreeHash(h);
      *hash = nullptr;
    }
  }
  return scope.Exit(rv);
}
