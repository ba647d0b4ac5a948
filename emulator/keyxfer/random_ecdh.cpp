// Random bytes (15) and ECDH with a private key held in the HSM (46).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/registry.h"
#include "core/reply.h"
#include "core/session.h"
#include "objects/keys.h"
#include "objects/kinds.h"
#include "objects/store.h"
#include "objects/wire.h"

namespace hsmemu::keyxfer {
namespace {

namespace code = ::hsmemu::err;
using objects::Family;
using objects::LookupAlg;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using KdfPtr = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;

constexpr int32_t kMaxRandom = 2048;
constexpr size_t kEcdhFixed = 1 + 2 * objects::kLongIdField + 16;  // 117
constexpr size_t kMaxEcdhData = 1024;
constexpr uint8_t kOpRawSecret = 1;
constexpr uint8_t kOpX963Sha256 = 2;
constexpr size_t kX963DefaultLength = 32;

struct SecretBytes {
  std::vector<uint8_t> v;
  ~SecretBytes() { OPENSSL_cleanse(v.data(), v.size()); }
};

// {15, n}: no body; n random bytes, 1 <= n <= 2048.
void HandleRandom(Session&, const Request& request, ReplyWriter& reply) {
  const int32_t n = request.length_word;
  if (n < 1 || n > kMaxRandom) throw Refusal(code::kInvalidPayload);
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  if (RAND_bytes(bytes.data(), n) != 1) throw Refusal(code::kOperationFailed);
  reply.Ok(bytes);
}

// The peer's public key: SubjectPublicKeyInfo DER, or for the private key's type a bare EC point
// (uncompressed or compressed, on the private key's curve) or a bare X25519/X448 key. Null when it is
// none of these.
KeyPtr PeerKey(EVP_PKEY* own, std::span<const uint8_t> bytes) {
  const unsigned char* p = bytes.data();
  KeyPtr spki(d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size())), EVP_PKEY_free);
  if (spki && p == bytes.data() + bytes.size()) return spki;
  const int type = EVP_PKEY_get_base_id(own);
  if (type == EVP_PKEY_X25519 || type == EVP_PKEY_X448) {
    return KeyPtr(EVP_PKEY_new_raw_public_key(type, nullptr, bytes.data(), bytes.size()), EVP_PKEY_free);
  }
  if (type != EVP_PKEY_EC) return KeyPtr(nullptr, EVP_PKEY_free);
  char group[80] = {};
  size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(own, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1)
    return KeyPtr(nullptr, EVP_PKEY_free);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(bytes.data()), bytes.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* peer = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &peer, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return KeyPtr(nullptr, EVP_PKEY_free);
  return KeyPtr(peer, EVP_PKEY_free);
}

std::vector<uint8_t> SharedSecret(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) throw Refusal(code::kInvalidKey);
  // A peer of another curve or type, or a point not on the curve, is refused here.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1) throw Refusal(code::kCannotDecodePubKey);
  size_t len = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) throw Refusal(code::kOperationFailed);
  std::vector<uint8_t> secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) throw Refusal(code::kOperationFailed);
  secret.resize(len);
  return secret;
}

// ANSI X9.63 KDF with SHA-256 (SEC 1 section 3.6.1): the shared secret, the KDF data as SharedInfo.
std::vector<uint8_t> X963Sha256(std::span<const uint8_t> secret, std::span<const uint8_t> info, size_t length) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "X963KDF", nullptr), EVP_KDF_free);
  if (!kdf) throw Refusal(code::kOperationFailed);
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(length);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw Refusal(code::kOperationFailed);
  return out;
}

// {46, 117 + p + k}: uint8 op, private key id[50], target key id[50] (empty: none), int32 target alg,
// uint32 target attributes, uint32 p, uint32 k, the peer's public key (p bytes), KDF data (k bytes);
// p + k <= 1024. Op 1 answers the raw shared secret. Op 2 derives with X9.63/SHA-256: with a target
// name the result (of the target algorithm's key length) is stored as a new key and the answer is
// empty; without one the 32-byte result is the answer.
void HandleEcdh(Session& session, const Request& request, ReplyWriter& reply) {
  if (request.body.size() < kEcdhFixed) throw Refusal(code::kInvalidPayload);
  ByteReader in(request.body);
  const uint8_t op = in.U8();
  std::string private_name = objects::ReadIdField(in, objects::kLongIdField);
  std::string target_name = in.FixedText(objects::kLongIdField);
  const uint32_t target_alg = in.U32();
  const uint32_t target_attributes = in.U32();
  const uint32_t pub_len = in.U32();
  const uint32_t kdf_len = in.U32();
  if (pub_len == 0 || pub_len > kMaxEcdhData || kdf_len > kMaxEcdhData - pub_len || in.remaining() != pub_len + kdf_len)
    throw Refusal(code::kInvalidPayload);
  auto pub = in.Bytes(pub_len);
  auto kdf_data = in.Bytes(kdf_len);
  if (op != kOpRawSecret && op != kOpX963Sha256) throw Refusal(code::kInvalidPayload);
  if (op == kOpRawSecret && !target_name.empty()) throw Refusal(code::kInvalidOperation);

  objects::ObjectStore& store = objects::Store(session);
  objects::Object own = store.UseForCrypto(session.user(), private_name);
  const Family family = LookupAlg(own.alg_id).family;
  if ((family != Family::kEc && family != Family::kXdh) || own.material->pkey() == nullptr)
    throw Refusal(code::kInvalidKey);
  const objects::AlgInfo target_info = LookupAlg(target_alg);
  if (!target_name.empty()) {
    if (!objects::IsSymmetricFamily(target_info.family)) throw Refusal(code::kInvalidKey);
    store.CheckCreate(session.user(), target_name);
  }
  KeyPtr peer = PeerKey(own.material->pkey(), pub);
  if (!peer) throw Refusal(code::kCannotDecodePubKey);
  SecretBytes secret{SharedSecret(own.material->pkey(), peer.get())};
  if (op == kOpRawSecret) {
    reply.Ok(secret.v);
    return;
  }
  SecretBytes derived{X963Sha256(secret.v, kdf_data, target_name.empty() ? kX963DefaultLength : target_info.key_bytes)};
  if (target_name.empty()) {
    reply.Ok(derived.v);
    return;
  }
  objects::Object key;
  key.alg_id = target_alg;
  key.attributes = target_attributes;
  key.material = objects::MaterialFromBytes(target_alg, derived.v);
  store.Insert(session.user(), target_name, std::move(key));
  reply.Ok();
}

}  // namespace
}  // namespace hsmemu::keyxfer

REGISTER_HSM_HANDLER_SPEC({.opcode = 15, .fn = hsmemu::keyxfer::HandleRandom, .name = "random", .body = hsmemu::NoBody});
REGISTER_HSM_HANDLER_SPEC({.opcode = 46, .fn = hsmemu::keyxfer::HandleEcdh, .name = "ECDH"});
