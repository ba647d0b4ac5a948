/*
 * qelvo/xml.h - XML signatures made and checked by the HSM. Part of qelvolib.h.
 *
 * The filter names the part of the document that is signed or must be signed: empty, the whole
 * document; otherwise the value of the Id (or ID, or id) attribute of one element. Names of objects
 * travel in 33-byte fields: at most 32 characters (D_INVALID_KEY_ID otherwise, nothing is sent).
 */
#ifndef QELVO_XML_H
#define QELVO_XML_H

#include <stdint.h>

#include "qelvo/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* DSignXml: the HSM signs `doc` (doc_len bytes) with the RSA key of `key` and the digest of `hash`'s
 * algorithm (MD5, SHA-1 or SHA-256; only the algorithm of the hash handle is used, not its state) as an
 * enveloped XML signature carrying the certificate object `cert_id`. The signed document comes back in
 * *signed_doc (release with DFree; null for an empty answer) with its length in *signed_len. Returns 0,
 * D_INVALID_KEY, D_INVALID_CONTEXT (a key without a session), D_INVALID_HASH, D_INVALID_ALG_ID (another
 * hash algorithm), D_INVALID_KEY_ID, D_INVALID_PARAM, D_INVALID_DATA_LENGTH, a transport code or the
 * HSM's code (D_ERR_CANNOT_PARSE_XML, D_ERR_INVALID_CERTIFICATE ...). */
DAPI int32_t DSignXml(HKEYCTX key, HHASHCTX hash, const char *cert_id, uint32_t doc_len, const uint8_t *doc,
                      uint32_t filter_len, const uint8_t *filter, uint32_t *signed_len, uint8_t **signed_doc);

/* DVerifySignedXmlEx: the HSM checks the signature of `doc` over what `filter` names, and its signer's
 * certificate against the trusted certificates of the object `certs_id` (a PKCS #7 certificate list or
 * PEM certificates) and, when `crl` is given and not empty, against that CRL object. Returns 0 (the
 * document verifies), D_INVALID_CONTEXT, D_INVALID_PARAM, D_INVALID_KEY_ID, D_INVALID_DATA_LENGTH, a
 * transport code or the HSM's verdict: D_ERR_CANNOT_PARSE_XML (not XML, or a document type declaration),
 * D_ERR_XML_SIG_NODE_NOT_FOUND (no signature over what the filter names), D_ERR_XML_CERT_NODE_NOT_FOUND,
 * D_ERR_XML_CANNOT_DECODE_CERT_NODE, D_ERR_INVALID_XML_SIGNATURE (the signature does not hold),
 * D_ERR_VERIFY_XML_FAILED (the signed content was changed), D_ERR_CERTIFICATE_ISSUER_FAILED (not
 * trusted), D_ERR_CERT_EXPIRED_SIGN_VALID, D_ERR_CERTIFICATE_NOT_YET_VALID, D_ERR_CERTIFICATE_REVOKED,
 * D_ERR_CRL_EXPIRED, D_ERR_INVALID_CRL_SIGN, D_ERR_CRL_CERT_MISMATCH, D_ERR_XML_CANNOT_LOAD_TRUSTED_CERTS,
 * D_ERR_INVALID_CRL ... */
DAPI int32_t DVerifySignedXmlEx(HSESSIONCTX session, const char *certs_id, uint32_t doc_len, const uint8_t *doc,
                                uint32_t filter_len, const uint8_t *filter, const char *crl);

/* DVerifySignedXml: DVerifySignedXmlEx without a CRL. */
DAPI int32_t DVerifySignedXml(HSESSIONCTX session, const char *certs_id, uint32_t doc_len, const uint8_t *doc,
                              uint32_t filter_len, const uint8_t *filter);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_XML_H */
