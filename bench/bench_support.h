// What the benchmark programs share: one HSM emulator per program with one user, the library initialised,
// sessions of that user, and a main() that starts the emulator on the main thread. Each bench/*.cpp is a
// program of its own and includes this header.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hsm_emulator.h"
#include "qelvolib.h"

namespace bench {

inline constexpr char kUser[] = "alice";
inline constexpr char kPassword[] = "secret";

// The program's emulator, started (and the library initialised) at the first call. RunWithEmulator()
// makes that first call on the main thread: the fixture ends the emulator when the thread that started it
// exits, and the benchmark's worker threads end between runs.
inline hsmemu::EmulatorProcess &Emulator() {
  static auto *emu = [] {
    auto *e = new hsmemu::EmulatorProcess(hsmemu::EmulatorProcess::Start({.users = {{kUser, kPassword}}}));
    if (DInitialize(0) != 0) {
      fprintf(stderr, "DInitialize failed\n");
      abort();
    }
    return e;
  }();
  return *emu;
}

// Login data of the emulator's user.
inline AUTH_DATA UserAuth() {
  hsmemu::EmulatorProcess &emu = Emulator();
  AUTH_DATA a = {};
  strncpy(a.host, emu.host().c_str(), sizeof(a.host) - 1);
  a.port = emu.port();
  strcpy(a.user, kUser);
  strcpy(a.password, kPassword);
  return a;
}

// A session of the emulator's user opened with `flags`; null (with a message on stderr) when it fails.
inline HSESSIONCTX OpenSession(uint32_t flags) {
  AUTH_DATA a = UserAuth();
  HSESSIONCTX s = nullptr;
  int32_t rv = DOpenSession(&s, AUTH_USER_PWD, &a, AUTH_DATA_BASE_LEN, flags);
  if (rv != 0) {
    fprintf(stderr, "DOpenSession: %d\n", rv);
    return nullptr;
  }
  return s;
}

// The body of a benchmark program's main(): starts the emulator on the main thread, runs `setup` there
// when one is given, then the benchmarks.
inline int RunWithEmulator(int argc, char **argv, void (*setup)() = nullptr) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Emulator();
  if (setup) setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
