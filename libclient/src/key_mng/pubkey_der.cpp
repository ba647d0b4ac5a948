// Public-key DER forms: RSA keys between SubjectPublicKeyInfo and PKCS #1, their numbers, and the
// algorithm id a public key's DER names.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "qelvo_common/alg.h"
#include "qelvo_common/ossl_ptr.h"

namespace qelvo {

namespace {

// Parses public keys with OpenSSL and reduces RSA keys to one form, PKCS #1, before reading
// numbers from them. GetDERRSAPubKeyInfo relies on RsaPubKeyToPkcs1 for that, and PubKeyDerAlgId
// uses its modulus length as the test for RSA before it tries other key types. HSMPri2Pkcs1 stands
// apart and strips a leading public key from a private-key blob. Functions with an output buffer
// accept null to ask for the length, and set the needed length when the buffer is short.
constexpr uint32_t kMaxPkcs1Len = 2048;  // converted RSA public keys must fit this

using ossl::BnPtr;
using ossl::PkeyPtr;

// A DER that must be read whole: trailing bytes mean it is not that form.
PkeyPtr ParseRsaPkcs1(const uint8_t *der, uint32_t len) {
  const unsigned char *p = der;
  PkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len)));
  // The decoder moves p past what it consumed, so p equals the end only if the whole input was one
  // key.
  if (key && p != der + len) key.reset();
  return key;
}

// Accepts a key of any type OpenSSL knows, so callers must check the type themselves. The
// whole-input rule of ParseRsaPkcs1 applies here too.
PkeyPtr ParseSpki(const uint8_t *der, uint32_t len) {
  const unsigned char *p = der;
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(len)));
  if (key && p != der + len) key.reset();
  return key;
}

// OpenSSL names of the curves of the EC ids 18 to 51, in id order.
constexpr const char *kCurveNames[] = {
    "secp112r1",       "secp112r2",       "secp128r1",       "secp128r2",       "secp160k1",
    "secp160r1",       "secp160r2",       "secp192k1",       "prime192v1",      "secp224k1",
    "secp224r1",       "secp256k1",       "prime256v1",      "secp384r1",       "secp521r1",
    "prime192v2",      "prime192v3",      "prime239v1",      "prime239v2",      "prime239v3",
    "brainpoolP160r1", "brainpoolP160t1", "brainpoolP192r1", "brainpoolP192t1", "brainpoolP224r1",
    "brainpoolP224t1", "brainpoolP256r1", "brainpoolP256t1", "brainpoolP320r1", "brainpoolP320t1",
    "brainpoolP384r1", "brainpoolP384t1", "brainpoolP512r1", "brainpoolP512t1"};
// EcAlgOfKey indexes the table with id - 18, so its 34 entries must match the ids 18 to 51 one for
// one.
static_assert(sizeof(kCurveNames) / sizeof(kCurveNames[0]) == 51 - 18 + 1);

uint32_t EcAlgOfKey(EVP_PKEY *key) {
  char group[80] = {};
  size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &n) != 1) return 0;
  int nid = OBJ_txt2nid(group);
  // OpenSSL may report a NIST name such as P-256, which the object table does not know. The second
  // lookup turns it into the same number as prime256v1, entry 12, and so id 30.
  if (nid == NID_undef) nid = EC_curve_nist2nid(group);
  if (nid == NID_undef) return 0;
  // Numbers are compared instead of strings, so any alias of a curve finds its entry.
  for (uint32_t id = 18; id <= 51; ++id)
    if (OBJ_txt2nid(kCurveNames[id - 18]) == nid) return id;
  return 0;
}

}  // namespace

int32_t RsaPubKeyToPkcs1(const uint8_t *der, uint32_t len, std::vector<uint8_t> *out) {
  if (der == nullptr || len == 0) return D_BAD_DATA;
  // Input that is already PKCS #1 is copied unchanged; only the other form is encoded anew.
  if (ParseRsaPkcs1(der, len)) {
    if (len > kMaxPkcs1Len) return D_INVALID_DATA_LENGTH;
    out->assign(der, der + len);
    return D_SUCCESS;
  }
  PkeyPtr key = ParseSpki(der, len);
  // The SPKI parser also accepts EC and other keys, so the type test is what limits the result to
  // RSA.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return D_BAD_DATA;
  // With a null pointer i2d_PublicKey allocates the encoding itself, which is why it must go back
  // through OPENSSL_free.
  unsigned char *enc = nullptr;
  int n = i2d_PublicKey(key.get(), &enc);
  if (n <= 0) return D_BAD_DATA;
  int32_t rv = D_SUCCESS;
  if (static_cast<uint32_t>(n) > kMaxPkcs1Len) {
    rv = D_INVALID_DATA_LENGTH;
  } else {
    out->assign(enc, enc + n);
  }
  OPENSSL_free(enc);
  return rv;
}

int32_t GetDERRSAPubKeyInfo(const uint8_t *der, uint32_t len, uint32_t info_type, uint8_t *out, uint32_t *out_len) {
  if (info_type != kRsaInfoExponent && info_type != kRsaInfoModulus) {
    QLOG_ERROR(nullptr, "Invalid output type.", D_INVALID_PARAM, "out_type=%u", info_type);
    return D_INVALID_PARAM;
  }
  std::vector<uint8_t> pkcs1;
  PkeyPtr key;
  // A failed conversion leaves key null, and the check below reports it as D_BAD_DATA, whatever
  // code the conversion gave.
  if (RsaPubKeyToPkcs1(der, len, &pkcs1) == D_SUCCESS) key = ParseRsaPkcs1(pkcs1.data(), static_cast<uint32_t>(pkcs1.size()));
  BIGNUM *raw = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key.get(), info_type == kRsaInfoExponent ? OSSL_PKEY_PARAM_RSA_E
                                                                               : OSSL_PKEY_PARAM_RSA_N,
                                    &raw) != 1) {
    QLOG_ERROR(nullptr, "Failed to decode public key.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  // The parameter call allocated the number because raw was null; BnPtr now owns it and frees it
  // on every return below.
  BnPtr number(raw);
  // This is the shortest big-endian length, without the leading zero byte a DER INTEGER may carry:
  // a 2048-bit modulus needs 256 bytes, not 257.
  uint32_t need = static_cast<uint32_t>(BN_num_bytes(number.get()));
  if (out == nullptr) {
    *out_len = need;
    return D_SUCCESS;
  }
  if (*out_len < need) {
    QLOG_ERROR(nullptr, "More data needed..", D_MORE_DATA, "expected_data_len=%u", need);
    *out_len = need;
    return D_MORE_DATA;
  }
  BN_bn2bin(number.get(), out);
  *out_len = need;
  return D_SUCCESS;
}

uint32_t PubKeyDerAlgId(const uint8_t *der, uint32_t len) {
  if (der == nullptr || len == 0) return 0;
  uint32_t modulus_len = 0;
  if (GetDERRSAPubKeyInfo(der, len, kRsaInfoModulus, nullptr, &modulus_len) == D_SUCCESS) {
    for (uint32_t id : {ALG_RSA_512, ALG_RSA_1024, ALG_RSA_1152, ALG_RSA_1408, ALG_RSA_1984, ALG_RSA_2048,
                        ALG_RSA_2304, ALG_RSA_2560, ALG_RSA_2816, ALG_RSA_3072, ALG_RSA_4096, ALG_RSA_8192}) {
      // The modulus length has to match exactly. An RSA key of a size outside the list gives 0 and
      // is not tried as another type.
      if (GetRsaModulusLength(id) == modulus_len) return ALG_PUBLIC(id);
    }
    return 0;
  }
  QLOG_DEBUG(nullptr, "Failed retrieve public key modulus.", nullptr);
  PkeyPtr key = ParseSpki(der, len);
  if (!key) return 0;
  uint32_t id = 0;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_EC: id = EcAlgOfKey(key.get()); break;
    case EVP_PKEY_ED25519: id = ALG_EC_ED25519; break;
    case EVP_PKEY_ED448: id = ALG_EC_ED448; break;
    case EVP_PKEY_X25519: id = ALG_EC_X25519; break;
    case EVP_PKEY_X448: id = ALG_EC_X448; break;
    default: break;
  }
  // 0 means unknown and must stay 0, so ALG_PUBLIC is applied only to an id that was found.
  return id ? ALG_PUBLIC(id) : 0;
}

int32_t HSMPri2Pkcs1(const uint8_t *blob, uint32_t blob_len, uint8_t *out, uint32_t *out_len) {
  const unsigned char *p = blob;
  uint32_t skip = 0;
  // Trailing bytes are expected here, unlike in ParseRsaPkcs1, because the private key may follow
  // the public one.
  EVP_PKEY *pub = blob_len ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(blob_len)) : nullptr;
  if (pub != nullptr) {
    QLOG_DEBUG(nullptr, "Remove pub key.", nullptr);
    // p now stands just behind the public key. If that took 270 bytes of a 1460-byte blob, skip is
    // 270 and rest_len becomes 1190.
    skip = static_cast<uint32_t>(p - blob);
    EVP_PKEY_free(pub);
  } else {
    QLOG_DEBUG(nullptr, "No pub key.", nullptr);
  }
  const uint8_t *rest = blob + skip;
  uint32_t rest_len = blob_len - skip;
  p = rest;
  // The parse only proves that the rest decodes as an RSA private key; the bytes handed out are
  // the original ones, not a new encoding. It runs before the length query is answered, so even
  // that fails on a bad blob.
  EVP_PKEY *pri = rest_len ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rest_len)) : nullptr;
  if (pri == nullptr) {
    QLOG_ERROR(nullptr, "Failed to decode RSA private key(DER).", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  EVP_PKEY_free(pri);
  if (out == nullptr) {
    *out_len = rest_len;
    return D_SUCCESS;
  }
  if (*out_len < rest_len) {
    QLOG_ERROR(nullptr, "Insufficient output buffer.", D_MORE_DATA, "out_data_len=%u expected_out_data_len=%u",
               *out_len, rest_len);
    *out_len = rest_len;
    return D_MORE_DATA;
  }
  memcpy(out, rest, rest_len);
  *out_len = rest_len;
  return D_SUCCESS;
}

}  // namespace qelvo
