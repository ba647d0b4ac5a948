// DVerifySignature: checks a signature over a hash handle's value with a key handle's public key,
// locally with OpenSSL; RSA signatures over a bare hash (no DigestInfo) go through the HSM's public-key
// operation and a byte comparison.
#include <cstring>

#include "crypto/hash_ctx.h"
#include "crypto/rsa_ops.h"
#include "crypto/rsa_padding.h"
#include "crypto/signature_formats.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "qelvo_common/alg.h"

namespace qelvo {
namespace {

// Largest signature the bare-hash path takes. An RSA signature is as long as its modulus, so 1024
// bytes covers keys of up to 8192 bits.
constexpr uint32_t kNoOidWorkBuffer = 1024;
constexpr uint32_t kPublicKeyBuffer = 2048;

// The bare-hash check recovers the signed block with the public key and compares it with the hash.
// A wrong length and wrong content both give D_INVALID_SIGNATURE, while a failure of the key
// operation comes back with its own code.
int32_t VerifyRSANoOIDSignature(KEY_CTX *key, const uint8_t *hash, uint32_t hash_len, const uint8_t *sig,
                                uint32_t sig_len) {
  SESSION_CTX *session = key->session;
  // The bound has to come before the copy, because work is a fixed stack array: 1024 bytes pass,
  // 1025 are refused.
  if (sig_len > kNoOidWorkBuffer) {
    QLOG_ERROR(session, "Invalid signature length.", D_INVALID_DATA_LENGTH, "signature_len=%u max_signature_len=%u",
               sig_len, kNoOidWorkBuffer);
    return D_INVALID_DATA_LENGTH;
  }
  uint8_t work[kNoOidWorkBuffer];
  if (sig_len) memcpy(work, sig, sig_len);  // an empty signature may come with a null pointer
  // len goes in as the signature's length and is read afterwards as the length of the recovered
  // data.
  uint32_t len = sig_len;
  int32_t rv = RSAPublicDecrypt(key, kBlockType1, work, &len, 0);
  if (rv) {
    QLOG_ERROR(session, "Failed to decrypt signature.", rv, nullptr);
    return rv;
  }
  // Equal lengths are required before memcmp, which reads hash_len bytes from both sides. A
  // recovered SHA-256 DigestInfo of 51 bytes, for example, stops here against a 32-byte hash.
  if (len != hash_len) {
    QLOG_ERROR(session, "Invalid sinagnature hash size.", D_INVALID_SIGNATURE, "hash_len=%u hash_len_expected=%u", len,
               hash_len);
    return D_INVALID_SIGNATURE;
  }
  if (memcmp(work, hash, hash_len) != 0) {
    QLOG_ERROR(session, "Invalid signature content.", D_INVALID_SIGNATURE, nullptr);
    return D_INVALID_SIGNATURE;
  }
  return 0;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DVerifySignature(HHASHCTX hash, const uint8_t *signature, uint32_t signature_len,
                                         HKEYCTX key, uint32_t flags) {
  // The session here serves the log lines. It is taken before the null checks, so either handle
  // may be missing.
  SESSION_CTX *session = key ? key->session : (hash ? hash->session : nullptr);
  ExportScope scope(QLOG_SITE, session, "hash_ptr=%p signature_ptr=%p signature_len=%u pub_key_ptr=%p flags=%u%s%s",
                    static_cast<void *>(hash), static_cast<const void *>(signature), signature_len,
                    static_cast<void *>(key), flags, (flags & D_VERIFY_NO_HASH_OID) ? " no_hash_oid" : "",
                    (flags & D_VERIFY_P11_ECDSA) ? " p11_ecdsa" : "");
  int32_t rv = 0;
  // value points at this array unless an EdDSA message needs the heap, and the cleanup at out
  // tells the two apart by comparing pointers.
  uint8_t small[kHashValueMax];
  uint8_t *value = small;
  uint32_t value_len = sizeof small;
  uint32_t hash_alg = 0;
  uint32_t alg_len = sizeof hash_alg;
  const uint32_t key_alg = key ? static_cast<uint32_t>(key->alg_id) : 0;
  const bool eddsa = IsEdDsaKeyAlg(key_alg);

  // The null tests come first because the later branches use both handles. A null signature is
  // refused only when its length is not zero.
  if (!hash) {
    rv = D_INVALID_HASH;
    QLOG_ERROR(session, "Invalid hash. Cannot be NULL.", rv, nullptr);
  } else if (!key) {
    rv = D_INVALID_KEY;
    QLOG_ERROR(session, "Invalid key. Cannot be NULL.", rv, nullptr);
  } else if (!IsSignatureAlg(key_alg)) {
    rv = D_INVALID_KEY_ALG;
    QLOG_ERROR(session, "Invalid key algorithm.", rv, "key_alg=%u", key_alg);
  } else if (!signature && signature_len) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameter cannot be NULL.", rv, nullptr);
  } else if ((rv = DGetHashParam(hash, DHP_ALGID, reinterpret_cast<uint8_t *>(&hash_alg), &alg_len, 0)) != 0) {
    QLOG_ERROR(session, "Failed to get hash algorithm.", rv, nullptr);
  }
  if (rv) goto out;

  // EdDSA signs the message itself, so an identity hash holds the whole message, which may not fit
  // the fixed array. The buffer is sized from hash_size instead.
  if (eddsa && hash->identity) {
    value_len = static_cast<uint32_t>(hash->hash_size);
    value = static_cast<uint8_t *>(MemAlloc(value_len));
    if (!value) {
      rv = D_MEMORY_ALLOC;
      QLOG_ERROR(session, "Can't allocate memory.", rv, "requested_size=%u", value_len);
      goto out;
    }
  }
  if ((rv = ReadHashValue(hash, value, &value_len)) != 0) {
    QLOG_ERROR(session, "Error in DGetHashParam(DHP_HASH_VALUE) RSA.", rv, nullptr);
    goto out;
  }

  if (flags & D_VERIFY_NO_HASH_OID) {
    if (key->padding != D_PKCS1_PADDING) {
      rv = D_INVALID_PADDING;
      QLOG_ERROR(session, "Invalid padding for OID operations. Must be D_PKCS1_PADDING.", rv, "padding_type=%u",
                 static_cast<uint32_t>(key->padding));
    } else {
      rv = VerifyRSANoOIDSignature(key, value, value_len, signature, signature_len);
    }
    goto out;
  }

  {
    // This block keeps its initialised locals out of the scope of out, since C++ forbids a goto
    // that jumps past initialisations into their scope.
    const uint8_t *der = nullptr;
    uint32_t der_len = 0;
    uint8_t exported[kPublicKeyBuffer];
    uint8_t *object_der = nullptr;
    if (AlgIsPublicForm(key_alg)) {
      // A key blob already held by the handle is used in place. Only a blob from GetPubKey is
      // stored in object_der, so the DFree below never touches the handle's own copy.
      if (key->local_key && key->local_key_len) {
        der = key->local_key;
        der_len = key->local_key_len;
      } else if ((rv = GetPubKey(key, &object_der, &der_len)) == 0) {
        der = object_der;
      }
    } else {
      der_len = sizeof exported;
      // A handle not in public form has its public part exported into the stack buffer. der_len
      // carries the capacity in and the exported length out.
      if ((rv = ExportPlainTextKey(key, exported, &der_len, false, true)) == 0) der = exported;
    }
    if (rv) {
      QLOG_ERROR(session, "Can't export public key.", rv, nullptr);
    } else {
      // The public flag is added because OfflineSignatureVerify sorts keys with tests for public
      // algorithm ids, and key_alg may come from a private key handle.
      rv = OfflineSignatureVerify(session, hash_alg, key_alg | ALG_PUBLIC_KEY_FLAG, static_cast<uint32_t>(key->padding),
                                  der, der_len, value, value_len, signature, signature_len, flags);
    }
    DFree(object_der);
  }

out:
  if (value != small) SecureFree(value);
  return scope.Exit(rv);
}
