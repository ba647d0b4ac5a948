/*
 * qelvo/objects.h - objects and files kept in the HSM, PKCS #11 map objects, access tokens and base64.
 * Part of qelvolib.h.
 *
 * Objects are known by name: a user's own objects by their bare name, another user's objects that it
 * may use (through that user's trust) as "owner/name".
 */
#ifndef QELVO_OBJECTS_H
#define QELVO_OBJECTS_H

#include <stddef.h>
#include <stdint.h>

#include "qelvo/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Listing, reading and writing objects
 * ---------------------------------------------------------------------------------------------- */

/* Bytes move between the library and the caller's callbacks in pieces of at most this many bytes. */
#define D_FILE_PIECE_SIZE 4096


/* Sink of DReadFile: receives the object's bytes in order, at most D_FILE_PIECE_SIZE at a time;
 * is_last is 1 on the call that completes the object. Its result is logged and does not stop the
 * transfer. */
typedef int32_t (*DFileWriteCallback)(const uint8_t *data, int32_t count, void *context, int32_t is_last);

/* Source of DWriteFile: place up to *count bytes (D_FILE_PIECE_SIZE on entry) in `buffer`, set *count
 * to the bytes placed, and set *is_final to non-zero with the last piece (which may be empty). Return 0
 * to have the placed bytes sent; any other result skips them. */
typedef int32_t (*DFileReadCallback)(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final);

/* DListObjs: the names of every object the session's user owns or may use (other owners' objects as
 * "owner/name"). 0 after a complete list; D_INVALID_RESPONSE for a malformed entry (an empty one or one
 * without its terminator), the HSM's code or a transport failure otherwise. */
DAPI int32_t DListObjs(HSESSIONCTX session, DListCallback callback, void *context);

/* DListObjsFilter: withdrawn; D_DEPRECATED whatever its arguments, and nothing is sent. */
DAPI int32_t DListObjsFilter(HSESSIONCTX session, uint32_t filter_type, const void *filter, DListCallback callback,
                             void *reserved);

/* DReadFile: streams the bytes of the object `object_id` (at most 49 characters; D_INVALID_PARAM
 * otherwise) to `callback`. An empty object never calls it. A connection that ends before the last byte
 * gives D_RECV_FAILED; the callback has then received only whole pieces that arrived. */
DAPI int32_t DReadFile(HSESSIONCTX session, const char *object_id, DFileWriteCallback callback, void *context);

/* DWriteFile: stores `data_len` bytes fed by `callback` as a new data object `object_id` (at most 32
 * characters; longer names give D_INVALID_KEY_ID and are never cut). The source must hand out exactly
 * data_len bytes: a piece above D_FILE_PIECE_SIZE gives D_CALLBACK_ERROR, more bytes than announced or
 * fewer by the final piece D_INVALID_FILE_SIZE; the session, whose request is then incomplete, is closed
 * rather than reused. The session cannot run anything else until DWriteFile returns. */
DAPI int32_t DWriteFile(HSESSIONCTX session, const char *object_id, uint32_t data_len, DFileReadCallback callback,
                        void *context);

/* ------------------------------------------------------------------------------------------------
 * PKCS #11 map objects
 * ---------------------------------------------------------------------------------------------- */

/* Blob type of the map exports (the only one). The record itself is `struct P11_BLOB`. */
enum { P11_BLOB = 1 };

/* The value of a PKCS #11 map object: the HSM object it stands for and the PKCS #11 attributes under
 * which applications see it. Packed, 506 bytes; numbers little-endian; unused fields zero. */
#pragma pack(push, 1)
struct P11_BLOB {
  char target[50];                     /* name of the HSM object the map stands for */
  char associate[50];                  /* name of an associated object, empty when none */
  uint32_t obj_class;                  /* CKA_CLASS */
  char application[129];               /* CKA_APPLICATION */
  uint8_t id_len;                      /* length of CKA_ID */
  uint8_t id[128];                     /* CKA_ID */
  char label[129];                     /* CKA_LABEL */
  uint8_t trusted;                     /* CKA_TRUSTED */
  uint8_t wrap_with_trusted;           /* CKA_WRAP_WITH_TRUSTED */
  uint8_t local;                       /* CKA_LOCAL */
  uint32_t certificate_category;       /* CKA_CERTIFICATE_CATEGORY */
  uint32_t java_midp_security_domain;  /* CKA_JAVA_MIDP_SECURITY_DOMAIN */
  uint32_t key_gen_mechanism;          /* CKA_KEY_GEN_MECHANISM */
};
#pragma pack(pop)
QELVO_STATIC_ASSERT(sizeof(struct P11_BLOB) == 506, "P11_BLOB is 506 bytes");
QELVO_STATIC_ASSERT(offsetof(struct P11_BLOB, application) == 104 && offsetof(struct P11_BLOB, id) == 234 &&
                        offsetof(struct P11_BLOB, label) == 362 && offsetof(struct P11_BLOB, certificate_category) == 494,
                    "P11_BLOB field offsets");

/* Update mask of DUpdatePkcs11Map: one bit per field of the record, in record order. */
#define D_P11_UPDATE_TARGET 0x001
#define D_P11_UPDATE_ASSOCIATE 0x002
#define D_P11_UPDATE_CLASS 0x004
#define D_P11_UPDATE_APPLICATION 0x008
#define D_P11_UPDATE_ID 0x010 /* id_len and id together */
#define D_P11_UPDATE_LABEL 0x020
#define D_P11_UPDATE_TRUSTED 0x040
#define D_P11_UPDATE_WRAP_WITH_TRUSTED 0x080
#define D_P11_UPDATE_LOCAL 0x100
#define D_P11_UPDATE_CERTIFICATE_CATEGORY 0x200
#define D_P11_UPDATE_JAVA_MIDP_SECURITY_DOMAIN 0x400
#define D_P11_UPDATE_KEY_GEN_MECHANISM 0x800

/* DGeneratePkcs11Map: a new map `map_id` (at most 32 characters; null: a temporary name that is not
 * handed back) holding `data`, a struct P11_BLOB of `data_len` = 506 bytes (D_INVALID_DATA_LENGTH
 * otherwise). blob_type must be P11_BLOB (D_INVALID_ALG_ID); flags are only logged. */
DAPI int32_t DGeneratePkcs11Map(HSESSIONCTX session, const char *map_id, uint8_t temporary, uint32_t blob_type,
                                uint32_t flags, const void *data, uint32_t data_len);

/* DUpdatePkcs11Map: replaces the fields of the map `map_id` that `update_mask` names
 * (D_P11_UPDATE_*) with those of `data` (a struct P11_BLOB of 506 bytes). A null map_id gives
 * D_INVALID_KEY_ID; blob_type must be P11_BLOB (D_INVALID_ALG_ID); flags are only logged. */
DAPI int32_t DUpdatePkcs11Map(HSESSIONCTX session, const char *map_id, uint32_t blob_type, uint32_t flags,
                              uint32_t update_mask, const void *data, uint32_t data_len);

/* DGetPkcs11Map: the record of the map `map_id` in *data (release with DFree), its length in *data_len.
 * blob_type must be P11_BLOB (D_INVALID_TYPE). */
DAPI int32_t DGetPkcs11Map(HSESSIONCTX session, const char *map_id, uint32_t blob_type, uint32_t flags,
                           uint8_t **data, uint32_t *data_len);

/* DListPkcs11Maps: the names of the maps the user can see, as DListObjs. */
DAPI int32_t DListPkcs11Maps(HSESSIONCTX session, DListCallback callback, void *context);

/* ------------------------------------------------------------------------------------------------
 * Access tokens: credentials the HSM issues to a user, with which a session opens without the
 * password (AUTH_DATA of the access-token login: the first 32 bytes of the record below).
 * ---------------------------------------------------------------------------------------------- */

/* The full access token. The expiration is a big-endian int64 of seconds since 1970 (UTC); all bits
 * set (-1) means none. The token is a bearer credential: keep and wipe it as a password. */
#pragma pack(push, 1)
typedef struct ATOKEN_FULL {
  char owner[16];         /* the owner's user name, NUL-padded (not NUL-terminated at 16 characters) */
  uint8_t key[16];        /* the token's key */
  uint8_t expiration[8];  /* big-endian int64 */
} ATOKEN_FULL;
#pragma pack(pop)
QELVO_STATIC_ASSERT(sizeof(ATOKEN_FULL) == 40, "ATOKEN_FULL is 40 bytes");

/* Operations of DManageAToken. */
#define D_ATOKEN_ISSUE 1
#define D_ATOKEN_REVOKE 2
#define D_ATOKEN_LIST 3

/* Called by the list operation once per token of the session's user (the record is valid only
 * during the call), then once with a null record and is_final 1 (also after a failure). */
typedef int32_t (*DATokenCallback)(const ATOKEN_FULL *token, void *context, int32_t is_final);

/* DManageAToken: D_ATOKEN_ISSUE issues a token for the session's user expiring at the record's
 * expiration and rewrites the record with the new token; D_ATOKEN_REVOKE revokes the token whose key
 * the record holds (the record is rewritten with what the HSM answers); D_ATOKEN_LIST delivers every
 * token of the user to `callback`. Operations 4 and 5 are sent like 1 and 2; 0 and 6 to 255 give
 * D_INVALID_PARAM. `param` is only logged. */
DAPI int32_t DManageAToken(HSESSIONCTX session, uint8_t operation, ATOKEN_FULL *token, DATokenCallback callback,
                           void *context, uint32_t param);

/* Options of DManageATokenCache. */
#define QX_ATOKEN_CACHE_GET_COUNT 0 /* the number of tokens the HSM holds, a uint32 into out_data */
#define QX_ATOKEN_CACHE_GC 1        /* the HSM drops its expired tokens */

DAPI int32_t DManageATokenCache(HSESSIONCTX session, uint32_t option, void *out_data, uint32_t param);

/* ------------------------------------------------------------------------------------------------
 * Base64 (RFC 4648, standard alphabet, with padding). Failures give a null result.
 * ---------------------------------------------------------------------------------------------- */

/* DByteArray2Base64: the base64 text of `count` bytes into `text`, NUL-terminated; *len is set to the
 * length needed (text and NUL). With no_new_lines zero a line feed ends every 64 characters and the
 * last line. A null or short `text` only sets *len and gives null; null bytes or len give null. */
DAPI char *DByteArray2Base64(const uint8_t *bytes, uint32_t count, char *text, uint32_t *len, int32_t no_new_lines);

/* DBase642ByteArray: decodes `text_len` characters of one-line base64 (no line feeds; the text the
 * encoder writes, anything else gives null). A null `bytes` sets *len to text_len (an upper bound) and
 * gives null. Otherwise at most *len bytes are written, *len is set to their count and `bytes` is
 * returned. A text of 2 characters or fewer gives null. */
DAPI uint8_t *DBase642ByteArray(const char *text, uint32_t text_len, uint8_t *bytes, uint32_t *len);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_OBJECTS_H */
