// PKCS #1 v1.5 blocks (RFC 8017): building and removing block types 0, 1 and 2, with the optional
// DigestInfo prefix of a hash in front of the data.
#pragma once

#include <cstdint>

#include "qelvolib.h"

namespace qelvo {

// Block types, and the "raw" operation selector of the RSA routines (no block at all).
constexpr int kBlockType0 = 0;
constexpr int kBlockType1 = 1;  // signatures: 0xFF padding
constexpr int kBlockType2 = 2;  // encryption: random non-zero padding
constexpr int kRsaRaw = 3;

// DigestInfo kinds (RSA_HASH_* of the public header): 2 MD5, 3 SHA-1, 4 SHA-256, 5 SHA-384,
// 6 SHA-512, 7 SHA-224; every other value means no prefix.
// The DER prefix of a kind (null and 0 for no prefix).
const uint8_t *DigestInfoPrefix(uint32_t hash_kind, uint32_t *prefix_len);
// Hash alg_id to DigestInfo kind: md5 2, sha1 3, sha256 4, sha384 5, sha512 6, sha224 7, else 0.
uint32_t MapSignHashAlg(uint32_t hash_alg);

// Builds a k-byte block of `block_type` from `data_len` bytes into `out` (`out` may overlap `data`).
// False when the data (with its prefix) does not fit: types 1 and 2 keep at least 8 padding bytes
// (data and prefix at most k - 11), type 0 at least the separator (at most k - 3).
bool DoRSAPadding(int block_type, uint8_t *out, const uint8_t *data, uint32_t data_len, uint32_t k,
                  uint32_t hash_kind);

// Removes a block of `block_type` from the `*data_len` bytes at `data`; on success the message is
// moved to the start of `data` and *data_len is its length. With a hash kind the DigestInfo prefix
// must be present and equal to that kind's prefix; it is removed with the padding. The reason of a
// failure is logged on `session` (which may be null).
bool UndoRSAPadding(const SESSION_CTX *session, int block_type, uint8_t *data, uint32_t *data_len,
                    uint32_t hash_kind);

}  // namespace qelvo
