// Local signature checks with OpenSSL (RSA, ECDSA, EdDSA) and the ECDSA signature forms.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "crypto/signature_formats.h"
#include "log.h"
#include "qelvo_common/alg.h"
#include "qelvo_common/local_digest.h"

namespace qelvo {
namespace {

// The digest of a hash alg_id; null for the MD5+SHA-1 pair, the identity function and unknown ids.
const EVP_MD *DigestOf(uint32_t hash_alg) { return hash_alg == ALG_SSL3_SHA_MD5 ? nullptr : HashIdDigest(hash_alg); }

// A key's RSA padding code to OpenSSL's padding mode; false for codes that have none.
bool MapPadding(uint32_t padding, int *mode) {
  // VerifySignature calls this for ECDSA keys too, so their padding code must also be one of those
  // listed, although the resulting mode is then applied to RSA only.
  switch (padding) {
    case 0: *mode = RSA_NO_PADDING; return true;
    case 4: *mode = RSA_PKCS1_PADDING; return true;
    case 5: *mode = RSA_PKCS1_PSS_PADDING; return true;
    case 6: *mode = RSA_X931_PADDING; return true;
    default: return false;
  }
}

// Accepts both usual DER forms of an RSA public key: the bare PKCS#1 structure first, then
// SubjectPublicKeyInfo. On success the caller owns the key in *out and must free it; on failure
// *out is left as it was.
int32_t DecodeRsaKey(const SESSION_CTX *session, const uint8_t *der, uint32_t len, EVP_PKEY **out) {
  const unsigned char *p = der;
  EVP_PKEY *key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len));
  if (!key) {
    // The decoder works through a moving pointer, so the second attempt is set back to the first
    // byte.
    p = der;
    key = d2i_PUBKEY(nullptr, &p, static_cast<long>(len));
    // SubjectPublicKeyInfo can carry any key type. Without this test an EC key would decode here
    // and go on as RSA.
    if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA_PSS) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  if (!key) {
    QLOG_ERROR(session, "Invalid RSA public key.", kVerifySetupFailed, "key_len=%u", len);
    return kVerifySetupFailed;
  }
  *out = key;
  return 0;
}

// SubjectPublicKeyInfo names its own algorithm and curve, so one decoder serves both ECDSA and
// EdDSA keys. Ownership is as in DecodeRsaKey.
int32_t DecodeSpkiKey(const SESSION_CTX *session, const uint8_t *der, uint32_t len, EVP_PKEY **out) {
  const unsigned char *p = der;
  EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(len));
  if (!key) {
    QLOG_ERROR(session, "Failed to decode key into evp key.", kVerifySetupFailed, "key_len=%u", len);
    return kVerifySetupFailed;
  }
  *out = key;
  return 0;
}

// Turns OpenSSL's three-way result into library codes: 1 is a match, 0 a signature that does not
// match, and a negative value an operation that could not be carried out, reported as
// D_INTERNAL_ERROR.
int32_t VerifyResult(const SESSION_CTX *session, int r) {
  if (r == 1) return 0;
  int32_t rv = r == 0 ? D_INVALID_SIGNATURE : D_INTERNAL_ERROR;
  QLOG_ERROR(session, "Failed to verify signature.", rv, nullptr);
  return rv;
}

// RSA and ECDSA: the signature over the hash bytes.
int32_t VerifySignature(const SESSION_CTX *session, EVP_PKEY *key, bool is_rsa, bool is_ec, uint32_t hash_alg,
                        uint32_t padding, const uint8_t *hash, uint32_t hash_len, const uint8_t *sig,
                        uint32_t sig_len) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) {
    QLOG_ERROR(session, "Could not allocate new evp key ctx.", kVerifySetupFailed, nullptr);
    return kVerifySetupFailed;
  }
  int32_t rv = 0;
  int mode = 0;
  const EVP_MD *md = DigestOf(hash_alg);
  // The digest goes first: OpenSSL checks an X9.31 padding against the digest already set.
  if (EVP_PKEY_verify_init(ctx) != 1) {
    rv = kVerifySetupFailed;
    QLOG_ERROR(session, "Could not initialize verify operation.", rv, nullptr);
  } else if (!MapPadding(padding, &mode)) {
    rv = D_INVALID_PADDING;
    QLOG_ERROR(session, "Invalid padding mode.", rv, "padding_alg=%u", padding);
  } else if (!md) {
    // Hashes without a single OpenSSL digest, such as the MD5+SHA-1 pair and the identity
    // function, end here for RSA and ECDSA keys.
    rv = kVerifySetupFailed;
    QLOG_ERROR(session, "Could not create evp data.", rv, "hash_alg=%u", hash_alg);
  } else if (EVP_PKEY_CTX_set_signature_md(ctx, md) != 1) {
    // For this one pair the refusal is tolerated: rv stays 0 and the verification below runs with
    // no digest set on the context.
    if (is_ec && hash_alg == ALG_MD5) {
      // ECDSA signs the hash bytes as they are; the digest only names their length.
      QLOG_DEBUG(session, "Set EC MD5 data.", nullptr);
    } else {
      rv = kVerifySetupFailed;
      QLOG_ERROR(session, "Could not set sig's data.", rv, "hash_alg=%u", hash_alg);
    }
  }
  if (rv == 0 && is_rsa) {
    // The padding must be set before the salt length, which OpenSSL accepts only in PSS mode; the
    // short-circuit keeps other modes away from that call. The automatic setting reads the salt
    // length from the signature, so signers may use different lengths.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, mode) != 1 ||
        (mode == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) != 1)) {
      rv = kVerifySetupFailed;
      QLOG_ERROR(session, "Could not set RSA padding.", rv, "padding_alg=%u", padding);
    }
  }
  // The input is the finished hash, not the message. With PKCS#1 padding OpenSSL accounts for the
  // DigestInfo itself, from the digest set above.
  if (rv == 0) rv = VerifyResult(session, EVP_PKEY_verify(ctx, sig, sig_len, hash, hash_len));
  EVP_PKEY_CTX_free(ctx);
  return rv;
}

// Takes the whole message, because EdDSA does its own hashing inside the signature scheme and
// makes a one-shot call necessary.
int32_t VerifyEdDsaSignature(const SESSION_CTX *session, EVP_PKEY *key, const uint8_t *msg, uint32_t msg_len,
                             const uint8_t *sig, uint32_t sig_len) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (!ctx) {
    QLOG_ERROR(session, "Failed to create digest context.", kVerifyDigestCtxFailed, nullptr);
    return kVerifyDigestCtxFailed;
  }
  int32_t rv;
  // The digest argument has to be null for EdDSA keys; OpenSSL refuses an explicit one.
  if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) != 1) {
    rv = kVerifySetupFailed;
    QLOG_ERROR(session, "Failed to initialize verify operation.", rv, nullptr);
  } else {
    rv = VerifyResult(session, EVP_DigestVerify(ctx, sig, sig_len, msg, msg_len));
  }
  EVP_MD_CTX_free(ctx);
  return rv;
}

}  // namespace

// Rewrites a fixed-width signature, r followed by s in n big-endian bytes each, as the DER
// sequence OpenSSL verifies. With n = 32, r is bytes 0 to 31 and s bytes 32 to 63. out must have
// room for kEcdsaDerMax bytes, and *out_len is set only on success.
int32_t LegacyP11Sig2ECCSig(const SESSION_CTX *session, const uint8_t *sig, uint32_t sig_len, uint32_t n,
                            uint8_t *out, uint32_t *out_len) {
  // The product is taken in 64 bits so that it cannot wrap: n = 0x80000000 doubled in 32 bits
  // would give 0 and let every length through.
  if (!sig || static_cast<uint64_t>(sig_len) < 2ull * n) {
    QLOG_ERROR(session, "Invalid data length.", D_BAD_DATA, "ecc_sig_len=%d key_order_len=%d",
               static_cast<int>(sig_len), static_cast<int>(n));
    return D_BAD_DATA;
  }
  BIGNUM *r = BN_bin2bn(sig, static_cast<int>(n), nullptr);
  BIGNUM *s = BN_bin2bn(sig + n, static_cast<int>(n), nullptr);
  if (!r || !s) {
    // BN_free ignores null, so this releases whichever of the two numbers was made.
    BN_free(r);
    BN_free(s);
    QLOG_ERROR(session, "Failed to convert big numbers.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  ECDSA_SIG *es = ECDSA_SIG_new();
  if (!es) {
    BN_free(r);
    BN_free(s);
    QLOG_ERROR(session, "Failed to create ECDSA signature structure.", kVerifySetupFailed, nullptr);
    return kVerifySetupFailed;
  }
  // On success es takes ownership of r and s, and freeing es later frees them too. On failure they
  // still belong to this function, hence the separate frees.
  if (ECDSA_SIG_set0(es, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    QLOG_ERROR(session, "Failed to setup ECDSA signature structure.", kVerifySetupFailed, nullptr);
    return kVerifySetupFailed;
  }
  int32_t rv = 0;
  // A null output makes this call only measure, so the size is checked before a byte is written.
  // For a 256-bit curve the result is at most 72 bytes: 2 for the sequence header and up to 35 for
  // each integer.
  int len = i2d_ECDSA_SIG(es, nullptr);
  if (len <= 0) {
    rv = kVerifySetupFailed;
    QLOG_ERROR(session, "Failed to convert ECDSA sig to DER.", rv, nullptr);
  } else if (static_cast<uint32_t>(len) > kEcdsaDerMax) {
    rv = D_INTERNAL_ERROR;
    QLOG_ERROR(session, "Not enough internal ECC sig buffer.", rv, "out_sig_len=%d", len);
  } else {
    // i2d_ECDSA_SIG advances the pointer it is given, so it works on a copy of out.
    unsigned char *p = out;
    if (i2d_ECDSA_SIG(es, &p) != len) {
      rv = kVerifySetupFailed;
      QLOG_ERROR(session, "Failed to convert ECDSA sig to DER.", rv, nullptr);
    } else {
      *out_len = static_cast<uint32_t>(len);
    }
  }
  ECDSA_SIG_free(es);
  return rv;
}

// The reverse conversion, from DER to fixed width. out must hold 2 * n bytes.
int32_t ECCSig2LegacyP11Sig(const SESSION_CTX *session, const uint8_t *der, uint32_t der_len, uint32_t n,
                            uint8_t *out) {
  const unsigned char *p = der;
  ECDSA_SIG *es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (!es) {
    QLOG_ERROR(session, "Failed to decode ECDSA signature.", D_BAD_DATA, "sig_len=%u", der_len);
    return D_BAD_DATA;
  }
  // get0 only lends the numbers: they belong to es and must be copied out before it is freed.
  const BIGNUM *r = nullptr;
  const BIGNUM *s = nullptr;
  ECDSA_SIG_get0(es, &r, &s);
  int32_t rv = 0;
  // DER drops leading zeros, so each number is padded back to n bytes: with n = 32, r = 1 becomes
  // 31 zero bytes and a 01. A number wider than n fails, and by then r may already have been
  // written.
  if (BN_bn2binpad(r, out, static_cast<int>(n)) < 0 || BN_bn2binpad(s, out + n, static_cast<int>(n)) < 0) {
    rv = D_INTERNAL_ERROR;
    QLOG_ERROR(session, "Failed to copy PKCS#11 legacy ECDSA signature.", rv, "field_len=%u", n);
  }
  ECDSA_SIG_free(es);
  return rv;
}

// Decodes the key, brings an ECDSA signature into DER when the flags ask for it, and verifies.
// data is the finished hash for RSA and ECDSA but the message for EdDSA. The result is 0 only for
// a signature that matches.
int32_t OfflineSignatureVerify(const SESSION_CTX *session, uint32_t hash_alg, uint32_t pub_alg, uint32_t padding,
                               const uint8_t *key_der, uint32_t key_len, const uint8_t *data, uint32_t data_len,
                               const uint8_t *sig, uint32_t sig_len, uint32_t flags) {
  const bool is_rsa = IsRsaPublicAlg(pub_alg);
  const bool is_ec = IsEcPublicAlg(pub_alg);
  const bool is_eddsa = IsEdDsaPublicAlg(pub_alg);
  if (!is_rsa && !is_ec && !is_eddsa) {
    QLOG_ERROR(session, "Invalid key algorithm.", D_INVALID_KEY_ALG, "key_alg=%u", pub_alg);
    return D_INVALID_KEY_ALG;
  }
  EVP_PKEY *key = nullptr;
  int32_t rv;
  if (is_rsa) {
    rv = DecodeRsaKey(session, key_der, key_len, &key);
    if (rv) QLOG_ERROR(session, "Failed to decode RSA key into evp key.", rv, nullptr);
  } else {
    rv = DecodeSpkiKey(session, key_der, key_len, &key);
    if (rv) QLOG_ERROR(session, "Failed to decode EC key into evp key.", rv, nullptr);
  }
  if (rv) return rv;

  // EdDSA uses neither the hash algorithm, the padding nor the flags.
  if (is_eddsa) {
    rv = VerifyEdDsaSignature(session, key, data, data_len, sig, sig_len);
  } else {
    uint8_t der[kEcdsaDerMax];
    const uint8_t *use_sig = sig;
    uint32_t use_len = sig_len;
    // use_sig may point into der, so the verification has to stay inside this block, where the
    // array is alive. A failed conversion leaves rv set and skips it.
    if (flags & kVerifyLegacyEcdsa) {
      rv = LegacyP11Sig2ECCSig(session, sig, sig_len, GetEcFieldLength(pub_alg), der, &use_len);
      if (rv) {
        QLOG_ERROR(session, "Failed to convert ECC signature from legacy PKCS#11 format.", rv, "signature_len=%u",
                   sig_len);
      }
      use_sig = der;
    }
    if (rv == 0) {
      rv = VerifySignature(session, key, is_rsa, is_ec, hash_alg, padding, data, data_len, use_sig, use_len);
    }
  }
  EVP_PKEY_free(key);
  return rv;
}

}  // namespace qelvo
