// Internal seams that tests replace: the clocks, the sleeper and the host-name resolver.
// Not exported from the shared library.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <functional>

namespace qelvo::seams {

// Monotonic time in milliseconds (retry waits, cache idle times, suspend times, refresh intervals).
int64_t NowMs();
// Wall-clock time: seconds since 1970, UTC (time-based one-time passwords).
int64_t UtcSeconds();
// Blocks the calling thread for `ms` milliseconds.
void SleepMs(uint32_t ms);
// getaddrinfo() for a TCP stream to `host`; the result is freed with freeaddrinfo().
int Resolve(const char *host, const char *service, const addrinfo *hints, addrinfo **result);

using ClockFn = std::function<int64_t()>;
using SleepFn = std::function<void(uint32_t)>;
using ResolveFn = std::function<int(const char *, const char *, const addrinfo *, addrinfo **)>;

// Tests only: replace a seam; an empty function restores the real one.
void SetClock(ClockFn fn);
void SetUtcClock(ClockFn fn);
void SetSleeper(SleepFn fn);
void SetResolver(ResolveFn fn);

}  // namespace qelvo::seams
