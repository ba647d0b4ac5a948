// Signatures with private keys held in the HSM: DSignHash, DSignHashedData, DBatchSign, DPowerSignHash.
//
// RSA takes one of two roads: the legacy road pads the hash here (PKCS #1 v1.5 block type 1 with the
// DigestInfo prefix) and has the HSM apply the bare private-key operation (request 7); the HSM road
// sends the hash and lets the HSM pad and sign (request 68). ECDSA uses request 31, EdDSA request 71
// with the whole message collected by an identity hash.
//
//   68 RSA sign     {68, 116}                  name[50], uint8 wire padding, uint8 hash alg, hash[64]
//   31 ECDSA sign   {31, hash length + 34}     name[33], uint8 hash alg, the hash -> DER signature
//   71 EdDSA sign   {71, message length + 51}  name[50], uint8 mode 0, the message
//   28 power sign   {28, data length + 38}     name[33], uint8 alg, int32 data length, the data
#include <cstring>
#include <vector>

#include "conn/call.h"
#include "crypto/hash_ctx.h"
#include "crypto/rsa_ops.h"
#include "crypto/rsa_padding.h"
#include "crypto/sign.h"
#include "crypto/signature_formats.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "settings.h"
#include "qelvo_common/alg.h"

namespace qelvo {
namespace {

// Turns a hash, or for EdDSA a whole message, into a signature made with a private key in the HSM.
// DSignHash and DSignHashedData share CheckSignKey for the key test and the size query, then meet
// in SignHash, which chooses the request by the key's algorithm. DBatchSign and DPowerSignHash go
// round SignHash: the first sends a row of ready blocks in place, the second names its key by text
// instead of a handle. Along the SignHash path the signature length is the buffer's capacity on
// entry and the signature's size on return.
constexpr uint32_t kMaxEdDsaMessage = 0x400000;
constexpr uint32_t kEcdsaReplyMax = 320;

bool IsPrivateSignKey(const KEY_CTX *key) { return IsAsymSignAlg(static_cast<uint32_t>(key->alg_id)); }

// Sends the request and receives the reply's payload into `out` (*out_len in/out; a short buffer gives
// D_MORE_DATA with the size needed and the payload drained).
int32_t SignCall(SESSION_CTX *session, Request &req, uint8_t *out, uint32_t *out_len) {
  // *out_len is the capacity here and is overwritten below with the reply's size. On other
  // failures it stays as the caller set it.
  Reply reply(out, *out_len);
  int32_t rv = Call(session, req, &reply);
  if (rv == 0 || rv == D_MORE_DATA) {
    if (rv == D_MORE_DATA) {
      QLOG_ERROR(session, "Buffer too small.", rv, "sig_len=%u expected_sig_len=%u", *out_len, reply.size());
    }
    *out_len = reply.size();
  }
  return rv;
}

// Request 68.
int32_t Mod_Core_Rsa_Sign(KEY_CTX *key, uint32_t hash_alg, const uint8_t *hash, uint32_t hash_len, uint8_t *sig,
                          uint32_t *sig_len) {
  SESSION_CTX *session = key->session;
  if (!IsHashAlg(hash_alg)) {
    QLOG_ERROR(session, "Invalid hash alg for RSA signature.", D_INVALID_HASH, "hash_alg=%u", hash_alg);
    return D_INVALID_HASH;
  }
  // The request carries no hash length: the HSM takes the hash algorithm's size from the field, so a
  // hash of another length would be signed with bytes the caller never gave.
  if (hash_len > kHashValueMax || hash_len != GetHashSize(hash_alg)) {
    QLOG_ERROR(session, "Invalid hash data len.", D_INVALID_DATA_LENGTH, "hash_data_len=%u max_hash_data_len=%u",
               hash_len, GetHashSize(hash_alg));
    return D_INVALID_DATA_LENGTH;
  }
  Request req(Op::kRsaSign);
  req.fail_msg = "Can't execute operation.";
  // The fields have fixed widths: 50 + 1 + 1 + 64 = 116 bytes. A 32-byte hash is therefore
  // followed by 32 zero bytes.
  req.body.TextField(key->object_id, kIdFieldLong, kMaxObjectIdLen)
      .U8(static_cast<uint8_t>(MapRsaSignPadding(static_cast<uint32_t>(key->padding))))
      .U8(static_cast<uint8_t>(hash_alg))
      .Bytes(hash, hash_len)
      .Zeros(kHashValueMax - hash_len);
  return SignCall(session, req, sig, sig_len);
}

// Request 31.
int32_t Mod_Core_Ecc_Sign(KEY_CTX *key, uint32_t hash_alg, const uint8_t *hash, uint32_t hash_len, uint8_t *sig,
                          uint32_t *sig_len, uint32_t flags) {
  SESSION_CTX *session = key->session;
  if (!IsHashAlg(hash_alg)) {
    QLOG_ERROR(session, "Invalid hash alg for ECC signature.", D_INVALID_HASH, "hash_alg=%u", hash_alg);
    return D_INVALID_HASH;
  }
  // Unlike the RSA request, this one has no fixed hash field: the body length tells the HSM where
  // the hash ends, so the length is only bounded and not compared with the algorithm's size.
  if (hash_len > kHashValueMax) {
    QLOG_ERROR(session, "Invalid hash length for ECC signature.", D_INVALID_DATA_LENGTH,
               "hash_alg=%u hash_len=%u max_hash_len=%u", hash_alg, hash_len, kHashValueMax);
    return D_INVALID_DATA_LENGTH;
  }
  // The request has only a 33-byte name field.
  const size_t id_len = strnlen(key->object_id, kMaxObjectIdLen + 1);
  if (id_len == 0 || id_len > kIdFieldShort - 1) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%d", id_len, 32);
    return D_INVALID_KEY_ID;
  }
  const uint32_t n = GetEcFieldLength(static_cast<uint32_t>(key->alg_id));
  const bool legacy = (flags & D_SIGN_P11_ECDSA) != 0;
  // Settled before the request, so the HSM is not asked for a signature that cannot be delivered.
  // The legacy form has a fixed size of 2 * n, for example 64 bytes when n is 32.
  if (legacy && *sig_len < 2 * n) {
    QLOG_ERROR(session, "Invalid buffer length.", D_MORE_DATA, "buffer_len=%d expected_buffer_len=%d",
               static_cast<int>(*sig_len), static_cast<int>(2 * n));
    *sig_len = 2 * n;
    return D_MORE_DATA;
  }
  Request req(Op::kEcdsaSign);
  req.body.TextField(key->object_id, kIdFieldShort).U8(static_cast<uint8_t>(hash_alg)).Bytes(hash, hash_len);
  // The DER signature goes straight into the caller's buffer. If that is too short, SignCall
  // reports the size needed, and a repeated call makes a new signature.
  if (!legacy) return SignCall(session, req, sig, sig_len);

  // The DER form is longer than the 2 * n bytes the caller provides, so it is received here and
  // converted afterwards.
  uint8_t der[kEcdsaReplyMax];
  uint32_t der_len = sizeof der;
  int32_t rv = SignCall(session, req, der, &der_len);
  if (rv == D_MORE_DATA) rv = D_INVALID_RESPONSE;  // no ECDSA signature is that long
  if (rv == 0) rv = ECCSig2LegacyP11Sig(session, der, der_len, n, sig);
  // Set only after the conversion has succeeded; a failed request or conversion leaves the
  // caller's length alone.
  if (rv == 0) *sig_len = 2 * n;
  return rv;
}

// Request 71.
int32_t Mod_Core_Eddsa_Sign(KEY_CTX *key, uint32_t hash_alg, const uint8_t *msg, uint32_t msg_len, uint8_t *sig,
                            uint32_t *sig_len) {
  SESSION_CTX *session = key->session;
  // EdDSA hashes the message itself, so `msg` must be the full message, and an algorithm that has
  // already digested it is refused.
  if (!IsIdentityHash(hash_alg)) {
    QLOG_ERROR(session, "Invalid hash alg for EdDSA signature.", D_INVALID_HASH, "hash_alg=%u", hash_alg);
    return D_INVALID_HASH;
  }
  // The limit is 4194304 bytes (4 MiB), so the largest body is 4194355 bytes with the 51 bytes of
  // name and mode. An empty message passes.
  if (msg_len > kMaxEdDsaMessage) {
    QLOG_ERROR(session, "Invalid EdDSA data len.", D_INVALID_DATA_LENGTH, "data_len=%u max_data_len=%u", msg_len,
               kMaxEdDsaMessage);
    return D_INVALID_DATA_LENGTH;
  }
  Request req(Op::kEdDsaSign);
  req.fail_msg = "Can't execute operation.";
  req.body.TextField(key->object_id, kIdFieldLong, kMaxObjectIdLen).U8(0).Bytes(msg, msg_len);  // mode 0: pure EdDSA
  return SignCall(session, req, sig, sig_len);
}

bool UseLegacyRoad(uint32_t flags) {
  // Tested first because request 68 has no way to ask for a block without the DigestInfo prefix.
  // This flag therefore wins over D_SIGN_HSM and over the setting that disables legacy operations.
  if (flags & D_SIGN_NO_HASH_OID) return true;
  if (flags & D_SIGN_HSM) return false;
  // With neither flag given, the setting decides, so the same call can use request 7 on one
  // installation and request 68 on another.
  return GetSettings().disable_legacy_operations == 0;
}

}  // namespace

// Gives the size to reserve, not the size of the coming signature: a DER-encoded ECDSA signature
// varies in length, and SignCall stores the real one. The RSA value is the modulus length. An
// elliptic-curve algorithm missing from the switch gives 0.
uint32_t GetSignatureMaxLen(uint32_t alg_id) {
  if (IsEdDsaAlg(alg_id)) return alg_id == ALG_EC_ED25519 ? 82 : 151;
  if (IsEcAlg(alg_id)) {
    switch (alg_id) {
      case 18: case 19: return 46;
      case 20: case 21: return 50;
      case 22: case 23: case 24: case 38: case 39: return 60;
      case 25: case 26: case 33: case 34: case 40: case 41: return 66;
      case 27: case 42: case 43: return 76;
      case 28: return 74;
      case 29: case 30: case 44: case 45: return 82;
      case 31: case 46: case 47: case 48: case 49: return 114;
      case 32: case 50: case 51: return 151;
      case 35: case 36: case 37: return 78;
      default: return 0;
    }
  }
  return GetRsaModulusLength(alg_id);
}

int32_t SignHash(KEY_CTX *key, uint32_t hash_alg, const uint8_t *hash, uint32_t hash_len, uint8_t *sig,
                 uint32_t *sig_len, uint32_t flags) {
  SESSION_CTX *session = key->session;
  const uint32_t alg = static_cast<uint32_t>(key->alg_id);
  int32_t rv;
  if (IsRsaAlg(alg)) {
    const uint32_t k = GetRsaModulusLength(alg);
    // Checked ahead of both RSA roads. The legacy road relies on it, because it builds the whole
    // k-byte block inside the signature buffer.
    if (*sig_len < k) {
      QLOG_ERROR(session, "Buffer too small.", D_MORE_DATA, "sig_len=%u expected_sig_len=%u", *sig_len, k);
      *sig_len = k;
      return D_MORE_DATA;
    }
    if (UseLegacyRoad(flags)) {
      // The legacy road accepts only the algorithms numbered from ALG_MD5 to ALG_SHA2_224, even
      // when D_SIGN_NO_HASH_OID means that no prefix will be written.
      if (hash_alg < ALG_MD5 || hash_alg > ALG_SHA2_224) {
        QLOG_ERROR(session, "Invalid hash alg for legacy sign operation.", D_INVALID_HASH, "hash_alg=%u", hash_alg);
        return D_INVALID_HASH;
      }
      // Kind 0 leaves the DigestInfo prefix out. ALG_SSL3_SHA_MD5 always takes this way, with or
      // without the flag.
      const uint32_t kind = (flags & D_SIGN_NO_HASH_OID) || hash_alg == ALG_SSL3_SHA_MD5 ? 0 : MapSignHashAlg(hash_alg);
      // Only guards the copy into `sig`, which is known to hold k bytes. The tighter limits, k -
      // 11 and the room for the prefix, are applied by RSAPrivateEncrypt and DoRSAPadding.
      if (hash_len > k) {
        QLOG_ERROR(session, "Invalid data length. (KEY - 11).", D_INVALID_DATA_LENGTH, "data_len=%u key_len=%u",
                   hash_len, k);
        return D_INVALID_DATA_LENGTH;
      }
      // RSAPrivateEncrypt works in place, so the hash has to be moved to the signature buffer
      // first. memmove allows the caller to use one buffer for both.
      if (hash_len) memmove(sig, hash, hash_len);
      uint32_t len = hash_len;
      // With a 2048-bit key and a 32-byte hash, len goes in as 32, the block grows to 256 bytes in
      // `sig`, and the signature replaces it. A failure leaves `sig` overwritten.
      rv = RSAPrivateEncrypt(key, kBlockType1, sig, &len, *sig_len, kind);
      if (rv) {
        QLOG_ERROR(session, "Error in RSAPrivateEncrypt.", rv, nullptr);
        return rv;
      }
      *sig_len = k;
      return 0;
    }
    rv = Mod_Core_Rsa_Sign(key, hash_alg, hash, hash_len, sig, sig_len);
    if (rv) QLOG_ERROR(session, "Error in Mod_Core_Rsa_Sign.", rv, nullptr);
    return rv;
  }
  if (IsEcAlg(alg)) {
    rv = Mod_Core_Ecc_Sign(key, hash_alg, hash, hash_len, sig, sig_len, flags);
    if (rv) QLOG_ERROR(session, "Error in Mod_Core_Ecc_Sign.", rv, nullptr);
    return rv;
  }
  if (IsEdDsaAlg(alg)) {
    // For these keys `hash` is the complete message and `hash_len` its length, which may be far
    // above 64.
    rv = Mod_Core_Eddsa_Sign(key, hash_alg, hash, hash_len, sig, sig_len);
    if (rv) QLOG_ERROR(session, "Error in Mod_Core_Eddsa_Sign.", rv, nullptr);
    return rv;
  }
  QLOG_ERROR(session, "Key is not a valid asymmetric algorithm.", D_INVALID_KEY, "key_type=%u", alg);
  return D_INVALID_KEY;
}

}  // namespace qelvo

using namespace qelvo;

namespace {

// Steps 1 and 2 of both sign exports: the key and the size answer. Returns -1 to go on.
int32_t CheckSignKey(KEY_CTX *key, uint8_t *sig, uint32_t *sig_len, int32_t size_answer) {
  if (int32_t rv = CheckKey(key); rv != 0) return rv;
  SESSION_CTX *session = key->session;
  if (!IsPrivateSignKey(key)) {
    QLOG_ERROR(session, "Key is not a valid asymmetric algorithm.", D_INVALID_KEY, "key_type=%u",
               static_cast<uint32_t>(key->alg_id));
    return D_INVALID_KEY;
  }
  // Must come before the size answer, which writes through sig_len.
  if (int32_t rv = CheckNotNull(session, sig_len != nullptr); rv != 0) return rv;
  // A null signature buffer means a size query. The two exports answer it with different codes, so
  // the caller passes its own in size_answer; the sign flags play no part in the size.
  if (!sig) {
    *sig_len = GetSignatureMaxLen(static_cast<uint32_t>(key->alg_id));
    return size_answer;
  }
  return -1;
}

}  // namespace

extern "C" DAPI int32_t DSignHash(HHASHCTX hash, HKEYCTX key, uint32_t flags, uint8_t *signature,
                                  uint32_t *signature_len) {
  SESSION_CTX *session = key ? key->session : (hash ? hash->session : nullptr);
  ExportScope scope(QLOG_SITE, session, "hash_ptr=%p key_ptr=%p flags=%u signature_ptr=%p signature_len=%d",
                    static_cast<void *>(hash), static_cast<void *>(key), flags, static_cast<void *>(signature),
                    signature_len ? static_cast<int>(*signature_len) : -1);
  int32_t rv = CheckSignKey(key, signature, signature_len, D_MORE_DATA);
  // The size query is answered before the hash is looked at, so it leaves the hash unfinished and
  // works even with a null hash.
  if (rv == D_MORE_DATA && !signature) QLOG_DEBUG(session, "Signature size.", "signature_len=%u", *signature_len);
  if (rv != -1) return scope.Exit(rv);
  rv = 0;
  uint8_t small[kHashValueMax];
  uint8_t *value = small;
  uint32_t value_len = sizeof small;
  uint32_t hash_alg = 0;
  uint32_t alg_len = sizeof hash_alg;
  if (!hash) {
    rv = D_INVALID_HASH;
    QLOG_ERROR(session, "Invalid hash.", rv, nullptr);
  } else if ((rv = DGetHashParam(hash, DHP_ALGID, reinterpret_cast<uint8_t *>(&hash_alg), &alg_len, 0)) != 0) {
    QLOG_ERROR(session, "Error in DGetHashParam(DHP_ALGID).", rv, nullptr);
  } else if (IsEdDsaAlg(static_cast<uint32_t>(key->alg_id)) && !IsIdentityHash(hash_alg)) {
    // Refused before the value is read: reading would finish an HSM hash for nothing.
    rv = D_INVALID_HASH;
    QLOG_ERROR(session, "Invalid hash alg for EdDSA signature.", rv, "hash_alg=%u", hash_alg);
  } else {
    // An identity hash holds the whole message, which need not fit in the 64-byte array, so it
    // gets a buffer of the size collected so far. Other hashes use the array on the stack.
    if (hash->identity) {
      value_len = static_cast<uint32_t>(hash->hash_size);
      value = static_cast<uint8_t *>(MemAlloc(value_len));
      if (!value) {
        rv = D_MEMORY_ALLOC;
        QLOG_ERROR(session, "Can't allocate memory.", rv, "requested_size=%u", value_len);
      }
    }
    // Reading the value finishes the hash. If signing fails after this point, for example because
    // the signature buffer is too short, the handle already holds a final value and can take no
    // more data.
    if (rv == 0 && (rv = ReadHashValue(hash, value, &value_len)) != 0) {
      QLOG_ERROR(session, "Error in DGetHashParam(DHP_HASH_VALUE) RSA.", rv, nullptr);
    }
    if (rv == 0 && (rv = SignHash(key, hash_alg, value, value_len, signature, signature_len, flags)) != 0) {
      QLOG_ERROR(session, "Error in SignHash.", rv, nullptr);
    }
    // `small` lies on the stack and must not be freed; only the identity buffer goes to
    // SecureFree.
    if (value != small) SecureFree(value);
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DSignHashedData(HKEYCTX key, const uint8_t *data, uint32_t data_len, uint32_t hash_alg,
                                        uint32_t flags, uint8_t *signature, uint32_t *signature_len) {
  SESSION_CTX *session = key ? key->session : nullptr;
  char name[ALG_NAME_MAX] = "";
  ExportScope scope(QLOG_SITE, session,
                    "key_ptr=%p data_ptr=%p data_len=%u hash_alg=%u(%s) flags=%u signature_ptr=%p signature_len=%d",
                    static_cast<void *>(key), static_cast<const void *>(data), data_len, hash_alg,
                    HashAlgName(static_cast<int32_t>(hash_alg), name, kLogDebug), flags,
                    static_cast<void *>(signature), signature_len ? static_cast<int>(*signature_len) : -1);
  // Answers a size query with 0, where DSignHash returns D_MORE_DATA for the same question.
  if (int32_t rv = CheckSignKey(key, signature, signature_len, 0); rv != -1) return scope.Exit(rv);
  // A null `data` is allowed with a length of 0, which is how an empty EdDSA message can be
  // signed.
  if (int32_t rv = CheckNotNull(session, data || !data_len); rv != 0) return scope.Exit(rv);
  int32_t rv = SignHash(key, hash_alg, data, data_len, signature, signature_len, flags);
  if (rv) QLOG_ERROR(session, "Error in SignHash.", rv, nullptr);
  return scope.Exit(rv);
}

// The HSM applies the bare private-key operation, so each block must already be padded to the
// modulus size. `blocks` begins with kBatchRoom bytes that are overwritten: three blocks of 256
// bytes need 58 + 768 = 826 bytes, and the signatures come back at offsets 58, 314 and 570.
// `flags` is only logged.
extern "C" DAPI int32_t DBatchSign(HKEYCTX key, uint8_t *blocks, uint32_t block_count, uint32_t flags) {
  SESSION_CTX *session = key ? key->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "key_ptr=%p block_ptr=%p block_count=%u flags=%u", static_cast<void *>(key),
                    static_cast<void *>(blocks), block_count, flags);
  if (int32_t rv = CheckKey(key); rv != 0) return scope.Exit(rv);
  if (!IsRsaAlg(static_cast<uint32_t>(key->alg_id))) {
    QLOG_ERROR(session, "Key is not a valid asymmetric algorithm.", D_INVALID_KEY, "key_type=%u",
               static_cast<uint32_t>(key->alg_id));
    return scope.Exit(D_INVALID_KEY);
  }
  if (int32_t rv = CheckNotNull(session, blocks != nullptr); rv != 0) return scope.Exit(rv);
  // A block_count of 0 is refused there with D_INVALID_DATA_LENGTH.
  int32_t rv =
      Mod_Core_Asym_Enc(session, key->object_id, static_cast<uint32_t>(key->key_len), block_count, blocks, true);
  if (rv) QLOG_ERROR(session, "Failed to operate block RSA signatures.", rv, nullptr);
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DPowerSignHash(HSESSIONCTX session, const char *key_id, uint32_t alg_id, uint32_t data_len,
                                       const uint8_t *data, uint32_t *signature_len, uint8_t **signature) {
  ExportScope scope(
      QLOG_SITE, session,
      "session_ptr=%p key_id=\"%.49s\" alg_id=%u data_len=%u data_ptr=%p sign_len_ptr=%p signature_ptr=%p",
      static_cast<void *>(session), key_id ? key_id : "", alg_id, data_len, static_cast<const void *>(data),
      static_cast<void *>(signature_len), static_cast<void *>(signature));
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, key_id && signature_len && signature && (data || !data_len)); rv != 0) {
    return scope.Exit(rv);
  }
  // The request has only a 33-byte name field.
  const size_t id_len = strnlen(key_id, kIdFieldShort);
  if (id_len == 0 || id_len > kIdFieldShort - 1) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%d", id_len, 32);
    return scope.Exit(D_INVALID_KEY_ID);
  }
  // The 38 bytes are the name field (33), the algorithm (1) and the data length (4); with them the
  // body still fits in a positive int32.
  if (data_len > 0x7FFFFFFFu - 38) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_len=%u", data_len);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  Request req(Op::kPowerSign);
  req.body.TextField(key_id, kIdFieldShort).U8(static_cast<uint8_t>(alg_id)).U32(data_len).Bytes(data, data_len);
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  // The payload is handed over to the caller, who then owns it. An empty reply still returns 0 but
  // sets neither output, so callers should initialise both before the call.
  if (rv == 0 && reply.size() > 0) {
    *signature_len = reply.size();
    *signature = reply.Release();
  }
  return scope.Exit(rv);
}
