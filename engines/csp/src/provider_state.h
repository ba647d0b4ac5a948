// What the key, blob, hash and signature entry points share: the context check, the container's keys, new
// key names, the process-wide key values and the thread-safety lock.
#pragma once

#include "context.h"
#include "handles.h"
#include "provider_hash.h"
#include "qelvocsp/capi.h"
#include "qelvolib.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace qelvocsp {

// check_context, then the live context; null (the failure reported) for a handle that is no context.
ProviderContext *EnterContext(const char *function, HCRYPTPROV hProv, DWORD flags);

// The client-library key or the in-process hash of a handle the entry point holds (null for any other), and a
// new handle for one (handles.h).
inline HKEYCTX AsKey(HCRYPTKEY h) { return static_cast<HKEYCTX>(HeldObject(HandleKind::kKey, h)); }
inline ProviderHash *AsHash(HCRYPTHASH h) { return static_cast<ProviderHash *>(HeldObject(HandleKind::kHash, h)); }
inline HCRYPTKEY KeyHandle(HKEYCTX k) { return RegisterHandle(HandleKind::kKey, k); }
inline HCRYPTHASH HashHandle(ProviderHash *h) { return RegisterHandle(HandleKind::kHash, h); }

// A new HSM key name: "<user>/CSP" and eight upper-case hex digits of the monotonic clock's low 32 bits.
std::string NewKeyName(const ProviderContext &ctx);

// The container's key of `key_spec` (AT_KEYEXCHANGE or AT_SIGNATURE), opened on the context's session.
// Reports as CPGetUserKey does: FALSE with the last error set.
BOOL OpenContainerKey(ProviderContext &ctx, DWORD key_spec, HKEYCTX *key);

// Stores a new key's name as the container's key of `key_spec`; when that fails, removes the key from the
// HSM again (never a key left behind unnamed). `who` names the caller in the log.
bool StoreContainerKey(ProviderContext &ctx, const char *who, const std::string &name, DWORD key_spec, HKEYCTX *key);

// Serialises hash creation, signing and verification of all contexts when the settings' thread_safe is 1.
std::unique_lock<std::mutex> SerialiseWhenThreadSafe();

// KP_MODE_BITS and KP_EFFECTIVE_KEYLEN: one value each for every key of the process.
uint32_t mode_bits();
void set_mode_bits(uint32_t value);
uint32_t effective_key_length();
void set_effective_key_length(uint32_t value);

// Reverses bytes in place (CryptoAPI's little-endian numbers and the library's big-endian ones).
void ReverseBytes(uint8_t *data, size_t len);

}  // namespace qelvocsp
