// The session cache list and its commands: include, get (search with mark and sweep), release,
// free now; failure marking across cached sessions; release of everything at the last DFinalize.
//
// The list holds every cached session, oldest first (for the failure marking and the last DFinalize).
// The look-up goes through an index of the idle sessions by cache key and TLS wish, each key's sessions
// in the order of their inclusion, so that an open or a close touches only the sessions of its own key
// that are free, whatever the number of sessions in use.
//
// Mark and sweep: a session is marked while in use and stays marked after its release until the next
// sweep; a search takes the oldest unmarked idle session of its key and, when there is none, sweeps
// (every session's mark becomes its in-use flag) and searches again. The sweep is one step: marks are
// epochs, and a session is marked when in use or when its mark carries the current epoch.
#include "cache/cache.h"

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "conn/connection.h"
#include "lb/lb.h"
#include "lifecycle.h"
#include "log.h"
#include "seams.h"
#include "settings.h"

namespace qelvo {
namespace {

// The cache key and the TLS wish.
using IndexKey = std::array<uint8_t, 21>;

struct IndexKeyHash {
  size_t operator()(const IndexKey &k) const {
    size_t h;  // the key is a SHA-1 value: any of its bytes are as good a hash as any
    memcpy(&h, k.data(), sizeof h);
    return h ^ k[20];
  }
};

// Idle sessions of one key by their inclusion order.
using IdleSessions = std::map<uint64_t, SESSION_CTX *>;

// Guarded by CacheLock().
struct Cache {
  SESSION_CTX *first = nullptr;
  SESSION_CTX *last = nullptr;
  uint64_t next_seq = 1;
  uint64_t epoch = 1;
  std::unordered_map<IndexKey, IdleSessions, IndexKeyHash> idle;
};

Cache &C() {
  static Cache cache;
  return cache;
}

IndexKey KeyOf(const uint8_t key[20], bool tls) {
  IndexKey k;
  memcpy(k.data(), key, 20);
  k[20] = tls ? 1 : 0;
  return k;
}

IndexKey KeyOf(const SESSION_CTX *s) { return KeyOf(s->cache.key, s->transport.tls != 0); }

bool IsMarkedLocked(const SESSION_CTX *s) { return s->cache.in_use || s->cache.mark_epoch == C().epoch; }

// ---- The list and the index (lock held) ---------------------------------------------------------

void AppendLocked(SESSION_CTX *s) {
  Cache &c = C();
  s->cache.prev = c.last;
  s->cache.next = nullptr;
  if (c.last) {
    c.last->cache.next = s;
  } else {
    c.first = s;
  }
  c.last = s;
  s->cache.listed = true;
  s->cache.seq = c.next_seq++;
}

void AddIdleLocked(SESSION_CTX *s) { C().idle[KeyOf(s)].emplace(s->cache.seq, s); }

void RemoveIdleLocked(SESSION_CTX *s) {
  Cache &c = C();
  auto bucket = c.idle.find(KeyOf(s));
  if (bucket == c.idle.end()) return;
  bucket->second.erase(s->cache.seq);
  if (bucket->second.empty()) c.idle.erase(bucket);
}

// Takes `s` out of the list only.
void ListUnlinkLocked(SESSION_CTX *s) {
  Cache &c = C();
  CacheLink &l = s->cache;
  if (l.prev) {
    l.prev->cache.next = l.next;
  } else {
    c.first = l.next;
  }
  if (l.next) {
    l.next->cache.prev = l.prev;
  } else {
    c.last = l.prev;
  }
  l.prev = l.next = nullptr;
  l.listed = false;
}

// Takes `s` out of the list and the index. False when it was not listed.
bool UnlinkLocked(SESSION_CTX *s) {
  if (!s->cache.listed) return false;
  if (!s->cache.in_use) RemoveIdleLocked(s);
  ListUnlinkLocked(s);
  return true;
}

// Sessions taken out of the list under the lock, closed and freed after it is released; `idle_ms` is
// set for those evicted by a search.
struct Doomed {
  SESSION_CTX *session;
  int64_t idle_ms;
};
using DoomedList = std::vector<Doomed>;

void CloseAndFree(const DoomedList &doomed) {
  for (const Doomed &d : doomed) {
    SESSION_CTX *s = d.session;
    if (d.idle_ms >= 0) {
      QLOG_DEBUG(s, "Evicting cached session.", "session_ptr=%p idle_ms=%lld failed=1", static_cast<void *>(s),
                 static_cast<long long>(d.idle_ms));
    }
    s->failed = true;
    FinalizeConnection(s, false);
    FreeSession(s);
  }
}

void LogCommand(const char *func, int command, const SESSION_CTX *s, uint32_t auth_kind, uint16_t type_word) {
  LogWithSession(kLogDebug, func, __FILE_NAME__, __LINE__, nullptr, s, kPosEntry, 0, false,
                 "command=%d auth_type=%d session_type=%u server_id=%u", command, static_cast<int>(auth_kind),
                 static_cast<unsigned>(type_word), s ? s->lb.server_id : kNotLoadBalanced);
}

// A load-balanced session leaves the cache: its server's session count goes down, once. Lock held.
void DropServerCountLocked(SESSION_CTX *s) {
  if (s->lb.server_id == kNotLoadBalanced || !LbActiveLocked()) return;
  if (LbServer *srv = LbEntryLocked(s)) {
    if (srv->entry.session_count > 0) --srv->entry.session_count;
    s->lb.server = nullptr;
  }
}

// The oldest unmarked idle session of the key that can serve, evicting on the way the key's idle
// sessions that cannot (idle too long, failed, or of a load-balance server that failed or was
// replaced). Null when there is none. Lock held.
SESSION_CTX *FindUnmarkedIdleLocked(const IndexKey &key, DoomedList *doomed) {
  Cache &c = C();
  auto bucket = c.idle.find(key);
  if (bucket == c.idle.end()) return nullptr;
  IdleSessions &sessions = bucket->second;
  const int64_t now = seams::NowMs();
  const bool lb_active = LbActiveLocked();
  SESSION_CTX *taken = nullptr;
  for (auto it = sessions.begin(); it != sessions.end();) {
    SESSION_CTX *cur = it->second;
    LbEntryLocked(cur);  // a session of a replaced list is marked failed here
    if (IsMarkedLocked(cur)) {
      ++it;
      continue;
    }
    bool evict = now - cur->cache.last_use > kCacheIdleLimitMs || cur->failed;
    if (!evict && lb_active && cur->lb.server_id != kNotLoadBalanced) {
      LbServer *srv = LbEntryLocked(cur);
      evict = !srv || srv->entry.failure_time != 0;
    }
    if (!evict) {
      taken = cur;
      break;
    }
    it = sessions.erase(it);
    ListUnlinkLocked(cur);
    DropServerCountLocked(cur);
    cur->failed = true;
    doomed->push_back({cur, now - cur->cache.last_use});
  }
  if (sessions.empty()) c.idle.erase(bucket);
  return taken;
}

}  // namespace

int32_t CacheGet(const SessionRequest &req, const uint8_t key[20], SESSION_CTX **found) {
  LogCommand("CacheSession", kCacheGet, nullptr, req.auth_kind, req.type_word);
  QLOG_DEBUG(nullptr, "Get free session.", nullptr);
  // The TLS wish is what the session would be: TLS unless CLEAR_CONN turned it off.
  const IndexKey k = KeyOf(key, (req.type_word & kTypeTls) != 0);
  DoomedList doomed;
  SESSION_CTX *s = nullptr;
  {
    std::lock_guard<std::mutex> lock(CacheLock());
    s = FindUnmarkedIdleLocked(k, &doomed);
    if (!s) {
      ++C().epoch;  // the sweep: every idle session is unmarked now
      s = FindUnmarkedIdleLocked(k, &doomed);
    }
    if (s) {
      RemoveIdleLocked(s);
      s->cache.in_use = true;
      s->cache.mark_epoch = C().epoch;
      s->cache.last_use = seams::NowMs();
    }
  }
  if (!s) {
    QLOG_DEBUG(nullptr, "Create new session", nullptr);
  } else {
    QLOG_DEBUG(s, "Use cached session.", "cached_session_ptr=%p socket_id=%d", static_cast<void *>(s), s->transport.socket);
  }
  CloseAndFree(doomed);
  *found = s;
  return D_SUCCESS;
}

int32_t CacheInclude(SESSION_CTX *s) {
  LogCommand("CacheSession", kCacheInclude, s, s->auth_kind, s->transport.session_type);
  QLOG_DEBUG(s, "Include session.", nullptr);
  std::lock_guard<std::mutex> lock(CacheLock());
  s->cache.in_use = true;
  s->cache.mark_epoch = C().epoch;
  s->cache.last_use = seams::NowMs();
  AppendLocked(s);
  if (s->lb.server_id != kNotLoadBalanced && LbActiveLocked()) {
    if (LbServer *srv = LbEntryLocked(s)) ++srv->entry.session_count;
  }
  return D_SUCCESS;
}

void CacheRelease(SESSION_CTX *s) {
  LogCommand("CacheSession", kCacheRelease, s, s->auth_kind, s->transport.session_type);
  QLOG_DEBUG(s, "Free session.", nullptr);
  // Written before the session goes back: once it is idle another thread may take it, or evict and
  // free it, so nothing of it is touched after the lock.
  if (!s->failed && !s->in_stream && s->state == kSessionOpen) {
    FinalizeConnection(s, false);
    ReleaseIdleBuffers(s);
  }
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(CacheLock());
    LbEntryLocked(s);
    // A session inside a stream (or turned into a log stream) cannot serve another caller; one no
    // longer listed was taken out by the last DFinalize while its caller held it.
    if (s->in_stream || s->state != kSessionOpen || !s->cache.listed) s->failed = true;
    if (s->failed) {
      // Nothing can reuse it: it leaves the list now rather than wait for a search to evict it.
      UnlinkLocked(s);
      DropServerCountLocked(s);
      close = true;
    } else {
      s->cache.in_use = false;
      s->cache.mark_epoch = C().epoch;
      AddIdleLocked(s);
    }
  }
  if (close) CloseAndFree({{s, -1}});
}

void CacheFreeNow(SESSION_CTX *s) {
  LogCommand("CacheSession", kCacheFreeNow, s, s->auth_kind, s->transport.session_type);
  QLOG_DEBUG(s, "Free session now.", "auth_type=%d session_type=%u", static_cast<int>(s->auth_kind),
             static_cast<unsigned>(s->transport.session_type));
  {
    std::lock_guard<std::mutex> lock(CacheLock());
    DropServerCountLocked(s);
    UnlinkLocked(s);
    s->failed = true;
  }
  CloseAndFree({{s, -1}});
}

void CacheMarkServerFailed(const SESSION_CTX *session) {
  std::lock_guard<std::mutex> lock(CacheLock());
  for (SESSION_CTX *s = C().first; s; s = s->cache.next) {
    if (s->lb.server_id == session->lb.server_id) s->failed = true;
  }
}

void CacheReleaseAll() {
  DoomedList doomed;
  {
    std::lock_guard<std::mutex> lock(CacheLock());
    LogWithSession(kLogDebug, "FinalizeSessionCache", __FILE_NAME__, __LINE__, "Releasing library.", nullptr,
                   kPosEntry, 0, false, nullptr);
    Cache &c = C();
    for (SESSION_CTX *s = c.first; s;) {
      SESSION_CTX *next = s->cache.next;
      s->cache.prev = s->cache.next = nullptr;
      s->cache.listed = false;
      s->failed = true;
      if (s->cache.in_use) {
        // Its owner still holds the record: end the connection (the owner's next request fails) and
        // leave closing the socket and freeing the record to the owner's DCloseSession.
        if (s->transport.socket >= 0) shutdown(s->transport.socket, SHUT_RDWR);
      } else {
        doomed.push_back({s, -1});
      }
      s = next;
    }
    c.first = c.last = nullptr;
    c.idle.clear();
  }
  CloseAndFree(doomed);
}

std::vector<SESSION_CTX *> CacheListSnapshot() {
  std::lock_guard<std::mutex> lock(CacheLock());
  std::vector<SESSION_CTX *> out;
  for (SESSION_CTX *s = C().first; s; s = s->cache.next) out.push_back(s);
  return out;
}

bool CacheIsMarked(const SESSION_CTX *s) {
  std::lock_guard<std::mutex> lock(CacheLock());
  return IsMarkedLocked(s);
}

}  // namespace qelvo
