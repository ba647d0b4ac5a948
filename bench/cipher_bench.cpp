// AES-256-CBC through DEncrypt against the emulator, for messages of 1 KiB (one request), 64 KiB and
// 1 MiB (a context fed in pieces of 2048 bytes), beside the same requests sent over a raw socket with no
// library in between, and OpenSSL's own AES-256-CBC in this process (the cipher the emulator runs); the
// library on plain and TLS sessions, with its thread's CPU per MiB beside in-process SHA-256 of the same
// bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "conn/bytes.h"
#include "conn/call.h"
#include "crypto/symmetric.h"
#include "qelvolib.h"

namespace {

constexpr char kKeyName[] = "bench-aes";
// Filled once by PlaceKey and used both for the emulator's stored key and for the in-process
// OpenSSL run, so that both encrypt with the same key.
uint8_t g_key[32];

void PlaceKey() {
  RAND_bytes(g_key, sizeof g_key);
  std::string hex;
  for (uint8_t b : g_key) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  bench::Emulator().Command(std::string("obj-put owner=") + bench::kUser + " name=" + kKeyName + " alg=9 hex=" + hex);
}

void SetBytes(benchmark::State &state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Range 0 is the message size and range 1 the session flag. The data is encrypted in place, so
// each pass works on the previous pass's output; the login and the key lookup stay outside the
// timed loop.
void BM_LibraryAes256Cbc(benchmark::State &state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  HSESSIONCTX s = bench::OpenSession(static_cast<uint32_t>(state.range(1)) | CACHE_BYPASS);
  HKEYCTX key = nullptr;
  if (!s || DGetUserKey(s, kKeyName, 0, &key) != 0) throw std::runtime_error("key");
  // Without padding the output is as long as the input, so a buffer of `size` bytes is enough;
  // this needs multiples of 16, as the registered sizes are.
  int32_t padding = D_NO_PADDING;
  DSetKeyParam(key, DKP_PADDING, reinterpret_cast<const uint8_t *>(&padding), 4, 0);
  std::vector<uint8_t> data(size, 0x5A);
  bench::ThreadCpu cpu;
  cpu.Start();
  for (auto _ : state) {
    uint32_t len = size;
    if (DEncrypt(key, nullptr, 1, 0, data.data(), &len, size) != 0) {
      state.SkipWithError("DEncrypt failed");
      break;
    }
  }
  cpu.Stop();
  cpu.Report(state, static_cast<double>(state.iterations()) * size);
  SetBytes(state);
  DDestroyKey(&key, 0);
  DCloseSession(&s, CLOSE_PHYSICALLY);
}

// ---- The same requests with no library in between ------------------------------------------------

class RawSession {
 public:
  RawSession() {
    auto &emu = bench::Emulator();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(emu.port()));
    inet_pton(AF_INET, emu.host().c_str(), &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) throw std::runtime_error("connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const uint8_t hello[8] = {0x4F, 0x4C, 0x45, 0x48, 0, 0, 1, 0};
    uint8_t answer[4];
    Send(hello, 8);
    Recv(answer, 4);
    Login();
  }
  ~RawSession() {
    uint8_t close_msg[8];
    bench::PutHeader(close_msg, -2, 0);
    // Uses send() directly because Send() throws, and an exception leaving a destructor ends the
    // program.
    send(fd_, close_msg, 8, MSG_NOSIGNAL);
    close(fd_);
  }

  void Send(const void *p, size_t n) {
    // MSG_NOSIGNAL turns a lost connection into an error return instead of a SIGPIPE that ends the
    // process; a partial send also counts as a failure.
    if (send(fd_, p, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) throw std::runtime_error("send");
  }
  void Recv(void *p, size_t n) {
    if (n && recv(fd_, p, n, MSG_WAITALL) != static_cast<ssize_t>(n)) throw std::runtime_error("recv");
  }
  // One {0, n} reply of exactly `n` payload bytes into `out`.
  void RecvReply(uint8_t *out, uint32_t n) {
    uint8_t hdr[8];
    Recv(hdr, 8);
    if (qelvo::GetLE32(hdr) != 0 || qelvo::GetLE32(hdr + 4) != n) throw std::runtime_error("reply");
    Recv(out, n);
  }

 private:
  // The MD5 challenge login: R = MD5(MD5(password) || challenge), sent with the user's name.
  void Login() {
    uint8_t req[8];
    bench::PutHeader(req, 17, -13);
    Send(req, 8);
    uint8_t hdr[8];
    Recv(hdr, 8);
    const uint32_t n = qelvo::GetLE32(hdr + 4);
    // As n is unsigned, a negative length such as -1 becomes 4294967295 and is refused here,
    // before it can overrun challenge.
    if (qelvo::GetLE32(hdr) != 0 || n > 64) throw std::runtime_error("challenge");
    uint8_t challenge[64] = {};
    Recv(challenge, n);
    uint8_t pw[16] = {}, k[16], r[32], answer[32] = {};
    memcpy(pw, bench::kPassword, strlen(bench::kPassword));
    unsigned len = 0;
    // The hash covers all 16 bytes of pw, the password with its zero fill, not just the password's
    // characters.
    EVP_Digest(pw, 16, k, &len, EVP_md5(), nullptr);
    memcpy(r, k, 16);
    // Only the first 16 challenge bytes are used; a shorter challenge is filled up by the array's
    // zeros.
    memcpy(r + 16, challenge, 16);
    EVP_Digest(r, 32, answer, &len, EVP_md5(), nullptr);
    memcpy(answer + 16, bench::kUser, strlen(bench::kUser));
    Send(answer, 32);
    Recv(hdr, 8);
    // Success is -13 in the first word here, unlike the 0 that RecvReply expects.
    if (static_cast<int32_t>(qelvo::GetLE32(hdr)) != -13) throw std::runtime_error("login");
  }
  int fd_ = -1;
};

// Name field, mode byte (CBC), IV length and a zero IV.
std::vector<uint8_t> Head() {
  // 33 bytes of name, 3 of mode and IV length and 16 of IV make 52, with the mode at offset 33 and
  // the length's low byte at 34.
  std::vector<uint8_t> h(33 + 3 + 16, 0);
  memcpy(h.data(), kKeyName, strlen(kKeyName));
  h[33] = 2;
  h[34] = 16;
  return h;
}

void BM_RawProtocolAes256Cbc(benchmark::State &state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  RawSession raw;
  const std::vector<uint8_t> head = Head();
  std::vector<uint8_t> data(size, 0x5A);
  std::vector<uint8_t> req(8 + head.size() + 2 + qelvo::kCipherPieceMax + 4);
  for (auto _ : state) {
    if (size < qelvo::kOneShotLimit) {
      // For 1024 bytes the body is 52 + 2 + 1024 = 1078 bytes and the whole request 1086.
      const uint32_t body = static_cast<uint32_t>(head.size()) + 2 + size;
      bench::PutHeader(req.data(), 26, static_cast<int32_t>(body));
      memcpy(req.data() + 8, head.data(), head.size());
      qelvo::PutLE16(req.data() + 8 + head.size(), static_cast<uint16_t>(size));
      memcpy(req.data() + 8 + head.size() + 2, data.data(), size);
      raw.Send(req.data(), 8 + body);
      raw.RecvReply(data.data(), size);
      continue;
    }
    // Longer messages first open a context with the head alone; the 2 bytes in the reply then go
    // in front of each piece.
    bench::PutHeader(req.data(), 5, static_cast<int32_t>(head.size()));
    memcpy(req.data() + 8, head.data(), head.size());
    raw.Send(req.data(), 8 + head.size());
    uint8_t ctx[2];
    raw.RecvReply(ctx, 2);
    for (uint32_t done = 0; done < size;) {
      // With pieces of 2048 bytes, 64 KiB takes 32 rounds: the final one starts at 63488, and
      // 63488 + 2048 = 65536 sets `last`.
      const uint32_t piece = size - done < qelvo::kCipherPieceMax ? size - done : qelvo::kCipherPieceMax;
      const bool last = done + piece == size;
      bench::PutHeader(req.data(), 6, static_cast<int32_t>(piece + 4));
      memcpy(req.data() + 8, ctx, 2);
      // Bit 15 of the length marks the last piece, so a piece must stay below 0x8000: 2048
      // (0x0800) goes out as 0x8800 at the end.
      qelvo::PutLE16(req.data() + 10, static_cast<uint16_t>(piece | (last ? 0x8000 : 0)));
      memcpy(req.data() + 12, data.data() + done, piece);
      raw.Send(req.data(), 12 + piece);
      // Each reply is awaited before the next piece goes out, so every piece costs a full round
      // trip.
      raw.RecvReply(data.data() + done, piece);
      done += piece;
    }
  }
  SetBytes(state);
}

// ---- OpenSSL's AES-256-CBC in this process: what the emulator's cipher costs -----------------------

void BM_OpensslAes256Cbc(benchmark::State &state) {
  const auto size = static_cast<int>(state.range(0));
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  std::vector<uint8_t> data(static_cast<size_t>(size), 0x5A), out(data.size());
  for (auto _ : state) {
    int n = 0;
    // Initialised in every pass so that each message starts from the zero IV, as in the raw
    // requests. With padding off and sizes that are multiples of 16, the update writes the whole
    // output and no final call is needed.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, g_key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), size);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  SetBytes(state);
}

// SHA-256 of the same bytes in this process: the reference for the client's CPU per MiB.
void BM_InProcessSha256(benchmark::State &state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  bench::InProcessSha256(state, data.data(), data.size());
}

// Three sizes times two session flags give six runs. Real time is used because the emulator works
// in another process, whose CPU time this program's clock would miss.
BENCHMARK(BM_LibraryAes256Cbc)
    ->ArgNames({"bytes", "flags"})
    ->ArgsProduct({{1024, 64 * 1024, 1024 * 1024}, {CLEAR_CONN, ENCRYPTED_CONN}})
    ->UseRealTime();
BENCHMARK(BM_InProcessSha256)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(BM_RawProtocolAes256Cbc)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(BM_OpensslAes256Cbc)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();

}  // namespace

// PlaceKey has to run after the emulator starts and before the first benchmark, since the library
// and raw runs name the stored key.
int main(int argc, char **argv) { return bench::RunWithEmulator(argc, argv, PlaceKey); }
