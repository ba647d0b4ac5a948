// The session cache list and its commands: include, get (search with mark and sweep), release,
// free now; failure marking across cached sessions; release of everything at the last DFinalize.
#include "cache/cache.h"

#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "conn/connection.h"
#include "lb/lb.h"
#include "lifecycle.h"
#include "log.h"
#include "seams.h"
#include "settings.h"

namespace qelvo {
namespace {

// Guarded by CacheLock().
struct CacheList {
  SESSION_CTX *first = nullptr;
  SESSION_CTX *last = nullptr;
};

CacheList &List() {
  static CacheList list;
  return list;
}

// Sessions taken out of the list under the lock, closed and freed after it is released.
using Doomed = std::vector<SESSION_CTX *>;

void CloseAndFree(const Doomed &doomed) {
  for (SESSION_CTX *s : doomed) {
    s->failed = true;
    FinalizeConnection(s, false);
    FreeSession(s);
  }
}

void LogCommand(const char *func, int command, const SESSION_CTX *s, uint32_t auth_kind, uint16_t type_word) {
  LogWithSession(kLogDebug, func, __FILE_NAME__, __LINE__, nullptr, s, kPosEntry, 0, false,
                 "command=%d auth_type=%d session_type=%u server_id=%u", command, static_cast<int>(auth_kind),
                 static_cast<unsigned>(type_word), s ? s->server_id : kNotLoadBalanced);
}

// Unlinks `s`, whose predecessor is `prev` (null for the first). Lock held.
void UnlinkLocked(SESSION_CTX *prev, SESSION_CTX *s) {
  CacheList &l = List();
  if (prev) {
    prev->next = s->next;
  } else {
    l.first = s->next;
  }
  if (l.last == s) l.last = prev;
  s->next = nullptr;
}

// Finds `s` in the list and unlinks it. False when it is not listed. Lock held.
bool FindAndUnlinkLocked(SESSION_CTX *s) {
  SESSION_CTX *prev = nullptr;
  for (SESSION_CTX *cur = List().first; cur; prev = cur, cur = cur->next) {
    if (cur == s) {
      UnlinkLocked(prev, s);
      return true;
    }
  }
  return false;
}

bool IsListedLocked(const SESSION_CTX *s) {
  for (const SESSION_CTX *cur = List().first; cur; cur = cur->next) {
    if (cur == s) return true;
  }
  return false;
}

// A load-balanced session leaves the cache: its server's session count goes down, once. Lock held.
void DropServerCountLocked(SESSION_CTX *s) {
  if (s->server_id == kNotLoadBalanced || !LbActiveLocked()) return;
  if (LbServer *srv = LbEntryLocked(s)) {
    QLOG_DEBUG(s, "Load balance active.", nullptr);
    if (srv->entry.session_count > 0) --srv->entry.session_count;
    s->server = nullptr;
  }
}

// Walks the list oldest first for an unmarked session with the same TLS wish and key, evicting the
// matching sessions that cannot serve (idle too long, failed, or of a load-balance server that failed
// or was replaced). Lock held.
SESSION_CTX *FindSimilarUnmarkedSessionLocked(bool tls, const uint8_t key[20], Doomed *doomed) {
  const int64_t now = seams::NowMs();
  const bool lb_active = LbActiveLocked();
  SESSION_CTX *prev = nullptr;
  SESSION_CTX *cur = List().first;
  SESSION_CTX *taken = nullptr;
  while (cur) {
    SESSION_CTX *next = cur->next;
    LbEntryLocked(cur);  // a session of a replaced list is marked failed here
    if (cur->marked || (cur->tls != 0) != tls || memcmp(cur->cache_key, key, 20) != 0) {
      prev = cur;
      cur = next;
      continue;
    }
    bool evict = false;
    if (now - cur->last_use > kCacheIdleLimitMs) {
      evict = true;
    } else if (cur->failed) {
      evict = true;  // never hand out a session whose connection failed
    } else if (lb_active && cur->server_id != kNotLoadBalanced) {
      LbServer *srv = LbEntryLocked(cur);
      evict = !srv || srv->entry.failure_time != 0;
    }
    if (!evict) {
      taken = cur;
      break;
    }
    QLOG_DEBUG(cur, "Evicting cached session.", "session_ptr=%p idle_ms=%lld failed=%d",
               static_cast<void *>(cur), static_cast<long long>(now - cur->last_use), cur->failed ? 1 : 0);
    UnlinkLocked(prev, cur);
    DropServerCountLocked(cur);
    cur->failed = true;
    doomed->push_back(cur);
    cur = next;
  }
  QLOG_DEBUG(nullptr, nullptr, "current_session=%p", static_cast<void *>(taken));
  return taken;
}

// Every listed session's marked flag becomes its in-use flag: idle sessions become candidates. Lock held.
void MarkAndSweepSessionsLocked() {
  for (SESSION_CTX *s = List().first; s; s = s->next) s->marked = s->in_use;
}

}  // namespace

int32_t CacheGet(const SessionRequest &req, const uint8_t key[20], SESSION_CTX **found) {
  Doomed doomed;
  SESSION_CTX *s = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(CacheLock());
    LogCommand("CacheSession", kCacheGet, nullptr, req.auth_kind, req.type_word);
    QLOG_DEBUG(nullptr, "Get free session.", nullptr);
    // The TLS wish is what the session would be: TLS unless CLEAR_CONN turned it off.
    const bool tls = (req.type_word & kTypeTls) != 0;
    s = FindSimilarUnmarkedSessionLocked(tls, key, &doomed);
    if (!s) {
      MarkAndSweepSessionsLocked();
      s = FindSimilarUnmarkedSessionLocked(tls, key, &doomed);
    }
    if (!s) {
      QLOG_DEBUG(nullptr, "Create new session", nullptr);
    } else {
      QLOG_DEBUG(s, "Use cached session.", "cached_session_ptr=%p socket_id=%d", static_cast<void *>(s), s->socket);
      s->in_use = true;
      s->marked = true;
      s->last_use = seams::NowMs();
    }
  }
  CloseAndFree(doomed);
  *found = s;
  return D_SUCCESS;
}

int32_t CacheInclude(SESSION_CTX *s) {
  std::lock_guard<std::recursive_mutex> lock(CacheLock());
  LogCommand("CacheSession", kCacheInclude, s, s->auth_kind, s->session_type);
  QLOG_DEBUG(s, "Include session.", nullptr);
  CacheList &l = List();
  s->next = nullptr;
  s->in_use = true;
  s->marked = true;
  s->last_use = seams::NowMs();
  if (l.last) {
    l.last->next = s;
  } else {
    l.first = s;
  }
  l.last = s;
  if (s->server_id != kNotLoadBalanced && LbActiveLocked()) {
    if (LbServer *srv = LbEntryLocked(s)) {
      QLOG_DEBUG(s, "Load balance active", nullptr);
      ++srv->entry.session_count;
    }
  }
  return D_SUCCESS;
}

void CacheRelease(SESSION_CTX *s) {
  bool close = false;
  {
    std::lock_guard<std::recursive_mutex> lock(CacheLock());
    LogCommand("CacheSession", kCacheRelease, s, s->auth_kind, s->session_type);
    QLOG_DEBUG(s, "Free session.", nullptr);
    LbEntryLocked(s);
    // A session inside a stream (or turned into a log stream) cannot serve another caller.
    if (s->in_stream || s->state != kSessionOpen) s->failed = true;
    // A session no longer listed was taken out by the last DFinalize while its caller held it.
    if (!IsListedLocked(s)) s->failed = true;
    if (s->failed) {
      // Nothing can reuse it: it leaves the list now rather than wait for a search to evict it.
      FindAndUnlinkLocked(s);
      DropServerCountLocked(s);
      close = true;
    } else {
      s->in_use = false;
      FinalizeConnection(s, false);  // logs that the connection is kept
    }
  }
  if (close) CloseAndFree({s});
}

void CacheFreeNow(SESSION_CTX *s) {
  {
    std::lock_guard<std::recursive_mutex> lock(CacheLock());
    LogCommand("CacheSession", kCacheFreeNow, s, s->auth_kind, s->session_type);
    QLOG_DEBUG(s, "Free session now.", "auth_type=%d session_type=%u", static_cast<int>(s->auth_kind),
               static_cast<unsigned>(s->session_type));
    DropServerCountLocked(s);
    FindAndUnlinkLocked(s);
    s->failed = true;
  }
  CloseAndFree({s});
}

void CacheMarkServerFailed(const SESSION_CTX *session) {
  std::lock_guard<std::recursive_mutex> lock(CacheLock());
  for (SESSION_CTX *s = List().first; s; s = s->next) {
    if (s->server_id == session->server_id) s->failed = true;
  }
}

void CacheReleaseAll() {
  Doomed doomed;
  {
    std::lock_guard<std::recursive_mutex> lock(CacheLock());
    LogWithSession(kLogDebug, "FinalizeSessionCache", __FILE_NAME__, __LINE__, "Releasing library.", nullptr,
                   kPosEntry, 0, false, nullptr);
    CacheList &l = List();
    for (SESSION_CTX *s = l.first; s;) {
      SESSION_CTX *next = s->next;
      s->next = nullptr;
      s->failed = true;
      if (s->in_use) {
        // Its owner still holds the record: end the connection (the owner's next request fails) and
        // leave closing the socket and freeing the record to the owner's DCloseSession.
        if (s->socket >= 0) shutdown(s->socket, SHUT_RDWR);
      } else {
        doomed.push_back(s);
      }
      s = next;
    }
    l.first = l.last = nullptr;
  }
  CloseAndFree(doomed);
}

std::vector<SESSION_CTX *> CacheListSnapshot() {
  std::lock_guard<std::recursive_mutex> lock(CacheLock());
  std::vector<SESSION_CTX *> out;
  for (SESSION_CTX *s = List().first; s; s = s->next) out.push_back(s);
  return out;
}

}  // namespace qelvo
