// Session benchmarks against the HSM emulator on loopback, in wall time (the emulator's handshake, login
// and answers, and the waits for them, are part of every figure):
// - DOpenSession served from the session cache, with 0, 1, 100 and 1,000 other sessions of the same
//   credentials in use, plain and TLS; with 1, 1,000 and 5,000 idle sessions of the same credentials;
//   and on 1, 4 and 8 threads at once;
// - DOpenSession with a new plain or TLS connection and login (each followed by DCloseSession);
// - the memory an idle cached session holds, plain and TLS, over 1,000 of them, beside what a raw
//   OpenSSL connection holds;
// - keep-alive round trips on one session per thread, 1 to 16 threads.
#include <malloc.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "conn/call.h"
#include "qelvolib.h"

namespace {

int32_t Open(uint32_t flags, HSESSIONCTX *s) {
  AUTH_DATA a = bench::UserAuth();
  *s = nullptr;
  return DOpenSession(s, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, flags);
}

// Sessions held open (in use) while a benchmark runs, per flags; kept across the benchmark's runs and
// grown or shrunk to the count the next one asks for.
bool HoldSessions(uint32_t flags, size_t count) {
  static std::map<uint32_t, std::vector<HSESSIONCTX>> held;
  for (auto &[f, sessions] : held) {
    const size_t keep = f == flags ? count : 0;
    while (sessions.size() > keep) {
      DCloseSession(&sessions.back(), CLOSE_PHYSICALLY);
      sessions.pop_back();
    }
  }
  std::vector<HSESSIONCTX> &mine = held[flags];
  while (mine.size() < count) {
    HSESSIONCTX s = nullptr;  // a cached session of the same key, in use
    if (Open(flags, &s) != 0) return false;
    mine.push_back(s);
  }
  return true;
}

void OpenClose(benchmark::State &state, uint32_t flags) {
  for (auto _ : state) {
    HSESSIONCTX s = nullptr;
    if (Open(flags, &s) != 0) {
      state.SkipWithError("DOpenSession failed");
      break;
    }
    DCloseSession(&s, 0);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenFromCache(benchmark::State &state) {
  const uint32_t flags = static_cast<uint32_t>(state.range(1));
  if (!HoldSessions(flags, static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("opening the sessions in use failed");
    return;
  }
  HSESSIONCTX s = nullptr;  // one idle session of the key in the cache
  if (Open(flags, &s) != 0) {
    state.SkipWithError("DOpenSession failed");
    return;
  }
  DCloseSession(&s, 0);
  OpenClose(state, flags);
}
// Exactly `count` idle sessions of the user's key in the cache and none held: the library is started
// afresh (its last DFinalize closes every cached connection), then `count` sessions are opened at once
// and closed into the cache.
bool IdleSessions(uint32_t flags, size_t count) {
  HoldSessions(flags, 0);
  HoldSessions(flags == CLEAR_CONN ? ENCRYPTED_CONN : CLEAR_CONN, 0);
  DFinalize();
  if (DInitialize(0) != 0) return false;
  std::vector<HSESSIONCTX> sessions(count, nullptr);
  for (HSESSIONCTX &s : sessions) {
    if (Open(flags, &s) != 0) return false;
  }
  for (HSESSIONCTX &s : sessions) DCloseSession(&s, 0);
  return true;
}

// Open from the cache while 1, 1,000 or 5,000 idle sessions of the same key wait there (1 is the
// reference): each open takes an idle session and its close puts it back.
void BM_OpenFromCacheIdle(benchmark::State &state) {
  const uint32_t flags = static_cast<uint32_t>(state.range(1));
  if (!IdleSessions(flags, static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("making the idle sessions failed");
    return;
  }
  OpenClose(state, flags);
}
BENCHMARK(BM_OpenFromCacheIdle)
    ->ArgNames({"idle", "flags"})
    ->ArgsProduct({{1, 1000, 5000}, {CLEAR_CONN, ENCRYPTED_CONN}})
    ->UseRealTime();

// Open from the cache on 1, 4 and 8 threads at once, all with the same key, 16 idle sessions waiting;
// items/s is the total over the threads (1 thread is the reference).
void BM_OpenFromCacheThreads(benchmark::State &state) {
  const uint32_t flags = static_cast<uint32_t>(state.range(0));
  if (state.thread_index() == 0 && !IdleSessions(flags, 16)) {
    state.SkipWithError("making the idle sessions failed");
    return;
  }
  OpenClose(state, flags);
}
BENCHMARK(BM_OpenFromCacheThreads)
    ->ArgName("flags")
    ->Arg(CLEAR_CONN)
    ->Arg(ENCRYPTED_CONN)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

void BM_OpenNewConnection(benchmark::State &state) {
  HoldSessions(0, 0);
  OpenClose(state, static_cast<uint32_t>(state.range(0)) | CACHE_BYPASS);
}

BENCHMARK(BM_OpenFromCache)
    ->ArgNames({"in_use", "flags"})
    ->ArgsProduct({{0, 1, 100, 1000}, {CLEAR_CONN, ENCRYPTED_CONN}})
    ->UseRealTime();
BENCHMARK(BM_OpenNewConnection)->ArgName("flags")->Arg(CLEAR_CONN)->Arg(ENCRYPTED_CONN)->UseRealTime();

// Heap bytes in use and resident bytes, after giving freed memory back to the system.
void MemoryNow(size_t *heap, size_t *rss) {
  malloc_trim(0);
  *heap = mallinfo2().uordblks;
  long pages = 0, resident = 0;
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  *rss = static_cast<size_t>(resident) * 4096;
}

// 1,000 sessions opened and closed into the cache: what the idle ones hold, per session.
void BM_IdleSessionMemory(benchmark::State &state) {
  constexpr size_t kSessions = 1000;
  const uint32_t flags = static_cast<uint32_t>(state.range(0));
  HoldSessions(0, 0);
  for (auto _ : state) {
    size_t heap0, rss0, heap1, rss1;
    MemoryNow(&heap0, &rss0);
    std::vector<HSESSIONCTX> sessions(kSessions, nullptr);
    for (HSESSIONCTX &s : sessions) {
      // All held at once: each is a new connection, cached when closed.
      if (Open(flags, &s) != 0) {
        state.SkipWithError("DOpenSession failed");
        return;
      }
      // A little traffic, as a session that served a caller has had.
      char info[256];
      uint32_t len = sizeof info;
      qelvo::GetHCMInfo(s, info, &len);
    }
    for (HSESSIONCTX &s : sessions) DCloseSession(&s, 0);
    MemoryNow(&heap1, &rss1);
    state.counters["heap_KiB_per_session"] = (static_cast<double>(heap1) - static_cast<double>(heap0)) / kSessions / 1024;
    state.counters["rss_KiB_per_session"] = (static_cast<double>(rss1) - static_cast<double>(rss0)) / kSessions / 1024;
    // Back out of the cache, closed.
    for (HSESSIONCTX &s : sessions) {
      if (Open(flags, &s) == 0) DCloseSession(&s, CLOSE_PHYSICALLY);
    }
  }
}
BENCHMARK(BM_IdleSessionMemory)->ArgName("flags")->Arg(CLEAR_CONN)->Arg(ENCRYPTED_CONN)->Iterations(1)->UseRealTime();

// The reference for a TLS session's memory: 1,000 raw OpenSSL connections to the emulator, made as the
// library makes them (TLS client method, reading ahead, record buffers given back when empty and once
// more when idle), each after one keep-alive round trip; what each holds. No library, no login.
void BM_RawTlsConnectionMemory(benchmark::State &state) {
  constexpr size_t kConnections = 1000;
  HoldSessions(0, 0);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
  for (auto _ : state) {
    size_t heap0, rss0, heap1, rss1;
    MemoryNow(&heap0, &rss0);
    std::vector<std::pair<SSL *, int>> conns;
    for (size_t i = 0; i < kConnections; ++i) {
      const int fd = bench::RawConnect(1);
      SSL *ssl = SSL_new(ctx);
      conns.emplace_back(ssl, fd);
      SSL_set_read_ahead(ssl, 1);
      uint8_t probe[8], reply[8];
      bench::PutHeader(probe, 1, -2371);
      if (SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1 || SSL_write(ssl, probe, 8) != 8 ||
          SSL_read(ssl, reply, 8) != 8) {
        state.SkipWithError("raw TLS connection failed");
        break;
      }
      SSL_free_buffers(ssl);
    }
    MemoryNow(&heap1, &rss1);
    state.counters["heap_KiB_per_connection"] =
        (static_cast<double>(heap1) - static_cast<double>(heap0)) / kConnections / 1024;
    state.counters["rss_KiB_per_connection"] =
        (static_cast<double>(rss1) - static_cast<double>(rss0)) / kConnections / 1024;
    for (auto [ssl, fd] : conns) {
      SSL_free(ssl);
      close(fd);
    }
  }
  SSL_CTX_free(ctx);
}
BENCHMARK(BM_RawTlsConnectionMemory)->Iterations(1)->UseRealTime();

// Each thread keeps its own session and does keep-alive round trips on it.
void BM_KeepAlivePerThread(benchmark::State &state) {
  HSESSIONCTX s = bench::OpenSession(static_cast<uint32_t>(state.range(0)));
  if (s == nullptr) {
    state.SkipWithError("DOpenSession failed");
    return;
  }
  char info[256];
  for (auto _ : state) {
    uint32_t len = sizeof(info);
    if (qelvo::GetHCMInfo(s, info, &len) != 0) {
      state.SkipWithError("keep-alive failed");
      break;
    }
  }
  DCloseSession(&s, 0);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KeepAlivePerThread)
    ->Arg(CLEAR_CONN)
    ->Arg(ENCRYPTED_CONN)
    ->ArgName("flags")
    ->ThreadRange(1, 16)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return bench::RunWithEmulator(argc, argv); }
