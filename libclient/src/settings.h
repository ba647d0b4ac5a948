// Library-wide settings read from the environment on the first DInitialize, and the process state
// that DInitialize and DFinalize create (TLS context, locks).
#pragma once

#include <openssl/ssl.h>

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

// The values read by the last transition of the reference count from 0 to 1. Written only inside
// DInitialize; read without a lock afterwards.
const Settings &GetSettings();

// The process's TLS client context (null while the library is not initialised).
SSL_CTX *GetTlsContext();

// True between the first DInitialize and the last DFinalize.
bool IsInitialized();

// Process-wide locks, always taken in the order: initialisation, cache, log.
std::recursive_mutex &InitLock();
std::recursive_mutex &CacheLock();

}  // namespace qelvo
