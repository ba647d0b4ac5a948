// A metadata search through the library against the HSM emulator on loopback, over N objects for N from
// 1,000 to 10,000. Each iteration is one whole search: DFindObjMetadataInit, DFindObjMetadataCont until
// the end of the list, DFindObjMetadataEnd, and the release of the handles returned.
//
//   BM_Search/objects:N/matches:100  100 of the N objects match: the scan of N objects and 100 results
//   BM_Search/objects:N/matches:0    no object matches: the scan alone, which should grow linearly with N
//
// The store only grows (the sizes run in increasing order), so every row scans exactly N objects. Times
// are wall-clock times: the HSM's work happens in the emulator's process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "qelvolib.h"

namespace {

constexpr int kMatches = 100;
constexpr char kHitQuery[] = R"({"CKA_LABEL":"bench-hit"})";
constexpr char kMissQuery[] = R"({"CKA_LABEL":"bench-absent"})";

// Grows the store to `count` objects (data files f0, f1, ...); the first kMatches carry the label.
void EnsureObjects(HSESSIONCTX s, int count) {
  static int present = 0;
  hsmemu::EmulatorProcess &emu = bench::Emulator();
  for (; present < count; ++present) {
    char hex[16];
    snprintf(hex, sizeof hex, "%08x", present);
    emu.Command("obj-put owner=" + std::string(bench::kUser) + " name=f" + std::to_string(present) +
                " alg=12 hex=" + hex);
    if (present < kMatches) {
      HOBJMETACTX m = nullptr;
      const std::string label = "bench-hit";
      if (DCreateObjMetadata(&m, 0) != 0 ||
          DSetObjMetadata(m, OBJ_META_CKA_LABEL, label.data(), static_cast<uint32_t>(label.size()), 0) != 0 ||
          DManageObjMetadata(s, MNG_OBJ_META_UPDATE, ("f" + std::to_string(present)).c_str(), m, nullptr, 0) != 0) {
        fprintf(stderr, "labelling failed\n");
        abort();
      }
      DDestroyObjMetadata(&m, 0);
    }
  }
}

void BM_Search(benchmark::State &state) {
  const int objects = static_cast<int>(state.range(0));
  const uint32_t expected = static_cast<uint32_t>(state.range(1));
  const char *query_text = expected > 0 ? kHitQuery : kMissQuery;
  HSESSIONCTX s = bench::OpenSession(CLEAR_CONN | CACHE_BYPASS);
  HOBJMETACTX query = nullptr;
  if (s == nullptr || DCreateObjMetadata(&query, 0) != 0 ||
      DSetObjMetadataJson(query, query_text, static_cast<uint32_t>(strlen(query_text)), 0) != 0) {
    state.SkipWithError("session or query failed");
    return;
  }
  EnsureObjects(s, objects);
  HOBJMETACTX page[kMatches + 1];
  for (auto _ : state) {
    HMETASEARCHCTX search = nullptr;
    uint32_t found = 0;
    uint32_t count = 0;
    int32_t rv = DFindObjMetadataInit(s, query, &search, 0);
    do {
      if (rv == 0) rv = DFindObjMetadataCont(search, page, kMatches + 1, &count, 0);
      for (uint32_t i = 0; i < count; ++i) DDestroyObjMetadata(&page[i], 0);
      found += count;
    } while (rv == 0 && count == kMatches + 1);
    if (rv == 0) rv = DFindObjMetadataEnd(&search, 0);
    if (rv != 0 || found != expected) {
      state.SkipWithError("search failed");
      break;
    }
  }
  state.counters["objects_scanned/s"] = benchmark::Counter(static_cast<double>(objects) * state.iterations(),
                                                           benchmark::Counter::kIsRate);
  DDestroyObjMetadata(&query, 0);
  DCloseSession(&s, CLOSE_PHYSICALLY);
}
BENCHMARK(BM_Search)
    ->ArgNames({"objects", "matches"})
    ->Args({1000, kMatches})
    ->Args({1000, 0})
    ->Args({2500, kMatches})
    ->Args({2500, 0})
    ->Args({5000, kMatches})
    ->Args({5000, 0})
    ->Args({10000, kMatches})
    ->Args({10000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return bench::RunWithEmulator(argc, argv); }
