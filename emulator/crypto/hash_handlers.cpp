// Hash, HMAC and CMAC contexts (requests 10 start, 11 continue, 12 end).
//
// Each connection keeps its own table of open contexts, numbered 1 to 32767 (int16 on the wire); a
// context lives from its start to its end, or until the connection closes. Request 12 answers the
// value and frees the context.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <map>
#include <memory>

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

constexpr size_t kMaxOpenContexts = 256;  // per connection
constexpr size_t kKeyNameField = 33;

struct HashContext {
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  ~HashContext() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
  }
};

struct HashContexts {
  std::map<int16_t, std::unique_ptr<HashContext>> open;
  int16_t next = 1;

  int16_t Add(std::unique_ptr<HashContext> ctx) {
    if (open.size() >= kMaxOpenContexts) throw Refusal(code::kCannotAllocRes);
    while (open.count(next) != 0 || next <= 0) next = next <= 0 ? 1 : static_cast<int16_t>(next + 1);
    int16_t id = next;
    next = id == INT16_MAX ? 1 : static_cast<int16_t>(id + 1);
    open.emplace(id, std::move(ctx));
    return id;
  }
  HashContext& Get(int16_t id) {
    auto it = open.find(id);
    if (it == open.end()) throw Refusal(code::kInvalidCtx);
    return *it->second;
  }
};

HashContexts& Contexts(Session& s) { return s.Local<HashContexts>("crypto.hash_contexts"); }

EVP_MAC* FetchMac(const char* name) {
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  static EVP_MAC* cmac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  return std::string_view(name) == "HMAC" ? hmac : cmac;
}

// An HMAC (92..101, the key's id must equal the MAC id) or CMAC (250 over AES keys, 251 over
// two- and three-key 3DES keys) context under the caller's key.
std::unique_ptr<HashContext> StartMac(Session& session, uint32_t alg, const std::string& key_name) {
  objects::Object key = objects::Store(session).UseForCrypto(session.user(), key_name);
  const objects::AlgInfo info = objects::LookupAlg(key.alg_id);
  if (!key.material || key.material->bytes().empty()) throw Refusal(code::kInvalidKey);
  std::string param_name;
  const char* mac_name = "HMAC";
  const char* param_key = OSSL_MAC_PARAM_DIGEST;
  if (alg >= 92 && alg <= 101) {
    if (key.alg_id != alg) throw Refusal(code::kInvalidKey);
    param_name = info.ossl_name;
  } else if (alg == 250) {
    if (info.family != objects::Family::kAes) throw Refusal(code::kInvalidKey);
    mac_name = "CMAC";
    param_key = OSSL_MAC_PARAM_CIPHER;
    param_name = info.ossl_name;
  } else {
    if (key.alg_id != 2 && key.alg_id != 3) throw Refusal(code::kInvalidKey);
    mac_name = "CMAC";
    param_key = OSSL_MAC_PARAM_CIPHER;
    param_name = info.ossl_name;
  }
  auto ctx = std::make_unique<HashContext>();
  EVP_MAC* mac = FetchMac(mac_name);
  ctx->mac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(param_key, param_name.data(), 0), OSSL_PARAM_construct_end()};
  const auto& bytes = key.material->bytes();
  if (!ctx->mac || EVP_MAC_init(ctx->mac, bytes.data(), bytes.size(), params) != 1) {
    throw Refusal(code::kOperationFailed);
  }
  return ctx;
}

// {10, 1}: u8 hash id; {10, 34}: u8 HMAC/CMAC id and the key's name in a 33-byte field.
// Reply: the int16 context id.
void HandleHashStart(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  const uint32_t alg = in.U8();
  const bool keyed = (alg >= 92 && alg <= 101) || alg == 250 || alg == 251;
  std::unique_ptr<HashContext> ctx;
  if (keyed) {
    if (in.remaining() != kKeyNameField) throw Refusal(code::kInvalidPayload);
    ctx = StartMac(session, alg, ReadName(in, kKeyNameField));
  } else {
    if (!in.empty()) throw Refusal(code::kInvalidPayload);
    const EVP_MD* md = DigestOf(alg);
    if (!md) throw Refusal(code::kInvalidHash);
    ctx = std::make_unique<HashContext>();
    ctx->md = EVP_MD_CTX_new();
    if (!ctx->md || EVP_DigestInit_ex(ctx->md, md, nullptr) != 1) throw Refusal(code::kOperationFailed);
  }
  int16_t id = Contexts(session).Add(std::move(ctx));
  ByteWriter out;
  out.U16(static_cast<uint16_t>(id));
  reply.Ok(out.span());
}

// {11, n + 4}: int16 context id, u16 n, then the n data bytes. Reply: empty.
void HandleHashContinue(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  const auto id = static_cast<int16_t>(in.U16());
  const uint16_t n = in.U16();
  if (in.remaining() != n) throw Refusal(code::kInvalidPayload);
  auto data = in.Bytes(n);
  HashContext& ctx = Contexts(session).Get(id);
  int ok = ctx.md ? EVP_DigestUpdate(ctx.md, data.data(), data.size())
                  : EVP_MAC_update(ctx.mac, data.data(), data.size());
  if (ok != 1) throw Refusal(code::kOperationFailed);
  reply.Ok();
}

// {12, 2}: int16 context id. Reply: the digest or MAC; the context is freed.
void HandleHashEnd(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  const auto id = static_cast<int16_t>(in.U16());
  if (!in.empty()) throw Refusal(code::kInvalidPayload);
  HashContexts& table = Contexts(session);
  HashContext& ctx = table.Get(id);
  uint8_t value[EVP_MAX_MD_SIZE];
  size_t len = 0;
  int ok;
  if (ctx.md) {
    unsigned int n = 0;
    ok = EVP_DigestFinal_ex(ctx.md, value, &n);
    len = n;
  } else {
    ok = EVP_MAC_final(ctx.mac, value, &len, sizeof value);
  }
  table.open.erase(id);
  if (ok != 1) throw Refusal(code::kOperationFailed);
  reply.Ok(std::span<const uint8_t>(value, len));
}

REGISTER_HSM_HANDLER_SPEC({.opcode = 10, .fn = HandleHashStart, .name = "hash-start"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 11, .fn = HandleHashContinue, .name = "hash-continue"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 12, .fn = HandleHashEnd, .name = "hash-end"});

}  // namespace
}  // namespace hsmemu
