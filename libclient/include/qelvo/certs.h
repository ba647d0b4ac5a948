/*
 * qelvo/certs.h - certificates and encodings, PKCS #7 signatures, PKCS #10 requests, PKCS #8 envelopes
 * and PKCS #12 files. Part of qelvolib.h.
 *
 * Records keep their sizes and offsets for 64-bit builds (checked below). Blocks that the library
 * allocates for the caller are released with DFree; the blocks inside a CERT_X509_INFO with
 * DCleanCERT_X509_INFO.
 */
#ifndef QELVO_CERTS_H
#define QELVO_CERTS_H

#include <stddef.h>
#include <stdint.h>

#include "qelvolib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Certificate encodings: the output format of DCertEncodingConvert and DGetHSMTLSCert, the output type
 * of DGeneratePKCS10CSR. Input certificates are PEM when they begin with "-----BEGIN CERTIFICATE-----",
 * otherwise DER. */
#define CERT_OUT_DER 1
#define CERT_OUT_PEM 2

/* Certificate information of a certificate object (DKP_CERT_X509_INFO), filled from a DER certificate.
 * The subject, issuer and serial blocks belong to the library: release them with DCleanCERT_X509_INFO. */
typedef struct CERT_X509_INFO {
  uint32_t reserved;      /* 0 */
  uint8_t *subject;       /* DER of the subject name */
  uint32_t subject_len;
  uint8_t *issuer;        /* DER of the issuer name */
  uint32_t issuer_len;
  uint8_t *serial;        /* serial number, unsigned big-endian */
  uint32_t serial_len;
  char start_date[8];     /* not-before as YYYYMMDD (no terminator), UTC */
  char end_date[8];       /* not-after as YYYYMMDD (no terminator), UTC */
} CERT_X509_INFO;

/* A date and time of DCert2CertInfo: the C library's broken-down time (nine 32-bit fields), in UTC. */
typedef struct P2C_TIME {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;
  int32_t tm_mon;   /* 0 to 11 */
  int32_t tm_year;  /* years since 1900 */
  int32_t tm_wday;  /* 0 Sunday */
  int32_t tm_yday;  /* 0 to 365 */
  int32_t tm_isdst; /* always 0 */
} P2C_TIME;

/* Output types of DCert2CertInfo. */
#define P2C_SPB_CERT_INFO_TYPE 1
#define P2C_CERT_BASIC_INFO_TYPE 2

#define P2C_NAME_LEN 1024
#define P2C_ALG_NAME_LEN 256

/* DCert2CertInfo output type 2. Texts are NUL-terminated (a longer text is cut to keep the NUL). */
typedef struct P2C_CERT_BASIC_INFO {
  int32_t version;                         /* as encoded: 2 for a version 3 certificate */
  char signature_algorithm[P2C_ALG_NAME_LEN]; /* long name, e.g. sha256WithRSAEncryption */
  char subject[P2C_NAME_LEN];              /* one-line form */
  char issuer[P2C_NAME_LEN];               /* one-line form */
  char serial[P2C_NAME_LEN];               /* upper-case hex */
  P2C_TIME not_before;
  P2C_TIME not_after;
  uint8_t *public_key;                     /* DER SubjectPublicKeyInfo; release with DFree */
  uint32_t public_key_len;
  int32_t public_key_alg;                  /* public alg_id (bit 31 set), 0 when not recognised */
  char email[P2C_NAME_LEN];                /* the subject's e-mail address, empty when absent */
} P2C_CERT_BASIC_INFO;

/* DCert2CertInfo output type 1 (a certificate of the Brazilian payment system). */
typedef struct P2C_SPB_CERT_INFO {
  int32_t version;
  char signature_algorithm[P2C_ALG_NAME_LEN];
  char ispb[9];                            /* 8-character participant code */
  char cert_type[3];                       /* two upper-case hex digits */
  char serial[33];                         /* 32 hex characters, left-padded with '0' */
  char subject[P2C_NAME_LEN];
  char issuer[P2C_NAME_LEN];
  P2C_TIME not_before;
  P2C_TIME not_after;
  uint8_t *public_key;                     /* public key in PEM; release with DFree */
  uint32_t public_key_len;
} P2C_SPB_CERT_INFO;

/* EC key information (DECPublicKey2Info and DECPrivateKey2Info, output forms 1 and 2). */
#define EC_INFO_BINARY 1      /* numbers as unsigned big-endian bytes (at most 1024) */
#define EC_INFO_HEX 2         /* numbers as upper-case hex text (at most 512 bytes of number, no terminator) */
#define EC_INFO_POINT 3       /* DECPublicKey2Info only: EC_POINT_INFO */
#define EC_FIELD_OTHER 0
#define EC_FIELD_PRIME 1
#define EC_FIELD_CHAR_TWO 2
#define EC_NUMBER_LEN 1024

typedef struct EC_NUMBER {
  uint8_t value[EC_NUMBER_LEN];
  uint32_t len; /* bytes (form 1) or characters (form 2) */
} EC_NUMBER;

/* The curve's numbers; for a field type other than prime or characteristic two they have length 0. */
typedef struct EC_KEY_INFO {
  int32_t field_type; /* EC_FIELD_* */
  EC_NUMBER p, a, b, cofactor, order, gx, gy;
  EC_NUMBER public_x, public_y;
} EC_KEY_INFO;

/* What DECPrivateKey2Info writes: the curve and the private value. */
typedef struct EC_PRIVATE_KEY_INFO {
  int32_t field_type;
  EC_NUMBER p, a, b, cofactor, order, gx, gy;
  EC_NUMBER private_value;
} EC_PRIVATE_KEY_INFO;

/* DECPublicKey2Info output form 3: the DER OCTET STRING holding the uncompressed point (release with DFree). */
typedef struct EC_POINT_INFO {
  uint8_t *point;
  uint32_t point_len;
} EC_POINT_INFO;

QELVO_STATIC_ASSERT(sizeof(CERT_X509_INFO) == (sizeof(void *) == 8 ? 72 : 44), "CERT_X509_INFO layout");
QELVO_STATIC_ASSERT(offsetof(CERT_X509_INFO, start_date) == (sizeof(void *) == 8 ? 52 : 28),
                          "CERT_X509_INFO dates");
QELVO_STATIC_ASSERT(sizeof(P2C_TIME) == 36, "P2C_TIME layout");
QELVO_STATIC_ASSERT(sizeof(P2C_CERT_BASIC_INFO) == (sizeof(void *) == 8 ? 4448 : 4440), "P2C_CERT_BASIC_INFO layout");
QELVO_STATIC_ASSERT(offsetof(P2C_CERT_BASIC_INFO, not_before) == 3332, "P2C_CERT_BASIC_INFO dates");
QELVO_STATIC_ASSERT(offsetof(P2C_CERT_BASIC_INFO, public_key) == (sizeof(void *) == 8 ? 3408 : 3404),
                          "P2C_CERT_BASIC_INFO key");
QELVO_STATIC_ASSERT(offsetof(P2C_CERT_BASIC_INFO, email) == (sizeof(void *) == 8 ? 3424 : 3416),
                          "P2C_CERT_BASIC_INFO e-mail");
QELVO_STATIC_ASSERT(sizeof(P2C_SPB_CERT_INFO) == (sizeof(void *) == 8 ? 2448 : 2436), "P2C_SPB_CERT_INFO layout");
QELVO_STATIC_ASSERT(offsetof(P2C_SPB_CERT_INFO, not_before) == 2356, "P2C_SPB_CERT_INFO dates");
QELVO_STATIC_ASSERT(offsetof(P2C_SPB_CERT_INFO, public_key) == (sizeof(void *) == 8 ? 2432 : 2428),
                          "P2C_SPB_CERT_INFO key");
QELVO_STATIC_ASSERT(sizeof(EC_KEY_INFO) == 9256, "EC_KEY_INFO layout");
QELVO_STATIC_ASSERT(sizeof(EC_PRIVATE_KEY_INFO) == 8228, "EC_PRIVATE_KEY_INFO layout");
QELVO_STATIC_ASSERT(offsetof(EC_KEY_INFO, public_x) == 7200, "EC_KEY_INFO public point");
QELVO_STATIC_ASSERT(sizeof(EC_POINT_INFO) == (sizeof(void *) == 8 ? 16 : 8), "EC_POINT_INFO layout");

/* DCertEncodingConvert: the certificate (DER or PEM, `cert_len` bytes) in `out_format` (CERT_OUT_*) in a
 * block for the caller. Returns 0, D_INVALID_PARAM (undecodable certificate, unknown format),
 * D_INTERNAL_ERROR or D_MEMORY_ALLOC. `reserved` must be 0 (logged only). */
DAPI int32_t DCertEncodingConvert(const uint8_t *cert, uint32_t cert_len, uint32_t out_format, uint8_t **out,
                                  uint32_t *out_len, uint32_t reserved);

/* DCert2CertInfo: dissects a certificate (DER or PEM) into the record of `out_type` (a
 * P2C_CERT_BASIC_INFO or P2C_SPB_CERT_INFO). Returns 0, D_CERTIFICATE_PARSE_FAILED, D_BAD_DATA,
 * D_INVALID_SPB_ID, D_INVALID_PARAM (unknown type), D_NOT_IMPLEMENTED or D_MEMORY_ALLOC. `flags` is
 * logged only. */
DAPI int32_t DCert2CertInfo(const uint8_t *cert, uint32_t cert_len, uint32_t out_type, void *info, uint32_t flags);

/* DCleanCERT_X509_INFO: releases the blocks of a CERT_X509_INFO (overwritten first) and zeroes the
 * record. Null is ignored. */
DAPI void DCleanCERT_X509_INFO(CERT_X509_INFO *info);

/* DECPubKeyDER2AlgId: the curve alg_id of an EC, Edwards or Montgomery public key in DER (0 when none
 * is found). Returns 0 or D_BAD_DATA. */
DAPI int32_t DECPubKeyDER2AlgId(const uint8_t *der, uint32_t der_len, uint32_t *alg_id, uint32_t flags);

/* DECParam2AlgId: the curve alg_id of DER EC parameters that equal a known curve's OID exactly. Returns
 * 0 or D_BAD_DATA (alg_id 0). */
DAPI int32_t DECParam2AlgId(const uint8_t *param, uint32_t param_len, uint32_t *alg_id, uint32_t flags);

/* DECPublicKey2Info: a DER SubjectPublicKeyInfo of an EC key into an EC_KEY_INFO (out_form
 * EC_INFO_BINARY or EC_INFO_HEX) or an EC_POINT_INFO (EC_INFO_POINT). `in_form` is logged only.
 * Returns 0, D_INVALID_KEY, D_INVALID_PARAM or D_INTERNAL_ERROR. */
DAPI int32_t DECPublicKey2Info(const uint8_t *der, uint32_t der_len, uint32_t in_form, void *info,
                               uint32_t out_form, uint32_t reserved);

/* DECPrivateKey2Info: a DER ECPrivateKey into an EC_PRIVATE_KEY_INFO (EC_INFO_BINARY or EC_INFO_HEX).
 * Returns 0, D_INVALID_KEY or D_INVALID_PARAM. */
DAPI int32_t DECPrivateKey2Info(const uint8_t *der, uint32_t der_len, uint32_t in_form, void *info,
                                uint32_t out_form, uint32_t reserved);

/* DCRLCertCheck: the HSM checks the certificate object `cert_id` against the CRL object `crl`, whose
 * signature it checks with the certificate object `verify_info`. Names of at most 32 characters
 * (D_INVALID_KEY_ID otherwise). Returns 0 (not revoked) or the HSM's code (D_ERR_CERTIFICATE_REVOKED,
 * D_ERR_CRL_EXPIRED, D_ERR_INVALID_CRL_SIGN, D_ERR_CRL_CERT_MISMATCH ...). */
DAPI int32_t DCRLCertCheck(HSESSIONCTX session, const char *crl, const char *cert_id, const char *verify_info);

/* DGetHSMTLSCert: the TLS certificate the HSM at host:port presents (no login), in `out_format`
 * (CERT_OUT_*), in a block for the caller. `flags` is logged only. */
DAPI int32_t DGetHSMTLSCert(const char *host, int32_t port, uint32_t out_format, uint8_t **out, uint32_t *out_len,
                            uint32_t flags);

/* PKCS #10 hash parameter (low byte of DGeneratePKCS10CSR's `param`). */
#define CSR_HASH_DEFAULT 0
#define CSR_HASH_SHA1 1
#define CSR_HASH_SHA224 2
#define CSR_HASH_SHA256 3
#define CSR_HASH_SHA384 4
#define CSR_HASH_SHA512 5

/* DGeneratePKCS10CSR: the HSM builds a certificate request for the private key `key_id` (at most 49
 * characters) with the subject `dn` in the slash form ("/CN=name/O=org", at most 2048 characters; empty
 * is accepted) and signs it. The request (DER, or PEM text without a terminating NUL) comes back in
 * *out (release with DFree) with its length in *out_len. Returns 0, D_INVALID_KEY_ID, D_INVALID_PARAM,
 * D_INVALID_DATA_LENGTH (subject too long), D_INVALID_TYPE, D_BAD_DATA, D_MEMORY_ALLOC or the HSM's code. */
DAPI int32_t DGeneratePKCS10CSR(HSESSIONCTX session, const char *key_id, uint8_t version, const char *dn,
                                uint32_t out_type, uint32_t *out_len, uint8_t **out, uint32_t param);

/* PKCS #7 signing modes (OpenSSL's PKCS #7 flag values). */
#define PKCS7_MODE_TEXT 0x1
#define PKCS7_MODE_NOCERTS 0x2
#define PKCS7_MODE_DETACHED 0x40
#define PKCS7_MODE_BINARY 0x80
#define PKCS7_MODE_NOATTR 0x100
#define PKCS7_MODE_NOSMIMECAP 0x200
#define PKCS7_MODE_COSIGN 0x80000000u /* add a signature to the signed message given as content */

/* DPKCS7Sign: the HSM signs `content` with the private key `key_id` and its certificate object
 * `key_cert`, adding the certificates of the object `certs` (null or empty: none); names of at most
 * 32 characters (D_INVALID_KEY_ID otherwise). The signed message (DER) comes back in *sig (release with
 * DFree) with its length in *sig_len. `param` is logged only. */
DAPI int32_t DPKCS7Sign(HSESSIONCTX session, const char *key_id, const char *key_cert, const char *certs,
                        uint32_t mode, const uint8_t *content, uint32_t content_len, uint32_t *sig_len, uint8_t **sig,
                        uint32_t param);

/* Longest PKCS #8 secret (pass phrase). */
#define PKCS8_MAX_SECRET_LEN 16

/* DPKCS8ExportKey: the exportable key pair `key_id` in a PKCS #8 envelope built by the HSM: encrypted
 * with `secret` (1 to 16 characters), or a plain PrivateKeyInfo when `secret` is null or empty. The
 * envelope comes back in *envelope (release with DFree). Returns 0, D_INVALID_DATA_LENGTH (name),
 * D_PWD_SIZE_ERROR (secret longer than 16), D_INVALID_PARAM, D_MEMORY_ALLOC or the HSM's code. */
DAPI int32_t DPKCS8ExportKey(HSESSIONCTX session, const char *key_id, const char *secret, uint8_t **envelope,
                             uint32_t *envelope_len);

/* DPKCS8ImportKey: the HSM opens a PKCS #8 envelope (with `secret` when it is encrypted) and keeps its
 * key, of `key_type` (a private alg_id), under `key_id` with the key attribute flags `attributes`. */
DAPI int32_t DPKCS8ImportKey(HSESSIONCTX session, const char *key_id, const char *secret, uint32_t key_type,
                             uint32_t attributes, const uint8_t *envelope, uint32_t envelope_len);

/* DExportPKCS12: the exportable RSA key `key_id` and the certificate object `cert_id` as a PKCS #12 file
 * protected by `password` (null: no password), built here with OpenSSL's defaults. The file comes back
 * in *pkcs12 (release with DFree). `reserved` and `reserved_num` are not read. */
DAPI int32_t DExportPKCS12(HSESSIONCTX session, const char *password, const char *key_id, const char *cert_id,
                           const char *reserved, uint8_t **pkcs12, uint32_t *pkcs12_len, uint32_t reserved_num);

/* DImportPKCS12: opens the PKCS #12 file at `path` with `password` (files of older tools with RC2 or
 * 3DES included) and stores its RSA key under `key_id` with the key attribute flags `key_attributes`
 * and its certificate as a certificate object under `cert_id` (names of at most 49 characters). All or
 * nothing: a wrong password imports nothing, and a key stored before its certificate fails is removed.
 * Returns 0, D_INVALID_PARAM, D_INVALID_KEY_ID, D_FILE_ACCESS_ERROR, D_BAD_DATA (no PKCS #12),
 * D_AUTH_FAILED (wrong password, no certificate), D_INTERNAL_ERROR (not an RSA key), D_INVALID_KEY_ALG,
 * D_INVALID_FLAG or the HSM's code (D_ERR_OBJ_ALREADY_EXISTS ...). */
DAPI int32_t DImportPKCS12(HSESSIONCTX session, const char *path, const char *password, const char *key_id,
                           uint32_t key_attributes, const char *cert_id);

/* DAssociatePKCS11Key: ties the RSA private key `pri_key_id`, its certificate object `cert_id` and,
 * when `pub_key_id` is given and not empty, a public-key copy made under that name (an existing one is
 * kept) into one PKCS #11 credential through their metadata: CKA_ID (upper-case hex of the SHA-1 of the
 * modulus) on all of them, CKA_LABEL (the certificate's name) on the certificate and the private key,
 * and the certificate's CKA_SUBJECT on the private key. Steps done before a failure stay done.
 * `reserved` and `reserved_num` are not read. Returns 0, D_INVALID_PARAM or the code of the failing
 * step. */
DAPI int32_t DAssociatePKCS11Key(HSESSIONCTX session, const char *pri_key_id, const char *pub_key_id,
                                 const char *cert_id, void *reserved, uint32_t reserved_num);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_CERTS_H */
