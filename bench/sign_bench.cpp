// RSA-2048 signatures per second through the library against the HSM emulator on loopback, with 1 and 8
// threads (one session per thread), next to the same private-key operation done by OpenSSL in this
// process. The emulator does the same RSA work, so the ratio shows the protocol's cost.
//
//   BM_SignLocalPadding   DSignHashedData, SHA-256, PKCS #1 v1.5 block built here, bare RSA in the HSM (request 7)
//   BM_SignHsmPadding     DSignHashedData with D_SIGN_HSM: the HSM pads and signs (request 68)
//   BM_OpensslSign        EVP_PKEY_sign with an RSA-2048 key, PKCS #1 v1.5, in this process
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "qelvolib.h"

namespace {

const uint8_t kHash[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                           0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

// The signing key, generated once in the emulator.
void EnsureKey() {
  static bool done = [] {
    HSESSIONCTX s = bench::OpenSession(CLEAR_CONN | CACHE_BYPASS);
    HKEYCTX k = nullptr;
    if (!s || DGenerateKey(s, "bench_rsa2048", ALG_RSA_2048, 0, &k) != 0) abort();
    DDestroyKey(&k, 0);
    DCloseSession(&s, CLOSE_PHYSICALLY);
    return true;
  }();
  (void)done;
}

void SignThroughLibrary(benchmark::State &state, uint32_t flags) {
  EnsureKey();
  HSESSIONCTX s = bench::OpenSession(CLEAR_CONN | CACHE_BYPASS);
  HKEYCTX key = nullptr;
  int32_t rv = s ? DGetUserKey(s, "bench_rsa2048", 0, &key) : D_INVALID_CONTEXT;
  if (rv != 0) {
    fprintf(stderr, "DGetUserKey: %d\n", rv);
    state.SkipWithError("session or key failed");
    return;
  }
  uint8_t sig[256];
  for (auto _ : state) {
    uint32_t len = sizeof sig;
    if (DSignHashedData(key, kHash, sizeof kHash, ALG_SHA2_256, flags, sig, &len) != 0) {
      state.SkipWithError("DSignHashedData failed");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
  DDestroyKey(&key, 0);
  DCloseSession(&s, CLOSE_PHYSICALLY);
  state.SetItemsProcessed(state.iterations());
}

void BM_SignLocalPadding(benchmark::State &state) { SignThroughLibrary(state, 0); }
void BM_SignHsmPadding(benchmark::State &state) { SignThroughLibrary(state, D_SIGN_HSM); }

EVP_PKEY *OpensslKey() {
  static EVP_PKEY *key = EVP_RSA_gen(2048);
  return key;
}

void BM_OpensslSign(benchmark::State &state) {
  EVP_PKEY *key = OpensslKey();
  uint8_t sig[256];
  for (auto _ : state) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = sizeof sig;
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx, sig, &len, kHash, sizeof kHash) != 1) {
      state.SkipWithError("EVP_PKEY_sign failed");
      EVP_PKEY_CTX_free(ctx);
      break;
    }
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SignLocalPadding)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SignHsmPadding)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_OpensslSign)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

// EnsureKey runs on the main thread too, after the emulator has started.
int main(int argc, char **argv) { return bench::RunWithEmulator(argc, argv, EnsureKey); }
