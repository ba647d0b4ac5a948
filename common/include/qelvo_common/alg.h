// Algorithm families and sizes: the small routines that sort an `alg_id` (qelvo/alg.h) into its
// family and give its lengths. The library, the console and the engines compile the same routines
// in from here; they live in namespace qelvo so that names such as GetHashSize cannot collide with a
// host program's own.
//
// Key ids and hash ids share small numbers (1 is DES as a key id and MD5 as a hash id): each routine
// says which name space it reads.
#pragma once

#include <cstdint>

#include "qelvo/alg.h"

namespace qelvo {

// ---- Classification: each (alg_id) -> bool -------------------------------------------------------

constexpr uint32_t AlgBaseId(uint32_t alg_id) { return alg_id & ~ALG_PUBLIC_KEY_FLAG; }
constexpr bool AlgIsPublicForm(uint32_t alg_id) { return (alg_id & ALG_PUBLIC_KEY_FLAG) != 0; }

// Hash ids.
constexpr bool IsHashAlg(uint32_t alg_id) { return alg_id >= ALG_MD5 && alg_id <= ALG_SHA3_512; }
constexpr bool IsSha2Hash(uint32_t alg_id) { return alg_id >= ALG_SHA2_256 && alg_id <= ALG_SHA2_224; }
constexpr bool IsSha3Hash(uint32_t alg_id) { return alg_id >= ALG_SHA3_224 && alg_id <= ALG_SHA3_512; }
constexpr bool IsIdentityHash(uint32_t alg_id) { return alg_id == ALG_IDENTITY_FUNC; }

// Key ids.
constexpr bool IsHmacAlg(uint32_t alg_id) { return alg_id >= ALG_HMAC_MD5 && alg_id <= ALG_HMAC_SHA3_512; }
constexpr bool IsCmacAlg(uint32_t alg_id) { return alg_id == ALG_CMAC_AES || alg_id == ALG_CMAC_DES; }

constexpr bool IsDesFamilyAlg(uint32_t alg_id) {
  return alg_id == ALG_DES || alg_id == ALG_3DES_112 || alg_id == ALG_3DES_168 || alg_id == ALG_DESX;
}
constexpr bool Is3DesAlg(uint32_t alg_id) { return alg_id == ALG_3DES_112 || alg_id == ALG_3DES_168; }
constexpr bool IsAesAlg(uint32_t alg_id) { return alg_id >= ALG_AES_128 && alg_id <= ALG_AES_256; }
constexpr bool IsSymmetricAlg(uint32_t alg_id) {
  return IsDesFamilyAlg(alg_id) || IsAesAlg(alg_id) || alg_id == ALG_ARC4;
}

constexpr bool IsRsaAlg(uint32_t alg_id) {
  return (alg_id >= ALG_RSA_512 && alg_id <= ALG_RSA_2048) || alg_id == ALG_RSA_4096 ||
         (alg_id >= ALG_RSA_1152 && alg_id <= ALG_RSA_8192) || (alg_id >= ALG_RSA_2304 && alg_id <= ALG_RSA_3072);
}
constexpr bool IsRsaPublicAlg(uint32_t alg_id) { return AlgIsPublicForm(alg_id) && IsRsaAlg(AlgBaseId(alg_id)); }

constexpr bool IsBrainpoolAlg(uint32_t alg_id) {
  return alg_id >= ALG_ECC_BRAINPOOL_P160R1 && alg_id <= ALG_ECC_BRAINPOOL_P512T1;
}
constexpr bool IsEcAlg(uint32_t alg_id) { return alg_id >= ALG_ECC_SECP112R1 && alg_id <= ALG_ECC_BRAINPOOL_P512T1; }
constexpr bool IsBrainpoolPublicAlg(uint32_t alg_id) {
  return AlgIsPublicForm(alg_id) && IsBrainpoolAlg(AlgBaseId(alg_id));
}
constexpr bool IsEcPublicAlg(uint32_t alg_id) { return AlgIsPublicForm(alg_id) && IsEcAlg(AlgBaseId(alg_id)); }

constexpr bool IsEdDsaAlg(uint32_t alg_id) { return alg_id == ALG_EC_ED25519 || alg_id == ALG_EC_ED448; }
constexpr bool IsXdhAlg(uint32_t alg_id) { return alg_id == ALG_EC_X25519 || alg_id == ALG_EC_X448; }
constexpr bool IsEdXAlg(uint32_t alg_id) { return IsEdDsaAlg(alg_id) || IsXdhAlg(alg_id); }
constexpr bool IsEdDsaPublicAlg(uint32_t alg_id) { return AlgIsPublicForm(alg_id) && IsEdDsaAlg(AlgBaseId(alg_id)); }
constexpr bool IsXdhPublicAlg(uint32_t alg_id) { return AlgIsPublicForm(alg_id) && IsXdhAlg(AlgBaseId(alg_id)); }
constexpr bool IsEdDsaKeyAlg(uint32_t alg_id) { return IsEdDsaAlg(alg_id) || IsEdDsaPublicAlg(alg_id); }
constexpr bool IsEdXPublicAlg(uint32_t alg_id) { return IsEdDsaPublicAlg(alg_id) || IsXdhPublicAlg(alg_id); }
constexpr bool IsEcOrEdXAlg(uint32_t alg_id) { return IsEcAlg(alg_id) || IsEdXAlg(alg_id); }
constexpr bool IsEcOrEdDsaPublicAlg(uint32_t alg_id) { return IsEcPublicAlg(alg_id) || IsEdDsaPublicAlg(alg_id); }

// Public-key object ids.
constexpr bool IsRsaPubKeyObject(uint32_t alg_id) {
  return alg_id == ALG_OBJ_RSA_PUBKEY || alg_id == ALG_OBJ_SPKI_RSA_PUBKEY;
}
constexpr bool IsEdXPubKeyObject(uint32_t alg_id) {
  return alg_id == ALG_OBJ_EDDSA_PUBKEY || alg_id == ALG_OBJ_XDH_PUBKEY;
}
constexpr bool IsNonRsaPubKeyObject(uint32_t alg_id) {
  return alg_id == ALG_OBJ_ECC_PUBKEY || IsEdXPubKeyObject(alg_id);
}
constexpr bool IsPubKeyObject(uint32_t alg_id) { return alg_id >= ALG_OBJ_PUBKEY && alg_id <= ALG_OBJ_XDH_PUBKEY; }

constexpr bool IsAsymSignAlg(uint32_t alg_id) { return IsEcAlg(alg_id) || IsRsaAlg(alg_id) || IsEdDsaAlg(alg_id); }
constexpr bool IsAsymSignPublicAlg(uint32_t alg_id) {
  return IsRsaPublicAlg(alg_id) || IsEcPublicAlg(alg_id) || IsEdDsaPublicAlg(alg_id);
}
constexpr bool IsSignatureAlg(uint32_t alg_id) { return IsAsymSignAlg(alg_id) || IsAsymSignPublicAlg(alg_id); }
constexpr bool IsRsaEcOrXdhAlg(uint32_t alg_id) { return IsRsaAlg(alg_id) || IsEcAlg(alg_id) || IsXdhAlg(alg_id); }
// Every private RSA, EC, EdDSA and XDH id.
constexpr bool IsAsymPrivateAlg(uint32_t alg_id) { return IsAsymSignAlg(alg_id) || IsRsaEcOrXdhAlg(alg_id); }

constexpr bool IsRsaFamilyAlg(uint32_t alg_id) {
  return IsRsaAlg(alg_id) || IsRsaPublicAlg(alg_id) || IsRsaPubKeyObject(alg_id);
}
constexpr bool IsEcFamilyAlg(uint32_t alg_id) {
  return IsEcAlg(alg_id) || IsEcPublicAlg(alg_id) || alg_id == ALG_OBJ_ECC_PUBKEY;
}
constexpr bool IsEdXFamilyAlg(uint32_t alg_id) {
  return IsEdXAlg(alg_id) || IsEdXPublicAlg(alg_id) || IsEdXPubKeyObject(alg_id);
}
constexpr bool IsEllipticFamilyAlg(uint32_t alg_id) { return IsEcFamilyAlg(alg_id) || IsEdXFamilyAlg(alg_id); }

// Padding codes of a key (DKP_PADDING): RSA 0 none, 4 PKCS #1 v1.5, 5 PSS, 6 X9.31; symmetric 0 none,
// 1 PKCS #5, 2 zeros.
constexpr bool IsRsaPaddingCode(uint32_t padding) {
  return padding == 0 || padding == 4 || padding == 5 || padding == 6;
}
constexpr bool IsPaddingValidForAlg(uint32_t alg_id, uint32_t padding) {
  return (IsSymmetricAlg(alg_id) && padding <= 2) || (IsRsaFamilyAlg(alg_id) && IsRsaPaddingCode(padding));
}

// ---- Sizes in bytes: each (alg_id) -> length, 0 for ids outside the routine's set -----------------

constexpr uint32_t GetDesKeyLength(uint32_t alg_id) {
  switch (alg_id) {
    case ALG_DES: return 8;
    case ALG_3DES_112: return 16;
    case ALG_3DES_168:
    case ALG_DESX: return 24;
    default: return 0;
  }
}

constexpr uint32_t GetAesKeyLength(uint32_t alg_id) {
  switch (alg_id) {
    case ALG_AES_128: return 16;
    case ALG_AES_192: return 24;
    case ALG_AES_256: return 32;
    default: return 0;
  }
}

constexpr uint32_t GetArc4KeyLength(uint32_t alg_id) { return alg_id == ALG_ARC4 ? 16 : 0; }

// Modulus length, for the private id and its public form alike.
constexpr uint32_t GetRsaModulusLength(uint32_t alg_id) {
  switch (AlgBaseId(alg_id)) {
    case ALG_RSA_512: return 64;
    case ALG_RSA_1024: return 128;
    case ALG_RSA_2048: return 256;
    case ALG_RSA_4096: return 512;
    case ALG_RSA_1152: return 144;
    case ALG_RSA_1408: return 176;
    case ALG_RSA_1984: return 248;
    case ALG_RSA_8192: return 1024;
    case ALG_RSA_2304: return 288;
    case ALG_RSA_2560: return 320;
    case ALG_RSA_2816: return 352;
    case ALG_RSA_3072: return 384;
    default: return 0;
  }
}

// Edwards and Montgomery key length, for the private id and its public form alike.
constexpr uint32_t GetEdXKeyLength(uint32_t alg_id) {
  switch (AlgBaseId(alg_id)) {
    case ALG_EC_ED25519:
    case ALG_EC_X25519: return 32;
    case ALG_EC_ED448:
    case ALG_EC_X448: return 56;
    default: return 0;
  }
}

// Size of one curve coordinate (also of r and of s in an ECDSA signature), for the private id and
// its public form alike.
constexpr uint32_t GetEcFieldLength(uint32_t alg_id) {
  switch (AlgBaseId(alg_id)) {
    case ALG_ECC_SECP112R1: case ALG_ECC_SECP112R2: return 14;
    case ALG_ECC_SECP128R1: case ALG_ECC_SECP128R2: return 16;
    case ALG_ECC_SECP160K1: case ALG_ECC_SECP160R1: case ALG_ECC_SECP160R2:
    case ALG_ECC_BRAINPOOL_P160R1: case ALG_ECC_BRAINPOOL_P160T1: return 20;
    case ALG_ECC_SECP192K1: case ALG_ECC_SECP192R1: case ALG_ECC_X9_62_PRIME192V2: case ALG_ECC_X9_62_PRIME192V3:
    case ALG_ECC_BRAINPOOL_P192R1: case ALG_ECC_BRAINPOOL_P192T1: return 24;
    case ALG_ECC_SECP224K1: case ALG_ECC_SECP224R1:
    case ALG_ECC_BRAINPOOL_P224R1: case ALG_ECC_BRAINPOOL_P224T1: return 28;
    case ALG_ECC_X9_62_PRIME239V1: case ALG_ECC_X9_62_PRIME239V2: case ALG_ECC_X9_62_PRIME239V3: return 30;
    case ALG_ECC_SECP256K1: case ALG_ECC_SECP256R1:
    case ALG_ECC_BRAINPOOL_P256R1: case ALG_ECC_BRAINPOOL_P256T1: return 32;
    case ALG_ECC_BRAINPOOL_P320R1: case ALG_ECC_BRAINPOOL_P320T1: return 40;
    case ALG_ECC_SECP384R1: case ALG_ECC_BRAINPOOL_P384R1: case ALG_ECC_BRAINPOOL_P384T1: return 48;
    case ALG_ECC_BRAINPOOL_P512R1: case ALG_ECC_BRAINPOOL_P512T1: return 64;
    case ALG_ECC_SECP521R1: return 66;
    default: return 0;
  }
}

constexpr uint32_t GetHmacDigestLength(uint32_t alg_id) {
  switch (alg_id) {
    case ALG_HMAC_MD5: return 16;
    case ALG_HMAC_SHA1: return 20;
    case ALG_HMAC_SHA2_256: return 32;
    case ALG_HMAC_SHA2_384: return 48;
    case ALG_HMAC_SHA2_512: return 64;
    case ALG_HMAC_SHA2_224: return 28;
    case ALG_HMAC_SHA3_224: return 28;
    case ALG_HMAC_SHA3_256: return 32;
    case ALG_HMAC_SHA3_384: return 48;
    case ALG_HMAC_SHA3_512: return 64;
    default: return 0;
  }
}

constexpr uint32_t GetCipherBlockLength(uint32_t alg_id) {
  if (IsDesFamilyAlg(alg_id) || alg_id == ALG_ARC4) return 8;
  if (IsAesAlg(alg_id)) return 16;
  return 0;
}

constexpr uint32_t GetMacBlockLength(uint32_t alg_id) {
  if (IsDesFamilyAlg(alg_id) || alg_id == ALG_CMAC_DES) return 8;
  if (IsAesAlg(alg_id) || alg_id == ALG_CMAC_AES) return 16;
  return 0;
}

constexpr uint32_t GetMacLength(uint32_t alg_id) {
  const uint32_t len = GetHmacDigestLength(alg_id);
  return len != 0 ? len : GetMacBlockLength(alg_id);
}

// Digest length of a hash id (the identity function has none).
constexpr uint32_t GetHashSize(uint32_t hash_id) {
  switch (hash_id) {
    case ALG_MD5: return 16;
    case ALG_SHA1: return 20;
    case ALG_SSL3_SHA_MD5: return 36;
    case ALG_SHA2_256: case ALG_SHA3_256: return 32;
    case ALG_SHA2_384: case ALG_SHA3_384: return 48;
    case ALG_SHA2_512: case ALG_SHA3_512: return 64;
    case ALG_SHA2_224: case ALG_SHA3_224: return 28;
    default: return 0;
  }
}

// Key length of any key id: the one non-zero answer of the routines above (their sets are disjoint).
constexpr uint32_t GetAlgKeyLength(uint32_t alg_id) {
  if (uint32_t len = GetEcFieldLength(alg_id); len != 0) return len;
  if (uint32_t len = GetRsaModulusLength(alg_id); len != 0) return len;
  if (uint32_t len = GetHmacDigestLength(alg_id); len != 0) return len;
  if (uint32_t len = GetEdXKeyLength(alg_id); len != 0) return len;
  if (uint32_t len = GetDesKeyLength(alg_id); len != 0) return len;
  if (uint32_t len = GetAesKeyLength(alg_id); len != 0) return len;
  return GetArc4KeyLength(alg_id);
}

// ---- Padding on the wire and key blob type names ---------------------------------------------------

// RSA signature padding of a key to its wire value: 0 -> 1, 4 -> 2, 5 -> 3, 6 -> 4, others -> 0.
constexpr uint32_t MapRsaSignPadding(uint32_t padding) {
  switch (padding) {
    case 0: return 1;
    case 4: return 2;
    case 5: return 3;
    case 6: return 4;
    default: return 0;
  }
}

// Name of a key blob type (1 to 15); "Unknown" for 0 and every other value.
inline const char *GetBlobTypeName(uint32_t blob_type) {
  static const char *const kNames[16] = {
      "Unknown",           "PRIVATEKEY_BLOB",        "PUBLICKEY_BLOB",
      "SIMPLE_BLOB_PKCS1", "PLAINTEXTKEY_BLOB",      "RAW_BLOB",
      "HOTP_BLOB",         "SIMPLE_BLOB_OAEP",       "PUBLICKEY_BLOB_X509",
      "SYM_WRAPPED_KEY_BLOB", "OPAQUE_BLOB",         "PUBLICKEY_BLOB_HSM",
      "PUBLICKEY_RSA_PARTS_HSM", "PRIVATEKEY_BLOB_P8", "PRIVATEKEY_BLOB_STRICT",
      "SYM_WRAPPED_KEY_BLOB_P11"};
  return blob_type < 16 ? kNames[blob_type] : kNames[0];
}

}  // namespace qelvo
