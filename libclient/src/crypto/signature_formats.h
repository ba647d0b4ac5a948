// Signature checks done locally with OpenSSL, and the two forms of an ECDSA signature (DER
// ECDSA-Sig-Value and the legacy PKCS #11 form: r and s side by side).
#pragma once

#include <cstdint>

#include "qelvolib.h"

namespace qelvo {

// Codes of a local check beyond the error table: 4 when an OpenSSL object cannot be set up (callers
// treat it as a general failure), 1 when the EdDSA digest context cannot be created.
constexpr int32_t kVerifySetupFailed = 4;
constexpr int32_t kVerifyDigestCtxFailed = 1;

// Size of the DER work buffer of an ECDSA signature.
constexpr uint32_t kEcdsaDerMax = 320;

// r and s (each n big-endian bytes; bytes after the first 2n are ignored) to a DER ECDSA-Sig-Value
// in `out` (kEcdsaDerMax bytes). 0, D_BAD_DATA (short or unreadable input), 4 (OpenSSL objects) or
// D_INTERNAL_ERROR (the DER does not fit).
int32_t LegacyP11Sig2ECCSig(const SESSION_CTX *session, const uint8_t *sig, uint32_t sig_len, uint32_t n,
                            uint8_t *out, uint32_t *out_len);

// A DER ECDSA-Sig-Value to r and s side by side, each left-padded to n bytes (2n bytes into `out`).
// 0, D_BAD_DATA (not a DER signature) or D_INTERNAL_ERROR (a value longer than n bytes).
int32_t ECCSig2LegacyP11Sig(const SESSION_CTX *session, const uint8_t *der, uint32_t der_len, uint32_t n,
                            uint8_t *out);

// Verification flags.
constexpr uint32_t kVerifyNoHashOid = 0x1;
constexpr uint32_t kVerifyLegacyEcdsa = 0x2;

// Checks `sig` over `data` (a hash value, or for EdDSA keys the whole message) with the public key
// `key_der` (RSA: PKCS #1 RSAPublicKey or SubjectPublicKeyInfo; EC and EdDSA: SubjectPublicKeyInfo).
// `pub_alg` is the public alg_id (bit 31 set), `padding` the key's RSA padding code. Returns 0 (valid),
// D_INVALID_SIGNATURE, D_INTERNAL_ERROR, D_INVALID_PADDING, D_INVALID_KEY_ALG, or the setup codes above.
int32_t OfflineSignatureVerify(const SESSION_CTX *session, uint32_t hash_alg, uint32_t pub_alg, uint32_t padding,
                               const uint8_t *key_der, uint32_t key_len, const uint8_t *data, uint32_t data_len,
                               const uint8_t *sig, uint32_t sig_len, uint32_t flags);

}  // namespace qelvo
