// The installed load-balance lists: hashes, installation, round robin and failure bookkeeping.
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "conn/connection.h"
#include "export_helpers.h"
#include "lb/lb.h"
#include "lb/lb_internal.h"
#include "log.h"
#include "seams.h"
#include "settings.h"

namespace qelvo {
namespace {

// One installed list. Slots from count upwards hold default entries and are not read. The hash is
// computed once at installation and serves as the list's identity: sessions keep a copy and
// compare it later to learn whether their list is still the one in place.
struct LbList {
  LbServer servers[LB_MAX_SERVERS];
  uint32_t count = 0;
  uint8_t hash[16] = {};
};

// Guarded by CacheLock().
struct LbState {
  // Only the first list_count lists are in use.
  LbList lists[LB_MAX_LISTS];
  uint32_t list_count = 0;
  // May be left equal to or beyond nothing but a valid list: it wraps to 0 when the last list is
  // exhausted, and 0 with list_count 0 means load balancing is inactive.
  uint32_t current_list = 0;
  // Index within the current list. It can exceed that list's count after a fall-over from a longer
  // list, so its users reduce or reset it before indexing.
  uint32_t current_server = 0;
  bool started = false;
  // Whether any list holds a server, readable without the lock: an open with no lists set (the common
  // case) asks no lock to learn that load balancing is off. Written once per change of the lists, at its
  // end, so that a reader never sees the "off" in the middle of a replacement.
  std::atomic<bool> any_server{false};
};

LbState &State() {
  static LbState state;
  return state;
}

// Compares by position, so the same lists in another order count as different. The count test must
// come first: it guarantees that hashes[i] exists for each i below list_count. Server counts need
// no test of their own, since the hash covers the entries of the whole list.
bool ListsEqualLocked(const LbListSet &lists, const std::vector<std::array<uint8_t, 16>> &hashes) {
  const LbState &st = State();
  if (lists.size() != st.list_count) {
    QLOG_DEBUG(nullptr, "List count differs.", nullptr);
    return false;
  }
  for (uint32_t i = 0; i < st.list_count; ++i) {
    if (memcmp(hashes[i].data(), st.lists[i].hash, 16) != 0) {
      QLOG_DEBUG(nullptr, "Current and new load balancing lists are different.", "is_equal=%d", 0);
      return false;
    }
  }
  QLOG_DEBUG(nullptr, nullptr, "is_equal=%d", 1);
  return true;
}

double SuspendSeconds() { return GetSettings().balance_suspend_time_s; }

}  // namespace

// Works on a copy of each entry, so the caller's run-time fields survive. Clearing them in the
// copy keeps a connection failure from changing a list's identity. The structure is hashed whole,
// so the bytes after the host's terminator count as well as the name and port.
void LoadBalanceListHash(const LB_SERVER_ENTRY *entries, uint32_t count, uint8_t hash[16]) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  for (uint32_t i = 0; ok && i < count; ++i) {
    LB_SERVER_ENTRY e = entries[i];
    e.host[127] = '\0';
    e.failure_time = 0;
    e.session_count = 0;
    ok = EVP_DigestUpdate(ctx, &e, sizeof(e)) == 1;
  }
  if (!ok || EVP_DigestFinal_ex(ctx, hash, &len) != 1) memset(hash, 0, 16);
  EVP_MD_CTX_free(ctx);
}

// The port is tested first, so a bad port costs no host lookup. The distinct error codes go to the
// log only; the caller just learns true or false.
bool CheckLoadBalanceEntry(const LB_SERVER_ENTRY &entry) {
  char host[128];
  memcpy(host, entry.host, sizeof(host));
  host[127] = '\0';
  bool valid = true;
  if (entry.port <= 0) {
    QLOG_ERROR(nullptr, "Invalid port of Load Balance entry.", D_INVALID_PARAM, "host_name=%s host_port=%d", host,
               entry.port);
    valid = false;
  } else if (QX_GetHostByName(host).empty()) {
    QLOG_ERROR(nullptr, "Can't resolve Load Balance HSM address.", D_GETHOSTNAME_FAILED, "host_name=%s host_port=%d",
               host, entry.port);
    valid = false;
  }
  QLOG_DEBUG(nullptr, nullptr, "bool_rv=%s", valid ? "true" : "false");
  return valid;
}

// Takes the set by value because it clears run-time fields in it. Host lookups and hashing can be
// slow and are finished before the lock is taken; under the lock there is only the comparison and
// the copying.
bool SetLoadBalancingLists(LbListSet lists) {
  if (lists.size() > LB_MAX_LISTS) {
    QLOG_ERROR(nullptr, "Too many LB lists.", D_SET_LOAD_BALANCE_LIST_ERROR, "lb_list_set_count=%zu", lists.size());
    return false;
  }
  // Everything is checked before anything changes: a refused set leaves the lists in use untouched.
  bool valid = !lists.empty();
  for (auto &list : lists) {
    if (list.size() > LB_MAX_SERVERS) {
      QLOG_ERROR(nullptr, "Too many servers in load balancing list.", D_SET_LOAD_BALANCE_LIST_ERROR,
                 "lb_server_count=%zu", list.size());
      return false;
    }
    if (list.empty()) valid = false;
    for (auto &e : list) {
      e.host[127] = '\0';
      e.failure_time = 0;
      e.session_count = 0;
      // After the first invalid entry no further host is looked up, but the loop goes on clearing
      // fields and checking list sizes.
      if (valid && !CheckLoadBalanceEntry(e)) valid = false;
    }
  }
  if (!valid) {
    QLOG_ERROR(nullptr, "Invalid HSM load balance lists.", D_SET_LOAD_BALANCE_LIST_ERROR, nullptr);
    return false;
  }
  std::vector<std::array<uint8_t, 16>> hashes(lists.size());
  for (size_t i = 0; i < lists.size(); ++i)
    LoadBalanceListHash(lists[i].data(), static_cast<uint32_t>(lists[i].size()), hashes[i].data());

  std::lock_guard lock(CacheLock());
  LbState &st = State();
  if (ListsEqualLocked(lists, hashes)) {
    QLOG_DEBUG(nullptr, "New list is equal to the current one.", nullptr);
    // Only the flag is set here. Positions and failure marks stay, so a refresh with unchanged
    // files neither restarts the rotation nor ends a suspension.
    st.started = true;
    return true;
  }
  // Clears the old lists first, because list_count is counted up from 0 below and each
  // failed_at_ms must start at 0. The lock is held throughout, so no other holder sees the
  // half-filled state.
  StopLoadBalancingSystemLocked();
  for (size_t i = 0; i < lists.size(); ++i) {
    LbList &dst = st.lists[i];
    dst.count = static_cast<uint32_t>(lists[i].size());
    for (uint32_t k = 0; k < dst.count; ++k) dst.servers[k].entry = lists[i][k];
    memcpy(dst.hash, hashes[i].data(), 16);
    ++st.list_count;
  }
  st.current_list = 0;
  st.started = true;
  PublishListsLocked();
  QLOG_DEBUG(nullptr, nullptr, "lb_system_started=%d lb_list_set_total=%u lb_list_set_count=%u", 1,
             static_cast<unsigned>(LB_MAX_LISTS), st.list_count);
  return true;
}

// Leaves any_server as it was, so the caller must run PublishListsLocked() once its change is
// complete. Sessions are not visited: with list_count at 0 their next LbEntryLocked() fails the
// index test and marks them failed.
void StopLoadBalancingSystemLocked() {
  LbState &st = State();
  for (auto &list : st.lists) list = LbList{};
  st.list_count = 0;
  st.current_list = 0;
  st.current_server = 0;
  st.started = false;
  QLOG_DEBUG(nullptr, nullptr, "rv=void");
}

void PublishListsLocked() { State().any_server = LbServerTotalLocked() > 0; }

bool LbActiveLocked() {
  const LbState &st = State();
  return st.current_list < st.list_count && st.lists[st.current_list].count > 0;
}

// Also bounds the number of connection attempts in LbOpenSession().
uint32_t LbServerTotalLocked() {
  const LbState &st = State();
  uint32_t total = 0;
  for (uint32_t i = 0; i < st.list_count; ++i) total += st.lists[i].count;
  return total;
}

// The flag only saves the lock in the "off" case. When it is set, the answer still comes from the
// locked check, since the lists may have changed in between.
bool LbActive() {
  if (!State().any_server.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(CacheLock());
  return LbActiveLocked();
}

// Each round handles one list: step to the next server, take the first usable one, otherwise reset
// the list's marks and move on. Success leaves current_list and current_server on the choice.
// Passing the last list ends the call: started at list 1 of 3, it tries lists 1 and 2, then
// reports failure with current_list at 0, where the next call begins.
int32_t RoundRobinLoadBalancingSystemLocked() {
  LbState &st = State();
  const double suspend_s = SuspendSeconds();
  for (uint32_t round = 0; round < st.list_count; ++round) {
    if (st.current_list >= st.list_count) st.current_list = 0;
    LbList &list = st.lists[st.current_list];
    const uint32_t n = list.count;
    if (n == 0) break;
    QLOG_DEBUG(nullptr, "Current selected server.", "server_list=%u server_id=%u", st.current_list,
               st.current_server);
    // Steps before testing, so consecutive sessions get different servers. With 3 servers,
    // position 2 leads to 0, and the first choice after an installation is server 1, because the
    // position starts at 0. The modulo also brings an index carried over from a longer list into
    // range.
    uint32_t s = (st.current_server + 1) % n;
    st.current_server = s;
    QLOG_DEBUG(nullptr, "New selected server.", "server_list=%u server_id=%u", st.current_list, s);
    for (uint32_t k = 0; k < n; ++k) {
      LbServer &srv = list.servers[s];
      if (srv.entry.failure_time == 0) {
        st.current_server = s;
        return D_SUCCESS;
      }
      const int64_t now = seams::NowMs();
      const double diff_s = static_cast<double>(now - srv.failed_at_ms) / 1000.0;
      // The suspension length comes from the settings, whatever the log texts say. With 120
      // seconds, a server that failed at 10000 ms is still skipped at 70000 ms (60 s) and usable
      // again from 130000 ms.
      if (diff_s >= suspend_s) {
        QLOG_DEBUG(nullptr, "Server did not fail in the last 2 minutes.", "time_diff=%f time_now:%lu", diff_s,
                   static_cast<unsigned long>(now / 1000));
        srv.entry.failure_time = 0;
        srv.failed_at_ms = 0;
        st.current_server = s;
        return D_SUCCESS;
      }
      QLOG_DEBUG(nullptr, "There was a connection error in the last 2 minutes", "time_diff=%f", diff_s);
      s = (s + 1) % n;
      QLOG_DEBUG(nullptr, "Selecting another server.", "server_id=%u", s);
    }
    QLOG_DEBUG(nullptr, "All servers failed.", "server_count=%u", n);
    // The marks of an exhausted list are dropped so that its servers are tried afresh when the
    // selection next reaches it, rather than waiting out their suspension.
    for (uint32_t k = 0; k < n; ++k) {
      list.servers[k].entry.failure_time = 0;
      list.servers[k].failed_at_ms = 0;
    }
    if (st.list_count < 2) return D_ALL_LOAD_BALANCE_HSM_FAILED;
    if (++st.current_list >= st.list_count) {
      st.current_list = 0;
      QLOG_DEBUG(nullptr, "All servers failed reseting all LB lists. Going to new LB.", nullptr);
      return D_ALL_LOAD_BALANCE_HSM_FAILED;
    }
    QLOG_DEBUG(nullptr, "All servers failed. Going to new LB.", "server_list=%u", st.current_list);
  }
  return D_ALL_LOAD_BALANCE_HSM_FAILED;
}

// The caller must have seen LbActiveLocked() return true, so that the current list has a server.
// The address is returned as a copy, which lets the caller connect after releasing the lock.
LbTarget LbAssignCurrentLocked(SESSION_CTX *session) {
  LbState &st = State();
  LbList &list = st.lists[st.current_list];
  // Needed when no round-robin step came before. If selection wrapped from a list of 5 at position
  // 4 to a first list of 2 servers, index 4 would lie outside it, and server 0 is taken.
  if (st.current_server >= list.count) st.current_server = 0;
  LbServer &srv = list.servers[st.current_server];
  LbTarget target{};
  static_assert(sizeof(target.host) == sizeof(srv.entry.host));
  memcpy(target.host, srv.entry.host, sizeof(target.host));
  target.host[sizeof(target.host) - 1] = '\0';
  target.port = static_cast<uint32_t>(srv.entry.port);
  session->lb.server_id = st.current_server;
  session->lb.list_index = st.current_list;
  session->lb.server = &srv;
  memcpy(session->lb.list_hash, list.hash, sizeof(session->lb.list_hash));
  return target;
}

// The stored pointer is only tested for null. It points into the static state and stays readable
// after a replacement, but may then describe another server, so the entry is found again from the
// indexes once the hash matches.
LbServer *LbEntryLocked(SESSION_CTX *session) {
  if (!session->lb.server) return nullptr;
  LbState &st = State();
  if (session->lb.list_index < st.list_count && session->lb.server_id < st.lists[session->lb.list_index].count &&
      memcmp(st.lists[session->lb.list_index].hash, session->lb.list_hash, 16) == 0) {
    return &st.lists[session->lb.list_index].servers[session->lb.server_id];
  }
  // The list this session was chosen from has been replaced.
  session->failed = true;
  session->lb.server = nullptr;
  return nullptr;
}

// A nonzero failure_time is what marks the server as failed; failed_at_ms measures the suspension
// and is unaffected by changes of the calendar clock. If the list was replaced while connecting,
// nothing is recorded and the session is marked failed.
void LbRecordFailureLocked(SESSION_CTX *session) {
  if (LbServer *srv = LbEntryLocked(session)) {
    srv->entry.failure_time = static_cast<int64_t>(time(nullptr));
    srv->failed_at_ms = seams::NowMs();
  }
}

void LbClearFailureLocked(SESSION_CTX *session) {
  if (LbServer *srv = LbEntryLocked(session)) {
    srv->entry.failure_time = 0;
    srv->failed_at_ms = 0;
  }
}

LbSnapshot LbGetSnapshot() {
  std::lock_guard lock(CacheLock());
  const LbState &st = State();
  LbSnapshot snap;
  for (uint32_t i = 0; i < st.list_count; ++i) {
    std::vector<LB_SERVER_ENTRY> list;
    for (uint32_t k = 0; k < st.lists[i].count; ++k) list.push_back(st.lists[i].servers[k].entry);
    snap.lists.push_back(std::move(list));
  }
  snap.current_list = st.current_list;
  snap.current_server = st.current_server;
  snap.started = st.started;
  return snap;
}

// ---- Exports ---------------------------------------------------------------------------------------

namespace {

// With null lists it reports only the number of lists, so a caller can ask first and allocate
// then. When the array is too small, *list_count is left unchanged.
int32_t CopyListsOutLocked(LB_SERVER_LIST *lists, uint32_t *list_count) {
  const LbState &st = State();
  if (!lists) {
    *list_count = st.list_count;
    return D_SUCCESS;
  }
  if (*list_count < st.list_count) {
    QLOG_ERROR(nullptr, "Buffer too small.", D_MORE_DATA, "list_count=%u lb_list_count=%u", *list_count,
               st.list_count);
    return D_MORE_DATA;
  }
  // All pointers are checked before the first write, so a null one leaves the caller's arrays
  // untouched.
  for (uint32_t i = 0; i < st.list_count; ++i) {
    if (!lists[i].servers) {
      QLOG_ERROR(nullptr, "Parameters cannot be NULL.", D_INVALID_PARAM, "list_index=%u", i);
      return D_INVALID_PARAM;
    }
  }
  for (uint32_t i = 0; i < st.list_count; ++i) {
    // Each servers array must have room for LB_MAX_SERVERS entries, even if the list holds fewer,
    // because all of it is cleared.
    memset(lists[i].servers, 0, sizeof(LB_SERVER_ENTRY) * LB_MAX_SERVERS);
    for (uint32_t k = 0; k < st.lists[i].count; ++k) lists[i].servers[k] = st.lists[i].servers[k].entry;
    lists[i].count = st.lists[i].count;
  }
  *list_count = st.list_count;
  return D_SUCCESS;
}

}  // namespace

}  // namespace qelvo

using namespace qelvo;

// Copies the caller's arrays into a set and leaves the content checks to SetLoadBalancingLists().
// A list_count of 0 gives an empty set, which is refused there.
extern "C" DAPI int32_t DSetLBList(uint32_t param, LB_SERVER_LIST *lists, uint32_t list_count, uint32_t reserved) {
  ExportScope scope(QLOG_SITE, nullptr, "param=%u list_ptr=%p list_count=%u reserved=%u", param,
                    static_cast<void *>(lists), list_count, reserved);
  int32_t rv = D_SUCCESS;
  if (param != LB_LIST_SERVERS) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(nullptr, "Invalid param.", rv, "param=%u", param);
  } else if (!lists) {
    rv = D_SET_LOAD_BALANCE_LIST_ERROR;
    QLOG_ERROR(nullptr, "Load balance lists cannot be NULL.", rv, nullptr);
  } else if (list_count > LB_MAX_LISTS) {
    rv = D_SET_LOAD_BALANCE_LIST_ERROR;
    QLOG_ERROR(nullptr, "Too many LB lists.", rv, "list_count=%u", list_count);
  } else {
    LbListSet set(list_count);
    bool ok = true;
    for (uint32_t i = 0; i < list_count; ++i) {
      if (lists[i].count > LB_MAX_SERVERS) {
        QLOG_ERROR(nullptr, "Too many servers in load balancing list.", D_SET_LOAD_BALANCE_LIST_ERROR,
                   "list_index=%u server_count=%u", i, lists[i].count);
        ok = false;
        break;
      }
      // The skipped list stays empty in the set, and one empty list gets the whole set refused.
      if (!lists[i].servers) continue;  // an empty list: refused below
      for (uint32_t k = 0; k < lists[i].count; ++k) {
        // The caller's run-time fields are cleared, as the installed copies are.
        lists[i].servers[k].failure_time = 0;
        lists[i].servers[k].session_count = 0;
        set[i].push_back(lists[i].servers[k]);
      }
    }
    if (!ok || !SetLoadBalancingLists(std::move(set))) {
      rv = D_SET_LOAD_BALANCE_LIST_ERROR;
      QLOG_ERROR(nullptr, "Failed to set load balance list.", rv, nullptr);
    }
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DGetLBList(uint32_t param, LB_SERVER_LIST *lists, uint32_t *list_count, uint32_t reserved) {
  ExportScope scope(QLOG_SITE, nullptr, "param=%u list_ptr=%p list_count=%d reserved=%u", param,
                    static_cast<void *>(lists), list_count ? static_cast<int>(*list_count) : -1, reserved);
  int32_t rv = D_SUCCESS;
  if (param != LB_LIST_SERVERS) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(nullptr, "Invalid param.", rv, "param=%u", param);
  } else if (!list_count) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(nullptr, "List count cannot be NULL.", rv, nullptr);
  } else {
    // Held over the whole copy, so the count and the entries belong to the same installation.
    std::lock_guard lock(CacheLock());
    rv = CopyListsOutLocked(lists, list_count);
  }
  return scope.Exit(rv);
}
