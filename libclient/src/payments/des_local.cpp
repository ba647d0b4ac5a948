// Local DES blocks and key check values (see des_local.h).
#include "payments/des_local.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "qelvo_common/ossl_ptr.h"

namespace qelvo::pay {

// Expands a DES key of any accepted length to the 24 bytes triple DES takes and runs one block
// through OpenSSL; KeyCheckValue takes its three bytes from the same path.
bool DesBlock(const uint8_t *key, size_t key_len, bool encrypt, const uint8_t in[8], uint8_t out[8]) {
  if (key_len != 8 && key_len != 16 && key_len != 24) return false;
  uint8_t k[24];
  for (size_t i = 0; i < 24; ++i) {
    const size_t part = i / 8;
    // A 16-byte key uses part 0 again as part 2: i = 17 reads key[1]. An 8-byte key fills all
    // three parts.
    const size_t from = key_len == 8 ? 0 : (key_len == 16 && part == 2 ? 0 : part);
    k[i] = key[from * 8 + i % 8];
  }
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // With padding left on, a decryption would hold the block back and n would be 0.
  const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out, &n, in, 8) == 1 && n == 8;
  // Runs after a failure too, because k holds the whole key.
  OPENSSL_cleanse(k, sizeof k);
  return ok;
}

bool KeyCheckValue(const uint8_t *key, size_t key_len, uint8_t kcv[3]) {
  const uint8_t zeros[8] = {};
  uint8_t block[8];
  if (!DesBlock(key, key_len, true, zeros, block)) return false;
  for (int i = 0; i < 3; ++i) kcv[i] = block[i];
  return true;
}

}  // namespace qelvo::pay
