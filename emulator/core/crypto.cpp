/*
 * Wraps OpenSSL's digests, CMAC, random source and constant-time comparison. Both digest functions
 * take one path: the full digest goes to a stack buffer, its first 16 bytes are copied out and the
 * buffer is wiped. Failures in hashing, CMAC and random generation become std::runtime_error,
 * thrown after any handles are freed. Nothing is kept between calls.
 */
#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace hsmemu::crypto {

namespace {
void Digest(const char* name, std::span<const uint8_t> data, uint8_t* out, unsigned* out_len) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, out_len, md, nullptr) != 1) {
    // EVP_MD_free accepts null, so one branch serves both a failed fetch and a failed digest.
    EVP_MD_free(md);
    throw std::runtime_error("digest failed");
  }
  EVP_MD_free(md);
}

// The first 16 bytes of a digest; the rest is wiped.
Block16 DigestPrefix16(const char* name, std::span<const uint8_t> data) {
  uint8_t buf[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  Digest(name, data, buf, &n);
  Block16 out;
  // The digest must have at least 16 bytes: MD5 gives exactly 16, SHA3-224 gives 28.
  std::copy(buf, buf + 16, out.begin());
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}
}  // namespace

Block16 Md5(std::span<const uint8_t> data) { return DigestPrefix16("MD5", data); }

Block16 Sha3_224Prefix(std::span<const uint8_t> data) { return DigestPrefix16("SHA3-224", data); }

Block16 AesCmac(const Block16& key, std::span<const uint8_t> data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  Block16 out{};
  size_t out_len = 0;
  // The chain stops at the first failure, so a null context is never used; both free calls below
  // accept null.
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &out_len, out.size()) == 1 && out_len == 16;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) throw std::runtime_error("CMAC failed");
  return out;
}

void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("random failed");
}

bool EqualConstTime(const Block16& a, const Block16& b) { return CRYPTO_memcmp(a.data(), b.data(), 16) == 0; }

void Cleanse(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace hsmemu::crypto
