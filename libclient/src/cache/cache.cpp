// The session cache list and its commands: include, get (search with mark and sweep), release,
// free now; failure marking across cached sessions; release of everything at the last DFinalize.
//
// The list holds every cached session, oldest first (for the failure marking and the last DFinalize).
// The look-up goes through a bucket per cache key and TLS wish. A bucket keeps its key's idle sessions in
// shards, one per thread as far as there are shards (a thread's home shard): a thread's closes put
// its sessions into its home shard and its opens take them from there, so that threads opening and
// closing sessions of one key at once each work on their own memory and their own lock. Each shard keeps
// two rings, each in the order of inclusion: the ready sessions (unmarked: candidates) and the marked
// ones (released since the last sweep). The rings hold each session's place with its inclusion number,
// so that an open or a close changes only the shard's memory and the one session it hands out or takes
// back, never the records of the sessions around it.
//
// Mark and sweep: a session is marked while in use and stays marked after its release until the next
// sweep; an open takes the oldest unmarked idle session of its home shard and, when there is none, its
// shard's marked sessions become ready (the thread's own sweep). Only when its home shard holds no idle
// session of the key at all does the open look at the other shards, under the cache lock: their ready
// sessions first, in shard order; then the sweep of every key (marks are epochs: a shard's marked
// sessions carry the epoch of their release, and once the epoch has moved on they join the ready ones in
// inclusion order the next time the shard is looked at); then the search again. So one thread sees the
// list's order exactly; threads each see it among the sessions they released.
//
// Locks: the cache lock guards the list, the index of buckets, what a bucket counts and the load-balance
// state; each shard's lock guards its rings and the cache fields of the sessions in them. A bucket's
// key and life, and a listed session's `listed` flag, change under the cache lock and every shard lock of
// the bucket. The order is: the cache lock, then a bucket's shard locks in their order. An open or close
// served from its home shard takes that shard's lock only, and never another lock while it holds it.
// Buckets are made again for new keys but never freed (a thread may still hold a pointer to one it used
// before), so a thread remembers the buckets of its last keys and checks under the shard lock that the
// bucket still serves the key.
#include "cache/cache.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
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

constexpr unsigned kShards = 8;

}  // namespace

// A shard's idle sessions of one kind (ready or marked), oldest inclusion first: a ring of places, its
// room a power of two.
class IdleRing {
 public:
  struct Place {
    SESSION_CTX *session;
    uint64_t seq;  // the session's inclusion number
  };

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  const Place &front() const { return at(0); }
  const Place &back() const { return at(count_ - 1); }
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }
  void swap(IdleRing &other) {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }
  // Empties the ring and gives its memory back.
  void Free() {
    std::vector<Place>().swap(slots_);
    head_ = count_ = 0;
  }

  // Room for `n` places; false when the memory for it cannot be had (nothing changed then).
  bool Reserve(size_t n) {
    if (n <= slots_.size()) return true;
    size_t room = 8;
    while (room < n) room *= 2;
    try {
      std::vector<Place> grown(room);
      for (size_t i = 0; i < count_; ++i) grown[i] = at(i);
      slots_.swap(grown);
    } catch (const std::bad_alloc &) {
      return false;
    }
    head_ = 0;
    return true;
  }

  // In inclusion order. Sessions come back in about the order they were taken, so the place is found
  // from the end. There is room (Reserve).
  void Insert(Place p) {
    size_t i = count_++;
    for (; i > 0 && at(i - 1).seq > p.seq; --i) at(i) = at(i - 1);
    at(i) = p;
  }

  bool Contains(const SESSION_CTX *s) const {
    for (size_t i = 0; i < count_; ++i) {
      if (at(i).session == s) return true;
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
    from.head_ = from.count_ = 0;
  }

 private:
  Place &at(size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const Place &at(size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }

  std::vector<Place> slots_;
  size_t head_ = 0, count_ = 0;
};

// The idle sessions of a key that one thread (or a few) released, on cache lines of their own.
struct alignas(64) CacheShard {
  CacheMutex lock;
  IdleRing ready;             // idle and unmarked, oldest inclusion first
  IdleRing marked;            // idle and marked (released in epoch `marked_epoch`), oldest inclusion first
  uint64_t marked_epoch = 0;
};

// The sessions of one cache key and TLS wish.
struct CacheBucket {
  CacheShard shards[kShards];
  // Changed under the cache lock and every shard lock; read under either.
  IndexKey key{};
  bool live = false;  // serves `key` (listed sessions of it exist)
  // Under the cache lock.
  size_t listed = 0;  // listed sessions of the key, in use or idle
};

namespace {

// Guarded by CacheLock().
struct Cache {
  SESSION_CTX *first = nullptr;
  SESSION_CTX *last = nullptr;
  uint64_t next_seq = 1;
  std::unordered_map<IndexKey, CacheBucket *, IndexKeyHash> buckets;  // the live buckets
  std::vector<std::unique_ptr<CacheBucket>> made;                     // every bucket, live or spare
  std::vector<CacheBucket *> spare;
};

Cache &C() {
  static Cache cache;
  return cache;
}

// The sweeps: moved on (under the cache lock) by every sweep, read under a shard lock.
std::atomic<uint64_t> g_epoch{1};
std::atomic<unsigned> g_homes{0};

// What a thread remembers: its home shard (+1; 0 until its first use) and the buckets of its last keys.
struct ThreadView {
  unsigned home_plus_one;
  unsigned next_recent;
  struct {
    IndexKey key;
    CacheBucket *bucket;
  } recent[4];
};
thread_local ThreadView t_view;

unsigned HomeShard() {
  if (t_view.home_plus_one == 0) t_view.home_plus_one = g_homes.fetch_add(1, std::memory_order_relaxed) % kShards + 1;
  return t_view.home_plus_one - 1;
}

CacheBucket *RecentBucket(const IndexKey &k) {
  for (const auto &r : t_view.recent) {
    if (r.bucket && r.key == k) return r.bucket;
  }
  return nullptr;
}

void RememberBucket(const IndexKey &k, CacheBucket *b) {
  for (auto &r : t_view.recent) {
    if (r.bucket == b) {
      r.key = k;
      return;
    }
  }
  auto &slot = t_view.recent[t_view.next_recent++ % std::size(t_view.recent)];
  slot.key = k;
  slot.bucket = b;
}

IndexKey KeyOf(const uint8_t key[20], bool tls) {
  IndexKey k;
  memcpy(k.data(), key, 20);
  k[20] = tls ? 1 : 0;
  return k;
}

// Every shard lock of a bucket (null: none), in their order; the cache lock is held.
class AllShards {
 public:
  explicit AllShards(CacheBucket *b) : b_(b) {
    if (b_) {
      for (CacheShard &sh : b_->shards) sh.lock.lock();
    }
  }
  ~AllShards() {
    if (b_) {
      for (unsigned i = kShards; i-- > 0;) b_->shards[i].lock.unlock();
    }
  }
  AllShards(const AllShards &) = delete;
  AllShards &operator=(const AllShards &) = delete;

 private:
  CacheBucket *b_;
};

// ---- A shard's rings (its lock held) --------------------------------------------------------------

// The shard's marked sessions become ready, in inclusion order. False only when the memory for the
// joined ring cannot be had (they stay marked then).
bool JoinReady(CacheShard &sh) {
  if (sh.ready.empty()) {
    sh.ready.swap(sh.marked);
    return true;
  }
  if (!sh.ready.Reserve(sh.ready.size() + sh.marked.size())) return false;
  sh.ready.Merge(sh.marked);
  return true;
}

// Once the epoch has moved on, the shard's marked sessions are ready.
void Refresh(CacheShard &sh, uint64_t epoch) {
  if (!sh.marked.empty() && sh.marked_epoch != epoch) JoinReady(sh);
}

// Puts the released `s` among the shard's marked sessions. False when there is no room for it.
bool AddMarked(CacheShard &sh, SESSION_CTX *s) {
  const uint64_t epoch = g_epoch.load(std::memory_order_acquire);
  Refresh(sh, epoch);
  if (!sh.marked.Reserve(sh.marked.size() + 1)) return false;
  sh.marked_epoch = epoch;
  s->cache.in_use = false;
  sh.marked.Insert({s, s->cache.seq});
  return true;
}

// ---- The list and the buckets (cache lock held) ---------------------------------------------------

// The live bucket of `k`, made (or a spare one taken) when there is none. Throws std::bad_alloc.
CacheBucket *BucketFor(const IndexKey &k) {
  Cache &c = C();
  auto found = c.buckets.find(k);
  if (found != c.buckets.end()) return found->second;
  if (c.spare.empty()) {
    // Room in `spare` for every bucket made, so that a bucket can always be put back.
    c.made.reserve(c.made.size() + 1);
    c.spare.reserve(c.made.size() + 1);
    c.made.push_back(std::make_unique<CacheBucket>());
    c.spare.push_back(c.made.back().get());
  }
  CacheBucket *b = c.spare.back();
  c.buckets.emplace(k, b);  // may throw: nothing changed then
  c.spare.pop_back();
  AllShards all(b);
  b->key = k;
  b->live = true;
  return b;
}

// The bucket stops serving its key, its rings' memory given back. Every shard lock of it is held.
void EmptyBucket(CacheBucket *b) {
  b->listed = 0;
  b->live = false;
  for (CacheShard &sh : b->shards) {
    sh.ready.Free();
    sh.marked.Free();
  }
}

// The key's last session has left: the bucket becomes a spare.
void RetireBucket(CacheBucket *b) {
  {
    AllShards all(b);
    EmptyBucket(b);
  }
  Cache &c = C();
  c.buckets.erase(b->key);
  c.spare.push_back(b);  // room was made when it was made
}

// Appends `s` (in use) to the list, in its key's bucket. Throws std::bad_alloc, with nothing changed.
void AppendLocked(SESSION_CTX *s, const IndexKey &k) {
  Cache &c = C();
  CacheBucket *b = BucketFor(k);
  s->cache.prev = c.last;
  s->cache.next = nullptr;
  if (c.last) {
    c.last->cache.next = s;
  } else {
    c.first = s;
  }
  c.last = s;
  s->cache.seq = c.next_seq++;
  s->cache.bucket = b;
  ++b->listed;
  AllShards all(b);
  s->cache.listed = true;
}

// Takes `s` (in use, or already out of its rings) out of the list; every shard lock of its bucket is
// held. True when its key has no listed session left (the caller retires the bucket).
bool ListUnlinkLocked(SESSION_CTX *s) {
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
  return --l.bucket->listed == 0;
}

// Takes the held session `s` out of the list, if it is listed.
void UnlinkHeldLocked(SESSION_CTX *s) {
  CacheBucket *b = s->cache.bucket;
  if (!b) return;
  bool retire = false;
  {
    AllShards all(b);
    if (!s->cache.listed) return;
    retire = ListUnlinkLocked(s);
  }
  if (retire) RetireBucket(b);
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
// open (with many idle sessions it has long left them). (Fetching is safe even when the record has gone
// in the meantime.)
void PrefetchSession(const SESSION_CTX *next) {
  if (!next) return;
  const char *p = reinterpret_cast<const char *>(next);
  for (size_t off = 0; off < sizeof(SESSION_CTX); off += 64) __builtin_prefetch(p + off, 0);
}

// A load-balanced session leaves the cache: its server's session count goes down, once. Cache lock held.
void DropServerCountLocked(SESSION_CTX *s) {
  if (s->lb.server_id == kNotLoadBalanced || !LbActiveLocked()) return;
  if (LbServer *srv = LbEntryLocked(s)) {
    if (srv->entry.session_count > 0) --srv->entry.session_count;
    s->lb.server = nullptr;
  }
}

// Hands `s`, the first ready session of `sh`, to its caller; the next one is fetched. Shard lock held.
SESSION_CTX *Take(CacheShard &sh, int64_t now, SESSION_CTX **next) {
  SESSION_CTX *s = sh.ready.front().session;
  sh.ready.pop_front();
  s->cache.in_use = true;
  s->cache.last_use = now;
  *next = sh.ready.empty() ? nullptr : sh.ready.front().session;
  return s;
}

// An open served from the thread's home shard alone: its oldest ready session (its own sweep first when
// none is ready), when that session can serve without a look at the load-balance state. Null when the
// open needs the cache lock: the key's bucket is not at hand, the shard holds no idle session of the key,
// or its first one is to be evicted or belongs to a load-balance server.
SESSION_CTX *GetFromHome(const IndexKey &k, int64_t now, SESSION_CTX **next) {
  CacheBucket *b = RecentBucket(k);
  if (!b) return nullptr;
  CacheShard &sh = b->shards[HomeShard()];
  std::lock_guard lock(sh.lock);
  if (!b->live || b->key != k) return nullptr;
  Refresh(sh, g_epoch.load(std::memory_order_acquire));
  if (sh.ready.empty()) JoinReady(sh);  // the thread's own sweep
  if (sh.ready.empty()) return nullptr;
  const SESSION_CTX *cur = sh.ready.front().session;
  if (now - cur->cache.last_use > kCacheIdleLimitMs || cur->failed || cur->lb.server_id != kNotLoadBalanced) {
    return nullptr;
  }
  return Take(sh, now, next);
}

// The oldest ready session of `sh` that can serve, evicting on the way those before it that cannot
// (idle too long, failed, or of a load-balance server that failed or was replaced). Null when there is
// none; `*emptied` is set when the key's last listed session was evicted. Cache lock and every shard lock
// of the bucket held.
SESSION_CTX *FindReadyLocked(CacheShard &sh, int64_t now, DoomedList *doomed, bool *emptied) {
  const bool lb_active = LbActiveLocked();
  while (!sh.ready.empty()) {
    SESSION_CTX *cur = sh.ready.front().session;
    LbEntryLocked(cur);  // a session of a replaced list is marked failed here
    bool evict = now - cur->cache.last_use > kCacheIdleLimitMs || cur->failed;
    if (!evict && lb_active && cur->lb.server_id != kNotLoadBalanced) {
      LbServer *srv = LbEntryLocked(cur);
      evict = !srv || srv->entry.failure_time != 0;
    }
    if (!evict) return cur;
    doomed->push_back({cur, now - cur->cache.last_use});
    sh.ready.pop_front();
    DropServerCountLocked(cur);
    cur->failed = true;
    if (ListUnlinkLocked(cur)) {
      *emptied = true;
      return nullptr;
    }
  }
  return nullptr;
}

// The search under the cache lock: the home shard (with its own sweep), then the ready sessions of the
// other shards, then the sweep of every key and the search again. Null when no session of the key can
// serve; the key's bucket is retired when its last session was evicted.
SESSION_CTX *GetLocked(const IndexKey &k, int64_t now, DoomedList *doomed, SESSION_CTX **next) {
  Cache &c = C();
  auto found = c.buckets.find(k);
  if (found == c.buckets.end()) {
    g_epoch.fetch_add(1, std::memory_order_acq_rel);  // the sweep, which finds nothing of this key
    return nullptr;
  }
  CacheBucket *b = found->second;
  RememberBucket(k, b);
  const unsigned home = HomeShard();
  bool emptied = false;
  SESSION_CTX *s = nullptr;
  {
    AllShards all(b);
    for (int pass = 0; pass < 2 && !s && !emptied; ++pass) {
      if (pass == 1) g_epoch.fetch_add(1, std::memory_order_acq_rel);  // nothing ready: the sweep
      const uint64_t epoch = g_epoch.load(std::memory_order_acquire);
      for (unsigned i = 0; i < kShards && !s && !emptied; ++i) {
        CacheShard &sh = b->shards[(home + i) % kShards];
        Refresh(sh, epoch);
        if (i == 0 && sh.ready.empty()) JoinReady(sh);
        s = FindReadyLocked(sh, now, doomed, &emptied);
        if (s) s = Take(sh, now, next);
      }
    }
  }
  if (emptied) RetireBucket(b);
  return s;
}

}  // namespace

int32_t CacheGet(const SessionRequest &req, const uint8_t key[20], SESSION_CTX **found) {
  LogCommand("CacheSession", kCacheGet, nullptr, req.auth_kind, req.type_word);
  QLOG_DEBUG(nullptr, "Get free session.", nullptr);
  // The TLS wish is what the session would be: TLS unless CLEAR_CONN turned it off.
  const IndexKey k = KeyOf(key, (req.type_word & kTypeTls) != 0);
  const int64_t now = seams::CoarseNowMs();
  DoomedList doomed;
  SESSION_CTX *next = nullptr;
  SESSION_CTX *s = GetFromHome(k, now, &next);
  if (!s) {
    std::lock_guard lock(CacheLock());
    s = GetLocked(k, now, &doomed, &next);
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
  const IndexKey k = KeyOf(s->cache.key, s->transport.tls != 0);
  std::lock_guard lock(CacheLock());
  s->cache.in_use = true;
  s->cache.last_use = now;
  try {
    AppendLocked(s, k);
  } catch (const std::bad_alloc &) {
    return D_INTERNAL_ERROR;  // no room for it: the session stays out of the cache (its caller closes it)
  }
  RememberBucket(k, s->cache.bucket);
  if (s->lb.server_id != kNotLoadBalanced && LbActiveLocked()) {
    if (LbServer *srv = LbEntryLocked(s)) ++srv->entry.session_count;
  }
  return D_SUCCESS;
}

void CacheRelease(SESSION_CTX *s) {
  LogCommand("CacheSession", kCacheRelease, s);
  QLOG_DEBUG(s, "Free session.", nullptr);
  // Written before the session goes back: once it is idle another thread may take it, or evict and
  // free it, so nothing of it is touched after it is in a ring.
  const bool healthy = !s->failed && !s->in_stream && s->state == kSessionOpen;
  if (healthy) {
    FinalizeConnection(s, false);
    ReleaseIdleBuffers(s);
  }
  CacheBucket *b = s->cache.bucket;
  if (healthy && b && s->lb.server_id == kNotLoadBalanced) {
    // The usual close: into the thread's home shard, under its lock alone.
    CacheShard &sh = b->shards[HomeShard()];
    std::lock_guard lock(sh.lock);
    if (s->cache.listed && !s->failed && AddMarked(sh, s)) return;
  }
  bool close = false;
  {
    std::lock_guard lock(CacheLock());
    LbEntryLocked(s);
    // A session inside a stream (or turned into a log stream) cannot serve another caller; one no
    // longer listed was taken out by the last DFinalize while its caller held it.
    bool placed = false;
    if (b && !s->in_stream && s->state == kSessionOpen && !s->failed) {
      AllShards all(b);
      placed = s->cache.listed && AddMarked(b->shards[HomeShard()], s);
    }
    if (!placed) {
      // Nothing can reuse it: it leaves the list now rather than wait for a search to evict it.
      s->failed = true;
      UnlinkHeldLocked(s);
      DropServerCountLocked(s);
      close = true;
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
    UnlinkHeldLocked(s);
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
    for (auto &entry : c.buckets) {
      for (CacheShard &sh : entry.second->shards) sh.lock.lock();
    }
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
    for (auto &entry : c.buckets) {
      CacheBucket *b = entry.second;
      EmptyBucket(b);
      for (CacheShard &sh : b->shards) sh.lock.unlock();
      c.spare.push_back(b);  // room was made when it was made
    }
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
  AllShards all(s->cache.listed ? s->cache.bucket : nullptr);
  if (s->cache.in_use || !s->cache.listed) return s->cache.in_use;
  const uint64_t epoch = g_epoch.load(std::memory_order_acquire);
  for (const CacheShard &sh : s->cache.bucket->shards) {
    if (sh.marked_epoch == epoch && sh.marked.Contains(s)) return true;
  }
  return false;
}

unsigned CacheHomeShard() { return HomeShard(); }

}  // namespace qelvo
