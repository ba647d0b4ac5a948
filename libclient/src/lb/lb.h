// Load balancing: up to 16 lists of up to 16 HSM servers, chosen round robin with suspension of
// servers whose connection failed recently, and fall-over to the next list.
//
// All list state (lists, positions, failure times, session counts) is guarded by the cache lock
// (CacheLock()). Functions named ...Locked expect the caller to hold it; the others take it
// themselves. Host names are resolved (entry checks) without the lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qelvolib.h"
#include "session.h"

namespace qelvo {

// One server of an installed list: the public entry (with its run-time fields) and the monotonic time
// of its last failure, which decides the suspension (the entry's failure_time is calendar time, for
// DGetLBList only).
struct LbServer {
  LB_SERVER_ENTRY entry{};
  int64_t failed_at_ms = 0;  // seams::NowMs() of the last failure; meaningful while entry.failure_time != 0
};

// A set of lists as read from files or given by a caller, before installation.
using LbListSet = std::vector<std::vector<LB_SERVER_ENTRY>>;

// ---- Installing and reading the lists ------------------------------------------------------------

// Reads the ";"-separated list files (at most 2048 characters, empty parts skipped, one list per file,
// at most 16 files) into `lists`, checking every entry (port above 0, host resolves). Records the time
// of the reading, also on failure. False (nothing usable) on any fault of any file.
bool ReadLoadBalancingLists(const std::string &files, LbListSet *lists);

// Checks one entry: port above 0 and a host that resolves. No lock needed.
bool CheckLoadBalanceEntry(const LB_SERVER_ENTRY &entry);

// Checks the lists (1 to 16 lists of 1 to 16 valid entries) and installs them, unless they equal the
// lists in use (same count, same hashes), in which case positions, failure times and counts stay.
// Takes the cache lock only to install. False when the set is refused (state unchanged).
bool SetLoadBalancingLists(LbListSet lists);

// Reads the files and installs their lists (DInitialize, refresh). False when either step fails.
bool StartLoadBalancingSystem(const std::string &files);
// Forgets every list (cache lock held).
void StopLoadBalancingSystemLocked();
// After the lists changed: what LbActive may read without the lock.
void PublishListsLocked();

// MD5 over the entries with their run-time fields and host byte 127 set to 0.
void LoadBalanceListHash(const LB_SERVER_ENTRY *entries, uint32_t count, uint8_t hash[16]);

// ---- Selection (cache lock held) -----------------------------------------------------------------

// Load balancing is active when the current list has at least one server.
bool LbActiveLocked();
// LbActiveLocked under the lock.
bool LbActive();

// Advances to the next usable server (round robin with suspension and fall-over). 0: the current
// list and server designate it; D_ALL_LOAD_BALANCE_HSM_FAILED when every server of every list failed.
int32_t RoundRobinLoadBalancingSystemLocked();

// Where a load-balanced session connects.
struct LbTarget {
  char host[128];
  uint32_t port;
};

// Assigns the current server to the session (server id, list index, entry, list hash) and returns
// its address.
LbTarget LbAssignCurrentLocked(SESSION_CTX *session);

// The session's server entry while the list it came from is still installed unchanged; otherwise
// null, and a session that had an entry is marked failed and forgets it.
LbServer *LbEntryLocked(SESSION_CTX *session);

// Failure bookkeeping of a session's server, only while its list is still installed unchanged.
void LbRecordFailureLocked(SESSION_CTX *session);
void LbClearFailureLocked(SESSION_CTX *session);

// ---- The load-balanced part of DOpenSession --------------------------------------------------------

// Connects the session to `host`:`port` and logs in; returns the connection's error code.
using LbConnectFn = std::function<int32_t(const char *host, int32_t port)>;

// Chooses servers and connects until one accepts: a transport failure (negative code) suspends the
// server and tries the next; 0 or a positive code (TLS, login, HSM refusal) ends the loop with it.
// First reads the list files again when the refresh interval has passed (then the current server is
// used without a round-robin step). D_ALL_LOAD_BALANCE_HSM_FAILED when no server is usable.
// The cache lock is held only while choosing and recording, never while connecting.
int32_t LbOpenSession(SESSION_CTX *session, const LbConnectFn &connect);

// ---- Test access ---------------------------------------------------------------------------------

// Snapshot of the installed lists and positions (takes the lock).
struct LbSnapshot {
  LbListSet lists;
  uint32_t current_list = 0;
  uint32_t current_server = 0;
  bool started = false;
};
LbSnapshot LbGetSnapshot();

}  // namespace qelvo
