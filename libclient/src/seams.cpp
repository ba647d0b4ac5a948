/*
 * Puts a replaceable function in front of the clocks, sleeping, name resolution and socket I/O.
 * Each wrapper calls the replacement if one is set and the system call otherwise. The clock, sleep
 * and resolver slots share a mutex and a count of replacements; the two transport pointers are
 * separate atomics, read without the lock.
 */
#include "seams.h"

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <mutex>

namespace qelvo::seams {
namespace {

std::mutex g_mutex;
ClockFn g_clock;
ClockFn g_utc_clock;
SleepFn g_sleep;
ResolveFn g_resolve;
// How many seams are replaced: while none is (the product), no call takes the lock. The clock is read on
// every open, close and receive, from every thread.
std::atomic<int> g_replaced{0};
std::atomic<RecvFn> g_recv{nullptr};
std::atomic<SendFn> g_send{nullptr};

// Returns a copy, so the replacement runs after the lock is released and may itself use these
// functions.
template <typename Fn>
Fn Current(const Fn &slot) {
  if (g_replaced.load(std::memory_order_acquire) == 0) return Fn();
  std::lock_guard<std::mutex> lock(g_mutex);
  return slot;
}

template <typename Fn>
void Replace(Fn &slot, Fn fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The count moves only when a slot changes between empty and set: setting A, then B, then
  // nothing gives 1, 1, 0.
  if (static_cast<bool>(slot) != static_cast<bool>(fn)) g_replaced.fetch_add(fn ? 1 : -1, std::memory_order_acq_rel);
  slot = std::move(fn);
}

}  // namespace

int64_t NowMs() {
  if (auto fn = Current(g_clock)) return fn();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Shares g_clock with NowMs, so one replacement drives both.
int64_t CoarseNowMs() {
  if (auto fn = Current(g_clock)) return fn();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t UtcSeconds() {
  if (auto fn = Current(g_utc_clock)) return fn();
  return static_cast<int64_t>(time(nullptr));
}

void SleepMs(uint32_t ms) {
  if (auto fn = Current(g_sleep)) return fn(ms);
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal ends nanosleep early with the remaining time in ts, so the loop sleeps just the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int Resolve(const char *host, const char *service, const addrinfo *hints, addrinfo **result) {
  if (auto fn = Current(g_resolve)) return fn(host, service, hints, result);
  return getaddrinfo(host, service, hints, result);
}

void SetClock(ClockFn fn) { Replace(g_clock, std::move(fn)); }
void SetUtcClock(ClockFn fn) { Replace(g_utc_clock, std::move(fn)); }
void SetSleeper(SleepFn fn) { Replace(g_sleep, std::move(fn)); }
void SetResolver(ResolveFn fn) { Replace(g_resolve, std::move(fn)); }

void SetTransport(RecvFn recv_fn, SendFn send_fn) {
  g_recv.store(recv_fn, std::memory_order_release);
  g_send.store(send_fn, std::memory_order_release);
}

// Judged by the receive function alone.
bool InProcessTransport() { return g_recv.load(std::memory_order_acquire) != nullptr; }

ssize_t TransportRecv(int fd, void *buf, size_t n) {
  if (RecvFn fn = g_recv.load(std::memory_order_acquire)) return fn(fd, buf, n);
  return recv(fd, buf, n, 0);
}

ssize_t TransportSend(int fd, const void *buf, size_t n) {
  if (SendFn fn = g_send.load(std::memory_order_acquire)) return fn(fd, buf, n);
  // With MSG_NOSIGNAL a closed peer gives an EPIPE error instead of a SIGPIPE that could end the
  // process.
  return send(fd, buf, n, MSG_NOSIGNAL);
}

}  // namespace qelvo::seams
