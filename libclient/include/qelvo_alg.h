/*
 * qelvo_alg.h - algorithm identifiers of the HSM client suite and the small routines that sort them
 * into families and give their sizes.
 *
 * Every key, hash, MAC and HSM object kind is named by one 32-bit unsigned `alg_id`. The public half
 * of an asymmetric key is the private id with bit 31 set (ALG_PUBLIC(id)); symmetric, hash, MAC and
 * object-kind ids have no public form. Hash ids and key ids are separate name spaces that share small
 * numbers (1 is MD5 as a hash id and DES as a key id): the argument position tells which one is meant.
 *
 * Everything here is a pure inline function, so the library, the console and the PKCS #11 provider
 * compile the same families into themselves. The header is valid C99 and C++.
 */
#ifndef QELVO_ALG_H
#define QELVO_ALG_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* ------------------------------------------------------------------------------------------------
 * Key identifiers
 * ---------------------------------------------------------------------------------------------- */
#define ALG_PUBLIC_KEY_FLAG 0x80000000u
#define ALG_PUBLIC(id) ((uint32_t)(id) | ALG_PUBLIC_KEY_FLAG)

/* Symmetric keys. */
#define ALG_DES 1u
#define ALG_3DES_112 2u
#define ALG_3DES_168 3u
#define ALG_AES_128 7u
#define ALG_AES_192 8u
#define ALG_AES_256 9u
#define ALG_ARC4 10u
#define ALG_DESX 91u

/* RSA keys (the number is the modulus size in bits). */
#define ALG_RSA_512 4u
#define ALG_RSA_1024 5u
#define ALG_RSA_2048 6u
#define ALG_RSA_4096 11u
#define ALG_RSA_1152 121u
#define ALG_RSA_1408 122u
#define ALG_RSA_1984 123u
#define ALG_RSA_8192 124u
#define ALG_RSA_2304 126u
#define ALG_RSA_2560 127u
#define ALG_RSA_2816 128u
#define ALG_RSA_3072 129u

/* Elliptic-curve keys: SEC 2 curves. */
#define ALG_ECC_SECP112R1 18u
#define ALG_ECC_SECP112R2 19u
#define ALG_ECC_SECP128R1 20u
#define ALG_ECC_SECP128R2 21u
#define ALG_ECC_SECP160K1 22u
#define ALG_ECC_SECP160R1 23u
#define ALG_ECC_SECP160R2 24u
#define ALG_ECC_SECP192K1 25u
#define ALG_ECC_SECP192R1 26u
#define ALG_ECC_SECP224K1 27u
#define ALG_ECC_SECP224R1 28u
#define ALG_ECC_SECP256K1 29u
#define ALG_ECC_SECP256R1 30u
#define ALG_ECC_SECP384R1 31u
#define ALG_ECC_SECP521R1 32u
/* X9.62 curves (prime192v1 and prime256v1 are the SEC 2 curves 26 and 30). */
#define ALG_ECC_X9_62_PRIME192V1 26u
#define ALG_ECC_X9_62_PRIME256V1 30u
#define ALG_ECC_X9_62_PRIME192V2 33u
#define ALG_ECC_X9_62_PRIME192V3 34u
#define ALG_ECC_X9_62_PRIME239V1 35u
#define ALG_ECC_X9_62_PRIME239V2 36u
#define ALG_ECC_X9_62_PRIME239V3 37u
/* Brainpool curves. */
#define ALG_ECC_BRAINPOOL_P160R1 38u
#define ALG_ECC_BRAINPOOL_P160T1 39u
#define ALG_ECC_BRAINPOOL_P192R1 40u
#define ALG_ECC_BRAINPOOL_P192T1 41u
#define ALG_ECC_BRAINPOOL_P224R1 42u
#define ALG_ECC_BRAINPOOL_P224T1 43u
#define ALG_ECC_BRAINPOOL_P256R1 44u
#define ALG_ECC_BRAINPOOL_P256T1 45u
#define ALG_ECC_BRAINPOOL_P320R1 46u
#define ALG_ECC_BRAINPOOL_P320T1 47u
#define ALG_ECC_BRAINPOOL_P384R1 48u
#define ALG_ECC_BRAINPOOL_P384T1 49u
#define ALG_ECC_BRAINPOOL_P512R1 50u
#define ALG_ECC_BRAINPOOL_P512T1 51u

/* Edwards (EdDSA) and Montgomery (XDH) keys. */
#define ALG_EC_ED25519 201u
#define ALG_EC_ED448 202u
#define ALG_EC_X25519 203u
#define ALG_EC_X448 204u

/* HMAC keys. */
#define ALG_HMAC_MD5 92u
#define ALG_HMAC_SHA1 93u
#define ALG_HMAC_SHA2_256 94u
#define ALG_HMAC_SHA2_384 95u
#define ALG_HMAC_SHA2_512 96u
#define ALG_HMAC_SHA2_224 97u
#define ALG_HMAC_SHA3_224 98u
#define ALG_HMAC_SHA3_256 99u
#define ALG_HMAC_SHA3_384 100u
#define ALG_HMAC_SHA3_512 101u

/* CMAC: over AES (16-byte block) and over the DES family (8-byte block). */
#define ALG_CMAC_AES 250u
#define ALG_CMAC_DES 251u

/* HSM object kinds. */
#define ALG_OBJ_FILE 12u
#define ALG_OBJ_X509 13u
#define ALG_OBJ_PKCS7 14u
#define ALG_OBJ_CRL 15u
#define ALG_OBJ_HOTP 16u
#define ALG_OBJ_GO3 17u
#define ALG_OBJ_MAP 90u
#define ALG_OBJ_PKCS11_MAP 120u
#define ALG_OBJ_MAP_E 125u

/* Public-key objects kept in the HSM. */
#define ALG_OBJ_PUBKEY 350u
#define ALG_OBJ_RSA_PUBKEY 351u
#define ALG_OBJ_ECC_PUBKEY 352u
#define ALG_OBJ_SPKI_RSA_PUBKEY 353u
#define ALG_OBJ_EDDSA_PUBKEY 354u
#define ALG_OBJ_XDH_PUBKEY 355u

/* ------------------------------------------------------------------------------------------------
 * Hash identifiers (a name space of their own)
 * ---------------------------------------------------------------------------------------------- */
#define ALG_MD5 1u
#define ALG_SHA1 2u
#define ALG_SSL3_SHA_MD5 3u
#define ALG_SHA2_256 4u
#define ALG_SHA2_384 5u
#define ALG_SHA2_512 6u
#define ALG_SHA2_224 7u
#define ALG_SHA3_224 8u
#define ALG_SHA3_256 9u
#define ALG_SHA3_384 10u
#define ALG_SHA3_512 11u
#define ALG_IDENTITY_FUNC 255u

/* Longest name of the log name tables below, with its NUL; buffers for HashAlgName and KeyAlgName
 * must hold at least this many bytes. */
#define ALG_NAME_MAX 32

/* ------------------------------------------------------------------------------------------------
 * Classification: each (alg_id) -> bool
 * ---------------------------------------------------------------------------------------------- */
static inline uint32_t AlgBaseId(uint32_t alg_id) { return alg_id & ~ALG_PUBLIC_KEY_FLAG; }
static inline bool AlgIsPublicForm(uint32_t alg_id) { return (alg_id & ALG_PUBLIC_KEY_FLAG) != 0; }

static inline bool IsHashAlg(uint32_t alg_id) { return alg_id >= 1 && alg_id <= 11; }
static inline bool IsSha2Hash(uint32_t alg_id) { return alg_id >= 4 && alg_id <= 7; }
static inline bool IsSha3Hash(uint32_t alg_id) { return alg_id >= 8 && alg_id <= 11; }
static inline bool IsIdentityHash(uint32_t alg_id) { return alg_id == 255; }
static inline bool IsHmacAlg(uint32_t alg_id) { return alg_id >= 92 && alg_id <= 101; }
static inline bool IsCmacAlg(uint32_t alg_id) { return alg_id == 250 || alg_id == 251; }

static inline bool IsDesFamilyAlg(uint32_t alg_id) {
  return alg_id == 1 || alg_id == 2 || alg_id == 3 || alg_id == 91;
}
static inline bool Is3DesAlg(uint32_t alg_id) { return alg_id == 2 || alg_id == 3; }
static inline bool IsAesAlg(uint32_t alg_id) { return alg_id >= 7 && alg_id <= 9; }
static inline bool IsSymmetricAlg(uint32_t alg_id) {
  return IsDesFamilyAlg(alg_id) || IsAesAlg(alg_id) || alg_id == 10;
}

static inline bool IsRsaAlg(uint32_t alg_id) {
  return (alg_id >= 4 && alg_id <= 6) || alg_id == 11 || (alg_id >= 121 && alg_id <= 124) ||
         (alg_id >= 126 && alg_id <= 129);
}
static inline bool IsRsaPublicAlg(uint32_t alg_id) {
  return AlgIsPublicForm(alg_id) && IsRsaAlg(AlgBaseId(alg_id));
}

static inline bool IsBrainpoolAlg(uint32_t alg_id) { return alg_id >= 38 && alg_id <= 51; }
static inline bool IsEcAlg(uint32_t alg_id) { return alg_id >= 18 && alg_id <= 51; }
static inline bool IsBrainpoolPublicAlg(uint32_t alg_id) {
  return alg_id >= 0x80000026u && alg_id <= 0x80000033u;
}
static inline bool IsEcPublicAlg(uint32_t alg_id) {
  return alg_id >= 0x80000012u && alg_id <= 0x80000033u;
}

static inline bool IsEdDsaAlg(uint32_t alg_id) { return alg_id == 201 || alg_id == 202; }
static inline bool IsXdhAlg(uint32_t alg_id) { return alg_id == 203 || alg_id == 204; }
static inline bool IsEdXAlg(uint32_t alg_id) { return alg_id >= 201 && alg_id <= 204; }
static inline bool IsEdDsaPublicAlg(uint32_t alg_id) {
  return alg_id == 0x800000C9u || alg_id == 0x800000CAu;
}
static inline bool IsXdhPublicAlg(uint32_t alg_id) {
  return alg_id == 0x800000CBu || alg_id == 0x800000CCu;
}
static inline bool IsEdDsaKeyAlg(uint32_t alg_id) {
  return IsEdDsaAlg(alg_id) || IsEdDsaPublicAlg(alg_id);
}
static inline bool IsEdXPublicAlg(uint32_t alg_id) {
  return IsEdDsaPublicAlg(alg_id) || IsXdhPublicAlg(alg_id);
}
static inline bool IsEcOrEdXAlg(uint32_t alg_id) { return IsEcAlg(alg_id) || IsEdXAlg(alg_id); }
static inline bool IsEcOrEdDsaPublicAlg(uint32_t alg_id) {
  return IsEcPublicAlg(alg_id) || IsEdDsaPublicAlg(alg_id);
}

static inline bool IsRsaPubKeyObject(uint32_t alg_id) { return alg_id == 351 || alg_id == 353; }
static inline bool IsEdXPubKeyObject(uint32_t alg_id) { return alg_id == 354 || alg_id == 355; }
static inline bool IsNonRsaPubKeyObject(uint32_t alg_id) {
  return alg_id == 352 || IsEdXPubKeyObject(alg_id);
}
static inline bool IsPubKeyObject(uint32_t alg_id) { return alg_id >= 350 && alg_id <= 355; }

static inline bool IsAsymSignAlg(uint32_t alg_id) {
  return IsEcAlg(alg_id) || IsRsaAlg(alg_id) || IsEdDsaAlg(alg_id);
}
static inline bool IsAsymSignPublicAlg(uint32_t alg_id) {
  return IsRsaPublicAlg(alg_id) || IsEcPublicAlg(alg_id) || IsEdDsaPublicAlg(alg_id);
}
static inline bool IsSignatureAlg(uint32_t alg_id) {
  return IsAsymSignAlg(alg_id) || IsAsymSignPublicAlg(alg_id);
}
static inline bool IsRsaEcOrXdhAlg(uint32_t alg_id) {
  return IsRsaAlg(alg_id) || IsEcAlg(alg_id) || IsXdhAlg(alg_id);
}
/* Every private RSA, EC, EdDSA and XDH id. */
static inline bool IsAsymPrivateAlg(uint32_t alg_id) {
  return IsAsymSignAlg(alg_id) || IsRsaEcOrXdhAlg(alg_id);
}

static inline bool IsRsaFamilyAlg(uint32_t alg_id) {
  return IsRsaAlg(alg_id) || IsRsaPublicAlg(alg_id) || IsRsaPubKeyObject(alg_id);
}
static inline bool IsEcFamilyAlg(uint32_t alg_id) {
  return IsEcAlg(alg_id) || IsEcPublicAlg(alg_id) || alg_id == 352;
}
static inline bool IsEdXFamilyAlg(uint32_t alg_id) {
  return IsEdXAlg(alg_id) || IsEdXPublicAlg(alg_id) || IsEdXPubKeyObject(alg_id);
}
static inline bool IsEllipticFamilyAlg(uint32_t alg_id) {
  return IsEcFamilyAlg(alg_id) || IsEdXFamilyAlg(alg_id);
}

/* RSA padding codes of a key: 0 none, 4 PKCS #1 v1.5, 5 PSS, 6 X9.31. Symmetric padding codes:
 * 0 none, 1 PKCS #5, 2 zeros. */
static inline bool IsRsaPaddingCode(uint32_t padding) {
  return padding == 0 || padding == 4 || padding == 5 || padding == 6;
}
static inline bool IsPaddingValidForAlg(uint32_t alg_id, uint32_t padding) {
  return (IsSymmetricAlg(alg_id) && padding <= 2) ||
         (IsRsaFamilyAlg(alg_id) && IsRsaPaddingCode(padding));
}

/* ------------------------------------------------------------------------------------------------
 * Sizes in bytes: each (alg_id) -> length, 0 for ids outside the routine's set
 * ---------------------------------------------------------------------------------------------- */
static inline uint32_t GetDesKeyLength(uint32_t alg_id) {
  switch (alg_id) {
    case 1: return 8;
    case 2: return 16;
    case 3:
    case 91: return 24;
    default: return 0;
  }
}

static inline uint32_t GetAesKeyLength(uint32_t alg_id) {
  switch (alg_id) {
    case 7: return 16;
    case 8: return 24;
    case 9: return 32;
    default: return 0;
  }
}

static inline uint32_t GetArc4KeyLength(uint32_t alg_id) { return alg_id == 10 ? 16 : 0; }

/* Modulus length, for the private id and its public form alike. */
static inline uint32_t GetRsaModulusLength(uint32_t alg_id) {
  switch (AlgBaseId(alg_id)) {
    case 4: return 64;
    case 5: return 128;
    case 6: return 256;
    case 11: return 512;
    case 121: return 144;
    case 122: return 176;
    case 123: return 248;
    case 124: return 1024;
    case 126: return 288;
    case 127: return 320;
    case 128: return 352;
    case 129: return 384;
    default: return 0;
  }
}

/* Edwards and Montgomery key length, for the private id and its public form alike. */
static inline uint32_t GetEdXKeyLength(uint32_t alg_id) {
  switch (AlgBaseId(alg_id)) {
    case 201:
    case 203: return 32;
    case 202:
    case 204: return 56;
    default: return 0;
  }
}

/* Size of one curve coordinate (also of r and of s in an ECDSA signature), for the private id and
 * its public form alike. */
static inline uint32_t GetEcFieldLength(uint32_t alg_id) {
  switch (AlgBaseId(alg_id)) {
    case 18: case 19: return 14;
    case 20: case 21: return 16;
    case 22: case 23: case 24: case 38: case 39: return 20;
    case 25: case 26: case 33: case 34: case 40: case 41: return 24;
    case 27: case 28: case 42: case 43: return 28;
    case 35: case 36: case 37: return 30;
    case 29: case 30: case 44: case 45: return 32;
    case 46: case 47: return 40;
    case 31: case 48: case 49: return 48;
    case 50: case 51: return 64;
    case 32: return 66;
    default: return 0;
  }
}

static inline uint32_t GetHmacDigestLength(uint32_t alg_id) {
  switch (alg_id) {
    case 92: return 16;
    case 93: return 20;
    case 94: return 32;
    case 95: return 48;
    case 96: return 64;
    case 97: return 28;
    case 98: return 28;
    case 99: return 32;
    case 100: return 48;
    case 101: return 64;
    default: return 0;
  }
}

static inline uint32_t GetCipherBlockLength(uint32_t alg_id) {
  if (IsDesFamilyAlg(alg_id) || alg_id == 10) return 8;
  if (IsAesAlg(alg_id)) return 16;
  return 0;
}

static inline uint32_t GetMacBlockLength(uint32_t alg_id) {
  if (IsDesFamilyAlg(alg_id) || alg_id == 251) return 8;
  if (IsAesAlg(alg_id) || alg_id == 250) return 16;
  return 0;
}

static inline uint32_t GetMacLength(uint32_t alg_id) {
  uint32_t len = GetHmacDigestLength(alg_id);
  return len != 0 ? len : GetMacBlockLength(alg_id);
}

/* Digest length of a hash id (identity 255 has none). */
static inline uint32_t GetHashSize(uint32_t hash_id) {
  switch (hash_id) {
    case 1: return 16;
    case 2: return 20;
    case 3: return 36;
    case 4: case 9: return 32;
    case 5: case 10: return 48;
    case 6: case 11: return 64;
    case 7: case 8: return 28;
    default: return 0;
  }
}

/* Key length of any key id: the one non-zero answer of the routines above (their sets are
 * disjoint). */
static inline uint32_t GetAlgKeyLength(uint32_t alg_id) {
  uint32_t len;
  if ((len = GetEcFieldLength(alg_id)) != 0) return len;
  if ((len = GetRsaModulusLength(alg_id)) != 0) return len;
  if ((len = GetHmacDigestLength(alg_id)) != 0) return len;
  if ((len = GetEdXKeyLength(alg_id)) != 0) return len;
  if ((len = GetDesKeyLength(alg_id)) != 0) return len;
  if ((len = GetAesKeyLength(alg_id)) != 0) return len;
  return GetArc4KeyLength(alg_id);
}

/* ------------------------------------------------------------------------------------------------
 * Padding on the wire and key blob type names
 * ---------------------------------------------------------------------------------------------- */

/* RSA signature padding of a key to its wire value: 0 -> 1, 4 -> 2, 5 -> 3, 6 -> 4, others -> 0. */
static inline uint32_t MapRsaSignPadding(uint32_t padding) {
  switch (padding) {
    case 0: return 1;
    case 4: return 2;
    case 5: return 3;
    case 6: return 4;
    default: return 0;
  }
}

/* Name of a key blob type (1 to 15); "Unknown" for 0 and every other value. */
static inline const char *GetBlobTypeName(uint32_t blob_type) {
  static const char *const kNames[16] = {
      "Unknown",           "PRIVATEKEY_BLOB",        "PUBLICKEY_BLOB",
      "SIMPLE_BLOB_PKCS1", "PLAINTEXTKEY_BLOB",      "RAW_BLOB",
      "HOTP_BLOB",         "SIMPLE_BLOB_OAEP",       "PUBLICKEY_BLOB_X509",
      "SYM_WRAPPED_KEY_BLOB", "OPAQUE_BLOB",         "PUBLICKEY_BLOB_HSM",
      "PUBLICKEY_RSA_PARTS_HSM", "PRIVATEKEY_BLOB_P8", "PRIVATEKEY_BLOB_STRICT",
      "SYM_WRAPPED_KEY_BLOB_P11"};
  return blob_type < 16 ? kNames[blob_type] : kNames[0];
}

/* ------------------------------------------------------------------------------------------------
 * Name tables of the library log: rows {name, id} in their fixed order. A look-up takes the first
 * row with the id, so 26 is "ecc_secp192r1" and 30 "ecc_secp256r1". Public ids, HMAC, CMAC,
 * Brainpool and object ids have no name here.
 * ---------------------------------------------------------------------------------------------- */
typedef struct AlgNameRow {
  const char *name;
  uint32_t id;
} AlgNameRow;

/* The 11 hash rows; *count receives the number of rows when count is not null. */
static inline const AlgNameRow *HashAlgNameTable(size_t *count) {
  static const AlgNameRow kRows[] = {
      {"identity-func", 255}, {"md5", 1},       {"sha1", 2},      {"sha224", 7},
      {"sha256", 4},          {"sha384", 5},    {"sha512", 6},    {"sha3-224", 8},
      {"sha3-256", 9},        {"sha3-384", 10}, {"sha3-512", 11}};
  if (count) *count = sizeof(kRows) / sizeof(kRows[0]);
  return kRows;
}

/* The 46 key-algorithm rows; *count receives the number of rows when count is not null. */
static inline const AlgNameRow *KeyAlgNameTable(size_t *count) {
  static const AlgNameRow kRows[] = {
      {"des", 1},
      {"desx", 91},
      {"3des112", 2},
      {"3des168", 3},
      {"aes128", 7},
      {"aes192", 8},
      {"aes256", 9},
      {"arc4", 10},
      {"rsa512", 4},
      {"rsa1024", 5},
      {"rsa1152", 121},
      {"rsa1408", 122},
      {"rsa1984", 123},
      {"rsa2048", 6},
      {"rsa4096", 11},
      {"rsa8192", 124},
      {"rsa2304", 126},
      {"rsa2560", 127},
      {"rsa2816", 128},
      {"rsa3072", 129},
      {"ecc_secp112r1", 18},
      {"ecc_secp112r2", 19},
      {"ecc_secp128r1", 20},
      {"ecc_secp128r2", 21},
      {"ecc_secp160k1", 22},
      {"ecc_secp160r1", 23},
      {"ecc_secp160r2", 24},
      {"ecc_secp192k1", 25},
      {"ecc_secp192r1", 26},
      {"ecc_secp224k1", 27},
      {"ecc_secp224r1", 28},
      {"ecc_secp256k1", 29},
      {"ecc_secp256r1", 30},
      {"ecc_secp384r1", 31},
      {"ecc_secp521r1", 32},
      {"ecc_x9_62_prime192v1", 26},
      {"ecc_x9_62_prime192v2", 33},
      {"ecc_x9_62_prime192v3", 34},
      {"ecc_x9_62_prime239v1", 35},
      {"ecc_x9_62_prime239v2", 36},
      {"ecc_x9_62_prime239v3", 37},
      {"ecc_x9_62_prime256v1", 30},
      {"ec_Ed25519", 201},
      {"ec_Ed448", 202},
      {"ec_X25519", 203},
      {"ec_X448", 204}};
  if (count) *count = sizeof(kRows) / sizeof(kRows[0]);
  return kRows;
}

/* Name of the first row with the id, or NULL. */
static inline const char *AlgNameTableFind(const AlgNameRow *rows, size_t count, uint32_t id) {
  size_t i;
  for (i = 0; i < count; ++i) {
    if (rows[i].id == id) return rows[i].name;
  }
  return NULL;
}
static inline const char *FindHashAlgName(uint32_t hash_id) {
  size_t count;
  const AlgNameRow *rows = HashAlgNameTable(&count);
  return AlgNameTableFind(rows, count, hash_id);
}
static inline const char *FindKeyAlgName(uint32_t alg_id) {
  size_t count;
  const AlgNameRow *rows = KeyAlgNameTable(&count);
  return AlgNameTableFind(rows, count, alg_id);
}

/* ------------------------------------------------------------------------------------------------
 * Firmware versions
 * ---------------------------------------------------------------------------------------------- */

/* Dotted version text to a number with three decimal places per component: "3.9.0.2" is
 * 3009000002. The text is read from its last character to its first; each digit fills the next
 * decimal place (up to 10^18, further digits are ignored) and any other character moves on to the
 * next multiple of three places unless it already stands on one, so repeated separators count once
 * ("12..3" is 12003) and a component of more than three digits runs into the next one. Null or
 * empty text gives 0. */
static inline uint64_t ParseVersionNumber(const char *text) {
  uint64_t result = 0;
  uint64_t scale = 1; /* 10^k */
  unsigned k = 0;
  size_t n;
  if (text == NULL) return 0;
  for (n = 0; text[n] != '\0'; ++n) {
  }
  while (n > 0) {
    char c = text[--n];
    if (c >= '0' && c <= '9') {
      if (k <= 18) {
        result += (uint64_t)(c - '0') * scale;
        ++k;
        if (k <= 18) scale *= 10;
      }
    } else if (k % 3 != 0) {
      while (k % 3 != 0) {
        ++k;
        if (k <= 18) scale *= 10;
      }
    }
  }
  return result;
}

/* 0 when a equals b, 1 when b is greater, -1 when b is smaller. */
static inline int CompareVersionNumbers(uint64_t a, uint64_t b) {
  if (a == b) return 0;
  return b > a ? 1 : -1;
}

static inline bool AlgIsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Firmware version of an HSM information text: the text must begin with "Core Crypto Engine " and
 * the version word (up to the first white space, at most 255 characters); a build suffix from the
 * first "-" on is dropped before parsing. Separators match as in a scanf format: a blank matches
 * any run of white space. Only the first `len` bytes are read, up to a NUL. 0 when the text does not
 * begin that way. */
static inline uint64_t ParseHsmInfoFirmwareVersion(const char *text, size_t len) {
  static const char kPrefix[] = "Core Crypto Engine ";
  char word[256];
  size_t pos = 0, w = 0;
  const char *p;
  if (text == NULL) return 0;
  for (p = kPrefix; *p != '\0'; ++p) {
    if (*p == ' ') {
      while (pos < len && text[pos] != '\0' && AlgIsSpace(text[pos])) ++pos;
    } else {
      if (pos >= len || text[pos] != *p) return 0;
      ++pos;
    }
  }
  while (pos < len && text[pos] != '\0' && !AlgIsSpace(text[pos]) && w < sizeof(word) - 1) {
    word[w++] = text[pos++];
  }
  word[w] = '\0';
  for (p = word; *p != '\0'; ++p) {
    if (*p == '-') {
      word[p - word] = '\0';
      break;
    }
  }
  return ParseVersionNumber(word);
}

#endif /* QELVO_ALG_H */
