// The DES computations the library makes itself (the ISO 9797-1 MAC and the check of key parts), on
// OpenSSL's triple DES: single DES is triple DES with three equal keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo::pay {

// One 8-byte block through DES (8-byte key), two-key (16) or three-key (24) triple DES. False when
// the key length is none of these or OpenSSL fails.
bool DesBlock(const uint8_t *key, size_t key_len, bool encrypt, const uint8_t in[8], uint8_t out[8]);

// The key check value: the first 3 bytes of the encryption of eight zero bytes.
bool KeyCheckValue(const uint8_t *key, size_t key_len, uint8_t kcv[3]);

}  // namespace qelvo::pay
