// RSA operations and signatures: 7 bare RSA with a stored private key, 8 bare RSA with a public key
// sent in the request, 68 RSA signature, 31 ECDSA signature, 71 EdDSA signature, 28 power sign.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "core/bytes.h"
#include "core/registry.h"
#include "core/reply.h"
#include "core/session.h"
#include "crypto/crypto_ops.h"
#include "objects/kinds.h"
#include "objects/store.h"

namespace hsmemu {
namespace {

using namespace crypto_ops;
using objects::Family;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

constexpr size_t kShortName = 33;
constexpr size_t kLongName = 50;
constexpr uint32_t kNameFlag = 0x80000000u;
constexpr size_t kMaxEdDsaMessage = 4u * 1024 * 1024;

// {7, (33 | 50) + n * k}, bit 31 of the length word for the 50-byte field: the key's name, then n
// blocks of the modulus size. Reply: the n results, each m^d mod n. The batch form of the client is
// the same request with the 50-byte field.
void HandleRsaPrivate(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  const bool long_name = (static_cast<uint32_t>(request.length_word) & kNameFlag) != 0;
  objects::Object key = UsePrivateKey(session, ReadName(in, long_name ? kLongName : kShortName), Family::kRsa);
  EVP_PKEY* pkey = key.material->pkey();
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  auto data = in.Rest();
  if (data.empty() || data.size() % k != 0) throw Refusal(code::kInvalidPayload);
  std::vector<uint8_t> out;
  out.reserve(data.size());
  for (size_t off = 0; off < data.size(); off += k) {
    auto block = RsaPrivateRaw(pkey, data.subspan(off, k));
    out.insert(out.end(), block.begin(), block.end());
  }
  reply.Ok(out);
}

// {8, data length + key length + 4}: u16 data length, the data (one modulus-sized block), u16 key
// length, the public key as PKCS #1 RSAPublicKey DER (SubjectPublicKeyInfo is read too). Reply: m^e mod n.
void HandleRsaPublic(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  auto data = in.Bytes(in.U16());
  auto der = in.Bytes(in.U16());
  if (!in.empty()) throw Refusal(code::kInvalidPayload);
  const unsigned char* p = der.data();
  KeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  if (!key) {
    p = der.data();
    key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
  }
  if (!key) throw Refusal(code::kCannotDecodePubKey);
  reply.Ok(RsaPublicRaw(key.get(), data));
}

// RSA signature of a hash with one of the wire paddings: 1 none (the hash, left-padded with zeros to
// the modulus size, through the bare private operation), 2 PKCS #1 v1.5 with DigestInfo, 3 PSS (MGF1
// with the same digest, salt as long as the digest), 4 X9.31.
std::vector<uint8_t> RsaSign(EVP_PKEY* pkey, uint32_t wire_padding, uint32_t hash_id, std::span<const uint8_t> hash) {
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  if (wire_padding == 1) {
    if (hash.size() > k) throw Refusal(code::kInvalidPayload);
    std::vector<uint8_t> block(k - hash.size(), 0);
    block.insert(block.end(), hash.begin(), hash.end());
    return RsaPrivateRaw(pkey, block);
  }
  int mode;
  switch (wire_padding) {
    case 2: mode = RSA_PKCS1_PADDING; break;
    case 3: mode = RSA_PKCS1_PSS_PADDING; break;
    case 4: mode = RSA_X931_PADDING; break;
    default: throw Refusal(code::kUnknownPadding);
  }
  const EVP_MD* md = DigestOf(hash_id);
  if (!md) throw Refusal(code::kInvalidHash);
  CtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) throw Refusal(code::kOperationFailed);
  // The digest goes first: OpenSSL checks an X9.31 padding against it. X9.31 names only SHA-1 and
  // SHA-2 256/384/512; other digests are refused there.
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) throw Refusal(code::kInvalidHash);
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), mode) != 1) throw Refusal(code::kInvalidHash);
  if (mode == RSA_PKCS1_PSS_PADDING &&
      (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)) {
    throw Refusal(code::kOperationFailed);
  }
  std::vector<uint8_t> sig(k);
  size_t sig_len = sig.size();
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &sig_len, hash.data(), hash.size()) != 1) {
    throw Refusal(code::kOperationFailed);
  }
  sig.resize(sig_len);
  return sig;
}

// {68, 116}: the key's name in a 50-byte field, u8 wire padding, u8 hash id, the hash in a 64-byte
// field (its first digest-length bytes are the hash). Reply: the signature.
void HandleRsaSign(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadName(in, kLongName);
  const uint32_t padding = in.U8();
  const uint32_t hash_id = in.U8();
  auto field = in.Bytes(64);
  if (!in.empty()) throw Refusal(code::kInvalidPayload);
  const uint32_t hash_len = DigestLength(hash_id);
  if (hash_len == 0) throw Refusal(code::kInvalidHash);
  objects::Object key = UsePrivateKey(session, name, Family::kRsa);
  reply.Ok(RsaSign(key.material->pkey(), padding, hash_id, field.first(hash_len)));
}

// {31, hash length + 34}: the key's name in a 33-byte field, u8 hash id, the hash. The hash bytes are
// signed as they are (ECDSA takes the leftmost bits of the order's length). Reply: DER ECDSA-Sig-Value.
void HandleEcdsaSign(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadName(in, kShortName);
  const uint32_t hash_id = in.U8();
  auto hash = in.Rest();
  if (hash_id < 1 || hash_id > 11 || hash.empty() || hash.size() > 64) throw Refusal(code::kInvalidHash);
  objects::Object key = UsePrivateKey(session, name, Family::kEc);
  CtxPtr ctx(EVP_PKEY_CTX_new(key.material->pkey(), nullptr), EVP_PKEY_CTX_free);
  size_t sig_len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &sig_len, hash.data(), hash.size()) != 1) {
    throw Refusal(code::kOperationFailed);
  }
  std::vector<uint8_t> sig(sig_len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &sig_len, hash.data(), hash.size()) != 1) {
    throw Refusal(code::kOperationFailed);
  }
  sig.resize(sig_len);
  reply.Ok(sig);
}

// {71, message length + 51}: the key's name in a 50-byte field, u8 mode (0: pure EdDSA), the message
// (at most 4 MiB). Reply: the Ed25519 or Ed448 signature.
void HandleEdDsaSign(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadName(in, kLongName);
  if (in.U8() != 0) throw Refusal(code::kInvalidOperation);
  auto msg = in.Rest();
  if (msg.size() > kMaxEdDsaMessage) throw Refusal(code::kInvalidPayload);
  objects::Object key = UsePrivateKey(session, name, Family::kEdDsa);
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t sig_len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.material->pkey()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len, msg.data(), msg.size()) != 1) {
    throw Refusal(code::kOperationFailed);
  }
  std::vector<uint8_t> sig(sig_len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &sig_len, msg.data(), msg.size()) != 1) {
    throw Refusal(code::kOperationFailed);
  }
  sig.resize(sig_len);
  reply.Ok(sig);
}

// {28, data length + 38}: the key's name in a 33-byte field, u8 hash id, int32 data length, the data.
// The data is a message: it is hashed with the hash id and signed with RSA PKCS #1 v1.5. Any failure
// of the signature answers 5080.
void HandlePowerSign(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadName(in, kShortName);
  const uint32_t hash_id = in.U8();
  const int32_t len = in.I32();
  if (len < 0 || static_cast<size_t>(len) != in.remaining()) throw Refusal(code::kInvalidPayload);
  auto data = in.Rest();
  objects::Object key = UsePrivateKey(session, name, Family::kRsa);
  const EVP_MD* md = DigestOf(hash_id);
  if (!md) throw Refusal(code::kPowerSignFailed);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digest_len, md, nullptr) != 1) {
    throw Refusal(code::kPowerSignFailed);
  }
  try {
    reply.Ok(RsaSign(key.material->pkey(), 2, hash_id, std::span<const uint8_t>(digest, digest_len)));
  } catch (const Refusal&) {
    throw Refusal(code::kPowerSignFailed);
  }
}

REGISTER_HSM_HANDLER_SPEC({.opcode = 7, .fn = HandleRsaPrivate, .name = "rsa-private", .body = BodyIsLengthLow31});
REGISTER_HSM_HANDLER_SPEC({.opcode = 8, .fn = HandleRsaPublic, .name = "rsa-public"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 68, .fn = HandleRsaSign, .name = "rsa-sign"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 31, .fn = HandleEcdsaSign, .name = "ecdsa-sign"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 71, .fn = HandleEdDsaSign, .name = "eddsa-sign"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 28, .fn = HandlePowerSign, .name = "power-sign"});

}  // namespace
}  // namespace hsmemu
