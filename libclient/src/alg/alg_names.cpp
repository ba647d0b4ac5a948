// Algorithm names for log fields.
#include "alg/alg_names.h"

#include <cstring>

#include "log.h"
#include "qelvo/alg.h"

namespace qelvo {

// Turns numeric algorithm ids into the short names used in log fields. Two constant tables, one
// for hashes and one for key algorithms, are searched from the top by one shared look-up that
// gives null for an id without a row. The buffer-filling functions sit on top of it: they first
// ask whether the log writes at the given level, then search and copy the name into the caller's
// buffer. The tables never change, so a search needs no lock.
const AlgNameRow *HashAlgNameTable(size_t *count) {
  static const AlgNameRow kRows[] = {
      {"identity-func", ALG_IDENTITY_FUNC}, {"md5", ALG_MD5},           {"sha1", ALG_SHA1},
      {"sha224", ALG_SHA2_224},             {"sha256", ALG_SHA2_256},   {"sha384", ALG_SHA2_384},
      {"sha512", ALG_SHA2_512},             {"sha3-224", ALG_SHA3_224}, {"sha3-256", ALG_SHA3_256},
      {"sha3-384", ALG_SHA3_384},           {"sha3-512", ALG_SHA3_512}};
  if (count) *count = sizeof(kRows) / sizeof(kRows[0]);
  return kRows;
}

const AlgNameRow *KeyAlgNameTable(size_t *count) {
  // Row order matters: the search stops at the first match, so where two rows carry the same id,
  // swapping them changes the name that is logged. A further name for an id already listed goes
  // below the first.
  static const AlgNameRow kRows[] = {
      {"des", ALG_DES},
      {"desx", ALG_DESX},
      {"3des112", ALG_3DES_112},
      {"3des168", ALG_3DES_168},
      {"aes128", ALG_AES_128},
      {"aes192", ALG_AES_192},
      {"aes256", ALG_AES_256},
      {"arc4", ALG_ARC4},
      {"rsa512", ALG_RSA_512},
      {"rsa1024", ALG_RSA_1024},
      {"rsa1152", ALG_RSA_1152},
      {"rsa1408", ALG_RSA_1408},
      {"rsa1984", ALG_RSA_1984},
      {"rsa2048", ALG_RSA_2048},
      {"rsa4096", ALG_RSA_4096},
      {"rsa8192", ALG_RSA_8192},
      {"rsa2304", ALG_RSA_2304},
      {"rsa2560", ALG_RSA_2560},
      {"rsa2816", ALG_RSA_2816},
      {"rsa3072", ALG_RSA_3072},
      {"ecc_secp112r1", ALG_ECC_SECP112R1},
      {"ecc_secp112r2", ALG_ECC_SECP112R2},
      {"ecc_secp128r1", ALG_ECC_SECP128R1},
      {"ecc_secp128r2", ALG_ECC_SECP128R2},
      {"ecc_secp160k1", ALG_ECC_SECP160K1},
      {"ecc_secp160r1", ALG_ECC_SECP160R1},
      {"ecc_secp160r2", ALG_ECC_SECP160R2},
      {"ecc_secp192k1", ALG_ECC_SECP192K1},
      {"ecc_secp192r1", ALG_ECC_SECP192R1},
      {"ecc_secp224k1", ALG_ECC_SECP224K1},
      {"ecc_secp224r1", ALG_ECC_SECP224R1},
      {"ecc_secp256k1", ALG_ECC_SECP256K1},
      {"ecc_secp256r1", ALG_ECC_SECP256R1},
      {"ecc_secp384r1", ALG_ECC_SECP384R1},
      {"ecc_secp521r1", ALG_ECC_SECP521R1},
      {"ecc_x9_62_prime192v1", ALG_ECC_X9_62_PRIME192V1},
      {"ecc_x9_62_prime192v2", ALG_ECC_X9_62_PRIME192V2},
      {"ecc_x9_62_prime192v3", ALG_ECC_X9_62_PRIME192V3},
      {"ecc_x9_62_prime239v1", ALG_ECC_X9_62_PRIME239V1},
      {"ecc_x9_62_prime239v2", ALG_ECC_X9_62_PRIME239V2},
      {"ecc_x9_62_prime239v3", ALG_ECC_X9_62_PRIME239V3},
      {"ecc_x9_62_prime256v1", ALG_ECC_X9_62_PRIME256V1},
      {"ec_Ed25519", ALG_EC_ED25519},
      {"ec_Ed448", ALG_EC_ED448},
      {"ec_X25519", ALG_EC_X25519},
      {"ec_X448", ALG_EC_X448}};
  if (count) *count = sizeof(kRows) / sizeof(kRows[0]);
  return kRows;
}

// Linear scan, at most 46 comparisons with the tables here; with a count of 0 the loop is skipped
// and rows is not read.
const char *AlgNameTableFind(const AlgNameRow *rows, size_t count, uint32_t id) {
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].id == id) return rows[i].name;
  }
  return nullptr;
}

const char *FindHashAlgName(uint32_t hash_id) {
  size_t count = 0;
  const AlgNameRow *rows = HashAlgNameTable(&count);
  return AlgNameTableFind(rows, count, hash_id);
}

const char *FindKeyAlgName(uint32_t alg_id) {
  size_t count = 0;
  const AlgNameRow *rows = KeyAlgNameTable(&count);
  return AlgNameTableFind(rows, count, alg_id);
}

namespace {

char *CopyName(const char *name, char *buf) {
  // A null name means the look-up found no row; it becomes an empty string, so the buffer is
  // terminated either way.
  if (name == nullptr) {
    buf[0] = '\0';
  } else {
    std::memcpy(buf, name, std::strlen(name) + 1);  // every name fits ALG_NAME_MAX
  }
  return buf;
}

}  // namespace

// With the log below `level` there is no search: the name would not be written anywhere.
char *HashAlgName(int32_t alg_id, char *buf, int level) {
  // On this early return the buffer keeps whatever it held, so a caller must not read it as a name
  // unless the log is on at this level.
  if (buf == nullptr || !LogEnabled(level)) return buf;
  return CopyName(FindHashAlgName(static_cast<uint32_t>(alg_id)), buf);
}

char *KeyAlgName(int32_t alg_id, char *buf, int level) {
  if (buf == nullptr || !LogEnabled(level)) return buf;
  return CopyName(FindKeyAlgName(static_cast<uint32_t>(alg_id)), buf);
}

}  // namespace qelvo
