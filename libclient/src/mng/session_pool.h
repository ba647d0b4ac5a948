// What DOpenSession asks for, and the session record's life cycle. The session cache is cache/cache.h;
// load balancing is lb/lb.h (LbActive, LbOpenSession).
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
// Drops the connection if one is still open, wipes the record's secrets and frees it. While key, hash or
// stream handles made on the session are still held, the record stays (state kSessionClosed, every
// request through it fails) until the last of them is released.
void FreeSession(SESSION_CTX *session);
// A handle made on `session` keeps its record alive until it drops it; both take null.
void HoldSession(SESSION_CTX *session);
void DropSession(SESSION_CTX *session);

}  // namespace qelvo
