// RSA operations split between the library and the HSM: the library builds and removes the PKCS #1
// v1.5 block, the HSM applies the bare RSA operation to a modulus-sized block.
//
//   request 7  private key, by the key's object name: {7, field + n * k}, bit 31 of the length word
//              for a 50-byte name field; the name field, then n blocks of k bytes. Reply: n results.
//   request 8  public key sent in the request: {8, key length + data length + 4}: uint16 data length,
//              the data, uint16 key length, the PKCS #1 RSAPublicKey DER. Reply: the result.
//
// Each operation takes a key handle; k is the handle's key length (the modulus length). Block types
// and the raw selector are those of rsa_padding.h.
#pragma once

#include <cstdint>

#include "qelvolib.h"

namespace qelvo {

// Modulus sizes that request 8 carries (bytes).
bool IsRsaModulusSize(uint32_t len);

// Request 7. Normal form: `buffer` holds n * k bytes and receives the results. Batch form: `buffer`
// starts with kBatchRoom bytes of room for the header and the 50-byte name, then the blocks; the
// results replace the blocks.
constexpr uint32_t kBatchRoom = 58;
int32_t Mod_Core_Asym_Enc(SESSION_CTX *session, const char *object_id, uint32_t k, uint32_t n, uint8_t *buffer,
                          bool batch);

// Request 8 on `data_len` bytes (a modulus size), the result replacing them.
int32_t RSAPublic(SESSION_CTX *session, const uint8_t *key_der, uint32_t key_len, uint8_t *data, uint32_t data_len);

// Private-key operations (request 7). `data` is a buffer of `buffer_len` bytes holding *data_len bytes
// of input; the k-byte result replaces it and *data_len becomes k.
//   RSAPrivateEncrypt: block type 1 (with the DigestInfo prefix of `hash_kind`) or raw (exactly k bytes).
//     A null `data` stores k in *data_len and returns 0.
//   RSAPrivateDecrypt: k bytes in; block type 2 removed, or raw.
int32_t RSAPrivateEncrypt(KEY_CTX *key, int type, uint8_t *data, uint32_t *data_len, uint32_t buffer_len,
                          uint32_t hash_kind);
int32_t RSAPrivateDecrypt(KEY_CTX *key, int type, uint8_t *data, uint32_t *data_len);

// Public-key operations (request 8), with the handle's own public key or, for a private-key handle,
// the public key exported from the HSM (kept in the handle afterwards).
//   RSAPublicEncrypt: block type 2 or raw (exactly k bytes). A null `data` stores k and returns 0.
//   RSAPublicDecrypt: a modulus-sized block in; block type 1 (with the prefix of `hash_kind`) removed,
//     or raw.
int32_t RSAPublicEncrypt(KEY_CTX *key, int type, uint8_t *data, uint32_t *data_len, uint32_t buffer_len);
int32_t RSAPublicDecrypt(KEY_CTX *key, int type, uint8_t *data, uint32_t *data_len, uint32_t hash_kind);

}  // namespace qelvo
