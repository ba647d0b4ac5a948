// The session cache: released sessions stay connected and logged in and are handed to a later
// DOpenSession with the same cache key. The cache has no thread and no timer: idle sessions are
// evicted while a later DOpenSession searches the list.
//
// The list (oldest first) and the in-use and marked flags of its sessions are guarded by the cache lock
// (CacheLock()). Connections of evicted or freed sessions are closed after the lock is released.
//
// The exports' side of the cache (CacheComputeKey, CacheGet, CacheInclude, CacheRelease, CacheFreeNow,
// CacheMarkServerFailed) is declared in mng/session_pool.h; this header adds what the rest of the
// library and the tests need.
#pragma once

#include <cstdint>
#include <vector>

#include "mng/session_pool.h"
#include "session.h"

namespace qelvo {

// Sessions idle for longer than this are evicted by a search.
constexpr int64_t kCacheIdleLimitMs = 180 * 1000;

// Cache commands, as the log names them.
enum CacheCommand : int { kCacheInclude = 1, kCacheGet = 2, kCacheRelease = 3, kCacheFreeNow = 4 };

// The cache key: SHA-1 over the login's credentials (user and password fields, or the token; for a
// certificate login also the key, the certificates and the pass phrase) and over what the session is
// bound to: the authentication kind, the session-type word, and the HSM (host and port for a direct
// session, a load-balance marker for a load-balanced one).
void ComputeCacheKey(uint32_t auth_kind, const AUTH_DATA *auth, uint16_t type_word, bool load_balanced,
                     uint8_t key[20]);

// Last DFinalize: closes every cached connection. Idle sessions are freed; sessions still held by a
// caller are marked failed, taken out of the list and their connection shut down, and are freed by
// their owner's DCloseSession.
void CacheReleaseAll();

// Test access: the listed sessions, oldest first (takes the lock).
std::vector<SESSION_CTX *> CacheListSnapshot();

}  // namespace qelvo
