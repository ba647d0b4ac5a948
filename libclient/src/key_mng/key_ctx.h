// KEY_CTX: the record behind a key handle, and the internal key routines that other operation modules
// (hashes, signatures, encryption, import, export) build on.
//
// A handle names one HSM object (object_id) on a session, or holds a public key locally (local_key)
// without an HSM object. Every handle is allocated whole; the fields of the symmetric operation state
// (mode onwards) are in use only for keys that have one (HasSymState(): every key but the asymmetric
// ones, RSA, EC, EdDSA and XDH, private or public, and the public-key object ids).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "conn/bytes.h"
#include "conn/opcodes.h"
#include "qelvo_common/alg.h"
#include "qelvolib.h"
#include "session.h"

struct KEY_CTX_ {
  SESSION_CTX *session;     // shared, never owned
  int32_t alg_id;           // public ids carry bit 31
  uint32_t attributes;      // key attribute flags as given when the handle was made
  int32_t key_len;          // key length in bytes (RSA: modulus length)
  int32_t padding;          // symmetric 0/1/2, RSA 0/4/5/6
  int32_t rsa;              // non-zero for RSA keys (private, public, rsaPubKey, spkiRsaPubKey)
  int32_t temporary;        // 1: the HSM object is removed when the handle is destroyed
  uint32_t local_key_len;   // length of local_key
  uint8_t *local_key;       // MemAlloc'ed key bytes kept in the handle (public DER, offline keys) or null
  char object_id[50];       // HSM object name, NUL-terminated; empty without an HSM object
  int32_t object_id_len;
  uint8_t long_form;        // 1 when the fields below are in use (set by GenKeyHandle)
  // ---- symmetric operation state
  uint8_t mode;             // 1 ECB, 2 CBC; 0 for arc4
  int16_t context_id;       // HSM context of an open multi-part operation
  uint32_t context_open;    // non-zero while that operation is open
  int16_t iv_len;           // block length of a block cipher, digest length of an HMAC key
  uint8_t iv[66];
};

namespace qelvo {

// Key attribute flags.
constexpr uint32_t kAttrExportable = EXPORTABLE_KEY;
constexpr uint32_t kAttrNoCrypto = NO_CRYPTO;
constexpr uint32_t kAttrTemporary = TEMPORARY_KEY;
constexpr uint32_t kAttrRsaExp3 = RSA_PUB_EXP3;


// True when a NUL byte occurs within the first n bytes of `text` (the login copies its 16-byte user
// and password fields as text when so, and as raw bytes otherwise).
bool HasNulWithin(size_t n, const char *text);

// True for ids without symmetric operation state: every RSA, EC, EdDSA and XDH id (private or public) and the
// public-key object ids 350 to 355.
bool IsShortFormAlg(uint32_t alg_id);
inline bool HasSymState(const KEY_CTX *key) { return key != nullptr && key->long_form != 0; }
inline bool IsAsymmetricKey(const KEY_CTX *key) { return key != nullptr && key->long_form == 0; }

// Builds a handle (see the header comment of the file), allocated whole and zeroed. Public-key object ids
// (350..355) are replaced by the public id read from `key_bytes` (0 when they do not parse). `object_id` may
// be null (no HSM object). Returns 0 or D_MEMORY_ALLOC; *out is null on failure.
int32_t GenKeyHandle(SESSION_CTX *session, const char *object_id, uint32_t alg_id, uint32_t attributes,
                     int32_t temporary, const uint8_t *key_bytes, uint32_t key_len, KEY_CTX **out);
// Replaces the handle's local key material with a copy of `bytes` (null: none). 0 or D_MEMORY_ALLOC.
int32_t SetKeyInHandle(KEY_CTX *key, const uint8_t *bytes, uint32_t len);
// Releases the local key material and the record (overwritten with 0xFF first).
void FreeKeyHandle(KEY_CTX *key);

// Object read (Op::kObjectRead, or Op::kMapValue for a map object's value): the object's bytes in a DAlloc block (null
// and 0 for an empty object). With `pkcs1` the payload is an HSM private-key blob and only its PKCS #1 RSAPrivateKey
// part is returned.
int32_t Mod_Core_Obj_Exp(SESSION_CTX *session, Op op, const char *object_id, uint8_t **out,
                         uint32_t *out_len, bool pkcs1);
// Object information (Op::kObjectInfo): version, type (alg_id) and attributes.
struct ObjectInfo {
  uint32_t version;
  uint32_t type;
  uint32_t attributes;
};
int32_t GetObjectInfo(SESSION_CTX *session, const char *object_id, ObjectInfo *info);
// Removes one object (Op::kRemoveObject, or Op::kRemoveMap for map objects).
int32_t RemoveObject(SESSION_CTX *session, const char *object_id, Op op);

// Plain export of an exportable key's bytes (`plain` true; request 20) or export of a key's public
// key (`plain` false; request 9, `x509_form` for SubjectPublicKeyInfo). Output-buffer pattern: a null
// `data` stores the length needed (the key length, or an estimate for public keys) and returns 0.
int32_t ExportPlainTextKey(KEY_CTX *key, uint8_t *data, uint32_t *data_len, bool plain, bool x509_form);
// Estimated length of a public-key export for a private key id (0: no estimate).
uint32_t PublicKeyExportEstimate(uint32_t alg_id, bool x509_form);
// The public key of a handle as DER in a DAlloc block (the caller frees it with DFree): a public-key
// handle's own DER (its local key material, else its HSM object), or the public key exported from a
// private key object.
int32_t GetPubKey(KEY_CTX *key, uint8_t **der, uint32_t *der_len);
// HSM private-key blob -> its PKCS #1 RSAPrivateKey part (the RSAPublicKey in front, if any, is
// skipped). Output-buffer pattern; 1015 when the rest is not an RSAPrivateKey.
int32_t HSMPri2Pkcs1(const uint8_t *blob, uint32_t blob_len, uint8_t *out, uint32_t *out_len);

// Public-key DER helpers.
// RSA public key (PKCS #1 RSAPublicKey or SubjectPublicKeyInfo) -> PKCS #1 RSAPublicKey.
int32_t RsaPubKeyToPkcs1(const uint8_t *der, uint32_t len, std::vector<uint8_t> *out);
// Info type 1: the public exponent, 2: the modulus, as big-endian bytes (output-buffer pattern).
constexpr uint32_t kRsaInfoExponent = 1;
constexpr uint32_t kRsaInfoModulus = 2;
int32_t GetDERRSAPubKeyInfo(const uint8_t *der, uint32_t len, uint32_t info_type, uint8_t *out, uint32_t *out_len);
// The public id (bit 31 set) of a public key's DER: RSA by modulus length, EC by named curve, Edwards
// and Montgomery keys by their OIDs; 0 when nothing matches.
uint32_t PubKeyDerAlgId(const uint8_t *der, uint32_t len);

}  // namespace qelvo
