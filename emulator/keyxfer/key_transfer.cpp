// Key transfer: plain import (19) and export or import under a key-encryption key (42).
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/registry.h"
#include "core/reply.h"
#include "core/session.h"
#include "keyxfer/key_wrap.h"
#include "objects/keys.h"
#include "objects/kinds.h"
#include "objects/store.h"
#include "objects/wire.h"

namespace hsmemu::keyxfer {
namespace {

using objects::AlgInfo;
using objects::Family;
using objects::LookupAlg;
using objects::Material;
using objects::Object;

constexpr uint32_t kLongNameFlag = 0x80000000u;
constexpr size_t kIvField = 32;
constexpr size_t kWrapBodySize = 3 + kIvField + 2 * objects::kLongIdField + 8;  // 143
constexpr size_t kMaxHmacKey = 1024;

// Algorithm fields of request 42.
constexpr int32_t kAlgAsStored = 0;   // wrap: raw key bytes or the private-key blob
constexpr int32_t kAlgPkcs8 = -33;    // wrap: a key pair as PKCS #8 PrivateKeyInfo
constexpr int32_t kAlgDetectLow = -34;  // unwrap: -34 to -31, a key pair of the type its bytes carry
constexpr int32_t kAlgDetectHigh = -31;

// Key bytes wiped when they go out of scope.
struct SecretBytes {
  std::vector<uint8_t> v;
  ~SecretBytes() { OPENSSL_cleanse(v.data(), v.size()); }
};

bool IsDetectAlg(int32_t alg) { return alg >= kAlgDetectLow && alg <= kAlgDetectHigh; }

// The object an import makes of outside bytes: its material and the kind it is stored under. Key
// pairs named by a detect id take the id of the key their bytes hold. HMAC keys may have any length
// from one byte (the key is a parameter of the MAC, not a fixed-size secret).
Object ImportedObject(int32_t alg, uint32_t attributes, std::span<const uint8_t> bytes) {
  Object object;
  object.attributes = attributes;
  if (IsDetectAlg(alg)) {
    EVP_PKEY* pkey = objects::ParsePrivateKey(bytes);
    if (pkey == nullptr) throw Refusal(code::kInvalidKey);
    object.alg_id = objects::KeyPairAlgId(pkey);
    if (object.alg_id == 0) {
      EVP_PKEY_free(pkey);
      throw Refusal(code::kInvalidKey);
    }
    object.material = Material::FromKey(pkey);
    return object;
  }
  object.alg_id = static_cast<uint32_t>(alg);
  const AlgInfo info = LookupAlg(object.alg_id);
  if (info.family == Family::kHmac) {
    if (bytes.empty() || bytes.size() > kMaxHmacKey) throw Refusal(code::kInvalidKey);
    object.material = Material::FromBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  } else {
    object.material = objects::MaterialFromBytes(object.alg_id, bytes);
  }
  return object;
}

// {19, (n + 41) | (n + 58) with bit 31}: int32 alg_id, uint32 attributes, id field (33 bytes, or 50
// with bit 31 of the length word), then the n key bytes.
void HandlePlainImport(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  const bool long_name = (static_cast<uint32_t>(request.length_word) & kLongNameFlag) != 0;
  const int32_t alg = in.I32();
  const uint32_t attributes = in.U32();
  std::string name = objects::ReadIdField(in, long_name ? objects::kLongIdField : objects::kShortIdField);
  auto bytes = in.Rest();
  if (bytes.empty()) throw Refusal(code::kInvalidPayload);
  objects::ObjectStore& store = objects::Store(session);
  store.CheckCreate(session.user(), name);
  store.Insert(session.user(), name, ImportedObject(alg, attributes, bytes));
  reply.Ok();
}

struct WrapRequest {
  uint8_t direction = 0;
  SymmetricWrap how;
  std::string kek_name;
  std::string key_name;
  int32_t alg = 0;
  uint32_t attributes = 0;
  std::span<const uint8_t> data;
};

WrapRequest ReadWrapRequest(std::span<const uint8_t> body) {
  if (body.size() < kWrapBodySize) throw Refusal(code::kInvalidPayload);
  ByteReader in(body);
  WrapRequest r;
  r.direction = in.U8();
  r.how.mode = in.U8();
  r.how.padding = in.U8();
  r.how.iv = in.Bytes(kIvField);
  r.kek_name = objects::ReadIdField(in, objects::kLongIdField);
  r.key_name = objects::ReadIdField(in, objects::kLongIdField);
  r.alg = in.I32();
  r.attributes = in.U32();
  r.data = in.Rest();
  return r;
}

// The bytes that leave the HSM for a wrap: a symmetric key's raw bytes, a key pair's private-key blob
// or (algorithm field -33) its PKCS #8 PrivateKeyInfo.
std::vector<uint8_t> WrapPayload(const Object& key, int32_t alg) {
  const Family family = LookupAlg(key.alg_id).family;
  if (alg == kAlgPkcs8) {
    if (!objects::IsKeyPairFamily(family)) throw Refusal(code::kInvalidKey);
    return objects::Pkcs8Der(key.material->pkey());
  }
  if (alg != kAlgAsStored) throw Refusal(code::kInvalidPayload);
  if (!objects::IsSymmetricFamily(family) && !objects::IsKeyPairFamily(family)) throw Refusal(code::kInvalidKey);
  return objects::ObjectReadBytes(key);
}

// Direction 1: the key named leaves the HSM encrypted under the KEK. Only exportable keys leave, under
// either kind of KEK; an RSA KEK carries symmetric and HMAC keys only (a private key does not fit one
// RSA block).
void Wrap(Session& session, const WrapRequest& r, ReplyWriter& reply) {
  objects::ObjectStore& store = objects::Store(session);
  Object kek = store.UseForCrypto(session.user(), r.kek_name);
  Object key = store.Use(session.user(), r.key_name);
  if (!key.exportable()) throw Refusal(code::kNotExportable);
  if (!r.data.empty()) throw Refusal(code::kInvalidPayload);
  SecretBytes payload{WrapPayload(key, r.alg)};
  std::vector<uint8_t> wrapped;
  if (IsSymmetricKek(kek)) {
    wrapped = SymmetricEncrypt(kek, r.how, payload.v);
  } else if (IsRsaKek(kek)) {
    if (!objects::IsSymmetricFamily(LookupAlg(key.alg_id).family)) throw Refusal(code::kInvalidKey);
    wrapped = RsaEncrypt(kek.material->pkey(), r.how.padding, payload.v);
  } else {
    throw Refusal(code::kInvalidKey);
  }
  reply.Ok(wrapped);
}

// Zero padding leaves no length behind: a symmetric or HMAC key is cut to its id's length (the bytes
// cut must be zeros), a key pair to the longest prefix that parses as a whole private key.
std::vector<uint8_t> RemoveZeroPadding(std::vector<uint8_t> plain, int32_t alg) {
  const AlgInfo info = LookupAlg(static_cast<uint32_t>(alg));
  if (!IsDetectAlg(alg) && (objects::IsSymmetricFamily(info.family))) {
    if (plain.size() < info.key_bytes) throw Refusal(code::kPaddingCheckFailed);
    for (size_t i = info.key_bytes; i < plain.size(); ++i)
      if (plain[i] != 0) throw Refusal(code::kPaddingCheckFailed);
    plain.resize(info.key_bytes);
    return plain;
  }
  size_t n = plain.size();
  for (size_t cut = 0; cut < 16 && n > 0; ++cut, --n) {
    if (EVP_PKEY* pkey = objects::ParsePrivateKey(std::span<const uint8_t>(plain.data(), n))) {
      EVP_PKEY_free(pkey);
      plain.resize(n);
      return plain;
    }
    if (plain[n - 1] != 0) break;
  }
  return plain;  // the import refuses it as a key that does not parse
}

// Direction 2: the data is decrypted with the KEK and stored as a new object under the key name with
// the algorithm field and attributes (a negative field -34 to -31: a key pair of whatever type the
// bytes hold). An RSA KEK must be a key pair and carries symmetric and HMAC keys only.
void Unwrap(Session& session, const WrapRequest& r, ReplyWriter& reply) {
  objects::ObjectStore& store = objects::Store(session);
  Object kek = store.UseForCrypto(session.user(), r.kek_name);
  store.CheckCreate(session.user(), r.key_name);
  if (r.data.empty()) throw Refusal(code::kInvalidPayload);
  SecretBytes plain;
  if (IsSymmetricKek(kek)) {
    plain.v = SymmetricDecrypt(kek, r.how, r.data);
    if (r.how.padding == pad::kZeros) plain.v = RemoveZeroPadding(std::move(plain.v), r.alg);
  } else if (IsRsaKek(kek) && LookupAlg(kek.alg_id).family == Family::kRsa) {
    if (!objects::IsSymmetricFamily(LookupAlg(static_cast<uint32_t>(r.alg)).family)) throw Refusal(code::kInvalidKey);
    plain.v = RsaDecrypt(kek.material->pkey(), r.how.padding, r.data);
  } else {
    throw Refusal(code::kInvalidKey);
  }
  store.Insert(session.user(), r.key_name, ImportedObject(r.alg, r.attributes, plain.v));
  reply.Ok();
}

// {42, 143 + n}: uint8 direction (1 wrap, 2 unwrap), uint8 mode, uint8 padding, IV[32], KEK id[50],
// key id[50], int32 algorithm field, uint32 attributes, then n bytes (the wrapped key to unwrap).
void HandleKekTransfer(Session& session, const Request& request, ReplyWriter& reply) {
  WrapRequest r = ReadWrapRequest(request.body);
  switch (r.direction) {
    case 1: Wrap(session, r, reply); break;
    case 2: Unwrap(session, r, reply); break;
    default: throw Refusal(code::kInvalidPayload);
  }
}

}  // namespace
}  // namespace hsmemu::keyxfer

REGISTER_HSM_HANDLER_SPEC({.opcode = 19, .fn = hsmemu::keyxfer::HandlePlainImport, .name = "import key",
                           .body = hsmemu::BodyIsLengthLow31});
REGISTER_HSM_HANDLER_SPEC({.opcode = 42, .fn = hsmemu::keyxfer::HandleKekTransfer, .name = "key transfer under KEK"});
