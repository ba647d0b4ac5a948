// Signing and verification: hash-and-sign (RSA PKCS #1 v1.5, ECDSA), HMAC, and the raw mechanisms over
// data the application prepared (CKM_RSA_PKCS, CKM_RSA_X_509, CKM_ECDSA).
//
// Hash-and-sign mechanisms hash the application's data here and send the HSM only the digest, with the
// request that signs it (DSignHashedData), so a signature costs one round trip however the data came;
// the HSM signs a digest exactly as it signs its own hash's value, so the signatures are the same bytes.
// Verification checks the digest the same way. HMAC needs the HSM's key and stays a hash in the HSM.
#include "entry.h"
#include "mechanisms.h"
#include "mofn.h"
#include "computed.h"
#include "op_support.h"
#include "qelvo_common/ossl_ptr.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

using namespace qelvop11;

namespace {

// Signs and verifies data for a PKCS #11 session: an Init call builds an Operation in the
// session's sign or verify slot, Update calls feed it data, and the Final or one-call function
// makes or checks the signature and ends it. The Kind stored in the operation steers the path:
// data is digested in this process, sent to a keyed hash of the library, or taken whole by the raw
// mechanisms. Begin and Update serve both directions, which part at SignOnce and VerifyFinish. Raw
// RSA verification runs in OpenSSL with the public key. A size query leaves a signing operation
// active, so the caller can come back with a buffer.
enum Kind : int { kNone, kHashRsa, kHashEcdsa, kRawRsaPkcs, kRawRsaX509, kRawEcdsa, kHmac };

// Sorts a mechanism into the family that later switches and checks go by. A hash-and-sign
// mechanism added here also needs an id from Mech2SignVerifyAlgId, because Begin takes hash_alg
// from there. Whatever ends as kNone is refused by Begin before a key is copied.
Kind KindOf(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
      return kHashRsa;
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512:
      return kHashEcdsa;
    case CKM_RSA_PKCS: return kRawRsaPkcs;
    case CKM_RSA_X_509: return kRawRsaX509;
    case CKM_ECDSA: return kRawEcdsa;
    default: return IsHmacMechanism(mechanism) ? kHmac : kNone;
  }
}

// The raw kinds need their data and signature in one call, so Update and both Final functions
// answer CKR_FUNCTION_NOT_SUPPORTED for them and end the operation.
bool IsRaw(int kind) { return kind == kRawRsaPkcs || kind == kRawRsaX509 || kind == kRawEcdsa; }
// Both ECDSA kinds share the CKK_EC key check, the choice between r and s side by side and DER,
// and the size computed from the field length.
bool IsEcdsa(int kind) { return kind == kHashEcdsa || kind == kRawEcdsa; }
// For these kinds the data stays in op.digest in this process. A dropped connection therefore
// loses none of it, and the signing or checking request can be repeated with the same value.
bool HashedHere(int kind) { return kind == kHashRsa || kind == kHashEcdsa; }

// Adds data to the digest of a hash-and-sign operation, begun at its first part.
bool Feed(Operation &op, const uint8_t *data, size_t len) {
  // The digest starts lazily, so a call with zero bytes still starts it and gives the digest of
  // empty data. False means that the digest could not start or take the data; callers report that
  // as CKR_HOST_MEMORY.
  if (!op.digest.started() && !op.digest.Start(op.hash_alg)) return false;
  return op.digest.Update(data, len);
}

// The digest's value (the digest of nothing when no data came); the same value on every call.
bool DigestValue(Operation &op, uint8_t *value, uint32_t *len) {
  // Covers a Final call that had no Update before it. On entry *len is the room in `value`, so
  // callers set it to the buffer's size first.
  if (!op.digest.started() && !op.digest.Start(op.hash_alg)) return false;
  return op.digest.Finish(value, len);
}

// A hash of the library that holds a value already made (nothing is sent), for the calls that take one.
int32_t HashHolding(HSESSIONCTX hsm, uint32_t alg, const uint8_t *value, uint32_t len, HHASHCTX *hash) {
  int32_t code = DCreateHash(hsm, alg, nullptr, 0, hash);
  // The finished digest is set as the hash's value, so that DVerifySignature, which takes a hash
  // handle and not bytes, can work on data that was digested elsewhere.
  if (code == 0) code = DSetHashParam(*hash, DHP_HASH_VALUE, value, len, 0);
  // A hash that was made but could not take the value is destroyed here, so only success leaves
  // the caller with a hash to release.
  if (code != 0 && *hash != nullptr) DDestroyHash(hash);
  return code;
}

// The digest for data that is a digest already (CKM_ECDSA), chosen by its length; 0 below 20 bytes.
uint32_t DigestForLength(size_t n, uint32_t *used) {
  struct Row {
    uint32_t len;
    uint32_t alg;
  };
  // The rows must stay in descending order, since the first one that fits wins: with 20 first, a
  // 32-byte value would be taken as SHA-1. As it stands, 32 bytes fail the tests for 64 and 48,
  // match 32, and give ALG_SHA2_256 with *used = 32.
  for (const Row &r : {Row{64, ALG_SHA2_512}, Row{48, ALG_SHA2_384}, Row{32, ALG_SHA2_256}, Row{20, ALG_SHA1}}) {
    if (n >= r.len) {
      *used = r.len;
      return r.alg;
    }
  }
  return 0;
}

// The signature's size: the modulus for RSA, both halves for ECDSA (r and s side by side, or the most
// DER takes), the digest for HMAC.
uint32_t SignatureSize(const Operation &op) {
  if (op.kind == kHmac) return op.length;
  // Nonzero flags mean r and s side by side. For a 32-byte field that is 2 * 32 = 64 bytes, while
  // the DER form is given room for 64 + 9 = 73, the extra bytes being for tags, lengths and sign
  // bytes. The DER figure is an upper bound; the real length is reported after signing.
  if (IsEcdsa(op.kind)) return (op.flags != 0) ? 2 * op.length : 2 * op.length + 9;
  return op.length;
}

// Sets up a signature or verification (C_SignInit, C_VerifyInit).
CK_RV Begin(const char *tag, P11Session &session, Operation &op, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
            bool signing) {
  if (mechanism == nullptr || key == 0) {
    Log(kLogError, tag, "Mechanism and key cannot be NULL.");
    return CKR_ARGUMENTS_BAD;
  }
  // One operation per direction: an active one is refused and left untouched. Signing and
  // verification use separate slots of the session, so one of each can run side by side.
  if (op.active) {
    Log(kLogError, tag, "Cannot initialize already initialized operation.");
    return CKR_OPERATION_ACTIVE;
  }
  const Kind kind = KindOf(mechanism->mechanism);
  if (kind == kNone) {
    Log(kLogError, tag, "Algorithm not recognized: %lu", mechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  std::shared_ptr<P11Object> object;
  HKEYCTX copy = nullptr;
  if (CK_RV rv = OperationKey(session, key, &object, &copy); rv != CKR_OK) return rv;
  // The operation is put together in a local and moved into the session's slot only once it has
  // passed the checks, so a refused Init leaves the slot inactive. From here on `next` holds the
  // key copy.
  Operation next;
  next.mechanism = mechanism->mechanism;
  next.object = key;
  next.key = copy;
  next.kind = kind;
  next.key_alg = KeyAlgId(copy);
  // CKM_ECDSA names no hash; its digest id is chosen from the data's length when the signature is
  // made or checked.
  next.hash_alg = kind == kRawEcdsa ? 0 : Mech2SignVerifyAlgId(mechanism->mechanism);
  // A key whose metadata has no key type keeps this value, which equals neither CKK_EC nor
  // CKK_RSA, so the type check below refuses it for the asymmetric kinds.
  CK_KEY_TYPE type = CK_UNAVAILABLE_INFORMATION;
  {
    // The metadata is read under the object's lock, and the two numbers are copied out so that the
    // lock is not held during the checks. The length sizes the signature and the raw RSA blocks
    // later.
    std::lock_guard lock(object->mutex);
    if (auto t = MetaNumber(object->meta.get(), OBJ_META_CKA_KEY_TYPE)) type = *t;
    if (auto n = MetaNumber(object->meta.get(), OBJ_META_HSM_OBJ_LEN)) next.length = *n;
  }
  CK_RV rv = CKR_OK;
  if (kind == kHmac) {
    // An HMAC key is tied to one algorithm: its alg_id must equal the id of the mechanism. An HMAC
    // key made for SHA-256 is refused for a SHA-512 HMAC, whether signing or verifying.
    if (object->kind != HandleKind::kSecretKey || next.key_alg != next.hash_alg) rv = CKR_KEY_TYPE_INCONSISTENT;
  } else if (type != (IsEcdsa(kind) ? CKK_EC : CKK_RSA)) {
    // The type is tested before the object kind, so an EC key given to an RSA mechanism gets
    // CKR_KEY_TYPE_INCONSISTENT even when it is a public key and could not sign anyway.
    // Verification takes a private key object as well as a public one.
    rv = CKR_KEY_TYPE_INCONSISTENT;
  } else if (signing ? object->kind != HandleKind::kPrivateKey
                     : object->kind != HandleKind::kPrivateKey && object->kind != HandleKind::kPublicKey) {
    rv = CKR_KEY_FUNCTION_NOT_PERMITTED;  // a public key does not sign
  }
  // With ecc_x962 off, signatures are r and s side by side, the form Cryptoki uses. With it on,
  // the flags stay 0 and the DER form is used. SignatureSize and VerifyFinish read the form back
  // from these flags.
  if (IsEcdsa(kind) && !Provider::Get().config.ecc_x962) next.flags = signing ? D_SIGN_P11_ECDSA : D_VERIFY_P11_ECDSA;
  if (rv != CKR_OK) {
    // Operation has no destructor that releases its handles, so a refused one must pass through
    // EndOperation or its key copy would leak.
    EndOperation(next);
    return rv;
  }
  next.active = true;
  op = std::move(next);
  return CKR_OK;
}

// Feeds data to a multi-part signature or verification; the raw mechanisms take their data in one call.
CK_RV Update(const char *tag, P11Session &session, Operation &op, const uint8_t *data, CK_ULONG len) {
  // Tested first because the hash handle of a lost operation belongs to a connection that is gone
  // and must not take more data.
  if (op.lost) return LostAnswer(op);
  if (IsRaw(op.kind)) {
    EndOperation(op);
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  // Nothing is sent on this path and op.sent stays false, so the operation can still move to a new
  // connection, however much data it has taken.
  if (HashedHere(op.kind)) {
    if (Feed(op, data, len)) return CKR_OK;
    Log(kLogError, tag, "DHashData failed.");
    EndOperation(op);
    return CKR_HOST_MEMORY;
  }
  // HMAC is what remains here. The first Update makes the keyed hash in op.hash, and later ones
  // add to that same hash.
  int32_t code = EnsureHash(session, op);
  if (code != 0) {
    EndOperation(op);
    return LogLibErrorRv(tag, code, RvFromLibraryCode(code), "DCreateHash failed.");
  }
  // An empty part sends nothing, but the hash exists after it, so an Update with zero bytes is
  // valid.
  if (len != 0) code = DHashData(op.hash, data, static_cast<uint32_t>(len), 0);
  if (code != 0) {
    EndOperation(op);
    return LogLibErrorRv(tag, code, RvFromLibraryCode(code), "DHashData failed.");
  }
  // Once data has gone into the HSM's hash the flag stays set, even after empty parts. WithRetry
  // depends on it: a new connection would not hold the earlier parts, so repeating only the last
  // call would give a wrong MAC.
  op.sent = op.sent || len != 0;
  return CKR_OK;
}

// The PKCS #1 type 1 block of `data` for a key of k bytes: 00 01 FF..FF 00 data.
bool Pkcs1Type1(const uint8_t *data, size_t n, size_t k, std::vector<uint8_t> &block) {
  // The 11 bytes are the three fixed ones (00, 01 and the 00 before the data) plus at least eight
  // FF. With k = 256 the data may have up to 245 bytes. Testing k first keeps k - 11 from wrapping
  // around for a small k.
  if (k < 11 || n > k - 11) return false;
  // The block is filled with FF first and the fixed bytes are written over it. For k = 256 and n =
  // 51 the separator lands at index 204 and the data at 205 to 255, which leaves 202 bytes of FF
  // from index 2 to 203.
  block.assign(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[k - n - 1] = 0x00;
  if (n != 0) std::memcpy(block.data() + k - n, data, n);
  return true;
}

// A signature with the private key's raw operation over a block the provider made.
int32_t RawRsa(HKEYCTX key, std::vector<uint8_t> &block, uint8_t *signature, uint32_t *signature_len) {
  uint32_t n = static_cast<uint32_t>(block.size());
  // The private key operation is applied to the block as it stands, without padding added or
  // removed, and the result replaces the block's contents. The caller's block is used up by this,
  // so a second try needs a new one.
  int32_t code = DDecrypt(key, nullptr, 1, D_CRYPT_RSA_RAW, block.data(), &n);
  if (code != 0) return code;
  // The room is checked before the copy; when it is short, the caller gets the needed length and
  // the signature buffer is not written.
  if (*signature_len < n) {
    *signature_len = n;
    return D_MORE_DATA;
  }
  std::memcpy(signature, block.data(), n);
  *signature_len = n;
  return 0;
}

// Signs `data` in one call (the signature buffer is known to be large enough). Hash-and-sign operations
// sign what their digest holds: their data is fed before (see Feed), so that a second try on a new
// connection signs the same value.
int32_t SignOnce(P11Session &session, Operation &op, const uint8_t *data, uint32_t len, uint8_t *signature,
                 uint32_t *signature_len) {
  // This may run twice for one C_Sign, so the cases keep no progress of their own: raw blocks are
  // built anew, a digest gives the same value again, and HMAC data is sent again to the new hash.
  switch (op.kind) {
    case kRawRsaPkcs:
    case kRawRsaX509: {
      const char *tag = op.kind == kRawRsaPkcs ? "SignRawRsaPKCS" : "SignRawRsaX509";
      LogEntry(tag, "Key: %p Data: %p DataLen: %lu Signature: %p SignatureLen: %lu", static_cast<void *>(op.key),
               static_cast<const void *>(data), static_cast<unsigned long>(len), static_cast<void *>(signature),
               static_cast<unsigned long>(*signature_len));
      std::vector<uint8_t> block;
      if (op.kind == kRawRsaPkcs) {
        Log(kLogTrace, tag, "Signature buffer param_len: %lu  Data to be signed param_len: %lu",
            static_cast<unsigned long>(op.length), static_cast<unsigned long>(len));
        if (!Pkcs1Type1(data, len, op.length, block)) {
          Log(kLogError, tag, "Data do be signed too long!");
          return D_INVALID_DATA_LENGTH;
        }
      } else {
        // For CKM_RSA_X_509 the data is right-aligned behind zeros, which keeps its value as a
        // big-endian number. With a 256-byte modulus, 200 bytes of data follow 56 zeros; empty
        // data gives a block of zeros.
        if (len > op.length) return D_INVALID_DATA_LENGTH;
        block.assign(op.length, 0);
        if (len != 0) std::memcpy(block.data() + op.length - len, data, len);
      }
      int32_t code = RawRsa(op.key, block, signature, signature_len);
      // D_MORE_DATA only tells the caller about the buffer's size, so it is passed on without an
      // error entry in the log.
      if (code != 0 && code != D_MORE_DATA) LogLibError(tag, code, "Error in DDecrypt.");
      return code;
    }
    case kRawEcdsa: {
      constexpr const char *kTag = "SignECDSANoHash";
      LogEntry(kTag, "Key: %p Data: %p DataLen: %lu Signature: %p SignatureLen: %lu", static_cast<void *>(op.key),
               static_cast<const void *>(data), static_cast<unsigned long>(len), static_cast<void *>(signature),
               static_cast<unsigned long>(*signature_len));
      uint32_t used = 0;
      const uint32_t alg = DigestForLength(len, &used);
      if (alg == 0) {
        LogResult(kTag, "Invalid data length! Must match hash length. DataLen: %lu", static_cast<unsigned long>(len));
        return D_INVALID_DATA_LENGTH;
      }
      int32_t code = DSignHashedData(op.key, data, used, alg, op.flags, signature, signature_len);
      if (code != 0) LogLibError(kTag, code, "Error in DSignHashedData.");
      return code;
    }
    case kHashRsa:
    case kHashEcdsa: {
      uint8_t value[qelvo::LocalDigest::kMaxSize];
      uint32_t value_len = sizeof value;
      // A failed local digest is turned into a library code here so that SignRv can map it to
      // CKR_HOST_MEMORY like the other failures of this function.
      if (!DigestValue(op, value, &value_len)) return D_MEMORY_ALLOC;
      return DSignHashedData(op.key, value, value_len, op.hash_alg, op.flags, signature, signature_len);
    }
    default: {
      // For HMAC, C_SignFinal passes no data: the hash already holds the parts, or is made here
      // and gives the MAC of an empty message. C_Sign passes its data, which goes into the hash
      // now. op.sent is not set for it, because the whole data is at hand and can be sent again.
      if (int32_t code = EnsureHash(session, op); code != 0) return code;
      if (len != 0) {
        if (int32_t code = DHashData(op.hash, data, len, 0); code != 0) return code;
      }
      // The HMAC value is the signature itself, so it is read from the hash straight into the
      // caller's buffer.
      if (op.kind == kHmac) return DGetHashParam(op.hash, DHP_HASH_VALUE, signature, signature_len, 0);
      return DSignHash(op.hash, op.key, op.flags, signature, signature_len);
    }
  }
}

// Maps the codes that have a closer meaning when signing. D_INVALID_DATA_LENGTH also comes from
// SignOnce itself, for data too long for the modulus or, with CKM_ECDSA, shorter than 20 bytes.
CK_RV SignRv(int32_t code) {
  switch (code) {
    case 0: return CKR_OK;
    case D_INVALID_DATA_LENGTH: return CKR_DATA_LEN_RANGE;
    case D_INVALID_HASH_STATE: return CKR_FUNCTION_FAILED;  // never success without a signature
    case D_MEMORY_ALLOC: return CKR_HOST_MEMORY;
    default: return RvFromLibraryCode(code);
  }
}

// The public key of a verification's key, as OpenSSL sees it.
qelvo::ossl::PkeyPtr PublicKeyOf(P11Session &session, Operation &op, int32_t *code) {
  // The object is looked up again by its handle, since the operation keeps the handle and not the
  // object. If it was destroyed after C_VerifyInit, the result is D_INVALID_KEY.
  std::shared_ptr<P11Object> object = FindObject(op.object);
  std::vector<uint8_t> der;
  *code = object ? PublicKeyDer(session, op.object, *object, &der) : D_INVALID_KEY;
  if (*code != 0) return nullptr;
  const unsigned char *p = der.data();
  // The DER is tried first as a SubjectPublicKeyInfo and then as a bare PKCS #1 RSAPublicKey. d2i
  // functions move the pointer they are given, so the second try sets it back to the first byte.
  EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) {
    p = der.data();
    key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  }
  if (key == nullptr) *code = D_INVALID_KEY;
  return qelvo::ossl::PkeyPtr(key);
}

// CKM_RSA_PKCS and CKM_RSA_X_509: the public operation on the signature, then the block checked against
// the data (type 1 padding for CKM_RSA_PKCS), comparing in constant time.
CK_RV VerifyRawRsa(P11Session &session, Operation &op, const uint8_t *data, size_t len, const uint8_t *signature,
                   size_t signature_len) {
  // A raw RSA signature is exactly as long as the modulus. Checking this first spares the key
  // export for a signature that cannot be valid.
  if (signature_len != op.length) return CKR_SIGNATURE_LEN_RANGE;
  int32_t code = 0;
  qelvo::ossl::PkeyPtr key = PublicKeyOf(session, op, &code);
  if (!key) {
    LogLibError("C_Verify", code, "Failed to export public key.");
    return RvFromLibraryCode(code);
  }
  qelvo::ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::vector<uint8_t> block(op.length);
  size_t block_len = block.size();
  // Without padding, the recover call returns the whole block, so the padding can be compared byte
  // for byte below instead of being parsed. A failure here, such as a signature whose number is
  // not below the modulus, counts as an invalid signature.
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), block.data(), &block_len, signature, signature_len) != 1 ||
      block_len != op.length) {
    return CKR_SIGNATURE_INVALID;
  }
  // The block that a correct signature must yield is built just as SignOnce builds it. For
  // CKM_RSA_PKCS the recovered block must match it completely, including the FF bytes, so no other
  // padding passes.
  std::vector<uint8_t> expected;
  if (op.kind == kRawRsaPkcs) {
    if (!Pkcs1Type1(data, len, op.length, expected)) return CKR_DATA_LEN_RANGE;
  } else {
    if (len > op.length) return CKR_DATA_LEN_RANGE;
    expected.assign(op.length, 0);
    if (len != 0) std::memcpy(expected.data() + op.length - len, data, len);
  }
  return CRYPTO_memcmp(block.data(), expected.data(), op.length) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// Checks a signature over what the operation's hash holds (or, for CKM_ECDSA, over `data` as a digest).
CK_RV VerifyFinish(P11Session &session, Operation &op, const uint8_t *data, size_t len, const uint8_t *signature,
                   size_t signature_len) {
  if (op.kind == kRawRsaPkcs || op.kind == kRawRsaX509) {
    return VerifyRawRsa(session, op, data, len, signature, signature_len);
  }
  if (op.kind == kRawEcdsa) {
    constexpr const char *kTag = "VerifyUpdateECDSANoHash";
    LogEntry(kTag, "Session: %p Data: %p DataLen: %lu", static_cast<void *>(&session), static_cast<const void *>(data),
             static_cast<unsigned long>(len));
    uint32_t used = 0;
    const uint32_t alg = DigestForLength(len, &used);
    if (alg == 0) {
      Log(kLogError, kTag, "Invalid data length! Must match hash length. DataLen: %lu", static_cast<unsigned long>(len));
      return CKR_DATA_LEN_RANGE;
    }
    // A hash left from an earlier try is released before a new one takes its place in op.hash;
    // otherwise its handle would be overwritten and leak.
    if (op.hash != nullptr) DDestroyHash(&op.hash);
    if (int32_t code = HashHolding(session.hsm, alg, data, used, &op.hash); code != 0) {
      return LogLibErrorRv(kTag, code, CKR_GENERAL_ERROR, "Error in DCreateHash.");
    }
  } else if (HashedHere(op.kind)) {
    uint8_t value[qelvo::LocalDigest::kMaxSize];
    uint32_t value_len = sizeof value;
    // Finishing the digest again gives the same value, which lets C_Verify run this function a
    // second time on a new connection without feeding the data again.
    if (!DigestValue(op, value, &value_len)) return CKR_HOST_MEMORY;
    if (op.hash != nullptr) DDestroyHash(&op.hash);
    if (int32_t code = HashHolding(session.hsm, op.hash_alg, value, value_len, &op.hash); code != 0) {
      return RvFromLibraryCode(code);
    }
  } else if (int32_t code = EnsureHash(session, op); code != 0) {
    return RvFromLibraryCode(code);
  }
  if (op.kind == kHmac) {
    // The HSM computes the MAC and the comparison is made here. 64 bytes hold the longest SHA-2
    // result. The lengths are compared first, so a shortened MAC is refused and CRYPTO_memcmp
    // never reads past the end of `signature`.
    uint8_t mac[64];
    uint32_t mac_len = sizeof mac;
    int32_t code = DGetHashParam(op.hash, DHP_HASH_VALUE, mac, &mac_len, 0);
    if (code != 0) return LibVerifyRet2P11Ret(code);
    if (mac_len != signature_len || CRYPTO_memcmp(mac, signature, mac_len) != 0) {
      Log(kLogError, "C_VerifyFinal", "Invalid HMAC signature.");
      return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
  }
  // An RSA signature is as long as the modulus; r and s side by side fill both halves.
  if (!FitsLibraryLength(signature_len) || (op.kind == kHashRsa && signature_len != op.length) ||
      (IsEcdsa(op.kind) && op.flags != 0 && signature_len != 2 * op.length)) {
    return CKR_SIGNATURE_LEN_RANGE;
  }
  // The DER form of ECDSA varies in length, so it reaches this call without an exact length check.
  // op.hash holds the finished digest by now, and op.flags tells the library which form the
  // signature has.
  int32_t code = DVerifySignature(op.hash, signature, static_cast<uint32_t>(signature_len), op.key, op.flags);
  return LibVerifyRet2P11Ret(code);
}

}  // namespace

namespace qelvop11 {

// The refusal codes are ordinary answers to a bad signature and are not logged here. Other codes
// mean that the check itself failed; they are logged and mapped, so a dropped connection is not
// mistaken for a wrong signature.
CK_RV LibVerifyRet2P11Ret(int32_t code) {
  switch (code) {
    case 0: return CKR_OK;
    case D_BAD_DATA:
    case D_INVALID_SIGNATURE:
    case D_ERR_INVALID_SIGNATURE:
      return CKR_SIGNATURE_INVALID;
    default:
      LogLibError("LibVerifyRet2P11Ret", code, "DVerifySignature failed.");
      return RvFromLibraryCode(code);
  }
}

}  // namespace qelvop11

extern "C" CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  constexpr const char *kTag = "C_SignInit";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu Mechanism: %p hKey: %lu", hSession, static_cast<void *>(pMechanism), hKey);
    MxNAuthorize(Provider::Get().config.mofn_folder);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    return LogReturn(kTag, Begin(kTag, *s, s->sign, pMechanism, hKey, true));
  });
}

extern "C" CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  constexpr const char *kTag = "C_SignUpdate";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  pPart: %p  ulPartLen: %lu", hSession, static_cast<void *>(pPart), ulPartLen);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    if (!s->sign.active) return LogReturn(kTag, CKR_OPERATION_NOT_INITIALIZED);
    if (pPart == nullptr && ulPartLen != 0) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    if (!FitsLibraryLength(ulPartLen)) return LogReturn(kTag, CKR_DATA_LEN_RANGE);
    return LogReturn(kTag, Update(kTag, *s, s->sign, pPart, ulPartLen));
  });
}

extern "C" CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  constexpr const char *kTag = "C_SignFinal";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  pSignature: %p *pulSignatureLen: %lu", hSession, static_cast<void *>(pSignature),
             pulSignatureLen != nullptr ? *pulSignatureLen : 0);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    Operation &op = s->sign;
    // The state is tested before the length pointer, so a caller without an operation gets
    // CKR_OPERATION_NOT_INITIALIZED even if its arguments are bad too.
    if (!op.active) return LogReturn(kTag, CKR_OPERATION_NOT_INITIALIZED);
    if (pulSignatureLen == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    if (op.lost) return LogReturn(kTag, LostAnswer(op));
    if (IsRaw(op.kind)) {
      EndOperation(op);
      return LogReturn(kTag, CKR_FUNCTION_NOT_SUPPORTED);
    }
    // A size query and a buffer too small leave the signature to be made.
    const uint32_t size = SignatureSize(op);
    // PutOutput gets no data because it is reached only with a null or short buffer, where it just
    // reports the length. The operation stays active for the next call.
    if (pSignature == nullptr || *pulSignatureLen < size) {
      return LogReturn(kTag, PutOutput(nullptr, size, pSignature, pulSignatureLen));
    }
    // The caller's buffer has at least `size` bytes at this point, so the signature is limited to
    // that size and not to the length the caller gave.
    uint32_t n = size;
    int32_t code = SignOnce(*s, op, nullptr, 0, pSignature, &n);
    EndOperation(op);
    if (code != 0) return LogReturn(kTag, LogLibErrorRv(kTag, code, SignRv(code), "DSignHash failed."));
    *pulSignatureLen = n;
    LogDump(kTag, "Out Signature: ", pSignature, n);
    return LogReturn(kTag, CKR_OK, "Signature len: %lu", *pulSignatureLen);
  });
}

extern "C" CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                        CK_ULONG_PTR pulSignatureLen) {
  constexpr const char *kTag = "C_Sign";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  pData: %p  ulDataLen: %lu  pSignature: %p   pulSignatureLen: %lu", hSession,
             static_cast<void *>(pData), ulDataLen, static_cast<void *>(pSignature),
             pulSignatureLen != nullptr ? *pulSignatureLen : 0);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    Operation &op = s->sign;
    if (!op.active) return LogReturn(kTag, CKR_OPERATION_NOT_INITIALIZED);
    if ((pData == nullptr && ulDataLen != 0) || pulSignatureLen == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    if (op.lost) return LogReturn(kTag, LostAnswer(op));
    if (!FitsLibraryLength(ulDataLen)) {
      EndOperation(op);
      return LogReturn(kTag, CKR_DATA_LEN_RANGE);
    }
    const uint32_t size = SignatureSize(op);
    // The size answers come before Feed on purpose. A caller usually asks for the size and then
    // calls again with the same data; feeding it on the first call would put it into the digest
    // twice.
    if (pSignature == nullptr) {
      *pulSignatureLen = size;
      Log(kLogTrace, kTag, "Signature len: %lu", *pulSignatureLen);
      return LogReturn(kTag, CKR_OK, "Signature len: %lu", *pulSignatureLen);
    }
    if (*pulSignatureLen < size) {
      Log(kLogError, kTag, "Signature len: %lu Min signature len: %u", *pulSignatureLen, size);
      *pulSignatureLen = size;
      return LogReturn(kTag, CKR_BUFFER_TOO_SMALL, "Signature len: %lu", *pulSignatureLen);
    }
    if (op.kind == kRawRsaPkcs) Log(kLogTrace, kTag, "PKCS signature.");
    if (op.kind == kRawRsaX509) Log(kLogTrace, kTag, "Raw mode signature.");
    if (op.kind == kRawEcdsa) Log(kLogTrace, kTag, "ECDSA signature.");
    // Data hashed here goes in once, before the signing request that may be made a second time.
    const bool hashed_here = HashedHere(op.kind);
    if (hashed_here && !Feed(op, pData, ulDataLen)) {
      EndOperation(op);
      return LogReturn(kTag, CKR_HOST_MEMORY);
    }
    uint32_t n = size;
    int32_t code = WithRetry(*s, op, [&] {
      // A failed try may have changed n, so the second one starts again from the full size.
      n = size;
      // Data digested here was fed above, so none is passed now. The raw and HMAC kinds get the
      // caller's data on each try, because they have kept nothing from the one before.
      return hashed_here ? SignOnce(*s, op, nullptr, 0, pSignature, &n)
                         : SignOnce(*s, op, pData, static_cast<uint32_t>(ulDataLen), pSignature, &n);
    });
    // Done or failed, the signature is over.
    EndOperation(op);
    if (code != 0) return LogReturn(kTag, LogLibErrorRv(kTag, code, SignRv(code), "DSignHash failed."));
    *pulSignatureLen = n;
    LogDump(kTag, "Out Signature: ", pSignature, n);
    return LogReturn(kTag, CKR_OK, "Signature len: %lu", *pulSignatureLen);
  });
}

// Shares Begin with C_SignInit; the last argument, false, lets a public key through and selects
// the verification flag for the ECDSA form.
extern "C" CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  constexpr const char *kTag = "C_VerifyInit";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  hKey: %lu", hSession, hKey);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    return LogReturn(kTag, Begin(kTag, *s, s->verify, pMechanism, hKey, false));
  });
}

extern "C" CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  constexpr const char *kTag = "C_VerifyUpdate";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "Session: %lu Part: %p PartLen: %lu", hSession, static_cast<void *>(pPart), ulPartLen);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    if (!s->verify.active) return LogReturn(kTag, CKR_OPERATION_NOT_INITIALIZED);
    if (pPart == nullptr && ulPartLen != 0) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    if (!FitsLibraryLength(ulPartLen)) return LogReturn(kTag, CKR_DATA_LEN_RANGE);
    return LogReturn(kTag, Update(kTag, *s, s->verify, pPart, ulPartLen));
  });
}

extern "C" CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  constexpr const char *kTag = "C_VerifyFinal";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "Session: %lu Signature: %p SignatureLen: %lu", hSession, static_cast<void *>(pSignature),
             ulSignatureLen);
    LogDump(kTag, "Out Signature: ", pSignature, ulSignatureLen);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    Operation &op = s->verify;
    if (!op.active) {
      Log(kLogError, kTag, "Operation is not initialized. C_VerifyInit must be called first.");
      return LogReturn(kTag, CKR_OPERATION_NOT_INITIALIZED);
    }
    if (pSignature == nullptr && ulSignatureLen != 0) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    if (op.lost) return LogReturn(kTag, LostAnswer(op));
    // There is no size query in verification, so this call ends the operation whatever the answer.
    // A wrong signature needs a new C_VerifyInit before another check.
    CK_RV rv = IsRaw(op.kind) ? CKR_FUNCTION_NOT_SUPPORTED
                              : VerifyFinish(*s, op, nullptr, 0, pSignature, ulSignatureLen);
    EndOperation(op);
    return LogReturn(kTag, rv);
  });
}

extern "C" CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                          CK_ULONG ulSignatureLen) {
  constexpr const char *kTag = "C_Verify";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "Session: %lu Data: %p DataLen: %lu Signature: %p SignatureLen: %lu", hSession,
             static_cast<void *>(pData), ulDataLen, static_cast<void *>(pSignature), ulSignatureLen);
    LogDump(kTag, "Out Signature: ", pSignature, ulSignatureLen);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    Operation &op = s->verify;
    if (!op.active) return LogReturn(kTag, CKR_OPERATION_NOT_INITIALIZED);
    if ((pData == nullptr && ulDataLen != 0) || (pSignature == nullptr && ulSignatureLen != 0)) {
      return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    }
    if (op.lost) return LogReturn(kTag, LostAnswer(op));
    // The result that stands when the length test refuses the data; the other branches replace it.
    CK_RV rv = CKR_DATA_LEN_RANGE;
    if (!FitsLibraryLength(ulDataLen)) {
      // refused as it stands
    } else if (HashedHere(op.kind) && !Feed(op, pData, ulDataLen)) {
      rv = CKR_HOST_MEMORY;  // data hashed here goes in once, before a check that may be made a second time
    } else {
      bool checked = false;
      int32_t code = WithRetry(*s, op, [&]() -> int32_t {
        // Reset on each try: if the second one fails before reaching VerifyFinish, the result must
        // come from its library code and not from the first try's rv.
        checked = false;
        // Only HMAC data is sent to a hash here. The raw kinds hand their data to VerifyFinish,
        // and the hash-and-sign kinds were fed above, outside the part that may be repeated.
        if (!IsRaw(op.kind) && !HashedHere(op.kind) && ulDataLen != 0) {
          if (int32_t c = EnsureHash(*s, op); c != 0) return c;
          if (int32_t c = DHashData(op.hash, pData, static_cast<uint32_t>(ulDataLen), 0); c != 0) return c;
        }
        // VerifyFinish answers with a Cryptoki result, while WithRetry looks at library codes.
        // CKR_DEVICE_REMOVED is therefore turned back into D_RECV_FAILED, and any other answer,
        // even an invalid signature, counts as 0 so that it is not tried again.
        rv = VerifyFinish(*s, op, pData, ulDataLen, pSignature, ulSignatureLen);
        checked = true;
        // A connection lost on the way: once more on a new one.
        return rv == CKR_DEVICE_REMOVED ? D_RECV_FAILED : 0;
      });
      // The check was not reached, because making the hash or sending the data failed, so rv holds
      // no answer and the library's code supplies it.
      if (!checked) rv = RvFromLibraryCode(code);
    }
    EndOperation(op);
    return LogReturn(kTag, rv);
  });
}
