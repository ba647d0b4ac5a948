// Library-wide settings read from the environment on the first DInitialize, and the process state
// that DInitialize and DFinalize create (TLS context, locks).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qelvo {

struct Settings {
  std::string log_path = "./qelvolib.log";
  int log_level = 1000;
  int log_flush = 0;
  std::string load_balance_list;
  int disable_session_cache = 0;
  int max_socket_retries = 3;
  int max_connect_retries = 3;
  int send_timeout_ms = 0;
  int recv_timeout_ms = 0;
  int enable_nagle = 0;
  double balance_suspend_time_s = 120;
  double lb_file_refresh_interval_s = 0;
  int disable_legacy_operations = 0;
  std::string log_debug;
  // Not in the legacy table: PEM file of trusted HSM certificates or CAs (empty: no verification).
  std::string tls_trust_file;
};

// The values read by the last transition of the initialisation count from 0 to 1. Written only inside
// DInitialize (under InitLock); read without a lock afterwards.
const Settings &GetSettings();
void SetSettings(const Settings &settings);

// The process's TLS client context (null while the library is not initialised). Set and cleared under
// InitLock.
SSL_CTX *GetTlsContext();
void SetTlsContext(SSL_CTX *ctx);

// DInitialize calls not yet matched by DFinalize; changed under InitLock.
std::atomic<int32_t> &InitCount();
// True between the first DInitialize and the last DFinalize.
bool IsInitialized();

// Process-wide locks: none is ever taken twice by one thread. When more than one is
// held they are taken in this order, and released in the reverse:
//   1. InitLock   DInitialize and DFinalize;
//   2. CacheLock  the session cache's list and index (cache/cache.h) and the load-balance lists
//                 (lb/lb.h); held for look-ups and list changes only, never across a request;
//   3. the log's own lock (log.cpp), held while one line is written.
// The discovery hooks, the clock seam and the TLS trust store have locks of their own that are taken
// with none of these held, or last.
std::mutex &InitLock();

// The cache's locks: the cache lock (the list, the index of keys, load balancing) and the lock of each
// shard of a key's idle sessions (cache/cache.cpp). Each is held for some tens of nanoseconds; but each
// time one passes from one processor to another, it and the memory it guards go with it, which costs far
// more than the work done under it. Handed on at every release, as a mutex does when threads queue on it,
// it makes four threads together slower than one. So a release only frees it (it never calls the
// kernel), and a thread that finds it taken waits some tens of microseconds before it looks again
// (spinning, then sleeping between looks) instead of taking it at the holder's next release: the holder
// goes on while the memory is at hand. Nothing is queued: a thread that waits takes the lock at its next
// look once it is free. Use it with std::lock_guard.
class CacheMutex {
 public:
  constexpr CacheMutex() = default;
  CacheMutex(const CacheMutex &) = delete;
  CacheMutex &operator=(const CacheMutex &) = delete;
  void lock() {
    if (!try_lock()) LockSlow();
  }
  bool try_lock() {
    bool free = false;
    return held_.compare_exchange_strong(free, true, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  void LockSlow();
  std::atomic<bool> held_{false};
};
CacheMutex &CacheLock();

}  // namespace qelvo
