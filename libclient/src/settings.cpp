// The process state at the bottom of the library: the settings, the TLS client context, the count of
// DInitialize calls and the process-wide locks. It depends on nothing else of the library, so that every
// other part may use it.
#include "settings.h"

#include <time.h>

#include <chrono>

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

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void CacheMutex::LockSlow() {
  // Two spins, of 50 and 100 microseconds, during which the holder's run of opens and closes goes on,
  // then a look after each sleep of half a millisecond until it is free. Shorter waits hand the lock on
  // more often, and every hand-over moves the lock, the key's rings and the idle sessions' records to
  // another processor.
  using Clock = std::chrono::steady_clock;
  for (const auto spin : {std::chrono::microseconds(50), std::chrono::microseconds(100)}) {
    const Clock::time_point until = Clock::now() + spin;
    do {
      for (int i = 0; i < 64; ++i) CpuRelax();
    } while (Clock::now() < until);
    if (!held_.load(std::memory_order_relaxed) && try_lock()) return;
  }
  for (;;) {
    const timespec nap{0, 500 * 1000};
    nanosleep(&nap, nullptr);
    if (!held_.load(std::memory_order_relaxed) && try_lock()) return;
  }
}

}  // namespace qelvo
