/*
 * qelvo/keyxfer.h - key export and import, random numbers, key material, derivation and ECDH.
 * Part of qelvolib.h.
 */
#ifndef QELVO_KEYXFER_H
#define QELVO_KEYXFER_H

#include <stddef.h>
#include <stdint.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key blob types of DExportKey and DImportKey. */
#define PRIVATEKEY_BLOB 1          /* with a KEK: wrapped; without: the HSM's private-key blob */
#define PUBLICKEY_BLOB 2           /* public key: PKCS #1 RSAPublicKey DER (RSA), SubjectPublicKeyInfo DER (others) */
#define SIMPLE_BLOB_PKCS1 3        /* a key wrapped under an RSA key held in the HSM, PKCS #1 v1.5 */
#define PLAINTEXTKEY_BLOB 4        /* the raw key bytes of an exportable symmetric or HMAC key */
#define RAW_BLOB 5                 /* deprecated: D_DEPRECATED */
#define HOTP_BLOB 6                /* the HSM object's bytes */
#define SIMPLE_BLOB_OAEP 7         /* as SIMPLE_BLOB_PKCS1 with OAEP (SHA-1) */
#define PUBLICKEY_BLOB_X509 8      /* public key as SubjectPublicKeyInfo DER */
#define SYM_WRAPPED_KEY_BLOB 9     /* a symmetric or HMAC key wrapped under a symmetric KEK (its mode, padding, IV) */
#define OPAQUE_BLOB 10             /* the HSM object's bytes */
#define PUBLICKEY_BLOB_HSM 11      /* export: the HSM object's bytes; import: an HSM public-key object */
#define PUBLICKEY_RSA_PARTS_HSM 12 /* import only: an HSM public-key object from RSA_PUB_KEY_PARTS */
#define PRIVATEKEY_BLOB_P8 13      /* a key pair as PKCS #8 PrivateKeyInfo wrapped under a KEK */
#define PRIVATEKEY_BLOB_STRICT 14  /* with a KEK as PRIVATEKEY_BLOB; without: PKCS #1 RSAPrivateKey DER only */
#define SYM_WRAPPED_KEY_BLOB_P11 15 /* as SYM_WRAPPED_KEY_BLOB */

/* Algorithm ids that DImportKey takes for a private-key blob of whatever key type it holds. */
#define ALG_RSA_ANY_PRIVATE (-31)
#define ALG_ANY_PRIVATE_P8 (-33)

/* Input of PUBLICKEY_RSA_PARTS_HSM: modulus and public exponent, big-endian. */
typedef struct RSA_PUB_KEY_PARTS {
  uint8_t *modulus;
  uint32_t modulus_len;
  uint8_t *exponent;
  uint32_t exponent_len;
} RSA_PUB_KEY_PARTS;

/* DGenEcdhKey operations. */
#define QX_GEN_KEY_KDF_RAW_SECRET 1 /* the raw shared secret */
#define QX_GEN_KEY_X9_63_SHA256 2   /* ANSI X9.63 KDF with SHA-256 over the shared secret */

/* Input of QX_GEN_KEY_X9_63_SHA256. Packed; in 64-bit builds each length is followed by 4 reserved
 * bytes, so that the record is 90 bytes (74 in 32-bit builds). */
#pragma pack(push, 1)
typedef struct GEN_ECDH_X9_63 {
  char target_key_name[50]; /* empty: the result is returned, no key is stored */
  int32_t target_alg;       /* symmetric or HMAC id of the stored key */
  int32_t target_attributes; /* key attribute flags of the stored key */
  uint8_t *pub_key;         /* the peer's public key: SubjectPublicKeyInfo DER or a bare point/key */
  uint32_t pub_key_len;
#if UINTPTR_MAX > 0xFFFFFFFFu
  uint32_t reserved1;
#endif
  uint8_t *kdf_data;        /* SharedInfo of the KDF (may be null when kdf_data_len is 0) */
  uint32_t kdf_data_len;
#if UINTPTR_MAX > 0xFFFFFFFFu
  uint32_t reserved2;
#endif
} GEN_ECDH_X9_63;
#pragma pack(pop)

QELVO_STATIC_ASSERT(sizeof(RSA_PUB_KEY_PARTS) == (sizeof(void *) == 8 ? 32 : 16), "RSA_PUB_KEY_PARTS layout");
QELVO_STATIC_ASSERT(sizeof(GEN_ECDH_X9_63) == (sizeof(void *) == 8 ? 90 : 74), "GEN_ECDH_X9_63 layout");
QELVO_STATIC_ASSERT(offsetof(GEN_ECDH_X9_63, pub_key) == 58 &&
                        offsetof(GEN_ECDH_X9_63, pub_key_len) == 50 + 8 + sizeof(void *) &&
                        offsetof(GEN_ECDH_X9_63, kdf_data) == (sizeof(void *) == 8 ? 74 : 66),
                    "GEN_ECDH_X9_63 layout");

/* DExportKey: takes `key` out of the HSM as a blob of `blob_type`, wrapped under `kek` where the type
 * asks for one. Output-buffer rule: a null `data` asks for the length (an estimate for the public
 * forms, the key length for PLAINTEXTKEY_BLOB, the KEK's modulus for SIMPLE_BLOB_*; the other types
 * are exported to learn it); D_MORE_DATA with the length needed when *data_len is short. `flags` is
 * only logged. Returns 0, D_INVALID_KEY, D_INVALID_TYPE (unknown or import-only type), D_INVALID_PARAM,
 * D_INVALID_KEY_ALG (a KEK or key of the wrong family), D_KEY_NOT_EXPORTABLE_ERROR, D_DEPRECATED, or
 * the HSM's code (D_ERR_OBJ_NOT_EXPORTABLE). */
DAPI int32_t DExportKey(HKEYCTX key, HKEYCTX kek, uint32_t blob_type, uint32_t flags, uint8_t *data,
                        uint32_t *data_len);

/* DImportKey: brings `data_len` bytes of `key_data`, a blob of `blob_type`, into the HSM under `key_id`
 * (null: a temporary key under an invented name) as a key of `alg_id` with the key attribute `flags`,
 * unwrapped with `kek` when one is given, and returns its handle in *key. PUBLICKEY_BLOB and
 * PUBLICKEY_BLOB_X509 make an offline handle (nothing is sent; key_id, kek and flags are not used).
 * A failed import leaves no object behind. Returns 0, D_INVALID_CONTEXT, D_INVALID_PARAM,
 * D_INVALID_ALG_ID, D_INVALID_FLAG, D_INVALID_KEY, D_INVALID_KEY_ALG, D_INVALID_DATA_LENGTH,
 * D_BAD_DATA, D_DEPRECATED or the HSM's code. */
DAPI int32_t DImportKey(HSESSIONCTX session, const char *key_id, HKEYCTX kek, uint32_t blob_type, uint32_t alg_id,
                        uint32_t flags, const uint8_t *key_data, uint32_t data_len, HKEYCTX *key);

/* DGetRandom: fills `data_len` bytes of `data` with random bytes of the HSM (asked for in pieces of
 * at most 2048 bytes). A zero length returns 0 at once. Returns 0, D_INVALID_CONTEXT, D_INVALID_PARAM,
 * D_INVALID_RESPONSE (a piece of the wrong size), or a transport or HSM code. */
DAPI int32_t DGetRandom(HSESSIONCTX session, uint8_t *data, uint32_t data_len);

/* DGenerateKeyMaterial: random key bytes for a symmetric `alg_id` (des, 3des112, 3des168, desx,
 * aes128/192/256, arc4), from the HSM's random bytes; DES-family parts are never weak or semi-weak and
 * have odd parity. Output-buffer rule with the key length. `reserved` must be 0. */
DAPI int32_t DGenerateKeyMaterial(HSESSIONCTX session, uint32_t alg_id, uint8_t *data, uint32_t *data_len,
                                  uint32_t reserved);

/* DDeriveKey: a new key of the symmetric or HMAC `alg_id` from the first key-length bytes of the value
 * of `hash` (which it finishes), imported under `key_id` (null: temporary) with `flags`. Returns 0,
 * D_INVALID_HASH, D_INVALID_ALG_ID, D_MORE_DATA (the hash is too short for the key), or the import's
 * codes. */
DAPI int32_t DDeriveKey(HHASHCTX hash, const char *key_id, uint32_t alg_id, uint32_t flags, HKEYCTX *key);

/* DGenEcdhKey: ECDH between the HSM's EC or XDH private key `pri_key_id` and a peer's public key.
 * QX_GEN_KEY_KDF_RAW_SECRET: in_data is the peer's public key; the raw shared secret is returned.
 * QX_GEN_KEY_X9_63_SHA256: in_data is a GEN_ECDH_X9_63 record (in_data_len its size); the X9.63
 * output is returned (32 bytes), or, with a target name, stored as a new key (out_data may then be
 * null). A null out_data asks for the length (128, without contacting the HSM). `reserved` must be 0.
 * Returns 0, D_INVALID_CONTEXT, D_INVALID_PARAM, D_INVALID_DATA_LENGTH, D_MORE_DATA, or the HSM's code. */
DAPI int32_t DGenEcdhKey(HSESSIONCTX session, uint32_t op, const char *pri_key_id, const uint8_t *in_data,
                         uint32_t in_data_len, uint8_t *out_data, uint32_t *out_data_len, uint32_t reserved);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_KEYXFER_H */
