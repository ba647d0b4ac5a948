/*
 * qelvo/metadata.h - object metadata: PKCS #11-style attribute sets that the HSM keeps beside each of
 * its objects, and the HSM's PKCS #11 token information. Part of qelvolib.h.
 *
 * A metadata handle (HOBJMETACTX) holds one set in memory: a JSON object whose members are the
 * attributes, keyed by the names of OBJ_META_ATTRIBUTE. Sets are built with DCreateObjMetadata and
 * DSetObjMetadata, converted to and from JSON text, stored for an HSM object and read back
 * (DManageObjMetadata), and searched (DFindObjMetadataInit/Cont/End). DGetHSMP11Info reads the token
 * information into a handle of the same kind. Every handle is released with DDestroyObjMetadata (or
 * DDestroyHSMP11Info, the same operation).
 *
 * A search keeps its session's connection busy from DFindObjMetadataInit until the end of its results
 * (read by DFindObjMetadataCont, or drained by DFindObjMetadataEnd): no other request may be sent on
 * that session meanwhile (the metadata exports and the others that check the session's state answer
 * D_INVALID_STATE), and a session released inside a search is closed rather than cached. End a search
 * before closing its session.
 */
#ifndef QELVO_METADATA_H
#define QELVO_METADATA_H

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OBJ_META_CTX_ OBJ_META_CTX;
typedef OBJ_META_CTX *HOBJMETACTX;         /* object-metadata handle */
typedef struct META_SEARCH_CTX_ META_SEARCH_CTX;
typedef META_SEARCH_CTX *HMETASEARCHCTX;   /* an open metadata search */

/* Value types of an attribute. */
#define MNG_OBJ_META_TYPE_ULONG 1    /* JSON integer; get: 4 bytes (low 32 bits); set: 1, 4 or 8 bytes */
#define MNG_OBJ_META_TYPE_STRING 2   /* JSON string; get: its bytes, no terminator; set: any bytes */
#define MNG_OBJ_META_TYPE_BOOL 3     /* JSON true/false; get and set: 1 byte */
#define MNG_OBJ_META_TYPE_INT_BOOL 4 /* JSON integer; get: 1 byte (1 when not zero); set: as ULONG */

/* One row of the attribute lists: option number, JSON key name, value type. */
typedef struct OBJ_META_ATTRIBUTE_ {
  int32_t option;
  const char *key_name;
  int32_t type;
} OBJ_META_ATTRIBUTE;
typedef OBJ_META_ATTRIBUTE HSM_P11_ATTRIBUTE;
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
QELVO_STATIC_ASSERT(sizeof(OBJ_META_ATTRIBUTE) == 24, "OBJ_META_ATTRIBUTE is 24 bytes in 64-bit builds");
#endif

/* Options of the object attribute list (DGetObjMetadataTypeInfoList). */
#define OBJ_META_CKA_KEY_TYPE 1
#define OBJ_META_CKA_CLASS 2
#define OBJ_META_CKA_EXTRACTABLE 3
#define OBJ_META_CKA_SENSITIVE 4
#define OBJ_META_CKA_NEVER_EXTRACTABLE 5
#define OBJ_META_CKA_LOCAL 6
#define OBJ_META_CKA_CERTIFICATE_TYPE 7
#define OBJ_META_CKA_MODULUS 8
#define OBJ_META_CKA_PUBLIC_EXPONENT 9
#define OBJ_META_CKA_PUBLIC_KEY_INFO 10
#define OBJ_META_CKA_EC_PARAMS 11
#define OBJ_META_CKA_SUBJECT 12
#define OBJ_META_CKA_ISSUER 13
#define OBJ_META_CKA_SN 14
#define OBJ_META_CKA_TOKEN 15
#define OBJ_META_CKA_MODIFIABLE 16
#define OBJ_META_CKA_DERIVE 17
#define OBJ_META_CKA_WRAP 18
#define OBJ_META_CKA_UNWRAP 19
#define OBJ_META_CKA_SIGN 20
#define OBJ_META_CKA_VERIFY 21
#define OBJ_META_CKA_ENCRYPT 22
#define OBJ_META_CKA_DECRYPT 23
#define OBJ_META_CKA_OBJECT_ID 24
#define OBJ_META_CKA_MODULUS_BITS 25
#define OBJ_META_CKA_PRIVATE 26
#define OBJ_META_CKA_LABEL 27
#define OBJ_META_CKA_ID 28
#define OBJ_META_CKA_APPLICATION 29
#define OBJ_META_CKA_TRUSTED 30
#define OBJ_META_CKA_JMIDP_SEC_DOMAIN 31
#define OBJ_META_CKA_CERT_CATEGORY 32
#define OBJ_META_CKA_KEY_GEN_MECHANISM 33
#define OBJ_META_CKA_WRAP_WITH_TRUSTED 34
#define OBJ_META_HSM_ASSOCIATE 35
#define OBJ_META_CKA_SIGN_RECOVER 36
#define OBJ_META_CKA_VERIFY_RECOVER 37
#define OBJ_META_HSM_OBJ_VERSION 502
#define OBJ_META_HSM_OBJ_TYPE 503
#define OBJ_META_HSM_OBJ_ATTR 504
#define OBJ_META_HSM_OBJ_LEN 505
#define OBJ_META_HSM_OBJ_ID 506
#define OBJ_META_HSM_OBJ_PVALUE 507
#define OBJ_META_ATTRIBUTE_COUNT 43

/* Options of the token information list (DGetHSMP11TypeInfoList). */
#define HSM_P11_SLOT_DESCRIPTION 1
#define HSM_P11_MANUFACTURER_ID 2
#define HSM_P11_SLOT_FLAGS 3
#define HSM_P11_HARDWARE_VERSION 4
#define HSM_P11_FIRMWARE_VERSION 5
#define HSM_P11_LABEL 6
#define HSM_P11_MODEL 7
#define HSM_P11_SERIAL_NUMBER 8
#define HSM_P11_TOKEN_FLAGS 9
#define HSM_P11_UTC_TIME 10
#define HSM_P11_MAX_SESSION_COUNT 11
#define HSM_P11_SESSION_COUNT 12
#define HSM_P11_MAX_RW_SESSION_COUNT 13
#define HSM_P11_RW_SESSION_COUNT 14
#define HSM_P11_MAX_PIN_LEN 15
#define HSM_P11_MIN_PIN_LEN 16
#define HSM_P11_TOTAL_PUBLIC_MEMORY 17
#define HSM_P11_FREE_PUBLIC_MEMORY 18
#define HSM_P11_TOTAL_PRIVATE_MEMORY 19
#define HSM_P11_FREE_PRIVATE_MEMORY 20
#define HSM_P11_SVMK_FINGERPRINT 21
#define HSM_P11_ATTRIBUTE_COUNT 21

/* Operations of DManageObjMetadata (only the low byte of op counts). */
#define MNG_OBJ_META_READ 1    /* the object's whole set into *out_meta */
#define MNG_OBJ_META_UPDATE 3  /* merge: each member given replaces the stored one */
#define MNG_OBJ_META_REPLACE 4 /* the given members replace every member the HSM does not own */

/* Largest metadata text the HSM sends for one object. */
#define OBJ_META_MAX_JSON_LEN 15360

/* ---- Handles -------------------------------------------------------------------------------- */

/* A new empty set. D_INVALID_CONTEXT for a null out_meta, D_MEMORY_ALLOC, D_JSON_OBJ_CREATE_ERROR. */
DAPI int32_t DCreateObjMetadata(HOBJMETACTX *out_meta, uint32_t param);
/* Releases the handle and sets *meta to null; always 0 (null pointers are ignored). */
DAPI int32_t DDestroyObjMetadata(HOBJMETACTX *meta, uint32_t param);

/* Sets one attribute by option: types 1 and 4 take 1 (unsigned), 4 (unsigned) or 8 (signed) bytes;
 * type 2 any bytes (an empty, null or NUL-first value is the empty string; a NUL ends the text when
 * written out); type 3 one byte. An existing member keeps its place. Returns 0, D_INVALID_CONTEXT,
 * D_INVALID_PARAM (unknown option), D_BAD_DATA (length), D_JSON_SET_VALUE_ERROR. */
DAPI int32_t DSetObjMetadata(HOBJMETACTX meta, uint32_t option, const void *data, uint32_t data_len,
                             uint32_t param);
/* Reads one attribute (see the types above). A null data pointer asks for the size; a length that
 * does not fit gives D_MORE_DATA with the size needed. Returns 0, D_INVALID_CONTEXT, D_INVALID_PARAM,
 * D_MORE_DATA, D_JSON_VALUE_NOT_FOUND, D_JSON_PARSE_WRONG_TYPE_ERROR. */
DAPI int32_t DGetObjMetadata(HOBJMETACTX meta, uint32_t option, void *data, uint32_t *data_len, uint32_t param);
/* Removes one attribute (absent is success). D_INVALID_CONTEXT, D_INVALID_PARAM, D_JSON_UNSET_VALUE_ERROR. */
DAPI int32_t DUnsetObjMetadata(HOBJMETACTX meta, uint32_t option, uint32_t param);

/* The set as compact JSON text (no terminator). A null data pointer asks for the length; a short
 * buffer gives D_MORE_DATA with the length needed. D_INVALID_CONTEXT for a null handle,
 * D_JSON_PARSE_ERROR for a handle without a set. */
DAPI int32_t DGetObjMetadataJson(HOBJMETACTX meta, char *data, uint32_t *data_len, uint32_t param);
/* Replaces the set with the JSON object in `data`. On D_JSON_PARSE_ERROR (not JSON, or not an
 * object) the handle holds no set until a later successful call. D_INVALID_CONTEXT for a null handle. */
DAPI int32_t DSetObjMetadataJson(HOBJMETACTX meta, const char *data, uint32_t data_len, uint32_t param);

/* The row of `option` into data (a length of at least one row); a null data pointer or a shorter
 * length receives the row size and returns 0. D_INVALID_PARAM for an unknown option. */
DAPI int32_t DGetObjMetadataTypeInfo(uint32_t option, void *data, uint32_t *data_len);
/* The attribute list (43 rows) and its length; not an error code. */
DAPI const OBJ_META_ATTRIBUTE *DGetObjMetadataTypeInfoList(int32_t *out_len);

/* ---- HSM requests ----------------------------------------------------------------------------- */

/* Operation 1 reads the set of `object_id` (at most 49 characters; "owner/name" for another user's
 * object) into a new handle in *out_meta; operations 3 and 4 store the set of in_meta for it (a null
 * in_meta gives D_INVALID_PARAM: pass an empty set to store nothing; a text above
 * OBJ_META_MAX_JSON_LEN gives D_INVALID_DATA_LENGTH before anything is sent). Any other operation
 * gives D_INVALID_PARAM. On failure *out_meta (when given) is null. The HSM refuses a change of a
 * member it owns with D_ERR_CANNOT_CHANGE_OEM_JSON (5597) and changes nothing. */
DAPI int32_t DManageObjMetadata(HSESSIONCTX session, uint32_t op, const char *object_id, HOBJMETACTX in_meta,
                                HOBJMETACTX *out_meta, uint32_t param);

/* Starts a search for the objects whose metadata holds every member of in_meta (null: every object
 * the user may see). */
DAPI int32_t DFindObjMetadataInit(HSESSIONCTX session, HOBJMETACTX in_meta, HMETASEARCHCTX *search,
                                  uint32_t param);
/* Up to out_meta_max_count further results, one new handle each (the caller destroys them);
 * *out_meta_data_count receives the number. A count below the maximum means the results are all
 * read; after that, calls return 0 with a count of 0. A call that fails hands out no handle (count 0):
 * results it had read before the failure are released. */
DAPI int32_t DFindObjMetadataCont(HMETASEARCHCTX search, HOBJMETACTX *out_meta, uint32_t out_meta_max_count,
                                  uint32_t *out_meta_data_count, uint32_t param);
/* Reads and drops the results not read yet, frees the search and sets *search to null. */
DAPI int32_t DFindObjMetadataEnd(HMETASEARCHCTX *search, uint32_t param);

/* The HSM's PKCS #11 token information (keys of HSM_P11_ATTRIBUTE) into a new handle. */
DAPI int32_t DGetHSMP11Info(HSESSIONCTX session, HOBJMETACTX *out_meta, uint32_t param);
/* DGetObjMetadata over the token information list. */
DAPI int32_t DGetHSMP11InfoAttr(HOBJMETACTX meta, uint32_t option, void *data, uint32_t *data_len,
                                uint32_t param);
DAPI int32_t DDestroyHSMP11Info(HOBJMETACTX *meta, uint32_t param);
/* The token information list (21 rows) and its length; not an error code. */
DAPI const HSM_P11_ATTRIBUTE *DGetHSMP11TypeInfoList(int32_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_METADATA_H */
