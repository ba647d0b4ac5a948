/*
 * qelvo/sign.h - RSA padding, signatures and their verification
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 */
#ifndef QELVO_SIGN_H
#define QELVO_SIGN_H

#include "qelvo/base.h"
#include "qelvo/alg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Signatures and verification
 * ---------------------------------------------------------------------------------------------- */
/* DigestInfo kinds of DDoRSAPadding (the DER prefix put before the data). */
#define D_RSA_DIGEST_NONE 0
#define D_RSA_DIGEST_MD5 2
#define D_RSA_DIGEST_SHA1 3
#define D_RSA_DIGEST_SHA256 4
#define D_RSA_DIGEST_SHA384 5
#define D_RSA_DIGEST_SHA512 6
#define D_RSA_DIGEST_SHA224 7

/* DDoRSAPadding: builds a PKCS #1 v1.5 block of type `block_type` (0, 1 or 2) and `block_len` bytes in
 * `out` from *data_len bytes of `data`, with the DigestInfo prefix of `hash_kind` before the data.
 * Returns 1 on success, 0 when `out` is null or the data does not fit (data and prefix at most
 * block_len - 11 for types 1 and 2, block_len - 3 for type 0). Not an error code. */
DAPI int32_t DDoRSAPadding(HSESSIONCTX session, uint32_t block_type, uint8_t *out, const uint8_t *data,
                           const uint32_t *data_len, uint32_t block_len, uint32_t hash_kind);

/* Signing flags (DSignHash, DSignHashedData). */
#define D_SIGN_NO_HASH_OID 0x1   /* RSA: pad the hash bytes as they are (no DigestInfo), key operation in the HSM */
#define D_SIGN_HSM 0x2           /* RSA: the HSM pads and signs (unless D_SIGN_NO_HASH_OID) */
#define D_SIGN_P11_ECDSA 0x4     /* ECDSA: r and s side by side (the legacy PKCS #11 form) instead of DER */

/* DSignHash: signs the value of `hash` with the private `key` (RSA, EC or EdDSA; EdDSA keys sign the
 * data of an ALG_IDENTITY_FUNC hash). A null `signature` gives D_MORE_DATA and the largest signature
 * size in *signature_len; a short buffer gives D_MORE_DATA with the size needed. Reading the value
 * finishes the hash. RSA keys sign with their DKP_PADDING (PKCS #1 v1.5 by default). */
DAPI int32_t DSignHash(HHASHCTX hash, HKEYCTX key, uint32_t flags, uint8_t *signature, uint32_t *signature_len);

/* DSignHashedData: as DSignHash over `data` (a hash value of `hash_alg`, or for EdDSA keys the message
 * with hash_alg ALG_IDENTITY_FUNC). A null `signature` gives 0 and the largest signature size. */
DAPI int32_t DSignHashedData(HKEYCTX key, const uint8_t *data, uint32_t data_len, uint32_t hash_alg,
                             uint32_t flags, uint8_t *signature, uint32_t *signature_len);

/* Room the caller leaves at the start of a DBatchSign buffer. */
#define D_BATCH_SIGN_HEADER_LEN 58

/* DBatchSign: applies the RSA private `key` to `block_count` ready-made blocks of the key's length in
 * one request. `blocks` holds D_BATCH_SIGN_HEADER_LEN bytes of room and then the blocks; the results
 * replace the blocks. `flags` is only logged. */
DAPI int32_t DBatchSign(HKEYCTX key, uint8_t *blocks, uint32_t block_count, uint32_t flags);

/* DPowerSignHash: the HSM hashes `data` with `alg_id` (a hash id) and signs it with the RSA key
 * `key_id` (at most 32 characters), PKCS #1 v1.5. The signature comes back in *signature (release
 * with DFree) and its length in *signature_len; an empty answer leaves both untouched. */
DAPI int32_t DPowerSignHash(HSESSIONCTX session, const char *key_id, uint32_t alg_id, uint32_t data_len,
                            const uint8_t *data, uint32_t *signature_len, uint8_t **signature);

/* Verification flags (DVerifySignature). */
#define D_VERIFY_NO_HASH_OID 0x1 /* RSA PKCS #1 v1.5 signature over the bare hash (no DigestInfo) */
#define D_VERIFY_P11_ECDSA 0x2   /* the signature is r and s side by side (legacy PKCS #11 form) */

/* Result of a local check when an OpenSSL object cannot be set up. It has no row in the error table:
 * treat it as a general failure. */
#define D_VERIFY_SETUP_FAILED 4

/* DVerifySignature: checks `signature` over the value of `hash` (EdDSA: the data of an identity hash)
 * with the public key of `key` (a public-key handle's own key, or the public key of a private key,
 * exported from the HSM), locally with OpenSSL. RSA keys use their DKP_PADDING (PKCS #1 v1.5, PSS with
 * any salt length, X9.31). Returns 0 (valid), D_INVALID_SIGNATURE, D_INTERNAL_ERROR, D_INVALID_PADDING,
 * D_INVALID_KEY_ALG, D_VERIFY_SETUP_FAILED, or the failure of reading the hash or the key. */
DAPI int32_t DVerifySignature(HHASHCTX hash, const uint8_t *signature, uint32_t signature_len, HKEYCTX key,
                              uint32_t flags);
/* @@HASH-SIGN-END@@ */

#ifdef __cplusplus
}
#endif

#endif /* QELVO_SIGN_H */
