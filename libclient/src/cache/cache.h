// The session cache: released sessions stay connected and logged in and are handed to a later
// DOpenSession with the same cache key. The cache has no thread and no timer: idle sessions are
// evicted while a later DOpenSession searches the idle sessions of its key.
//
// The list (oldest first) and the index of idle sessions by key are guarded by the cache lock
// (CacheLock()); a key's idle sessions sit in shards with locks of their own, so that an open or close
// served from the thread's own shard takes no other lock (cache.cpp). Log lines are written, and
// connections of evicted or freed sessions closed, outside the locks.
#pragma once

#include <cstdint>
#include <vector>

#include "mng/session_pool.h"
#include "session.h"

namespace qelvo {

// ---- What the session exports and the framing ask of the cache ----------------------------------
// All of these take the cache lock themselves.

// The cache key of a request (20 bytes).
void CacheComputeKey(const SessionRequest &req, uint8_t key[20]);
// An idle cached session for `req` with key `key`: 0 with *found set (null when none matches), or
// D_INTERNAL_ERROR. A session handed out is in use, with its last-use time set.
int32_t CacheGet(const SessionRequest &req, const uint8_t key[20], SESSION_CTX **found);
// Adds a freshly opened session (in use) to the cache. 0 or D_INTERNAL_ERROR.
int32_t CacheInclude(SESSION_CTX *session);
// DCloseSession of a cached session: keeps its connection for reuse, or closes it when failed.
void CacheRelease(SESSION_CTX *session);
// DCloseSession of a cached session that failed or is closed with CLOSE_PHYSICALLY: unlinks,
// closes and frees it.
void CacheFreeNow(SESSION_CTX *session);
// After a send or receive failure on `session` (already marked failed): marks every cached session
// of the same server (the same load-balance server id, or every session not load balanced) failed.
void CacheMarkServerFailed(const SESSION_CTX *session);

// ---- The rest of the library and the tests --------------------------------------------------------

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

// Test access: the listed sessions, oldest first, and whether a session is marked (take the lock); the
// calling thread's home shard (its closes put sessions there, its opens look there first).
std::vector<SESSION_CTX *> CacheListSnapshot();
bool CacheIsMarked(const SESSION_CTX *session);
unsigned CacheHomeShard();

}  // namespace qelvo
