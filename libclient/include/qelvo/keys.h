/*
 * qelvo/keys.h - keys and HSM objects: generation, handles, parameters, removal, maps
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 */
#ifndef QELVO_KEYS_H
#define QELVO_KEYS_H

#include "qelvo/base.h"
#include "qelvo/alg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Keys
 * ---------------------------------------------------------------------------------------------- */

/* Key attribute flags (the `flags` of DGenerateKey, the attributes of a key). */
#define EXPORTABLE_KEY 0x00000001 /* the key may leave the HSM (plain export, wrapping) */
#define NO_CRYPTO 0x00000002      /* the key is not for cryptographic use */
#define TEMPORARY_KEY 0x00000004  /* the key lives only as long as its handle */
#define RSA_PUB_EXP3 0x00000800   /* RSA generation with the public exponent 3 (else 65537) */

/* DDestroyKey flag: remove the key's object from the HSM as well. */
#define REMOVE_FROM_HSM 0x00000020
/* DSetKeyParam flag: logged only. */
#define REMOVE_ATTRIBUTE 0x00000040
/* DGetUserKey flag: build the handle from a GET_USR_KEY_OFFLINE record, without the HSM. */
#define GET_USR_KEY_OFFLINE_FLAG 0x00000001

/* Key parameters of DGetKeyParam / DSetKeyParam. */
#define DKP_ALGID 1          /* get: 4-byte alg_id */
#define DKP_IV 2             /* get/set: the IV (block length, or digest length of an HMAC key); not for asymmetric keys */
#define DKP_PADDING 3        /* set: 4 bytes (symmetric 0/1/2, RSA 0/4/5/6); get: symmetric keys only */
#define DKP_MODE 4           /* get/set: 4 bytes, D_MODE_ECB or D_MODE_CBC; not for asymmetric keys */
#define DKP_READ_LOCK 7      /* get: 1 when the key is not exportable; set: accepted, no effect */
#define DKP_ENCRYPTED 8      /* get: 1 when the key is for cryptographic use (no NO_CRYPTO) */
#define DKP_KEYLEN 9         /* get: key length in bytes (RSA: modulus length) */
#define DKP_TEMPORARY_KEY 10 /* get: 1 for a permanent key, 0 for a temporary one */
#define DKP_MAP_VALUE 11     /* get: MAP_VALUE of a map object (read from the HSM) */
#define DKP_BLOCKED 12       /* get: 1 blocked, 0 not (asked from the HSM); set: 4 bytes, 1 block, 0 unblock */
#define DKP_CERT_X509_INFO 13 /* get: certificate information of a certificate object */
#define DKP_SESSION 14       /* get/set: the session handle (data points to an HSESSIONCTX, length sizeof(void *)) */
#define DKP_KEY_ID 15        /* get: the 50-byte object name field */
#define DKP_PUB_KEY_EXP 16   /* get: RSA_PUB_KEY_EXP (public exponent of an RSA key) */
#define DKP_SP80057_INFO 17  /* get: SP80057_INFO (read from the HSM) */
#define DKP_KEY_INFO 18      /* get: GET_USR_KEY_OFFLINE description of the handle */

/* Padding values (DKP_PADDING). */
#define D_NO_PADDING 0
#define D_PKCS5_PADDING 1
#define D_ZERO_PADDING 2
#define D_PKCS1_PADDING 4
#define D_PSS_PADDING 5
#define D_X931_PADDING 6
/* Symmetric modes (DKP_MODE). arc4 keys have mode 0. */
#define D_MODE_ECB 1
#define D_MODE_CBC 2

#define D_KEY_ID_FIELD_LEN 50 /* DKP_KEY_ID */
#define D_MAX_KEY_ID_LEN 49   /* longest object name */

#pragma pack(push, 1)
/* A map object's value: two object types (alg_ids) and names. */
typedef struct MAP_VALUE {
  int32_t type1;
  char id1[33];
  int32_t type2;
  char id2[33];
} MAP_VALUE;
/* The long form of a map value (map-e objects, alg_id 125). */
typedef struct MAP_VALUE_EX {
  int32_t type1;
  char id1[50];
  int32_t type2;
  char id2[50];
} MAP_VALUE_EX;
/* SP 800-57 life-cycle information of a key, as the HSM keeps it. */
typedef struct SP80057_INFO {
  uint64_t key_init;
  uint64_t key_active;
  uint64_t key_proc_s;
  uint64_t key_protect_s;
  uint64_t key_deactivation;
  uint64_t key_c_occur;
  uint64_t key_compromised;
  uint64_t key_archive;
  uint64_t key_last_change;
  uint64_t key_orig_creation;
  uint64_t key_mask;
  uint8_t key_state;
} SP80057_INFO;
#pragma pack(pop)

/* A key held by the caller (DGetUserKey with GET_USR_KEY_OFFLINE_FLAG) or the description of a handle
 * (DKP_KEY_INFO, whose key_data is a copy the caller releases with DFree). */
typedef struct GET_USR_KEY_OFFLINE {
  char key_id[52];
  int32_t alg_id;
  int32_t attributes;
  int32_t temporary;
  uint8_t *key_data;
  uint32_t key_data_len;
} GET_USR_KEY_OFFLINE;

/* DKP_PUB_KEY_EXP: the public exponent, big-endian, in a block the caller releases with DFree. */
typedef struct RSA_PUB_KEY_EXP {
  uint8_t *exponent;
  uint32_t exponent_len;
} RSA_PUB_KEY_EXP;

QELVO_STATIC_ASSERT(sizeof(MAP_VALUE) == 74, "MAP_VALUE layout");
QELVO_STATIC_ASSERT(sizeof(MAP_VALUE_EX) == 108, "MAP_VALUE_EX layout");
QELVO_STATIC_ASSERT(sizeof(SP80057_INFO) == 89, "SP80057_INFO layout");
QELVO_STATIC_ASSERT(sizeof(GET_USR_KEY_OFFLINE) == (sizeof(void *) == 8 ? 80 : 72), "GET_USR_KEY_OFFLINE layout");
QELVO_STATIC_ASSERT(sizeof(RSA_PUB_KEY_EXP) == (sizeof(void *) == 8 ? 16 : 8), "RSA_PUB_KEY_EXP layout");

/* DGenerateKey: creates a key of `alg_id` in the HSM under `key_id` (at most 49 characters) with the
 * key attribute `flags`, and returns its handle in *key. A null key_id makes a temporary key under an
 * invented name (removed from the HSM by DDestroyKey). Returns 0, D_INVALID_CONTEXT, D_INVALID_STATE,
 * D_INVALID_KEY_ID (name too long) or the HSM's code (D_ERR_OBJ_ALREADY_EXISTS for a taken name). */
DAPI int32_t DGenerateKey(HSESSIONCTX session, const char *key_id, uint32_t alg_id, uint32_t flags, HKEYCTX *key);

/* DGetUserKey: handle of an existing HSM object named `key_id` (flags 0), or, with
 * GET_USR_KEY_OFFLINE_FLAG, of the key described by the GET_USR_KEY_OFFLINE record `key_id` points to
 * (nothing is sent). Returns 0, D_ERR_CANNOT_OPEN_OBJ for a missing object, or another code. */
DAPI int32_t DGetUserKey(HSESSIONCTX session, const char *key_id, uint32_t flags, HKEYCTX *key);

/* DDuplicateKey: a copy of `key` in *new_key (same session and object; a copy of a temporary key is
 * temporary too). `flags` is logged only. Returns 0, D_INVALID_KEY or D_MEMORY_ALLOC. */
DAPI int32_t DDuplicateKey(HKEYCTX key, uint32_t flags, HKEYCTX *new_key);

/* DDestroyKey: releases *key and sets it to null. A temporary key, or any key with REMOVE_FROM_HSM,
 * is first removed from the HSM; when that fails its code is returned and the handle stays valid
 * (a temporary key whose object is already gone is released with 0). Null gives 0. */
DAPI int32_t DDestroyKey(HKEYCTX *key, uint32_t flags);

/* DGetKeyParam: reads the DKP_* parameter `param` into data (null asks for the size in *data_len);
 * D_MORE_DATA with the size needed when *data_len is short. Returns 0, D_INVALID_KEY, D_INVALID_TYPE
 * (unknown param), D_INVALID_KEY_ALG (not for this key), or the HSM's code. */
DAPI int32_t DGetKeyParam(HKEYCTX key, uint32_t param, void *data, uint32_t *data_len, uint32_t flags);

/* DSetKeyParam: sets DKP_IV, DKP_PADDING, DKP_MODE, DKP_BLOCKED, DKP_SESSION (DKP_READ_LOCK is
 * accepted with no effect); the handle is unchanged when it fails. Returns 0, D_INVALID_KEY,
 * D_INVALID_TYPE, D_INVALID_DATA_LENGTH, D_INVALID_KEY_ALG, D_INVALID_PADDING, D_INVALID_MODE,
 * D_INVALID_FLAG, D_INVALID_PARAM or the HSM's code. */
DAPI int32_t DSetKeyParam(HKEYCTX key, uint32_t param, const void *data, uint32_t data_len, uint32_t flags);

/* DRemoveObj / DRemoveKey: remove one object (key, certificate, file ...) from the HSM. */
DAPI int32_t DRemoveObj(HSESSIONCTX session, const char *object_id);
DAPI int32_t DRemoveKey(HSESSIONCTX session, const char *key_id);
/* DRemoveMapObj: removes a map object. */
DAPI int32_t DRemoveMapObj(HSESSIONCTX session, const char *map_object_id);

/* DRenameObj: renames an object (names of at most 49 characters; D_INVALID_KEY_ID otherwise).
 * `flags` is logged only. D_ERR_OBJ_ALREADY_EXISTS when the new name is taken. */
DAPI int32_t DRenameObj(HSESSIONCTX session, const char *object_id, const char *new_object_id, uint32_t flags);

/* DGenerateMapObj: creates the map object `map_id` pairing two objects (names of at most 32
 * characters; D_INVALID_KEY_ID otherwise). A null object id stores an empty name and type 0. */
DAPI int32_t DGenerateMapObj(HSESSIONCTX session, const char *map_id, const char *object_1_id,
                             uint32_t object_1_alg_id, const char *object_2_id, uint32_t object_2_alg_id);

/* DGetObjInfo: reads a map object's value: alg_id ALG_OBJ_MAP gives a MAP_VALUE, ALG_OBJ_MAP_E a
 * MAP_VALUE_EX (output-buffer rule: D_MORE_DATA with the record size). D_INVALID_ALG_ID for other ids. */
DAPI int32_t DGetObjInfo(HSESSIONCTX session, const char *object_id, uint32_t alg_id, void *data, uint32_t *data_len);
/* @@KEYS-END@@ */

#ifdef __cplusplus
}
#endif

#endif /* QELVO_KEYS_H */
