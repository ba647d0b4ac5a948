// The process state at the bottom of the library: the settings, the TLS client context, the count of
// DInitialize calls and the process-wide locks. It depends on nothing else of the library, so that every
// other part may use it.
#include "settings.h"

namespace qelvo {
namespace {

struct ProcessState {
  Settings settings;
  SSL_CTX *tls = nullptr;
  std::atomic<int32_t> init_count{0};
  std::mutex init_lock;
};

alignas(64) constinit CacheMutex g_cache_lock;

ProcessState &State() {
  static ProcessState *state = new ProcessState();  // lives as long as the process
  return *state;
}

}  // namespace

const Settings &GetSettings() { return State().settings; }
void SetSettings(const Settings &settings) { State().settings = settings; }
SSL_CTX *GetTlsContext() { return State().tls; }
void SetTlsContext(SSL_CTX *ctx) { State().tls = ctx; }
std::atomic<int32_t> &InitCount() { return State().init_count; }
bool IsInitialized() { return State().init_count.load() > 0; }
std::mutex &InitLock() { return State().init_lock; }
CacheMutex &CacheLock() { return g_cache_lock; }

}  // namespace qelvo
