// The load-balanced part of DOpenSession: choose a server, connect, record the outcome.
#include <mutex>

#include "lb/lb.h"
#include "lb/lb_internal.h"
#include "log.h"
#include "seams.h"
#include "settings.h"

namespace qelvo {
namespace {

// True when the list files are due to be read again; claims the reading by stamping its time, so that
// only one caller reads them. Cache lock held. A negative interval counts as 0 (never): read on every
// call, the files would pin every session to the current server, since a refresh skips the round robin.
bool ClaimRefreshLocked() {
  const Settings &s = GetSettings();
  if (s.load_balance_list.empty() || s.lb_file_refresh_interval_s <= 0) return false;
  const int64_t now = seams::NowMs();
  if (static_cast<double>(now - LbLastReadMs()) / 1000.0 <= s.lb_file_refresh_interval_s) return false;
  LbSetLastReadMs(now);
  return true;
}

}  // namespace

int32_t LbOpenSession(SESSION_CTX *session, const LbConnectFn &connect) {
  // The files are read again at most once per call: a refresh uses the current server without a
  // round-robin step, so refreshing on every turn could retry one failing server for ever.
  bool may_refresh = true;
  // Each turn tries one server. Without a suspension (HSM_BALANCE_SUSPEND_TIME of 0 or less) a server
  // that has just failed is usable again at once, and the round robin alone would never give up: one
  // call tries at most as many servers as the lists hold.
  uint32_t attempts = 0;
  for (;;) {
    QLOG_DEBUG(session, "Select LB server.", nullptr);
    bool refresh = false;
    if (may_refresh) {
      std::lock_guard lock(CacheLock());
      refresh = ClaimRefreshLocked();
      may_refresh = false;
    }
    // Reading the files resolves host names: done without the cache lock.
    if (refresh) StartLoadBalancingSystem(GetSettings().load_balance_list);
    LbTarget target{};
    {
      std::lock_guard lock(CacheLock());
      int32_t rv = D_SUCCESS;
      if (!LbActiveLocked()) {
        rv = D_ALL_LOAD_BALANCE_HSM_FAILED;
      } else if (!refresh) {
        rv = RoundRobinLoadBalancingSystemLocked();
        if (rv == D_SUCCESS && attempts >= LbServerTotalLocked()) rv = D_ALL_LOAD_BALANCE_HSM_FAILED;
      }
      if (rv != D_SUCCESS) {
        QLOG_ERROR(session, "All load balance servers failed.", rv, nullptr);
        return rv;
      }
      target = LbAssignCurrentLocked(session);
      ++attempts;
    }
    QLOG_DEBUG(session, nullptr, "server_list=%u server_id=%u host=\"%s\" port=%u", session->lb.list_index,
               session->lb.server_id, target.host, target.port);
    int32_t rv = connect(target.host, static_cast<int32_t>(target.port));
    if (rv < 0) {
      QLOG_ERROR(session, "Server connection error", rv, nullptr);
      std::lock_guard lock(CacheLock());
      LbRecordFailureLocked(session);
      continue;
    }
    if (rv == D_SUCCESS) {
      QLOG_DEBUG(session, "Server connection ok.", nullptr);
      std::lock_guard lock(CacheLock());
      session->failed = false;
      LbClearFailureLocked(session);
    }
    return rv;
  }
}

}  // namespace qelvo
