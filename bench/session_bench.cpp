// Session benchmarks against the HSM emulator on loopback:
// - DOpenSession served from the session cache, against a new plain connection with login and a new
//   TLS connection with login (each followed by DCloseSession);
// - keep-alive round trips on one session per thread, 1 to 16 threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bench_support.h"
#include "conn/framing.h"
#include "qelvolib.h"

namespace {

void OpenClose(benchmark::State &state, uint32_t flags) {
  AUTH_DATA a = bench::UserAuth();
  for (auto _ : state) {
    HSESSIONCTX s = nullptr;
    if (DOpenSession(&s, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, flags) != 0) {
      state.SkipWithError("DOpenSession failed");
      break;
    }
    DCloseSession(&s, 0);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenFromCache(benchmark::State &state) { OpenClose(state, CLEAR_CONN); }
void BM_OpenNewPlainConnection(benchmark::State &state) { OpenClose(state, CLEAR_CONN | CACHE_BYPASS); }
void BM_OpenNewTlsConnection(benchmark::State &state) { OpenClose(state, ENCRYPTED_CONN | CACHE_BYPASS); }

BENCHMARK(BM_OpenFromCache);
BENCHMARK(BM_OpenNewPlainConnection);
BENCHMARK(BM_OpenNewTlsConnection);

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
