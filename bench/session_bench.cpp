// Session benchmarks against the HSM emulator on loopback:
// - DOpenSession served from the session cache, against a new plain connection with login and a new
//   TLS connection with login (each followed by DCloseSession);
// - keep-alive round trips on one session per thread, 1 to 16 threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "conn/framing.h"
#include "hsm_emulator.h"
#include "qelvolib.h"

namespace {

hsmemu::EmulatorProcess &Emulator() {
  static auto *emu = [] {
    auto *e = new hsmemu::EmulatorProcess(hsmemu::EmulatorProcess::Start({.users = {{"alice", "secret"}}}));
    if (DInitialize(0) != 0) abort();
    return e;
  }();
  return *emu;
}

AUTH_DATA Auth() {
  hsmemu::EmulatorProcess &emu = Emulator();
  AUTH_DATA a = {};
  strncpy(a.host, emu.host().c_str(), sizeof(a.host) - 1);
  a.port = emu.port();
  strcpy(a.user, "alice");
  strcpy(a.password, "secret");
  return a;
}

void OpenClose(benchmark::State &state, uint32_t flags) {
  AUTH_DATA a = Auth();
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
  AUTH_DATA a = Auth();
  HSESSIONCTX s = nullptr;
  if (DOpenSession(&s, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, static_cast<uint32_t>(state.range(0))) != 0) {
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

BENCHMARK_MAIN();
