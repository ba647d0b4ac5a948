// Signing a 20 MiB PDF made with libharu through SoftHSM (the whole engine: module load, login, the
// document parsed and its update written beside it, the CMS over the signed bytes, the rename), beside a
// reference made of what any signer of that file must do at least: copy it, hash it with SHA-256 in-process,
// and make one SoftHSM RSA-2048 signature. Goal: at most 2x the reference.
//
// Run with interleaved repetitions, so that the signing and its reference share the machine's load:
//   ./pdfsign_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/pdfsign/p11_token.h"
#include "core/pdfsign/signer.h"
#include "pdfsign/env/pdfsign_env.h"

namespace {

using namespace fennik;
namespace fs = std::filesystem;

constexpr int kPages = 100;
constexpr size_t kImageBytes = 200 * 1024;  // a scanned page's worth: 100 pages make about 20 MiB

struct Setup {
  testing::SigningHome home;
  std::string original, work, copy;
  Setup() {
    original = home.dir + "/original.pdf";
    work = home.dir + "/work.pdf";
    copy = home.dir + "/copy.pdf";
    testing::MakeHaruPdf(original, kPages, kImageBytes);
  }
};

Setup &Fixture() {
  static Setup *setup = new Setup;
  return *setup;
}

void BM_SignPdf(benchmark::State &state) {
  Setup &s = Fixture();
  const pdfsign::SigningRequest request = s.home.Request(s.work);
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(s.original, s.work, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (pdfsign::SignPdfWithDevice(request) != pdfsign::kSuccess) {
      state.SkipWithError("signing failed");
      break;
    }
  }
  state.counters["MiB"] = static_cast<double>(fs::file_size(s.original)) / (1 << 20);
}

// The reference: copy, hash, one signature on a session opened beforehand.
void BM_CopyHashSign(benchmark::State &state) {
  Setup &s = Fixture();
  pdfsign::Pkcs11Token token;
  pdfsign::Failure failure;
  int step = 0;
  std::string pin = std::string(testing::kUser) + ":" + testing::kPassword + "@" + testing::kHost;
  pdfsign::SignerCredentials signer;
  if (!token.Open(testing::kSoftHsmModule, &step, &failure) || !token.OpenSession(false, &failure) ||
      !token.Login(&pin, &failure) || !token.ChooseSigner(testing::kCertLabel, &signer, &step, &failure)) {
    state.SkipWithError("no SoftHSM session");
    return;
  }
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    fs::copy_file(s.original, s.copy, fs::copy_options::overwrite_existing);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::ifstream in(s.original, std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      EVP_DigestUpdate(md, buffer.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[32];
    EVP_DigestFinal_ex(md, digest, nullptr);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(signer.private_key.get(), nullptr);
    unsigned char sig[512];
    size_t sig_len = sizeof sig;
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_sign(ctx, sig, &sig_len, digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
      state.SkipWithError("the SoftHSM signature failed");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
}

BENCHMARK(BM_SignPdf)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CopyHashSign)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
