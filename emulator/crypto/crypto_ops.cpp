/*
 * Maps wire hash ids to OpenSSL digests and runs unpadded RSA for the hash, cipher and signature
 * handlers. The two public RSA functions share one helper and differ only in the key half used.
 * Failures leave as a thrown Refusal, except for an unknown hash id, which comes back as null or
 * length 0 for the caller to refuse.
 */
#include "crypto/crypto_ops.h"

#include <openssl/rsa.h>

#include <memory>

#include "core/registry.h"
#include "core/session.h"

namespace hsmemu::crypto_ops {
namespace {

// Indexed directly by hash id, so the order of the names is part of the protocol. Slot 0 stays
// null, as does a digest that OpenSSL cannot fetch.
struct DigestTable {
  const EVP_MD* md[12] = {};
  DigestTable() {
    static const char* const kNames[12] = {nullptr,    "MD5",      "SHA1",     "MD5-SHA1", "SHA2-256", "SHA2-384",
                                           "SHA2-512", "SHA2-224", "SHA3-224", "SHA3-256", "SHA3-384", "SHA3-512"};
    for (int i = 1; i < 12; ++i) md[i] = EVP_MD_fetch(nullptr, kNames[i], nullptr);  // kept for the process's life
  }
};

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

std::vector<uint8_t> RsaRaw(EVP_PKEY* key, std::span<const uint8_t> block, bool private_op) {
  const int k = EVP_PKEY_get_size(key);
  if (k <= 0 || block.size() != static_cast<size_t>(k)) throw Refusal(code::kInvalidPayload);
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx) throw Refusal(code::kCannotAllocRes);
  // Without padding, decryption is plain m^d mod n, so it also serves raw signing.
  int ok = private_op ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) throw Refusal(code::kOperationFailed);
  std::vector<uint8_t> out(static_cast<size_t>(k));
  size_t out_len = out.size();
  ok = private_op ? EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, block.data(), block.size())
                  : EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, block.data(), block.size());
  if (ok != 1) throw Refusal(code::kDataGreaterThanModulus);  // the only input a raw operation refuses
  // The result is a number below the modulus, written at full width.
  if (out_len < out.size()) {
    // With k = 256 and out_len = 254, two zeros go in front, giving 258 bytes; the resize then
    // drops the two unused bytes at the end.
    out.insert(out.begin(), out.size() - out_len, 0);
    out.resize(static_cast<size_t>(k));
  }
  return out;
}

}  // namespace

const EVP_MD* DigestOf(uint32_t hash_id) {
  static DigestTable table;
  // The range test must come before the indexing, since handlers pass a request byte that can be
  // as high as 255.
  return hash_id >= 1 && hash_id <= 11 ? table.md[hash_id] : nullptr;
}

uint32_t DigestLength(uint32_t hash_id) {
  const EVP_MD* md = DigestOf(hash_id);
  return md ? static_cast<uint32_t>(EVP_MD_get_size(md)) : 0;
}

std::string ReadName(ByteReader& reader, size_t width) { return reader.FixedText(width); }

objects::Object UsePrivateKey(Session& session, const std::string& name, objects::Family family) {
  objects::Object obj = objects::Store(session).UseForCrypto(session.user(), name);
  const objects::AlgInfo info = objects::LookupAlg(obj.alg_id);
  // Handlers use material->pkey() on the result without testing it, so both null checks must stay
  // here.
  if (info.family != family || !obj.material || obj.material->pkey() == nullptr) throw Refusal(code::kInvalidKey);
  return obj;
}

std::vector<uint8_t> RsaPrivateRaw(EVP_PKEY* key, std::span<const uint8_t> block) { return RsaRaw(key, block, true); }

std::vector<uint8_t> RsaPublicRaw(EVP_PKEY* key, std::span<const uint8_t> block) { return RsaRaw(key, block, false); }

}  // namespace hsmemu::crypto_ops
