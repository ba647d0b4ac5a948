/*
 * qelvo/alg.h - algorithm identifiers of the HSM client suite.
 *
 * Every key, hash, MAC and HSM object kind is named by one 32-bit unsigned `alg_id`. The public half
 * of an asymmetric key is the private id with bit 31 set (ALG_PUBLIC(id)); symmetric, hash, MAC and
 * object-kind ids have no public form. Hash ids and key ids are separate name spaces that share small
 * numbers (1 is MD5 as a hash id and DES as a key id): the argument position tells which one is meant.
 *
 * The routines that sort the ids into families and give their sizes are in common/ (qelvo_common/alg.h).
 */
#ifndef QELVO_ALG_H
#define QELVO_ALG_H

#include <stdint.h>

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

#endif /* QELVO_ALG_H */
