/*
 * Encrypts and decrypts key bytes under a key-encryption key, using OpenSSL's EVP ciphers for
 * symmetric KEKs and EVP_PKEY operations for RSA ones. Both symmetric directions meet in
 * RunCipher, which settles mode, padding, key length and data length before it sets up a cipher
 * context; both RSA directions take a ready context from RsaContext. Nothing is kept between
 * calls, and failures leave as a thrown Refusal, in several places with a code that depends on the
 * direction. IsSymmetricKek accepts the same algorithm ids that FetchCipher maps to a cipher, so
 * the two lists have to change together.
 */
#include "keyxfer/key_wrap.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "core/registry.h"
#include "objects/kinds.h"

namespace hsmemu::keyxfer {
namespace {

using objects::Family;
using objects::LookupAlg;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The OpenSSL cipher of a symmetric KEK in a mode; null for KEK kinds that have none.
CipherPtr FetchCipher(uint32_t alg_id, uint8_t mode) {
  // Anything but ECB counts as CBC here, so RunCipher has to reject other modes before it calls
  // this.
  const bool ecb = mode == kModeEcb;
  const char* name = nullptr;
  switch (alg_id) {
    case 2: name = ecb ? "DES-EDE-ECB" : "DES-EDE-CBC"; break;
    case 1:  // single DES as three-key 3DES with one key three times (see KekKeyBytes)
    case 3: name = ecb ? "DES-EDE3-ECB" : "DES-EDE3-CBC"; break;
    case 7: name = ecb ? "AES-128-ECB" : "AES-128-CBC"; break;
    case 8: name = ecb ? "AES-192-ECB" : "AES-192-CBC"; break;
    case 9: name = ecb ? "AES-256-ECB" : "AES-256-CBC"; break;
    default: break;
  }
  if (name == nullptr) return CipherPtr(nullptr, EVP_CIPHER_free);
  return CipherPtr(EVP_CIPHER_fetch(nullptr, name, nullptr), EVP_CIPHER_free);
}

// The key bytes for the cipher: single DES, which OpenSSL keeps only in its legacy provider, runs as
// EDE with K1 = K2 = K3, which gives the same result.
std::vector<uint8_t> KekKeyBytes(const objects::Object& kek) {
  // An 8-byte single DES key becomes 24 bytes, the key length of DES-EDE3; one of another length
  // fails the length check in RunCipher.
  const auto& key = kek.material->bytes();
  if (kek.alg_id != 1) return key;
  std::vector<uint8_t> triple;
  for (int i = 0; i < 3; ++i) triple.insert(triple.end(), key.begin(), key.end());
  return triple;
}

std::vector<uint8_t> RunCipher(const objects::Object& kek, const SymmetricWrap& how, std::span<const uint8_t> data,
                               bool encrypt) {
  if (how.mode != kModeEcb && how.mode != kModeCbc) throw Refusal(code::kInvalidOperation);
  if (how.padding > pad::kZeros) throw Refusal(code::kUnknownPadding);
  CipherPtr cipher = FetchCipher(kek.alg_id, how.mode);
  if (!cipher) throw Refusal(code::kInvalidKey);
  const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher.get()));
  std::vector<uint8_t> key = KekKeyBytes(kek);
  // EVP_CipherInit_ex2 gets only a pointer and reads as many bytes as the cipher's key length, so
  // a shorter key would be read past its end.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get()))) {
    OPENSSL_cleanse(key.data(), key.size());
    throw Refusal(code::kInvalidKey);
  }

  std::vector<uint8_t> input(data.begin(), data.end());
  // Zero filling is added only to a partial block: with 8-byte blocks, 10 bytes grow to 10 + 8 - 2
  // = 16, while 16 stay 16.
  if (encrypt && how.padding == pad::kZeros && input.size() % block != 0)
    input.resize(input.size() + block - input.size() % block, 0);
  // Only PKCS #5 encryption may start from a partial block, because the cipher completes it.
  // Ciphertext is whole blocks under any padding.
  if ((!encrypt || how.padding != pad::kPkcs5) && input.size() % block != 0) {
    OPENSSL_cleanse(input.data(), input.size());
    throw Refusal(encrypt ? code::kInvalidPayload : code::kCannotDecryptKey);
  }

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const unsigned char* iv = how.mode == kModeCbc ? how.iv.data() : nullptr;
  // The IV must cover one block even in ECB, where it is not passed on. OpenSSL pads by default,
  // so padding is switched off for "none" and "zeros".
  if (!ctx || how.iv.size() < block ||
      EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), how.padding == pad::kPkcs5 ? 1 : 0) != 1) {
    OPENSSL_cleanse(input.data(), input.size());
    OPENSSL_cleanse(key.data(), key.size());
    throw Refusal(encrypt ? code::kOperationFailed : code::kCannotDecryptKey);
  }
  OPENSSL_cleanse(key.data(), key.size());
  // PKCS #5 adds up to a full block: 16 bytes under AES encrypt to 32. The true length is known
  // only after the final call, as n1 + n2.
  std::vector<uint8_t> out(input.size() + block);
  int n1 = 0;
  int n2 = 0;
  const bool ok = EVP_CipherUpdate(ctx.get(), out.data(), &n1, input.data(), static_cast<int>(input.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
  OPENSSL_cleanse(input.data(), input.size());
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    // A PKCS #5 decryption that fails at the end is a padding that does not check.
    throw Refusal(encrypt ? code::kOperationFailed : code::kPaddingCheckFailed);
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

PkeyCtxPtr RsaContext(EVP_PKEY* kek, uint8_t padding, bool encrypt) {
  if (padding != pad::kPkcs1 && padding != pad::kOaep) throw Refusal(code::kUnknownPadding);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(kek, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
    throw Refusal(code::kInvalidKey);
  const int rsa_padding = padding == pad::kOaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), rsa_padding) != 1) throw Refusal(code::kOperationFailed);
  // OAEP works only if both sides use the same digests, so label hash and MGF1 are both set
  // explicitly to SHA-1.
  if (padding == pad::kOaep &&
      (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1))
    throw Refusal(code::kOperationFailed);
  return ctx;
}

}  // namespace

bool IsSymmetricKek(const objects::Object& kek) {
  const uint32_t id = kek.alg_id;
  return id == 1 || id == 2 || id == 3 || id == 7 || id == 8 || id == 9;
}

// The family alone does not name the algorithm of a public-key object, so the OpenSSL key type is
// tested as well. An object without material or without an EVP_PKEY gives false.
bool IsRsaKek(const objects::Object& kek) {
  EVP_PKEY* pkey = kek.material ? kek.material->pkey() : nullptr;
  const Family family = LookupAlg(kek.alg_id).family;
  return pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA &&
         (family == Family::kRsa || family == Family::kPublic);
}

std::vector<uint8_t> SymmetricEncrypt(const objects::Object& kek, const SymmetricWrap& how,
                                      std::span<const uint8_t> data) {
  return RunCipher(kek, how, data, true);
}

// Zero filling is not removed: 10 bytes wrapped with zeros under an 8-byte-block KEK come back as
// 16, so the caller has to know the real length.
std::vector<uint8_t> SymmetricDecrypt(const objects::Object& kek, const SymmetricWrap& how,
                                      std::span<const uint8_t> data) {
  return RunCipher(kek, how, data, false);
}

std::vector<uint8_t> RsaEncrypt(EVP_PKEY* kek, uint8_t padding, std::span<const uint8_t> data) {
  PkeyCtxPtr ctx = RsaContext(kek, padding, true);
  size_t out_len = 0;
  // The first call, without a buffer, only asks for the output size. A failure of the second is
  // reported as too much data: a 2048-bit key takes at most 245 bytes with PKCS #1 padding and 214
  // with OAEP.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1) throw Refusal(code::kOperationFailed);
  std::vector<uint8_t> out(out_len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1)
    throw Refusal(code::kDataTooLargeForKey);
  out.resize(out_len);
  return out;
}

std::vector<uint8_t> RsaDecrypt(EVP_PKEY* kek, uint8_t padding, std::span<const uint8_t> data) {
  PkeyCtxPtr ctx = RsaContext(kek, padding, false);
  // An RSA ciphertext is exactly as long as the modulus, 256 bytes for 2048 bits. The buffer
  // starts at that size and shrinks to the plaintext length that OpenSSL reports.
  if (data.size() != static_cast<size_t>(EVP_PKEY_get_size(kek))) throw Refusal(code::kCannotDecryptKey);
  std::vector<uint8_t> out(data.size());
  size_t out_len = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1)
    throw Refusal(code::kCannotDecryptKey);
  out.resize(out_len);
  return out;
}

}  // namespace hsmemu::keyxfer
