/*
 * qelvo/hash.h - hash handles
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 */
#ifndef QELVO_HASH_H
#define QELVO_HASH_H

#include "qelvo/base.h"
#include "qelvo/alg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Hashes
 * ---------------------------------------------------------------------------------------------- */

/* DCreateHash flags. */
#define D_OFFLINE_HASH 0x1 /* compute MD5, SHA-1 or SHA-224 locally, without the HSM */

/* Hash parameters (DGetHashParam, DSetHashParam). */
#define DHP_ALGID 1      /* get: the hash alg_id, 4 bytes */
#define DHP_HASH_VALUE 2 /* get: the value (finishes the hash); set: a value computed elsewhere */
#define DHP_HASH_SIZE 4  /* get: the value's size, 4 bytes */

/* DHashSessionKey flags. */
#define DHS_LITTLE_ENDIAN 0x1 /* hash the key's bytes in reverse order */

/* DCreateHash: makes a hash handle for `alg_id`: a hash id (ALG_MD5 ... ALG_SHA3_512), ALG_IDENTITY_FUNC
 * (collects the data for EdDSA), an HMAC id (ALG_HMAC_*, with an HMAC `key` of the same id) or a CMAC
 * id (ALG_CMAC_*, with a 3DES or AES `key` named by at most 32 characters). `flags` D_OFFLINE_HASH
 * hashes MD5, SHA-1 or SHA-224 locally. Nothing is sent yet. Returns 0 and *hash, or D_INVALID_PARAM,
 * D_INVALID_CONTEXT, D_INVALID_TYPE (key and id do not match), D_INVALID_KEY_ID, D_INVALID_ALG_ID. */
DAPI int32_t DCreateHash(HSESSIONCTX session, uint32_t alg_id, HKEYCTX key, uint32_t flags, HHASHCTX *hash);

/* DHashData: feeds `data_len` bytes into the hash (the HSM receives them in pieces of 2048 bytes).
 * D_INVALID_HASH_STATE once the value is known. `flags` is only logged. */
DAPI int32_t DHashData(HHASHCTX hash, const uint8_t *data, uint32_t data_len, uint32_t flags);

/* DGetHashParam: reads DHP_ALGID or DHP_HASH_SIZE (a null `data` or a length below 4 gives D_MORE_DATA
 * and 4 in *data_len) or DHP_HASH_VALUE (a null `data` gives 0 and the size; reading finishes the hash;
 * D_INVALID_HASH_STATE before any data; D_MORE_DATA with the size when the buffer is short). */
DAPI int32_t DGetHashParam(HHASHCTX hash, uint32_t param, uint8_t *data, uint32_t *data_len, uint32_t flags);

/* DSetHashParam: DHP_HASH_VALUE only: sets the value of a fresh hash (exactly the hash size, else
 * D_INVALID_DATA_LENGTH), which is then finished, so that a hash computed elsewhere can be signed. */
DAPI int32_t DSetHashParam(HHASHCTX hash, uint32_t param, const uint8_t *data, uint32_t data_len,
                           uint32_t flags);

/* DDuplicateHash: copies a hash. The copy shares the session, the key and the HSM's context: feeding or
 * finishing one of two copies of an HSM hash changes the other's HSM state; local state (offline
 * digests, collected identity data, a known value) is independent. */
DAPI int32_t DDuplicateHash(HHASHCTX hash, uint32_t flags, HHASHCTX *new_hash);

/* DDestroyHash: ends an open HSM hash and releases *hash (set to null). If the HSM refuses to end it the
 * handle stays valid and the code is returned; after a connection failure, or when the HSM no longer
 * knows the hash (D_ERR_INVALID_CTX), the handle is released and the code returned. */
DAPI int32_t DDestroyHash(HHASHCTX *hash);

/* DHashSessionKey: feeds the bytes of an exportable DES or 3DES `key` into `hash` (reversed with
 * DHS_LITTLE_ENDIAN). */
DAPI int32_t DHashSessionKey(HKEYCTX key, HHASHCTX hash, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_HASH_H */
