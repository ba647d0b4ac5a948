// What the benchmark programs share: one HSM emulator per program with one user, the library initialised,
// sessions of that user, and a main() that starts the emulator on the main thread. Each bench/*.cpp is a
// program of its own and includes this header.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "hsm_emulator.h"
#include "qelvolib.h"

namespace bench {

// The wire's 8-byte header {id, length}, both little-endian, for the raw references that speak to the
// emulator without the library's request layer. Written out here: this header keeps to what every
// benchmark may include (the public header and common/), and csp_bench links the shared library only.
inline void PutHeader(uint8_t out[8], int32_t id, int32_t len) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(static_cast<uint32_t>(id) >> (8 * i));
    out[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(len) >> (8 * i));
  }
}
inline int32_t HeaderWord(const uint8_t in[4]) {
  return static_cast<int32_t>(uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24);
}
inline int32_t HeaderId(const uint8_t in[8]) { return HeaderWord(in); }
inline int32_t HeaderLen(const uint8_t in[8]) { return HeaderWord(in + 4); }

inline constexpr char kUser[] = "alice";
inline constexpr char kPassword[] = "secret";

// The program's emulator, started (and the library initialised) at the first call. RunWithEmulator()
// makes that first call on the main thread: the fixture ends the emulator when the thread that started it
// exits, and the benchmark's worker threads end between runs.
inline hsmemu::EmulatorProcess &Emulator() {
  static auto *emu = [] {
    // Room for the 5,000 idle sessions of the session benchmarks (the emulator serves 4,096 by default).
    auto *e = new hsmemu::EmulatorProcess(
        hsmemu::EmulatorProcess::Start({.users = {{kUser, kPassword}}, .extra = {{"max-connections", "12000"}}}));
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

// A raw connection to the emulator after the hello with session-type word `type_word` (0 plain, 1 TLS),
// with no library in between; throws when the emulator cannot be reached.
inline int RawConnect(uint16_t type_word) {
  auto &emu = bench::Emulator();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(emu.port()));
  inet_pton(AF_INET, emu.host().c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    throw std::runtime_error("connect");
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  uint8_t hello[8] = {0x4F, 0x4C, 0x45, 0x48, static_cast<uint8_t>(type_word), 0, 1, 0};
  uint8_t answer[4];
  if (send(fd, hello, 8, MSG_NOSIGNAL) != 8 || recv(fd, answer, 4, MSG_WAITALL) != 4) {
    close(fd);
    throw std::runtime_error("hello");
  }
  return fd;
}

// The calling thread's CPU time (user and system), counted between Start and Stop, with pauses for what
// the benchmark leaves out of its timing. The streaming benchmarks give it per MiB moved beside the wall
// time: the client's own cost, apart from the emulator's work and the waits for it.
class ThreadCpu {
 public:
  void Start() { Take(&user0_, &sys0_); }
  void Pause() {
    double u, s;
    Take(&u, &s);
    user_ += u - user0_;
    sys_ += s - sys0_;
  }
  void Resume() { Start(); }
  void Stop() { Pause(); }
  // Counters per MiB of `bytes` moved in all: client_cpu_ms_per_MiB (user and system) and, of it, the
  // system's share (the kernel's TCP work and the copies into and out of the socket).
  void Report(benchmark::State &state, double bytes) const {
    const double mib = bytes / (1024.0 * 1024.0);
    if (mib <= 0) return;
    state.counters["client_cpu_ms_per_MiB"] = (user_ + sys_) * 1e3 / mib;
    state.counters["client_sys_ms_per_MiB"] = sys_ * 1e3 / mib;
  }

 private:
  static void Take(double *user, double *sys) {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    *user = static_cast<double>(r.ru_utime.tv_sec) + r.ru_utime.tv_usec / 1e6;
    *sys = static_cast<double>(r.ru_stime.tv_sec) + r.ru_stime.tv_usec / 1e6;
  }
  double user0_ = 0, sys0_ = 0, user_ = 0, sys_ = 0;
};

// The reference of the streaming benchmarks: SHA-256 of `n` bytes in this process (EVP_Digest), with its
// CPU per MiB, the cost of touching the bytes once.
inline void InProcessSha256(benchmark::State &state, const uint8_t *data, size_t n) {
  ThreadCpu cpu;
  cpu.Start();
  for (auto _ : state) {
    uint8_t value[32];
    unsigned int len = 0;
    if (EVP_Digest(data, n, value, &len, EVP_sha256(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  cpu.Stop();
  cpu.Report(state, static_cast<double>(state.iterations()) * n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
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
