// The session cache list and its commands: include, get (search with mark and sweep), release,
// free now; failure marking across cached sessions; release of everything at the last DFinalize.
//
// The list holds every cached session, oldest first (for the failure marking and the last DFinalize).
// The look-up goes through a bucket per cache key and TLS wish, which keeps that key's idle sessions in
// two rings, each in the order of inclusion: the ready ones (unmarked: candidates) and the marked ones
// (released since the last sweep). An open takes the first ready session at once, whatever the number of
// idle or in-use sessions; a close puts its session among the marked. The rings belong to the bucket and
// hold each session's place with its inclusion number, so that an open or a close under the lock
// changes only the bucket's memory and the one session it hands out or takes back: never the records
// of the sessions around it, which other threads hold or last held (on another processor, where reaching
// them costs more than the rest of the look-up). A ring has room for every listed session of its key,
// made when a session is included: an open or a close allocates nothing.
//
// Mark and sweep: a session is marked while in use and stays marked after its release until the next
// sweep; a search takes the oldest unmarked idle session of its key and, when there is none, sweeps
// (every session's mark becomes its in-use flag) and searches again. The sweep is one step: marks are
// epochs, and a session is marked when in use or when its mark carries the current epoch. A bucket's
// marked sessions all carry the epoch of its marked ring; once the epoch has moved on they are ready,
// and join the ready ring the next time the bucket is looked at.
#include "cache/cache.h"

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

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

}  // namespace

// A key's idle sessions of one kind (ready or marked), oldest inclusion first: a ring of places, its room
// a power of two.
class IdleRing {
 public:
  struct Place {
    SESSION_CTX *session;
    uint64_t seq;  // the session's inclusion number
  };

  bool empty() const { return count_ == 0; }
  const Place &front() const { return at(0); }
  const Place &back() const { return at(count_ - 1); }
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }
  void clear() { head_ = count_ = 0; }

  // Room for `n` places; throws std::bad_alloc.
  void Reserve(size_t n) {
    if (n <= slots_.size()) return;
    size_t room = 8;
    while (room < n) room *= 2;
    std::vector<Place> grown(room);
    for (size_t i = 0; i < count_; ++i) grown[i] = at(i);
    slots_.swap(grown);
    head_ = 0;
  }

  // In inclusion order. Sessions come back in about the order they were taken, so the place is found
  // from the end. There is room (Reserve).
  void Insert(Place p) {
    size_t i = count_++;
    for (; i > 0 && at(i - 1).seq > p.seq; --i) at(i) = at(i - 1);
    at(i) = p;
  }

  // Takes `s` out wherever it is; false when it is not here.
  bool Erase(const SESSION_CTX *s) {
    for (size_t i = 0; i < count_; ++i) {
      if (at(i).session != s) continue;
      for (size_t k = i; k + 1 < count_; ++k) at(k) = at(k + 1);
      --count_;
      return true;
    }
    return false;
  }

  // Moves every place of `from` into this ring, in inclusion order, and empties `from`. There is room.
  void Merge(IdleRing &from) {
    if (empty() || back().seq < from.front().seq) {
      for (size_t i = 0; i < from.count_; ++i) at(count_++) = from.at(i);
    } else {
      for (size_t i = 0; i < from.count_; ++i) Insert(from.at(i));
    }
    from.clear();
  }

 private:
  Place &at(size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const Place &at(size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }

  std::vector<Place> slots_;
  size_t head_ = 0, count_ = 0;
};

// The sessions of one cache key and TLS wish. Lives while the key has listed sessions.
struct CacheBucket {
  IdleRing ready;             // idle and unmarked, oldest inclusion first
  IdleRing marked;            // idle and marked (released in epoch `marked_epoch`), oldest inclusion first
  uint64_t marked_epoch = 0;
  size_t listed = 0;          // listed sessions of the key, in use or idle
  IndexKey key{};
};

namespace {

// Guarded by CacheLock().
struct Cache {
  SESSION_CTX *first = nullptr;
  SESSION_CTX *last = nullptr;
  uint64_t next_seq = 1;
  uint64_t epoch = 1;
  std::unordered_map<IndexKey, CacheBucket, IndexKeyHash> buckets;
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

bool IsMarkedLocked(const SESSION_CTX *s) { return s->cache.in_use || s->cache.mark_epoch == C().epoch; }

// ---- A bucket's idle rings (lock held) ------------------------------------------------------------

// Once the epoch has moved on, the bucket's marked sessions are ready: they join the ready ring in
// inclusion order.
void RefreshLocked(CacheBucket &b) {
  if (b.marked.empty() || b.marked_epoch == C().epoch) return;
  b.ready.Merge(b.marked);
}

// A released session joins its key's marked sessions.
void AddIdleLocked(SESSION_CTX *s) {
  CacheBucket &b = *s->cache.bucket;
  RefreshLocked(b);
  b.marked_epoch = C().epoch;
  b.marked.Insert({s, s->cache.seq});
}

void RemoveIdleLocked(SESSION_CTX *s) {
  CacheBucket &b = *s->cache.bucket;
  if (!b.ready.Erase(s)) b.marked.Erase(s);
}

// ---- The list (lock held) -------------------------------------------------------------------------

// Appends `s` to the list, in its key's bucket (made for the key's first session), whose rings get room
// for it first. Throws std::bad_alloc, with nothing changed but an empty bucket made.
void AppendLocked(SESSION_CTX *s) {
  Cache &c = C();
  const IndexKey k = KeyOf(s->cache.key, s->transport.tls != 0);
  CacheBucket &b = c.buckets[k];
  b.key = k;
  b.ready.Reserve(b.listed + 1);
  b.marked.Reserve(b.listed + 1);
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
  ++b.listed;
  s->cache.bucket = &b;
}

// Takes `s` out of the list (its bucket goes with its key's last session).
void ListUnlinkLocked(SESSION_CTX *s) {
  Cache &c = C();
  CacheLink &l = s->cache;
  if (l.bucket && --l.bucket->listed == 0) c.buckets.erase(l.bucket->key);
  l.bucket = nullptr;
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

// The command's entry line. The session's fields are read only when the line is written: the session
// handed out or released may not have been touched for a long time.
void LogCommand(const char *func, int command, const SESSION_CTX *s, uint32_t auth_kind, uint16_t type_word) {
  if (!LogEnabled(kLogDebug)) return;
  LogWithSession(kLogDebug, func, __FILE_NAME__, __LINE__, nullptr, s, kPosEntry, 0, false,
                 "command=%d auth_type=%d session_type=%u server_id=%u", command, static_cast<int>(auth_kind),
                 static_cast<unsigned>(type_word), s ? s->lb.server_id : kNotLoadBalanced);
}

void LogCommand(const char *func, int command, const SESSION_CTX *s) {
  if (!LogEnabled(kLogDebug)) return;
  LogCommand(func, command, s, s->auth_kind, s->transport.session_type);
}

// Sessions are handed out oldest first, so the next open of the key takes `next`: its record is
// fetched into the processor's caches now, after the lock and while the caller works, instead of at that
// open (with many idle sessions it has long left them). Fetched to be read, not written: on a busy cache
// the next open may well run on another processor, which would otherwise have to take it back.
// (Fetching is safe even when the record has gone in the meantime.)
void PrefetchSession(const SESSION_CTX *next) {
  if (!next) return;
  const char *p = reinterpret_cast<const char *>(next);
  for (size_t off = 0; off < sizeof(SESSION_CTX); off += 64) __builtin_prefetch(p + off, 0);
}

// A load-balanced session leaves the cache: its server's session count goes down, once. Lock held.
void DropServerCountLocked(SESSION_CTX *s) {
  if (s->lb.server_id == kNotLoadBalanced || !LbActiveLocked()) return;
  if (LbServer *srv = LbEntryLocked(s)) {
    if (srv->entry.session_count > 0) --srv->entry.session_count;
    s->lb.server = nullptr;
  }
}

// The oldest unmarked idle session of the key that can serve, evicting on the way the key's ready
// sessions that cannot (idle too long, failed, or of a load-balance server that failed or was
// replaced), with its bucket. Null when there is none. Lock held.
SESSION_CTX *FindUnmarkedIdleLocked(const IndexKey &key, int64_t now, DoomedList *doomed, CacheBucket **bucket) {
  Cache &c = C();
  auto found = c.buckets.find(key);
  if (found == c.buckets.end()) return nullptr;
  CacheBucket &b = found->second;
  RefreshLocked(b);
  const bool lb_active = LbActiveLocked();
  while (!b.ready.empty()) {
    SESSION_CTX *cur = b.ready.front().session;
    LbEntryLocked(cur);  // a session of a replaced list is marked failed here
    bool evict = now - cur->cache.last_use > kCacheIdleLimitMs || cur->failed;
    if (!evict && lb_active && cur->lb.server_id != kNotLoadBalanced) {
      LbServer *srv = LbEntryLocked(cur);
      evict = !srv || srv->entry.failure_time != 0;
    }
    if (!evict) {
      *bucket = &b;
      return cur;
    }
    doomed->push_back({cur, now - cur->cache.last_use});
    b.ready.pop_front();
    DropServerCountLocked(cur);
    cur->failed = true;
    const bool last = b.listed == 1;
    ListUnlinkLocked(cur);
    if (last) return nullptr;  // the key's last session: its bucket went with it
  }
  return nullptr;
}

}  // namespace

int32_t CacheGet(const SessionRequest &req, const uint8_t key[20], SESSION_CTX **found) {
  LogCommand("CacheSession", kCacheGet, nullptr, req.auth_kind, req.type_word);
  QLOG_DEBUG(nullptr, "Get free session.", nullptr);
  // The TLS wish is what the session would be: TLS unless CLEAR_CONN turned it off.
  const IndexKey k = KeyOf(key, (req.type_word & kTypeTls) != 0);
  const int64_t now = seams::CoarseNowMs();
  DoomedList doomed;
  SESSION_CTX *s = nullptr, *next = nullptr;
  {
    std::lock_guard lock(CacheLock());
    CacheBucket *b = nullptr;
    s = FindUnmarkedIdleLocked(k, now, &doomed, &b);
    if (!s) {
      ++C().epoch;  // the sweep: every idle session is unmarked now
      s = FindUnmarkedIdleLocked(k, now, &doomed, &b);
    }
    if (s) {
      b->ready.pop_front();  // s is its first
      s->cache.in_use = true;
      s->cache.mark_epoch = C().epoch;
      s->cache.last_use = now;
      if (!b->ready.empty()) next = b->ready.front().session;
    }
  }
  PrefetchSession(next);
  if (!s) {
    QLOG_DEBUG(nullptr, "Create new session", nullptr);
  } else if (LogEnabled(kLogDebug)) {
    QLOG_DEBUG(s, "Use cached session.", "cached_session_ptr=%p socket_id=%d", static_cast<void *>(s), s->transport.socket);
  }
  CloseAndFree(doomed);
  *found = s;
  return D_SUCCESS;
}

int32_t CacheInclude(SESSION_CTX *s) {
  LogCommand("CacheSession", kCacheInclude, s);
  QLOG_DEBUG(s, "Include session.", nullptr);
  const int64_t now = seams::CoarseNowMs();
  std::lock_guard lock(CacheLock());
  s->cache.in_use = true;
  s->cache.mark_epoch = C().epoch;
  s->cache.last_use = now;
  try {
    AppendLocked(s);
  } catch (const std::bad_alloc &) {
    // No room for it: the session stays out of the cache (its caller closes it), and a bucket made for
    // it alone goes again.
    auto made = C().buckets.find(KeyOf(s->cache.key, s->transport.tls != 0));
    if (made != C().buckets.end() && made->second.listed == 0) C().buckets.erase(made);
    return D_INTERNAL_ERROR;
  }
  if (s->lb.server_id != kNotLoadBalanced && LbActiveLocked()) {
    if (LbServer *srv = LbEntryLocked(s)) ++srv->entry.session_count;
  }
  return D_SUCCESS;
}

void CacheRelease(SESSION_CTX *s) {
  LogCommand("CacheSession", kCacheRelease, s);
  QLOG_DEBUG(s, "Free session.", nullptr);
  // Written before the session goes back: once it is idle another thread may take it, or evict and
  // free it, so nothing of it is touched after the lock.
  if (!s->failed && !s->in_stream && s->state == kSessionOpen) {
    FinalizeConnection(s, false);
    ReleaseIdleBuffers(s);
  }
  bool close = false;
  {
    std::lock_guard lock(CacheLock());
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
  LogCommand("CacheSession", kCacheFreeNow, s);
  QLOG_DEBUG(s, "Free session now.", "auth_type=%d session_type=%u", static_cast<int>(s->auth_kind),
             static_cast<unsigned>(s->transport.session_type));
  {
    std::lock_guard lock(CacheLock());
    DropServerCountLocked(s);
    UnlinkLocked(s);
    s->failed = true;
  }
  CloseAndFree({{s, -1}});
}

void CacheMarkServerFailed(const SESSION_CTX *session) {
  std::lock_guard lock(CacheLock());
  for (SESSION_CTX *s = C().first; s; s = s->cache.next) {
    if (s->lb.server_id == session->lb.server_id) s->failed = true;
  }
}

void CacheReleaseAll() {
  DoomedList doomed;
  {
    std::lock_guard lock(CacheLock());
    LogWithSession(kLogDebug, "FinalizeSessionCache", __FILE_NAME__, __LINE__, "Releasing library.", nullptr,
                   kPosEntry, 0, false, nullptr);
    Cache &c = C();
    for (SESSION_CTX *s = c.first; s;) {
      SESSION_CTX *next = s->cache.next;
      s->cache.prev = s->cache.next = nullptr;
      s->cache.bucket = nullptr;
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
    c.buckets.clear();
  }
  CloseAndFree(doomed);
}

std::vector<SESSION_CTX *> CacheListSnapshot() {
  std::lock_guard lock(CacheLock());
  std::vector<SESSION_CTX *> out;
  for (SESSION_CTX *s = C().first; s; s = s->cache.next) out.push_back(s);
  return out;
}

bool CacheIsMarked(const SESSION_CTX *s) {
  std::lock_guard lock(CacheLock());
  return IsMarkedLocked(s);
}

}  // namespace qelvo
