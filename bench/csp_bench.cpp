// The CryptoAPI provider through the dispatcher (libqelvocapi.so loading libqelvocsp.so, as programs use it)
// against the same work done with the client library's calls directly, on the same emulator, both over TLS:
//
//   BM_CspSignHash          CryptCreateHash (SHA-256), CryptSetHashParam (the value), CryptSignHash with the
//                           container's RSA-2048 signature key, CryptDestroyHash
//   BM_LibrarySignHash      DCreateHash, DSetHashParam, DGetUserKey, DSignHash, DDestroyKey, DDestroyHash
//   BM_CspHashAndSign       CryptCreateHash (SHA-256), CryptHashData of a 64-byte message, CryptSignHash with the
//                           container's RSA-2048 signature key, CryptDestroyHash
//   BM_LibraryHashAndSign   the library's calls for the same signature: SHA-256 of the message in this process,
//                           DGetUserKey (the provider looks the container's key up for every signature), the one
//                           signing request DSignHashedData, DDestroyKey
//   BM_CspHashData          CryptCreateHash, CryptHashData of 1 MiB, CryptGetHashParam (the value), CryptDestroyHash
//   BM_InProcessSha256      SHA-256 of the same 1 MiB in this process (EVP_Digest)
//   BM_LibraryHashData      DCreateHash, DHashData of 1 MiB, DGetHashParam, DDestroyHash: the HSM's hash, for scale
//
// Run with --benchmark_enable_random_interleaving=true and repetitions, so that the provider and its reference
// share the machine's load.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "capi/crypt_api.h"
#include "qelvo_common/stored_password.h"
#include "qelvolib.h"

namespace {

constexpr char kProvider[] = "Zubera HSM Cryptographic Provider";
constexpr char kKeyName[] = "bench_csp_rsa2048";

const uint8_t kHash[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                           0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

// The provider's files in a folder of their own, the signing key in the HSM, and one context of the
// container that names it. Made once, on the main thread.
HCRYPTPROV Provider() {
  static HCRYPTPROV prov = [] {
    auto &emu = bench::Emulator();
    char tmpl[] = "/tmp/csp_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    const std::string dir = tmpl;
    const qelvo::StoredPasswordKey key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    std::ofstream(dir + "/installation.ini") << "stored_password_key = 000102030405060708090A0B0C0D0E0F\n";
    std::ofstream(dir + "/providers.ini") << "[" << kProvider << "]\ntype=1\npath=" << QELVOCSP_PATH << "\n";
    std::ofstream(dir + "/csp.ini") << "[general]\nusr=" << bench::kUser
                                    << "\npwd=" << *qelvo::EncodeStoredPassword(bench::kPassword, key)
                                    << "\nhost=" << emu.host() << "\nport=" << emu.port()
                                    << "\n[containers]\nbench=" << bench::kUser << "/" << kKeyName << ";\n";
    setenv("HSM_INSTALLATION_SETTINGS", (dir + "/installation.ini").c_str(), 1);
    setenv("HSM_CSP_PROVIDERS", (dir + "/providers.ini").c_str(), 1);
    setenv("HSM_CSP_SETTINGS", (dir + "/csp.ini").c_str(), 1);
    HSESSIONCTX s = bench::OpenSession(0);
    HKEYCTX k = nullptr;
    if (s == nullptr || DGenerateKey(s, kKeyName, ALG_RSA_2048, 0, &k) != 0) abort();
    DDestroyKey(&k, 0);
    DCloseSession(&s, CLOSE_PHYSICALLY);
    HCRYPTPROV p = 0;
    if (!CryptAcquireContextA(&p, "bench", kProvider, PROV_RSA_FULL, 0)) {
      fprintf(stderr, "CryptAcquireContextA: 0x%08X\n", GetLastError());
      abort();
    }
    return p;
  }();
  return prov;
}

void BM_CspSignHash(benchmark::State &state) {
  HCRYPTPROV prov = Provider();
  BYTE sig[256];
  for (auto _ : state) {
    HCRYPTHASH hash = 0;
    DWORD len = sizeof sig;
    if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) || !CryptSetHashParam(hash, HP_HASHVAL, kHash, 0) ||
        !CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &len)) {
      state.SkipWithError("the provider failed");
      break;
    }
    CryptDestroyHash(hash);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LibrarySignHash(benchmark::State &state) {
  Provider();
  HSESSIONCTX s = bench::OpenSession(0);
  uint8_t sig[256];
  for (auto _ : state) {
    HHASHCTX hash = nullptr;
    HKEYCTX key = nullptr;
    uint32_t len = sizeof sig;
    if (DCreateHash(s, ALG_SHA2_256, nullptr, 0, &hash) != 0 || DSetHashParam(hash, DHP_HASH_VALUE, kHash, 32, 0) != 0 ||
        DGetUserKey(s, kKeyName, 0, &key) != 0 || DSignHash(hash, key, 0, sig, &len) != 0) {
      state.SkipWithError("the library failed");
      break;
    }
    DDestroyKey(&key, 0);
    DDestroyHash(&hash);
    benchmark::DoNotOptimize(sig);
  }
  DCloseSession(&s, CLOSE_PHYSICALLY);
  state.SetItemsProcessed(state.iterations());
}

const std::vector<uint8_t> kShortMessage(64, 0x5A);

void BM_CspHashAndSign(benchmark::State &state) {
  HCRYPTPROV prov = Provider();
  BYTE sig[256];
  for (auto _ : state) {
    HCRYPTHASH hash = 0;
    DWORD len = sizeof sig;
    if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) ||
        !CryptHashData(hash, kShortMessage.data(), kShortMessage.size(), 0) ||
        !CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &len)) {
      state.SkipWithError("the provider failed");
      break;
    }
    CryptDestroyHash(hash);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LibraryHashAndSign(benchmark::State &state) {
  Provider();
  HSESSIONCTX s = bench::OpenSession(0);
  uint8_t sig[256];
  for (auto _ : state) {
    uint8_t digest[32];
    HKEYCTX key = nullptr;
    uint32_t len = sizeof sig;
    if (EVP_Digest(kShortMessage.data(), kShortMessage.size(), digest, nullptr, EVP_sha256(), nullptr) != 1 ||
        DGetUserKey(s, kKeyName, 0, &key) != 0 ||
        DSignHashedData(key, digest, sizeof digest, ALG_SHA2_256, 0, sig, &len) != 0) {
      state.SkipWithError("the library failed");
      break;
    }
    DDestroyKey(&key, 0);
    benchmark::DoNotOptimize(sig);
  }
  DCloseSession(&s, CLOSE_PHYSICALLY);
  state.SetItemsProcessed(state.iterations());
}

const std::vector<uint8_t> &Message() {
  static const std::vector<uint8_t> m(1 << 20, 0x5A);
  return m;
}

void BM_CspHashData(benchmark::State &state) {
  HCRYPTPROV prov = Provider();
  const auto &m = Message();
  BYTE value[32];
  for (auto _ : state) {
    HCRYPTHASH hash = 0;
    DWORD len = sizeof value;
    if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) || !CryptHashData(hash, m.data(), m.size(), 0) ||
        !CryptGetHashParam(hash, HP_HASHVAL, value, &len, 0)) {
      state.SkipWithError("the provider failed");
      break;
    }
    CryptDestroyHash(hash);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.size()));
}

void BM_InProcessSha256(benchmark::State &state) {
  const auto &m = Message();
  bench::InProcessSha256(state, m.data(), m.size());
}

void BM_LibraryHashData(benchmark::State &state) {
  Provider();
  HSESSIONCTX s = bench::OpenSession(0);
  const auto &m = Message();
  uint8_t value[32];
  for (auto _ : state) {
    HHASHCTX hash = nullptr;
    uint32_t len = sizeof value;
    if (DCreateHash(s, ALG_SHA2_256, nullptr, 0, &hash) != 0 ||
        DHashData(hash, m.data(), static_cast<uint32_t>(m.size()), 0) != 0 ||
        DGetHashParam(hash, DHP_HASH_VALUE, value, &len, 0) != 0) {
      state.SkipWithError("the library failed");
      break;
    }
    DDestroyHash(&hash);
  }
  DCloseSession(&s, CLOSE_PHYSICALLY);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.size()));
}

BENCHMARK(BM_CspSignHash)->UseRealTime();
BENCHMARK(BM_LibrarySignHash)->UseRealTime();
BENCHMARK(BM_CspHashAndSign)->UseRealTime();
BENCHMARK(BM_LibraryHashAndSign)->UseRealTime();
BENCHMARK(BM_CspHashData)->UseRealTime();
BENCHMARK(BM_InProcessSha256)->UseRealTime();
BENCHMARK(BM_LibraryHashData)->UseRealTime();

}  // namespace

// The provider's files, key and context are made on the main thread, after the emulator has started.
int main(int argc, char **argv) {
  return bench::RunWithEmulator(argc, argv, [] { Provider(); });
}
