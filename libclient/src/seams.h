// Internal seams that tests replace: the clocks, the sleeper, the host-name resolver and the byte
// transport of plain sessions.
// Not exported from the shared library.
#pragma once

#include <netdb.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace qelvo::seams {

// Monotonic time in milliseconds (retry waits, suspend times, refresh intervals).
int64_t NowMs();
// The same clock as the system last ticked it (a few milliseconds behind at most), read without asking
// the processor's time source: the session cache's idle times, stamped at every open and receive.
int64_t CoarseNowMs();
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

// The bytes of plain sessions: recv() and send() on the session's socket, as the system calls give them
// (a count, 0 at the end of the stream, -1 with errno). Fuzz targets put an in-process transport in
// their place (both functions, or null for the real sockets); the session's socket then only names it.
using RecvFn = ssize_t (*)(int fd, void *buf, size_t n);
using SendFn = ssize_t (*)(int fd, const void *buf, size_t n);
void SetTransport(RecvFn recv_fn, SendFn send_fn);
bool InProcessTransport();
ssize_t TransportRecv(int fd, void *buf, size_t n);
ssize_t TransportSend(int fd, const void *buf, size_t n);

}  // namespace qelvo::seams
