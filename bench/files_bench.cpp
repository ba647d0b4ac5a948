// Moving a 16 MiB file into and out of the HSM: DWriteFile and DReadFile (pieces of 4096 bytes through the
// caller's callbacks), on plain and TLS sessions, against the same requests written and read with plain
// socket calls on the same logged-in connection, with the same emulator on loopback; the client thread's
// CPU per MiB beside in-process SHA-256 of the same bytes.
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "conn/bytes.h"
#include "conn/call.h"
#include "qelvolib.h"
#include "session.h"

namespace {

// Both a wire value and a buffer length: it goes out as a 32-bit size in the raw write request,
// and the read paths require exactly this many bytes back.
constexpr uint32_t kFileSize = 16u * 1024 * 1024;
constexpr char kReadName[] = "bench-read";

// An xorshift generator with a fixed nonzero seed fills the buffer on the first call, so every
// caller sees the same bytes. A zero state would stay zero and yield a file of zeros.
const std::vector<uint8_t> &FileBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kFileSize);
    uint32_t x = 2463534242u;
    for (auto &c : b) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<uint8_t>(x);
    }
    return b;
  }();
  return bytes;
}

// Upload cursor over FileBytes(). Nothing rewinds pos, so each DWriteFile needs a new Source.
struct Source {
  size_t pos = 0;
  static int32_t Read(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final) {
    auto *src = static_cast<Source *>(context);
    // On entry *count is the room in the buffer, on return the bytes supplied. With pieces of 4096
    // bytes, the 4096th call brings pos to 16777216 and sets *is_final; a further call would
    // supply 0 bytes.
    const size_t n = std::min<size_t>(*count, kFileSize - src->pos);
    memcpy(buffer, FileBytes().data() + src->pos, n);
    src->pos += n;
    *count = static_cast<uint32_t>(n);
    *is_final = src->pos == kFileSize;
    return 0;
  }
};

// Collects a download by appending each piece, so the caller must clear bytes between reads.
struct Sink {
  std::vector<uint8_t> bytes;
  static int32_t Write(const uint8_t *data, int32_t count, void *context, int32_t) {
    auto *sink = static_cast<Sink *>(context);
    sink->bytes.insert(sink->bytes.end(), data, data + count);
    return 0;
  }
};

HSESSIONCTX Open(uint32_t flags = CLEAR_CONN) {
  HSESSIONCTX s = bench::OpenSession(flags);
  if (s == nullptr) throw std::runtime_error("DOpenSession");
  return s;
}
HSESSIONCTX OpenPlain() { return Open(CLEAR_CONN); }

// Deletes the file just written with both clocks stopped, so the next iteration can write the same
// name and the removal is charged to neither. cpu may be null.
void RemoveTimedOut(benchmark::State &state, HSESSIONCTX s, const char *name, bench::ThreadCpu *cpu = nullptr) {
  state.PauseTiming();
  if (cpu) cpu->Pause();
  DRemoveObj(s, name);
  if (cpu) cpu->Resume();
  state.ResumeTiming();
}

void BM_LibraryWriteFile(benchmark::State &state) {
  HSESSIONCTX s = Open(static_cast<uint32_t>(state.range(0)));
  bench::ThreadCpu cpu;
  cpu.Start();
  for (auto _ : state) {
    Source src;
    if (DWriteFile(s, "bench-write", kFileSize, Source::Read, &src) != 0) {
      state.SkipWithError("DWriteFile failed");
      break;
    }
    RemoveTimedOut(state, s, "bench-write", &cpu);
  }
  cpu.Stop();
  cpu.Report(state, static_cast<double>(state.iterations()) * kFileSize);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  DCloseSession(&s, 0);
}

void BM_LibraryReadFile(benchmark::State &state) {
  HSESSIONCTX s = Open(static_cast<uint32_t>(state.range(0)));
  Sink sink;
  // Reserved once; clear() keeps the capacity, so the timed loop does not pay for reallocation.
  sink.bytes.reserve(kFileSize);
  bench::ThreadCpu cpu;
  cpu.Start();
  for (auto _ : state) {
    sink.bytes.clear();
    if (DReadFile(s, kReadName, Sink::Write, &sink) != 0 || sink.bytes.size() != kFileSize) {
      state.SkipWithError("DReadFile failed");
      break;
    }
  }
  cpu.Stop();
  cpu.Report(state, static_cast<double>(state.iterations()) * kFileSize);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  DCloseSession(&s, 0);
}

// SHA-256 of the file's bytes in this process: the reference for the client's CPU per MiB.
void BM_InProcessSha256(benchmark::State &state) { bench::InProcessSha256(state, FileBytes().data(), kFileSize); }

// ---- The same requests with plain socket calls on the session's connection ---------------------------

bool SendAll(int fd, const uint8_t *p, size_t n) {
  // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
  // an error return instead of a SIGPIPE that would end the process.
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w, n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    // Zero means the peer closed the connection before n bytes arrived, which counts as failure.
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r);
  }
  return true;
}

void BM_RawSocketWrite(benchmark::State &state) {
  HSESSIONCTX s = OpenPlain();
  // Borrowed from the session, which still owns it: DCloseSession ends it, not this function. Each
  // exchange must read its whole reply, because RemoveTimedOut then uses the library on the same
  // connection.
  const int fd = s->transport.socket;
  // An 8-byte header, a 33-byte zero-padded name, then the file size as 4 little-endian bytes at
  // offset 41, 45 bytes in all.
  uint8_t head[8 + 37] = {};
  // The announced length covers the 37 parameter bytes and the file content sent after them:
  // 16777216 + 37 = 16777253.
  bench::PutHeader(head, 25, static_cast<int32_t>(kFileSize + 37));
  memcpy(head + 8, "bench-write", 11);
  qelvo::PutLE32(head + 8 + 33, kFileSize);
  bench::ThreadCpu cpu;
  cpu.Start();
  for (auto _ : state) {
    uint8_t reply[8];
    if (!SendAll(fd, head, sizeof(head)) || !SendAll(fd, FileBytes().data(), kFileSize) || !RecvAll(fd, reply, 8) ||
        bench::HeaderId(reply) != 0) {
      state.SkipWithError("raw write failed");
      break;
    }
    RemoveTimedOut(state, s, "bench-write", &cpu);
  }
  cpu.Stop();
  cpu.Report(state, static_cast<double>(state.iterations()) * kFileSize);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  DCloseSession(&s, 0);
}

void BM_RawSocketRead(benchmark::State &state) {
  HSESSIONCTX s = OpenPlain();
  const int fd = s->transport.socket;
  // The name field is always 33 bytes; the 10 characters of the name are followed by 23 zeros from
  // the initializer.
  uint8_t request[8 + 33] = {};
  bench::PutHeader(request, 20, 33);
  memcpy(request + 8, kReadName, sizeof(kReadName) - 1);
  std::vector<uint8_t> bytes(kFileSize);
  bench::ThreadCpu cpu;
  cpu.Start();
  for (auto _ : state) {
    uint8_t header[8];
    // The length is checked before the content is read, since RecvAll would block waiting for
    // bytes that a shorter reply never sends.
    if (!SendAll(fd, request, sizeof(request)) || !RecvAll(fd, header, 8) ||
        bench::HeaderLen(header) != static_cast<int32_t>(kFileSize) || !RecvAll(fd, bytes.data(), kFileSize)) {
      state.SkipWithError("raw read failed");
      break;
    }
  }
  cpu.Stop();
  cpu.Report(state, static_cast<double>(state.iterations()) * kFileSize);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  DCloseSession(&s, 0);
}

// The file the read benchmarks fetch, written once through the library.
void WriteReadFile() {
  HSESSIONCTX s = OpenPlain();
  Source src;
  if (DWriteFile(s, kReadName, kFileSize, Source::Read, &src) != 0) throw std::runtime_error("setup write");
  DCloseSession(&s, 0);
}

}  // namespace

// Wall time is the measure because the thread spends part of each transfer waiting for the
// emulator, which its CPU time would not show.
BENCHMARK(BM_RawSocketWrite)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryWriteFile)->ArgName("flags")->Arg(CLEAR_CONN)->Arg(ENCRYPTED_CONN)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSocketRead)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryReadFile)->ArgName("flags")->Arg(CLEAR_CONN)->Arg(ENCRYPTED_CONN)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessSha256)->UseRealTime()->Unit(benchmark::kMillisecond);

// WriteReadFile needs a running emulator and must finish before the read benchmarks, which fetch
// its file.
int main(int argc, char **argv) { return bench::RunWithEmulator(argc, argv, WriteReadFile); }
