// What the session exports ask of the session cache, and the session record's life cycle. The cache
// module (cache/) implements the Cache* functions. Load balancing is lb/lb.h (LbActive, LbOpenSession).
#pragma once

#include <cstdint>

#include "qelvolib.h"
#include "session.h"

namespace qelvo {

// What DOpenSession was asked for.
struct SessionRequest {
  uint32_t auth_kind = 0;
  const AUTH_DATA *auth = nullptr;
  uint32_t auth_len = 0;
  uint32_t flags = 0;  // after 0 became ENCRYPTED_CONN
  uint16_t type_word = 0;
  // Decided once per request (lists active and no LB_BYPASS): the cache key and the connection both
  // follow it, even when another thread installs lists in between.
  bool load_balanced = false;
};

// ---- Session records ---------------------------------------------------------------------------

SESSION_CTX *NewSession();
// The name given to a key created without a name: 32 lower-case hex characters and a NUL.
void GetTempKeyName(char out[33], SESSION_CTX *session);
// Drops the connection if one is still open, wipes the record's secrets and frees it.
void FreeSession(SESSION_CTX *session);

// ---- Session cache -----------------------------------------------------------------------------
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

}  // namespace qelvo
