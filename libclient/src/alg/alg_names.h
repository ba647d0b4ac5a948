// Name tables of the library log: rows {name, id} in their fixed order. A look-up takes the first row
// with the id, so 26 is "ecc_secp192r1" and 30 "ecc_secp256r1". Public ids, HMAC, CMAC, Brainpool and
// object ids have no name here.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest name of the tables, with its NUL; buffers for HashAlgName and KeyAlgName (log.h) must hold
// at least this many bytes.
#define ALG_NAME_MAX 32

namespace qelvo {

struct AlgNameRow {
  const char *name;
  uint32_t id;
};

// The 11 hash rows and the 46 key-algorithm rows; *count receives the number of rows when count is
// not null.
const AlgNameRow *HashAlgNameTable(size_t *count);
const AlgNameRow *KeyAlgNameTable(size_t *count);

// Name of the first row with the id, or null.
const char *AlgNameTableFind(const AlgNameRow *rows, size_t count, uint32_t id);
const char *FindHashAlgName(uint32_t hash_id);
const char *FindKeyAlgName(uint32_t alg_id);

}  // namespace qelvo
