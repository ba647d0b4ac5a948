// Signature routines shared by the sign exports and the modules that sign for their callers.
#pragma once

#include <cstdint>

#include "qelvolib.h"

namespace qelvo {

// Largest signature of a key: RSA the modulus length, Ed25519 82, Ed448 151, EC keys the curve's
// largest DER signature plus 10; 0 for other keys.
uint32_t GetSignatureMaxLen(uint32_t alg_id);

// Signs `hash` (hash_len bytes of hash alg_id `hash_alg`; for EdDSA keys the whole message with the
// identity id) with the private `key` into `sig` (*sig_len in/out). `flags` are the D_SIGN_* flags.
int32_t SignHash(KEY_CTX *key, uint32_t hash_alg, const uint8_t *hash, uint32_t hash_len, uint8_t *sig,
                 uint32_t *sig_len, uint32_t flags);

}  // namespace qelvo
