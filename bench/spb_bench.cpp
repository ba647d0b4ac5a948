// SPB message protection of a 4 MiB message, streamed through the HSM (DSPBEncodeInit/Cont/End and
// DSPBDecodeInit/Cont/End in pieces of 32768 bytes), beside OpenSSL doing the same cryptography in this
// process: SHA-256 and an RSA-2048 signature over the message, 3DES-CBC of the message and the session key
// wrapped (or unwrapped) with RSA-2048, PKCS #1 v1.5.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "qelvolib.h"

namespace {

// The encode loops pass a full kPiece each time without capping the last one, so this size must
// stay a multiple of kPiece: 4194304 / 32768 = 128 pieces. It must also stay a multiple of 8,
// because the in-process 3DES runs without padding.
constexpr uint32_t kMessageSize = 4u * 1024 * 1024;
constexpr uint32_t kPiece = SPB_MAX_PIECE;

// One side of the exchange: the key pair for the in-process OpenSSL work, and the DER certificate
// that Setup imports through the library.
struct Participant {
  EVP_PKEY *key = nullptr;
  std::vector<uint8_t> cert;
};
// Setup fills these, and the benchmarks depend on them: g_protected is the input of both decode
// benchmarks.
Participant g_sender, g_receiver;
std::vector<uint8_t> g_message, g_protected;

std::string Hex(const std::vector<uint8_t> &b) {
  static const char *d = "0123456789abcdef";
  std::string s;
  // High nibble first, so 0xA5 becomes "a5".
  for (uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

// A self-signed certificate naming the participant (its ISPB unit) and the CA code 4.
Participant MakeParticipant(const std::string &ispb, long serial) {
  Participant p;
  p.key = EVP_RSA_gen(2048);
  X509 *x = X509_new();
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // Valid for one day from now (86400 seconds), ample for a run.
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME *name = X509_NAME_new();
  const std::string unit = "ISPB-" + ispb;
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(unit.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("CSPB-4"), -1, -1, 0);
  X509_set_subject_name(x, name);
  // Issuer and subject are the same name and the key signs its own certificate, which makes it
  // self-signed. Both setters copy the name, so it can be freed afterwards.
  X509_set_issuer_name(x, name);
  X509_NAME_free(name);
  X509_set_pubkey(x, p.key);
  X509_sign(x, p.key, EVP_sha256());
  unsigned char *der = nullptr;
  // With a null pointer going in, i2d allocates the buffer itself, hence the OPENSSL_free once the
  // bytes are copied.
  const int n = i2d_X509(x, &der);
  p.cert.assign(der, der + n);
  OPENSSL_free(der);
  X509_free(x);

  unsigned char *pk = nullptr;
  const int pn = i2d_PrivateKey(p.key, &pk);
  // The emulator gets the same private key that p.key holds, so its results and OpenSSL's in this
  // process rest on the same key pair.
  bench::Emulator().Command("obj-put owner=alice name=k" + ispb + " alg=6 attr=4096 hex=" +
                            Hex(std::vector<uint8_t>(pk, pk + pn)));
  OPENSSL_free(pk);
  return p;
}

// Needs a running emulator. The order matters: keys and certificates go in first, then one
// whole-message encode makes the input for the decode benchmarks.
void Setup() {
  g_sender = MakeParticipant("11111111", 0x1001);
  g_receiver = MakeParticipant("22222222", 0x1002);
  HSESSIONCTX s = bench::OpenSession(CLEAR_CONN);
  for (Participant *p : {&g_sender, &g_receiver}) {
    if (DSPBImportCertificate(s, 1, nullptr, p->cert.data(), static_cast<uint32_t>(p->cert.size()), nullptr, 0) != 0) {
      throw std::runtime_error("DSPBImportCertificate");
    }
  }
  g_message.resize(kMessageSize);
  for (uint32_t i = 0; i < kMessageSize; ++i) g_message[i] = static_cast<uint8_t>('A' + i % 26);
  // Room for the message plus what protection adds. The encode sets len to the size written, and
  // the resize below trims the buffer to it, because the decoders work out the body length from
  // g_protected.size().
  uint32_t len = kMessageSize + 600;
  g_protected.resize(len);
  if (DSPBEncode(s, "11111111", "22222222", g_message.data(), kMessageSize, 0, 0, g_protected.data(), &len, 0) != 0) {
    throw std::runtime_error("DSPBEncode");
  }
  g_protected.resize(len);
  DCloseSession(&s, 0);
}

void BM_SpbEncodeStreamed(benchmark::State &state) {
  HSESSIONCTX s = bench::OpenSession(CLEAR_CONN);
  std::vector<uint8_t> body(kMessageSize + 8);
  for (auto _ : state) {
    SPB_CTX *ctx = nullptr;
    if (DSPBEncodeInit(s, "11111111", "22222222", kMessageSize, 0, 0, &ctx, 0) != 0) state.SkipWithError("init");
    uint32_t used = 0;
    for (uint32_t at = 0; at < kMessageSize; at += kPiece) {
      // Capacity going in, bytes written coming out; the sum in used places the next piece
      // directly after the last.
      uint32_t out_len = kPiece + 8;
      if (DSPBEncodeCont(ctx, g_message.data() + at, kPiece, body.data() + used, &out_len) != 0) state.SkipWithError("cont");
      used += out_len;
    }
    // The header comes out only at the end, apart from the body, since its signature depends on
    // the whole message.
    uint8_t header[SPB_HEADER_LEN];
    uint32_t header_len = sizeof header;
    if (DSPBEncodeEnd(&ctx, header, &header_len) != 0) state.SkipWithError("end");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageSize);
  DCloseSession(&s, 0);
}
BENCHMARK(BM_SpbEncodeStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpbDecodeStreamed(benchmark::State &state) {
  HSESSIONCTX s = bench::OpenSession(CLEAR_CONN);
  // Everything after the header is ciphertext.
  const uint32_t body = static_cast<uint32_t>(g_protected.size()) - SPB_HEADER_LEN;
  for (auto _ : state) {
    SPB_CTX *ctx = nullptr;
    if (DSPBDecodeInit(s, "11111111", "22222222", g_protected.data(), SPB_HEADER_LEN, 0, 0, body, &ctx, 1) != 0) {
      state.SkipWithError("init");
    }
    for (uint32_t at = 0; at < body; at += kPiece) {
      uint8_t *out = nullptr;
      uint32_t out_len = 0;
      // The last piece shrinks to what is left when body is not a multiple of kPiece.
      const uint32_t n = std::min(kPiece, body - at);
      if (DSPBDecodeCont(ctx, g_protected.data() + SPB_HEADER_LEN + at, n, &out, &out_len) != 0) state.SkipWithError("cont");
    }
    if (DSPBDecodeEnd(&ctx) != 0) state.SkipWithError("end");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageSize);
  DCloseSession(&s, 0);
}
BENCHMARK(BM_SpbDecodeStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same cryptography as the HSM's encode, in this process.
void BM_OpensslEncodeInProcess(benchmark::State &state) {
  std::vector<uint8_t> body(kMessageSize + 8), wrapped(256), sig(256);
  for (auto _ : state) {
    // Three 8-byte DES keys; each iteration draws a new one, as a new message would.
    uint8_t key[24];
    RAND_bytes(key, sizeof key);
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(g_receiver.key, nullptr);
    size_t n = wrapped.size();
    EVP_PKEY_encrypt_init(pc);
    EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING);
    EVP_PKEY_encrypt(pc, wrapped.data(), &n, key, sizeof key);
    EVP_PKEY_CTX_free(pc);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // The IV argument is the key buffer too, so CBC starts from the key's first 8 bytes.
    EVP_EncryptInit_ex(c, EVP_des_ede3_cbc(), nullptr, key, key);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    size_t sig_len = sig.size();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, g_sender.key);
    int out = 0;
    for (uint32_t at = 0; at < kMessageSize; at += kPiece) {
      // Signing hashes the plaintext, in the same pass that encrypts it. Whole 8-byte blocks go
      // in, so as many bytes come out and the offset at serves both buffers.
      EVP_DigestSignUpdate(md, g_message.data() + at, kPiece);
      EVP_EncryptUpdate(c, body.data() + at, &out, g_message.data() + at, static_cast<int>(kPiece));
    }
    EVP_DigestSignFinal(md, sig.data(), &sig_len);
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(c);
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageSize);
}
BENCHMARK(BM_OpensslEncodeInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same cryptography as the HSM's decode, in this process.
void BM_OpensslDecodeInProcess(benchmark::State &state) {
  // The unwrap buffer is a full RSA-2048 block of 256 bytes, although the cipher below reads only
  // the first 24.
  std::vector<uint8_t> plain(kMessageSize + 8), key(256);
  for (auto _ : state) {
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(g_receiver.key, nullptr);
    size_t n = key.size();
    EVP_PKEY_decrypt_init(pc);
    EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING);
    // The wrapped session key takes up bytes 76 to 331 of the header, and the signature follows at
    // 332.
    EVP_PKEY_decrypt(pc, key.data(), &n, g_protected.data() + 76, 256);
    EVP_PKEY_CTX_free(pc);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_des_ede3_cbc(), nullptr, key.data(), key.data());
    // With padding on, decryption would hold back the last block of each update, and the output
    // would no longer line up with plain.data() + at.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, g_sender.key);
    // The signature covers the header up to its own start, then the plaintext; verification must
    // feed them in that order.
    EVP_DigestVerifyUpdate(md, g_protected.data(), 332);
    const uint32_t body = static_cast<uint32_t>(g_protected.size()) - SPB_HEADER_LEN;
    int out = 0;
    for (uint32_t at = 0; at < body; at += kPiece) {
      const uint32_t len = std::min(kPiece, body - at);
      EVP_DecryptUpdate(c, plain.data() + at, &out, g_protected.data() + SPB_HEADER_LEN + at, static_cast<int>(len));
      // The digest takes the decrypted bytes, so each piece has to be decrypted before it is
      // hashed.
      EVP_DigestVerifyUpdate(md, plain.data() + at, static_cast<size_t>(out));
    }
    // This succeeds only if the unwrapped key, the decrypted text and the header offsets are all
    // right, so it also checks the loop's work.
    if (EVP_DigestVerifyFinal(md, g_protected.data() + 332, 256) != 1) state.SkipWithError("verify");
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(c);
  }
  // Counts message bytes, without the header, so that all four benchmarks report comparable rates.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageSize);
}
BENCHMARK(BM_OpensslDecodeInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Setup is handed over instead of called here because it sends commands to the emulator.
int main(int argc, char **argv) { return bench::RunWithEmulator(argc, argv, Setup); }
