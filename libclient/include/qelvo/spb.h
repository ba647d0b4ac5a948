/*
 * qelvo/spb.h - messages of the Brazilian payment system (SPB): participants' keys, certificates and maps
 * in the HSM, and message protection (security header, signature and encryption) done by the HSM, in one
 * call or streamed. Part of qelvolib.h.
 *
 * Participants and certificates are named by SPB identifiers, each optionally behind "user/":
 *   ISPB          eight decimal digits ("11223344")
 *   ISPB@DOMAIN   with a domain of up to five letters or digits ("11223344@SPB01")
 *   CA@SN         a certificate by its CA code (two hex digits) and serial number (up to 32 hex digits)
 * at most 52 characters in all; a malformed identifier gives D_INVALID_SPB_ID before anything is sent.
 *
 * A streamed operation (Init, any number of Cont calls, End) keeps its session's connection busy from Init
 * to End: other requests on that session answer D_INVALID_STATE meanwhile, and a session released inside
 * one is closed rather than cached. Always end a context; End releases it also on failure.
 */
#ifndef QELVO_SPB_H
#define QELVO_SPB_H

#include <stddef.h>
#include <stdint.h>

#include "base.h"
#include "keys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags words of the message, map and certificate exports: the family of HSM requests. */
#define SPB_FLAG_CIP 0x80000000u   /* the CIP family */
#define SPB_FLAG_ALT 0x40000000u   /* the second family (when SPB_FLAG_CIP is clear) */
#define SPB_ENCODE_GEN01 0x1u      /* encode: a message without source and destination */
#define SPB_DECODE_REMOVE_PAD 0x1u /* decode: drop up to 8 trailing zero bytes of the plain message */
#define SPB_DECODE_KEEP_PAD 0x2u   /* one-shot decode: keep them */

/* Security header sizes: 588 bytes for 2048-bit participant keys, 332 for 1024-bit keys. */
#define SPB_HEADER_LEN 588
#define SPB_HEADER_LEN_SHORT 332
/* Largest piece of a streamed message handed to one Cont call. */
#define SPB_MAX_PIECE 32768

/* Identifier and name sizes. */
#define SPB_MAX_ID_LEN 52
#define SPB_MAX_NAME_LEN 49

/* Object types of DSPBCalculateObjectId. */
#define SPB_OBJ_KEY 1
#define SPB_OBJ_CERT 2

typedef struct SPB_CTX_ SPB_CTX; /* a streamed encode or decode */

/* DSPBCalculateObjectId: the name the library gives a new SPB object of `key_type` (SPB_OBJ_KEY "k",
 * SPB_OBJ_CERT "c") for `ispb` and `domain` (null: none), with the current UTC time:
 * "k_11223344_SPB01_20260102030405". `out_object_id` needs 50 bytes. Returns 0, or D_INVALID_PARAM for a
 * null ispb or output, or a type other than 1 and 2. */
DAPI int32_t DSPBCalculateObjectId(const char *ispb, const char *domain, uint32_t key_type, char *out_object_id,
                                   uint32_t param);

/* ---- Message protection ------------------------------------------------------------------------------ */

/* DSPBEncode: the HSM signs `message_in` with the source's key, encrypts it for the destination and
 * writes the security header; the output is the header followed by the encrypted body. The output needs
 * message_in_len - message_in_len % 8 + 596 bytes (null output: that size, 0); on success the length holds
 * the bytes written. `source_ispb` and `dest_ispb` may be null only with SPB_ENCODE_GEN01. */
DAPI int32_t DSPBEncode(HSESSIONCTX session, const char *source_ispb, const char *dest_ispb, const uint8_t *message_in,
                        uint32_t message_in_len, uint8_t error_code_c3, uint8_t special_treatment_c4,
                        uint8_t *message_out, uint32_t *message_out_len, int32_t flags);

/* DSPBDecode: the HSM checks and decrypts a whole protected message (security header and body). The
 * output needs message_in_len minus the header length (null output: that size, 0). `flags` must hold
 * SPB_DECODE_REMOVE_PAD or SPB_DECODE_KEEP_PAD (else D_INVALID_FLAG). Names may be null: the HSM then
 * finds the participants by the certificates the header names. The plain message is written only when
 * the HSM has accepted the message's signature and certificates; otherwise the output is left alone. */
DAPI int32_t DSPBDecode(HSESSIONCTX session, const char *source_ispb, const char *dest_ispb, const uint8_t *message_in,
                        uint32_t message_in_len, uint8_t accept_expired_cert, uint8_t auto_update_cert,
                        uint8_t *message_out, uint32_t *message_out_len, int32_t flags);

/* Streamed encode: Init announces the message length; each Cont encrypts a piece of at most SPB_MAX_PIECE
 * bytes into the caller's buffer (`data_out_len` in/out; a piece may give up to 8 bytes more than it
 * took, the last one its padding); End receives the security header (`spb_header_len` in/out; a short
 * buffer gives D_MORE_DATA with the size, and the header is lost) and releases the context. */
DAPI int32_t DSPBEncodeInit(HSESSIONCTX session, const char *source_ispb, const char *dest_ispb,
                            uint32_t total_data_len, uint8_t error_code_c3, uint8_t special_treatment_c4,
                            SPB_CTX **spb_ctx, int32_t flags);
DAPI int32_t DSPBEncodeCont(SPB_CTX *spb_ctx, const uint8_t *data_in, uint32_t data_in_len, uint8_t *data_out,
                            uint32_t *data_out_len);
DAPI int32_t DSPBEncodeEnd(SPB_CTX **spb_ctx, uint8_t *spb_header, uint32_t *spb_header_len);

/* Streamed decode: Init sends the security header (332 or 588 bytes, its first two bytes its length,
 * big-endian) and the length of the body that follows; each Cont decrypts a piece of at most
 * SPB_MAX_PIECE bytes of the body and hands out a pointer to library memory valid until the next Cont or
 * End; End receives the HSM's verdict on the whole message and releases the context. The pieces are the
 * message only once End has returned 0: a caller discards them when it does not. */
DAPI int32_t DSPBDecodeInit(HSESSIONCTX session, const char *source_ispb, const char *dest_ispb,
                            const uint8_t *header, uint32_t header_len, uint8_t accept_expired_cert,
                            uint8_t auto_update_cert, uint32_t message_data_len, SPB_CTX **spb_ctx, int32_t flags);
DAPI int32_t DSPBDecodeCont(SPB_CTX *spb_ctx, const uint8_t *data_in, uint32_t data_in_len, uint8_t **data_out,
                            uint32_t *data_out_len);
DAPI int32_t DSPBDecodeEnd(SPB_CTX **spb_ctx);

/* ---- Keys, certificates and maps --------------------------------------------------------------------- */

/* DSPBGenerateKey: a 2048-bit RSA key for an ISPB or ISPB@DOMAIN identifier, named by
 * DSPBCalculateObjectId's rule (with the identifier's user in front); the name is written to
 * `private_key_name` (50 bytes). `key_param` holds the key attribute flags. CA@SN identifiers give
 * D_INVALID_PARAM. `param` is logged only. */
DAPI int32_t DSPBGenerateKey(HSESSIONCTX session, const char *id, char *private_key_name, uint32_t key_param,
                             uint32_t param);

/* DSPBGenerateCSR: DGeneratePKCS10CSR (qelvo/certs.h) under this family's name. */
DAPI int32_t DSPBGenerateCSR(HSESSIONCTX session, const char *key_id, uint8_t version, const char *dn,
                             uint32_t out_type, uint32_t *out_len, uint8_t **out, uint32_t param);

/* DSPBImportCertificate: stores a certificate (PEM or DER) for SPB use; the HSM pairs it with the
 * participant's key and makes its CA@SN map, and with `activate` its ISPB map. `user_id` (at most 16
 * characters) and `domain` (at most 49) may be null. `param` is a flags word (SPB_FLAG_*). */
DAPI int32_t DSPBImportCertificate(HSESSIONCTX session, uint8_t activate, const char *user_id, const uint8_t *certificate,
                                   uint32_t certificate_len, const char *domain, int32_t param);

/* DSPBSetISPBMap: creates (or replaces) the map `ispb` (at most 49 characters, used as given) pointing to
 * the key `key_id` (null: none) and the certificate `cert_id`. `param` is a flags word. */
DAPI int32_t DSPBSetISPBMap(HSESSIONCTX session, const char *ispb, const char *key_id, const char *cert_id,
                            int32_t param);

/* DSPBActivateCertificate: makes the certificate named by a CA@SN identifier the active one of its
 * participant: the map "[user/]ISPB[@domain]" points to its key and certificate. */
DAPI int32_t DSPBActivateCertificate(HSESSIONCTX session, const char *cert_id, const char *domain, int32_t param);

/* DSPBGetCertificate: the certificate of an identifier's map, as stored, in a block for the caller
 * (release with DFree). */
DAPI int32_t DSPBGetCertificate(HSESSIONCTX session, const char *cert_id, uint8_t **certificate,
                                uint32_t *certificate_len, uint32_t param);

/* DSPBMapInfo: the identifier's map value (108 bytes) into `ext_map`. */
DAPI int32_t DSPBMapInfo(HSESSIONCTX session, const char *cert_id, MAP_VALUE_EX *ext_map, uint32_t param);

/* DSPBImportPKCS12: imports the RSA key and the certificate of a PKCS #12 file; the key gets the
 * participant's object name and the attribute flags `key_attributes`. When the certificate cannot be
 * stored, the key already imported stays in the HSM. */
DAPI int32_t DSPBImportPKCS12(HSESSIONCTX session, uint8_t activate, const char *user_id, const char *pkcs12_file_path,
                              const char *password, const char *domain, uint32_t key_attributes);

/* DSPBExportPKCS12: the key and certificate of an identifier's map as a PKCS #12 file (DExportPKCS12). */
DAPI int32_t DSPBExportPKCS12(HSESSIONCTX session, const char *password, const char *ispb, const char *reserved,
                              uint8_t **pkcs12, uint32_t *pkcs12_len, uint32_t reserved_num);

/* DSPBGetCertificateList: kept for callers of the older interface; does nothing and returns 0. */
DAPI int32_t DSPBGetCertificateList(HSESSIONCTX session, const char *id, void *callback, void *context,
                                    uint32_t reserved, uint32_t param);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_SPB_H */
