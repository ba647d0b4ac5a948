// DImportKey: a key into the HSM (plain or unwrapped under a KEK), an HSM public-key object, or an
// offline public-key handle.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "alg/alg_names.h"
#include "conn/call.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "key_mng/key_transfer.h"
#include "log.h"
#include "mng/session_pool.h"
#include "qelvo_common/alg.h"

namespace qelvo {

namespace {

// Turns key material from the caller into a key handle along one of three routes: sent to the HSM
// in the clear, unwrapped by the HSM under a KEK, or kept in the library as an offline public key.
// DImportKey checks the arguments, ImportByType matches the blob type with the algorithm and picks
// the route, and each route ends in GenKeyHandle. On the two HSM routes the object exists before
// its handle does, so the steps after the import share a clean-up that removes the object again
// when one of them fails.
constexpr uint32_t kImportFlagsMask = 0x180F;  // flags a private-key import may carry
constexpr uint32_t kPublicObjectAttributes = 0x3;
constexpr uint32_t kLongNameLenFlag = 0x80000000u;  // the 50-byte id field
// Bounds the exponent as well as the modulus, which also keeps the casts to int for BN_bin2bn in
// range.
constexpr uint32_t kMaxRsaPartLen = 1024;  // an 8192-bit modulus

// The four ids are negative, so the range test needs the signed value: held in a uint32_t they run
// from 0xFFFFFFDE (-34) to 0xFFFFFFE1 (-31), and callers cast before they ask.
bool IsAnyPrivateAlg(int32_t alg_id) { return alg_id >= -34 && alg_id <= -31; }

// Key bytes held by the library for a moment: wiped when they go out of scope.
struct SecretCopy {
  // Fill this once and do not let it grow afterwards: a reallocation would free the old block
  // unwiped, since the destructor sees only the current one.
  std::vector<uint8_t> v;
  ~SecretCopy() { Wipe(v.data(), v.size()); }
};

// Best effort, after a failure: an object the HSM made must not stay behind.
void RemoveHalfImported(SESSION_CTX *session, const char *name) {
  // An error of the removal itself is logged and goes no further, so the caller still returns the
  // error that started the clean-up.
  if (RemoveObject(session, name, Op::kRemoveObject) != D_SUCCESS)
    QLOG_ERROR(session, "Failed to remove the object of a failed import.", D_INTERNAL_ERROR, "key_id=\"%s\"", name);
}

// The plain import: {n + 41} with a 33-byte id field, or {(n + 58) | 0x80000000} with a 50-byte one;
// int32 alg_id, uint32 attributes, the id field, then the n key bytes.
int32_t SendPlainImport(SESSION_CTX *session, const char *name, size_t name_len, bool long_field, uint32_t alg_id,
                        uint32_t attributes, const uint8_t *bytes, uint32_t len) {
  const uint32_t width = long_field ? kIdFieldLong : kIdFieldShort;
  // The 8 bytes are alg_id and attributes, which makes the fixed part 41 bytes with the short
  // field and 58 with the long one.
  const uint32_t body_len = 8 + width;
  // The subtraction stands on the side of the constants because body_len + len could wrap around
  // for a len near the top of uint32_t and then pass the test.
  if (len > kMaxPayload - body_len) {
    QLOG_ERROR(session, "Invalid key len.", D_INVALID_DATA_LENGTH, "key_len=%u", len);
    return D_INVALID_DATA_LENGTH;
  }
  Request req(Op::kImportKey);
  req.body.U32(alg_id).U32(attributes).TextField(name, width, name_len).Bytes(bytes, len);
  uint32_t len_word = body_len + len;
  // The flag shares the word with the byte count. A 16-byte key with the long field gives 58 + 16
  // = 74, sent as 0x8000004A; with the short field the word is a plain 57.
  if (long_field) len_word |= kLongNameLenFlag;
  req.SetLenWord(static_cast<int32_t>(len_word));
  Reply reply;
  return Call(session, req, &reply);
}

// The handle of a key the HSM has just made. A failure removes the object again.
int32_t HandleOfNewKey(SESSION_CTX *session, const char *name, uint32_t alg_id, uint32_t flags, int32_t temporary,
                       const uint8_t *bytes, uint32_t len, KEY_CTX **out) {
  int32_t rv = GenKeyHandle(session, name, alg_id, flags, temporary, bytes, len, out);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to generate key handle.", rv, nullptr);
    // The object is already stored under this name. Left in place, it would outlive an import that
    // the caller is told has failed.
    RemoveHalfImported(session, name);
  }
  return rv;
}

// The kind the HSM stored a key under (request 4). A failure removes the object again.
int32_t StoredKind(SESSION_CTX *session, const char *name, const char *failure, uint32_t *kind) {
  ObjectInfo info{};
  int32_t rv = GetObjectInfo(session, name, &info);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, failure, rv, "key_id=\"%s\"", name);
    RemoveHalfImported(session, name);
    return rv;
  }
  *kind = info.type;
  return D_SUCCESS;
}

}  // namespace

// Stores clear key bytes in the HSM and opens a handle on the result. A null key_id asks for an
// invented temporary name. The caller vouches for len readable bytes; they are sent as given,
// except for DES-family keys, whose parity is set first.
int32_t ImportUnwrappedKey(SESSION_CTX *session, const char *key_id, uint32_t alg_id, uint32_t flags,
                           const uint8_t *bytes, uint32_t len, KEY_CTX **out) {
  // The zero fill supplies the terminator: the memcpy below copies the characters of key_id
  // without their NUL, and name is later used as a C string.
  char name[kIdFieldLong] = {};
  const bool invented = key_id == nullptr;
  uint32_t attributes = flags;
  size_t name_len = 0;
  if (invented) {
    GetTempKeyName(name, session);
    name_len = strlen(name);
    // Only the attributes sent to the HSM gain this bit. The handle gets the caller's flags
    // unchanged and learns that the key is temporary from a separate argument.
    attributes |= TEMPORARY_KEY;
  } else {
    name_len = ByteWriter::NameLen(key_id);
    // An empty string is an error here, unlike a null key_id, which selects the invented name.
    if (name_len > kMaxObjectIdLen || name_len == 0) {
      QLOG_ERROR(session, "Invalid KeyId name length.", D_INVALID_DATA_LENGTH, "key_id_len=%zu max_key_id_len=%zu",
                 name_len, kMaxObjectIdLen);
      return D_INVALID_DATA_LENGTH;
    }
    memcpy(name, key_id, name_len);
  }
  // Declared outside the block that fills it because bytes points into it until the request has
  // been built; inside the block it would be wiped and freed too early.
  SecretCopy des;
  if (IsDesFamilyAlg(alg_id)) {
    // The longest DES-family key is three 8-byte parts, 24 bytes, so anything longer is refused
    // before it is copied.
    if (len > 24) {
      QLOG_ERROR(session, "Invalid key len.", D_INVALID_KEY, "key_len=%u", len);
      return D_INVALID_KEY;
    }
    // Setting parity changes the key bytes, so it is done on a private copy and the caller's const
    // buffer stays as it was. DES keeps parity in the low bit of each byte: 0x03 has two bits set
    // and becomes 0x02.
    des.v.assign(bytes, bytes + len);
    SetOddParity(des.v.data(), des.v.size());
    bytes = des.v.data();
  }
  // A given name of 32 characters still fits the 33-byte field with its NUL; one of 33 or more
  // needs the 50-byte field. An invented name takes the long field whatever its length.
  const bool long_field = invented || name_len >= kIdFieldShort;
  int32_t rv = SendPlainImport(session, name, name_len, long_field, alg_id, attributes, bytes, len);
  if (rv != D_SUCCESS) return rv;
  // A private-key blob of "any type" is stored as the key it holds: the handle takes that kind.
  if (IsAnyPrivateAlg(static_cast<int32_t>(alg_id))) {
    // alg_id itself is overwritten, so the choice of keep_bytes and the handle below work with the
    // kind the HSM reports and not with the id of the request.
    rv = StoredKind(session, name, "Failed to recover imported key info.", &alg_id);
    if (rv != D_SUCCESS) return rv;
  }
  // Only public material is handed to the handle for keeping. For other keys it gets null and 0,
  // so their clear bytes are not passed on to it.
  const bool keep_bytes = IsRsaPublicAlg(alg_id) || IsPubKeyObject(alg_id);
  return HandleOfNewKey(session, name, alg_id, flags, invented ? 1 : 0, keep_bytes ? bytes : nullptr,
                        keep_bytes ? len : 0, out);
}

// Encodes a big-endian modulus and exponent as a PKCS #1 RSAPublicKey. It is meant to be called
// twice: with a null der it only stores the needed size in der_len, then with a buffer of that
// size it writes the bytes. A buffer that is too short gives D_INVALID_DATA_LENGTH and leaves
// der_len as it was.
int32_t RSAPubKeyParts2DER(const RSA_PUB_KEY_PARTS *parts, uint8_t *der, uint32_t *der_len) {
  if (der_len == nullptr || parts == nullptr) {
    QLOG_ERROR(nullptr, "Invalid param RSA and DataOutLen cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  if (parts->modulus == nullptr || parts->exponent == nullptr || parts->modulus_len == 0 ||
      parts->exponent_len == 0 || parts->modulus_len > kMaxRsaPartLen || parts->exponent_len > kMaxRsaPartLen) {
    QLOG_ERROR(nullptr, "Failed to define RSA Public Key DER. Invalid key components.", D_BAD_DATA,
               "modulus_len=%u exponent_len=%u", parts->modulus_len, parts->exponent_len);
    return D_BAD_DATA;
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(parts->modulus, static_cast<int>(parts->modulus_len), nullptr),
                                                 BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(
      BN_bin2bn(parts->exponent, static_cast<int>(parts->exponent_len), nullptr), BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!n || !e || !bld || !ctx) {
    QLOG_ERROR(nullptr, "Failed to create new RSA CTX.", D_INTERNAL_ERROR, "%s", ERR_reason_error_string(ERR_get_error()));
    return D_INTERNAL_ERROR;
  }
  EVP_PKEY *raw = nullptr;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(nullptr, OSSL_PARAM_free);
  // The chain runs left to right and stops at the first failure, and each step needs the ones
  // before it: both numbers are pushed, then turned into params, then into a key. The zero tests
  // catch a modulus such as 00 00, which has a valid length but no value.
  if (BN_is_zero(n.get()) || BN_is_zero(e.get()) || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      (params.reset(OSSL_PARAM_BLD_to_param(bld.get())), !params) || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    QLOG_ERROR(nullptr, "Failed to define RSA Public Key DER. Invalid key components.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  unsigned char *enc = nullptr;
  // With enc null, OpenSSL allocates the output and points enc at it. Once this has succeeded the
  // code must reach OPENSSL_free below, so the branches set rv and do not return.
  int len = i2d_PublicKey(key.get(), &enc);
  if (len <= 0) {
    QLOG_ERROR(nullptr, "Failed to encode RSA Public Key DER.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  int32_t rv = D_SUCCESS;
  if (der == nullptr) {
    *der_len = static_cast<uint32_t>(len);
  } else if (*der_len < static_cast<uint32_t>(len)) {
    rv = D_INVALID_DATA_LENGTH;
    QLOG_ERROR(nullptr, "Failed to encode RSA Public Key DER.", rv, "der_len=%u expected_der_len=%d", *der_len, len);
  } else {
    memcpy(der, enc, static_cast<size_t>(len));
    *der_len = static_cast<uint32_t>(len);
  }
  OPENSSL_free(enc);
  return rv;
}

}  // namespace qelvo

using namespace qelvo;

namespace {

// Sends the wrapped bytes to the HSM, which unwraps and stores the key under key_id. The handle is
// then made from the kind the HSM reports, not from the alg_id of the caller, and it is given no
// key bytes.
int32_t ImportWrappedKey(SESSION_CTX *session, KEY_CTX *kek, const char *key_id, uint32_t alg_id, uint32_t flags,
                         const uint8_t *wrapped, uint32_t len, bool oaep, KEY_CTX **out) {
  // SIMPLE_BLOB_OAEP arrives here without a test for a KEK; the other blob types come this way
  // only when they have one.
  if (kek == nullptr) {
    QLOG_ERROR(session, "Invalid KEK. Cannot be NULL.", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  // key_id may point into this buffer until the handle has been made, so it has to live as long as
  // the function.
  char temp_name[33] = {};
  int32_t temporary = 0;
  if (key_id == nullptr) {
    GetTempKeyName(temp_name, session);
    key_id = temp_name;
    flags |= TEMPORARY_KEY;
  }
  if (flags & TEMPORARY_KEY) temporary = 1;
  KekSetup setup;
  // For an RSA KEK only the padding is filled in, and mode and IV keep the defaults of KekSetup.
  // In both branches oaep overrides the padding in this request alone; the KEK handle keeps its
  // own.
  if (kek->rsa || IsRsaFamilyAlg(static_cast<uint32_t>(kek->alg_id))) {
    setup.padding = oaep ? kKekPaddingOaep : static_cast<uint8_t>(kek->padding);
  } else {
    setup = KekSetupOf(kek);
    if (oaep) setup.padding = kKekPaddingOaep;
  }
  uint8_t *reply = nullptr;
  uint32_t reply_len = 0;
  int32_t rv = Mod_Core_Kek_Wrap_Obj(session, kKekUnwrap, setup, kek->object_id, key_id, static_cast<int32_t>(alg_id),
                                     flags, wrapped, len, &reply, &reply_len);
  // The contents of the reply are not needed, but the buffer belongs to this function, so it is
  // released before the result is looked at.
  DFree(reply);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Failed to unwrap object.", rv, nullptr);
    return rv;
  }
  uint32_t kind = 0;
  rv = StoredKind(session, key_id, "Failed to recover unwrapped key info.", &kind);
  if (rv != D_SUCCESS) return rv;
  return HandleOfNewKey(session, key_id, kind, flags, temporary, nullptr, 0, out);
}

// Makes a handle without an HSM object: GenKeyHandle gets a null name and the key bytes to keep.
// RSA keys are re-encoded as PKCS #1 first, the others are kept byte for byte.
int32_t ImportPubKeyOffline(SESSION_CTX *session, const uint8_t *der, uint32_t len, uint32_t alg_id, KEY_CTX **out) {
  // Edwards and Montgomery public keys are kept as given, as EC ones are: the PKCS #11 provider
  // brings X25519 and X448 keys in this way.
  if (!IsRsaPublicAlg(alg_id) && !IsEcPublicAlg(alg_id) && !IsEdXPublicAlg(alg_id)) {
    QLOG_ERROR(session, "Invalid algorithm for this blob type.", D_INVALID_ALG_ID, "alg_id=%u", alg_id);
    return D_INVALID_ALG_ID;
  }
  std::vector<uint8_t> kept;
  if (IsRsaPublicAlg(alg_id)) {
    int32_t rv = RsaPubKeyToPkcs1(der, len, &kept);
    if (rv != D_SUCCESS) {
      QLOG_ERROR(session, "Failed to translate RSA public key into HSM format.", rv, nullptr);
      return rv;
    }
  } else {
    // Kept as given, but only a whole SubjectPublicKeyInfo: anything else would fail much later.
    const unsigned char *p = der;
    // d2i_PUBKEY moves p past what it has parsed, so p must end exactly at der + len. A 44-byte
    // Ed25519 key with one stray byte behind it stops at 44 of 45 and is refused. The decoded key
    // serves only this test.
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(len));
    const bool whole = key != nullptr && p == der + len;
    EVP_PKEY_free(key);
    if (!whole) {
      QLOG_ERROR(session, "Failed to decode public key.", D_BAD_DATA, "key_data_len=%u", len);
      return D_BAD_DATA;
    }
    kept.assign(der, der + len);
  }
  int32_t rv = GenKeyHandle(session, nullptr, alg_id, kPublicObjectAttributes, 0, kept.data(),
                            static_cast<uint32_t>(kept.size()), out);
  if (rv != D_SUCCESS) QLOG_ERROR(session, "Failed to generate key handle.", rv, nullptr);
  return rv;
}

// Stores a public key as an HSM object. Here alg_id names the kind of object, so the algorithm of
// the key itself is read from the DER and decides whether the bytes must become PKCS #1.
int32_t ImportPubKey(SESSION_CTX *session, const char *key_id, const uint8_t *data, uint32_t len, uint32_t alg_id,
                     uint32_t flags, uint32_t blob_type, KEY_CTX **out) {
  if (!IsPubKeyObject(alg_id)) {
    QLOG_ERROR(session, "Invalid blob alg id.", D_INVALID_KEY_ALG, "alg_id=%d", static_cast<int32_t>(alg_id));
    return D_INVALID_KEY_ALG;
  }
  std::vector<uint8_t> der;
  if (blob_type == PUBLICKEY_RSA_PARTS_HSM) {
    if (len != sizeof(RSA_PUB_KEY_PARTS)) {
      QLOG_ERROR(session, "Invalid key_data (RSA_PUB_KEY_PARTS) size.", D_INVALID_PARAM,
                 "key_data_len=%u expected_data_len=%zu", len, sizeof(RSA_PUB_KEY_PARTS));
      return D_INVALID_PARAM;
    }
    RSA_PUB_KEY_PARTS parts;
    // The copied record still points to the caller's modulus and exponent, so those buffers must
    // stay readable until both conversion calls below are done.
    memcpy(&parts, data, sizeof(parts));
    uint32_t der_len = 0;
    int32_t rv = RSAPubKeyParts2DER(&parts, nullptr, &der_len);
    if (rv == D_SUCCESS) {
      der.resize(der_len);
      rv = RSAPubKeyParts2DER(&parts, der.data(), &der_len);
    }
    if (rv != D_SUCCESS) {
      QLOG_ERROR(session, "Failed to convert RSA public key parts into DER.", rv, nullptr);
      return rv;
    }
  } else {
    der.assign(data, data + len);
  }
  const uint32_t key_alg = PubKeyDerAlgId(der.data(), static_cast<uint32_t>(der.size()));
  if (key_alg == 0) {
    QLOG_ERROR(session, "Failed to decode public key.", D_BAD_DATA, "key_data_len=%u", len);
    return D_BAD_DATA;
  }
  if (IsRsaPublicAlg(key_alg)) {
    std::vector<uint8_t> pkcs1;
    int32_t rv = RsaPubKeyToPkcs1(der.data(), static_cast<uint32_t>(der.size()), &pkcs1);
    if (rv != D_SUCCESS) {
      QLOG_ERROR(session, "Failed to translate RSA public key into HSM format.", rv, nullptr);
      return rv;
    }
    der.swap(pkcs1);
  }
  int32_t rv = ImportUnwrappedKey(session, key_id, alg_id, flags | kPublicObjectAttributes, der.data(),
                                  static_cast<uint32_t>(der.size()), out);
  if (rv != D_SUCCESS) QLOG_ERROR(session, "Failed to import RSA HSM public key.", rv, nullptr);
  return rv;
}

int32_t InvalidAlgForBlob(SESSION_CTX *session, uint32_t alg_id) {
  QLOG_ERROR(session, "Invalid algorithm for this blob type.", D_INVALID_ALG_ID, "alg_id=%d", static_cast<int32_t>(alg_id));
  return D_INVALID_ALG_ID;
}

int32_t ImportByType(SESSION_CTX *session, const char *key_id, KEY_CTX *kek, uint32_t blob_type, uint32_t alg_id,
                     uint32_t flags, const uint8_t *data, uint32_t len, KEY_CTX **out) {
  if (alg_id == ALG_OBJ_HOTP) {
    QLOG_ERROR(session, "DEPRECATED OPTION(HOTP_BLOB).", D_DEPRECATED, nullptr);
    return D_DEPRECATED;
  }
  switch (blob_type) {
    case PRIVATEKEY_BLOB:
    case PRIVATEKEY_BLOB_P8:
    case PRIVATEKEY_BLOB_STRICT:
      if (!IsAsymPrivateAlg(alg_id) && !IsAnyPrivateAlg(static_cast<int32_t>(alg_id)))
        return InvalidAlgForBlob(session, alg_id);
      // One bit outside the mask refuses the whole import before anything is sent: flags 0x10
      // fails, because 0x180F does not contain it.
      if (flags & ~kImportFlagsMask) {
        QLOG_ERROR(session, "Invalid flag.", D_INVALID_FLAG, "flags=%u", flags);
        return D_INVALID_FLAG;
      }
      return kek ? ImportWrappedKey(session, kek, key_id, alg_id, flags, data, len, false, out)
                 : ImportUnwrappedKey(session, key_id, alg_id, flags, data, len, out);
    case PUBLICKEY_BLOB:
    case PUBLICKEY_BLOB_X509:
      // key_id, kek and flags have no part in this route, as there is no HSM object to name,
      // unwrap or mark.
      return ImportPubKeyOffline(session, data, len, alg_id, out);
    case SIMPLE_BLOB_PKCS1:
    case PLAINTEXTKEY_BLOB:
    case SYM_WRAPPED_KEY_BLOB:
    case SYM_WRAPPED_KEY_BLOB_P11:
      if (!IsSymmetricAlg(alg_id) && !IsHmacAlg(alg_id)) return InvalidAlgForBlob(session, alg_id);
      return kek ? ImportWrappedKey(session, kek, key_id, alg_id, flags, data, len, false, out)
                 : ImportUnwrappedKey(session, key_id, alg_id, flags, data, len, out);
    case RAW_BLOB:
      QLOG_ERROR(session, "DEPRECATED OPTION(RAW_BLOB)", D_DEPRECATED, nullptr);
      return D_DEPRECATED;
    case SIMPLE_BLOB_OAEP:
      return ImportWrappedKey(session, kek, key_id, alg_id, flags, data, len, true, out);
    case PUBLICKEY_BLOB_HSM:
    case PUBLICKEY_RSA_PARTS_HSM:
      return ImportPubKey(session, key_id, data, len, alg_id, flags, blob_type, out);
    default:
      QLOG_ERROR(session, "Invalid blob type.", D_INVALID_ALG_ID, "blob_type=%u", blob_type);
      return D_INVALID_ALG_ID;
  }
}

}  // namespace

extern "C" DAPI int32_t DImportKey(HSESSIONCTX session, const char *key_id, HKEYCTX kek, uint32_t blob_type,
                                   uint32_t alg_id, uint32_t flags, const uint8_t *key_data, uint32_t data_len,
                                   HKEYCTX *key) {
  char alg_name[ALG_NAME_MAX] = "";
  // The key bytes stay out of the log: for key_data it shows only whether a pointer was given.
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p key_id=\"%s\" kek_ptr=%p blob_type=%u (%s) alg_id=%d (%s) flags=%u key_data=%s "
                    "data_len=%u key_ptr=%p",
                    static_cast<void *>(session), Printable(key_id), static_cast<void *>(kek), blob_type,
                    GetBlobTypeName(blob_type), static_cast<int32_t>(alg_id),
                    KeyAlgName(static_cast<int32_t>(alg_id), alg_name, kLogDebug), flags, key_data ? "true" : "NULL",
                    data_len, static_cast<void *>(key));
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  // The functions below read key_data and write through key without testing them again. key_id and
  // kek may be null, and each null selects a different behaviour further down.
  if (int32_t rv = CheckNotNull(session, key != nullptr && key_data != nullptr && data_len != 0); rv != 0)
    return scope.Exit(rv);
  *key = nullptr;
  return scope.Exit(ImportByType(session, key_id, kek, blob_type, alg_id, flags, key_data, data_len, key));
}
