#include "seams.h"

#include <time.h>

#include <mutex>

namespace qelvo::seams {
namespace {

std::mutex g_mutex;
ClockFn g_clock;
ClockFn g_utc_clock;
SleepFn g_sleep;
ResolveFn g_resolve;

template <typename Fn>
Fn Current(const Fn &slot) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return slot;
}

}  // namespace

int64_t NowMs() {
  if (auto fn = Current(g_clock)) return fn();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t UtcSeconds() {
  if (auto fn = Current(g_utc_clock)) return fn();
  return static_cast<int64_t>(time(nullptr));
}

void SleepMs(uint32_t ms) {
  if (auto fn = Current(g_sleep)) return fn(ms);
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int Resolve(const char *host, const char *service, const addrinfo *hints, addrinfo **result) {
  if (auto fn = Current(g_resolve)) return fn(host, service, hints, result);
  return getaddrinfo(host, service, hints, result);
}

void SetClock(ClockFn fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_clock = std::move(fn);
}
void SetUtcClock(ClockFn fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_utc_clock = std::move(fn);
}
void SetSleeper(SleepFn fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sleep = std::move(fn);
}
void SetResolver(ResolveFn fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_resolve = std::move(fn);
}

}  // namespace qelvo::seams
