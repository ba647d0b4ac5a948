// SHA-256 in the HSM against SHA-256 in the benchmark's own process, over the same bytes in the same run:
// DCreateHash, one DHashData with the whole message (the library sends it in pieces of 2048 bytes), and
// DGetHashParam for the value, on a plain and on a TLS session. Wall time: the emulator's hashing and the
// wait for its replies are part of the cost; client_cpu_ms_per_MiB is the benchmark thread's own CPU time
// per MiB, the figure to set beside the in-process SHA-256's.
#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "qelvolib.h"

namespace {

const std::vector<uint8_t> &Message(size_t n) {
  static std::vector<uint8_t> bytes;
  if (bytes.size() < n) {
    bytes.resize(n);
    uint32_t x = 2463534242u;
    for (auto &c : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<uint8_t>(x);
    }
  }
  return bytes;
}

void BM_HsmSha256(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> &msg = Message(n);
  HSESSIONCTX s = bench::OpenSession(static_cast<uint32_t>(state.range(1)));
  if (s == nullptr) {
    state.SkipWithError("DOpenSession failed");
    return;
  }
  bench::ThreadCpu cpu;
  cpu.Start();
  for (auto _ : state) {
    HHASHCTX h = nullptr;
    uint8_t value[32];
    uint32_t len = sizeof value;
    if (DCreateHash(s, ALG_SHA2_256, nullptr, 0, &h) != 0 ||
        DHashData(h, msg.data(), static_cast<uint32_t>(n), 0) != 0 ||
        DGetHashParam(h, DHP_HASH_VALUE, value, &len, 0) != 0) {
      state.SkipWithError("HSM hash failed");
      DDestroyHash(&h);
      break;
    }
    DDestroyHash(&h);
    benchmark::DoNotOptimize(value);
  }
  cpu.Stop();
  cpu.Report(state, static_cast<double>(state.iterations()) * n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  DCloseSession(&s, 0);
}

void BM_OpensslSha256(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  bench::InProcessSha256(state, Message(n).data(), n);
}

constexpr int64_t kMiB = 1 << 20;

BENCHMARK(BM_OpensslSha256)->Arg(kMiB)->Arg(16 * kMiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HsmSha256)
    ->ArgNames({"bytes", "flags"})
    ->Args({kMiB, CLEAR_CONN})
    ->Args({16 * kMiB, CLEAR_CONN})
    ->Args({kMiB, ENCRYPTED_CONN})
    ->Args({16 * kMiB, ENCRYPTED_CONN})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return bench::RunWithEmulator(argc, argv); }
