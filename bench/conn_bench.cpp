// Cost of a small request and reply on an open session, against the same bytes exchanged over a raw
// socket (and a raw OpenSSL connection) with the same emulator: the keep-alive probe {1, -2371} and
// its {0, 0} answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "conn/call.h"
#include "qelvolib.h"

namespace {

constexpr int32_t kProbe = -2371;

HSESSIONCTX OpenSession(uint32_t flags) {
  HSESSIONCTX s = bench::OpenSession(flags);
  if (s == nullptr) throw std::runtime_error("DOpenSession");
  return s;
}

void KeepAlive(benchmark::State &state, uint32_t flags) {
  HSESSIONCTX s = OpenSession(flags);
  for (auto _ : state) {
    if (qelvo::MinimalNotification(s, kProbe) != 0) {
      state.SkipWithError("keep-alive failed");
      break;
    }
  }
  DCloseSession(&s, 0);
}

void BM_KeepAlivePlainSession(benchmark::State &state) { KeepAlive(state, CLEAR_CONN); }
void BM_KeepAliveTlsSession(benchmark::State &state) { KeepAlive(state, ENCRYPTED_CONN); }

// ---- The same bytes with no library in between --------------------------------------------------

void BM_RawSocketPingPong(benchmark::State &state) {
  int fd = bench::RawConnect(0);
  uint8_t req[8];
  bench::PutHeader(req, 1, kProbe);
  uint8_t reply[8];
  for (auto _ : state) {
    if (send(fd, req, 8, MSG_NOSIGNAL) != 8 || recv(fd, reply, 8, MSG_WAITALL) != 8) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  uint8_t close_msg[8];
  bench::PutHeader(close_msg, -2, 0);
  send(fd, close_msg, 8, MSG_NOSIGNAL);
  close(fd);
}

void BM_RawTlsPingPong(benchmark::State &state) {
  int fd = bench::RawConnect(1);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = SSL_new(ctx);
  SSL_set_read_ahead(ssl, 1);  // as the library reads
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) throw std::runtime_error("SSL_connect");
  uint8_t req[8];
  bench::PutHeader(req, 1, kProbe);
  uint8_t reply[8];
  for (auto _ : state) {
    int got = 0;
    if (SSL_write(ssl, req, 8) != 8) {
      state.SkipWithError("write failed");
      break;
    }
    while (got < 8) {
      int n = SSL_read(ssl, reply + got, 8 - got);
      if (n <= 0) break;
      got += n;
    }
    if (got != 8) {
      state.SkipWithError("read failed");
      break;
    }
  }
  uint8_t close_msg[8];
  bench::PutHeader(close_msg, -2, 0);
  SSL_write(ssl, close_msg, 8);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
}

BENCHMARK(BM_RawSocketPingPong)->UseRealTime();
BENCHMARK(BM_KeepAlivePlainSession)->UseRealTime();
BENCHMARK(BM_RawTlsPingPong)->UseRealTime();
BENCHMARK(BM_KeepAliveTlsSession)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  // No session cache: every session opens a connection of its own. Set before the library starts.
  setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
  return bench::RunWithEmulator(argc, argv);
}
