// Library-wide settings read from the environment on the first DInitialize, and the process state
// that DInitialize and DFinalize create (TLS context, locks).
#pragma once

#include <openssl/ssl.h>

#include <pthread.h>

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

// The cache lock is taken by every open and close from the cache and held for a few tens of
// nanoseconds: a thread that finds it taken spins a little before it sleeps (glibc's adaptive mutex),
// since being put to sleep and woken again costs far more than the wait. It lives in static storage,
// alone on its cache line, and needs no construction. Use it with std::lock_guard.
class CacheMutex {
 public:
  constexpr CacheMutex() = default;
  CacheMutex(const CacheMutex &) = delete;
  CacheMutex &operator=(const CacheMutex &) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};
CacheMutex &CacheLock();

}  // namespace qelvo
