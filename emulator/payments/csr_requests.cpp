// Issuer certificates: the card-scheme certificate request (30017) and the ISO 9796 issuer certificate (43).
// The choices are written in docs/emulator.md, "Payments".
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

#include "core/reply.h"
#include "core/session.h"
#include "crypto/crypto_ops.h"
#include "payments/pay_requests.h"

namespace hsmemu::pay {
namespace {

Bytes Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) throw Refusal(err::kOperationFailed);
  out.resize(n);
  return out;
}

Bytes BigEndian(EVP_PKEY* pkey, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &bn) != 1) throw Refusal(err::kInvalidKey);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

Bytes SignSha256(EVP_PKEY* pkey, std::span<const uint8_t> data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1)
    throw Refusal(err::kOperationFailed);
  Bytes sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1) throw Refusal(err::kOperationFailed);
  sig.resize(n);
  return sig;
}

// {30017, 49 | 48 | 45}: operation (1 VISA: track[3] service[4] issuer[4] expiry[4]; 2 and 4: issuer[4]
// expiry[4] track[3] service[3]; 3: issuer[4] track[3] expiry[4]), issuer key[33]. The request: the operation,
// the scheme fields as received, the issuer modulus length (uint16, big-endian), the exponent length, the
// modulus, the exponent, then the issuer's RSASSA-PKCS1-v1_5 SHA-256 signature over all of that. Operation 1
// appends SHA-1 of the request, operation 2 SHA-224.
void HandleCsr(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  uint8_t op = in.U8();
  std::string ik = ReadText(in, kNameField);
  const size_t fields = op == 1 ? 15 : (op == 2 || op == 4) ? 14 : op == 3 ? 11 : 0;
  if (fields == 0) throw Refusal(err::kInvalidOperation);
  auto scheme = in.Bytes(fields);
  if (!in.empty()) throw Refusal(err::kInvalidPayload);
  objects::Object key = UseRsaKey(session, ik);
  EVP_PKEY* pkey = key.material->pkey();
  Bytes modulus = BigEndian(pkey, OSSL_PKEY_PARAM_RSA_N);
  Bytes exponent = BigEndian(pkey, OSSL_PKEY_PARAM_RSA_E);
  Bytes out{op};
  out.insert(out.end(), scheme.begin(), scheme.end());
  out.push_back(static_cast<uint8_t>(modulus.size() >> 8));
  out.push_back(static_cast<uint8_t>(modulus.size()));
  out.push_back(static_cast<uint8_t>(exponent.size()));
  out.insert(out.end(), modulus.begin(), modulus.end());
  out.insert(out.end(), exponent.begin(), exponent.end());
  Bytes sig = SignSha256(pkey, out);
  out.insert(out.end(), sig.begin(), sig.end());
  if (op == 1 || op == 2) {
    Bytes hash = Digest(op == 1 ? EVP_sha1() : EVP_sha224(), out);
    out.insert(out.end(), hash.begin(), hash.end());
  }
  reply.Ok(out);
}

// {43, 622}: signing key[33], user id[33], user name[33], uint16 modulus length (64 to 512), modulus[512],
// exponent length (1 to 8), exponent[8]. M = user id field || user name field || modulus || exponent; the
// certificate is the signing key's bare RSA on the ISO/IEC 9796-2 (scheme 1, SHA-1) representative:
// 6A || the first k - 22 bytes of M || SHA-1(M) || BC (partial recovery), or, when M is short enough,
// 4B BB..BB BA || M || SHA-1(M) || BC (total recovery); k is the signing modulus length.
void HandleIso9796Cert(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string key_id = ReadText(in, kNameField);
  auto ids = in.Bytes(2 * kNameField);
  const uint16_t modulus_len = in.U16();
  auto modulus = in.Bytes(512);
  const uint8_t exponent_len = in.U8();
  auto exponent = in.Bytes(8);
  if (!in.empty() || modulus_len < 64 || modulus_len > 512 || exponent_len < 1 || exponent_len > 8)
    throw Refusal(err::kInvalidPayload);
  objects::Object key = UseRsaKey(session, key_id);
  EVP_PKEY* pkey = key.material->pkey();
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  Bytes m(ids.begin(), ids.end());
  m.insert(m.end(), modulus.begin(), modulus.begin() + modulus_len);
  m.insert(m.end(), exponent.begin(), exponent.begin() + exponent_len);
  Bytes hash = Digest(EVP_sha1(), m);
  Bytes block;
  if (m.size() + 24 <= k) {
    block.push_back(0x4B);
    block.resize(k - 22 - m.size(), 0xBB);
    block.push_back(0xBA);
    block.insert(block.end(), m.begin(), m.end());
  } else {
    block.push_back(0x6A);
    block.insert(block.end(), m.begin(), m.begin() + static_cast<std::ptrdiff_t>(k - 22));
  }
  block.insert(block.end(), hash.begin(), hash.end());
  block.push_back(0xBC);
  reply.Ok(crypto_ops::RsaPrivateRaw(pkey, block));
}

}  // namespace

REGISTER_PAY_HANDLER(30017, "emv-csr", HandleCsr, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(43, "iso9796-cert", HandleIso9796Cert, hsmemu::BodyIsLength);

}  // namespace hsmemu::pay
