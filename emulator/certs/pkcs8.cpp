// Requests 45 and 48: a stored key pair out of and into a PKCS #8 envelope. With a secret the envelope
// is an EncryptedPrivateKeyInfo (PBES2: PBKDF2 with HMAC-SHA-256 and AES-256-CBC); without one it is a
// plain PrivateKeyInfo.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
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

namespace hsmemu::certs {
namespace {

using objects::Family;
constexpr size_t kSecretField = 17;
constexpr uint32_t kLongNameFlag = 0x80000000u;

// The secret field: text up to the first NUL, at most 16 characters (a field without a NUL is refused).
std::string ReadSecret(ByteReader& in) {
  auto field = in.Bytes(kSecretField);
  size_t n = 0;
  while (n < kSecretField && field[n] != 0) ++n;
  if (n == kSecretField) throw Refusal(err::kInvalidPayload);
  return std::string(reinterpret_cast<const char*>(field.data()), n);
}

struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// {45, 50 | 67}: key_id[33 | 50], secret[17]. Reply: the envelope in DER.
void HandlePkcs8Export(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  const std::string name = objects::ReadIdField(in, objects::IdFieldWidth(request.body.size(), kSecretField));
  Wiped secret{ReadSecret(in)};
  objects::Object key = objects::Store(session).Use(session.user(), name);
  if (!objects::IsKeyPairFamily(objects::LookupAlg(key.alg_id).family) || !key.material || !key.material->pkey()) {
    throw Refusal(err::kInvalidKey);
  }
  if (!key.exportable()) throw Refusal(err::kNotExportable);
  EVP_PKEY* pkey = key.material->pkey();
  if (secret.text.empty()) {
    std::vector<uint8_t> der = objects::Pkcs8Der(pkey);
    reply.Ok(der);
    OPENSSL_cleanse(der.data(), der.size());
    return;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || i2d_PKCS8PrivateKey_bio(bio.get(), pkey, EVP_aes_256_cbc(), secret.text.data(),
                                      static_cast<int>(secret.text.size()), nullptr, nullptr) != 1) {
    ERR_clear_error();
    throw Refusal(err::kOperationFailed);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  reply.Ok(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n)));
}

// The key inside an envelope: an EncryptedPrivateKeyInfo needs the secret (missing or wrong: 5109); a
// plain PrivateKeyInfo is taken as it is. Anything else answers 5059.
EVP_PKEY* OpenEnvelope(std::span<const uint8_t> envelope, const std::string& secret) {
  if (envelope.empty() || envelope.size() > LONG_MAX) throw Refusal(err::kCannotParsePrivateKey);
  const unsigned char* p = envelope.data();
  if (X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(envelope.size()))) {
    PKCS8_PRIV_KEY_INFO* info =
        secret.empty() ? nullptr : PKCS8_decrypt(sig, secret.data(), static_cast<int>(secret.size()));
    X509_SIG_free(sig);
    ERR_clear_error();
    if (!info) throw Refusal(err::kInvalidSecret);
    EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!pkey) throw Refusal(err::kCannotParsePrivateKey);
    return pkey;
  }
  p = envelope.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(envelope.size()));
  EVP_PKEY* pkey = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  ERR_clear_error();
  if (!pkey) throw Refusal(err::kCannotParsePrivateKey);
  return pkey;
}

// {48, (envelope length + 58) | (envelope length + 75) with bit 31}: int32 key type, uint32 attributes,
// key_id[33 | 50], secret[17], then the envelope. The key in the envelope must be of the given type
// (5009). Reply: {0, 0}.
void HandlePkcs8Import(Session& session, const Request& request, ReplyWriter& reply) {
  const bool long_name = (static_cast<uint32_t>(request.length_word) & kLongNameFlag) != 0;
  ByteReader in(request.body);
  const uint32_t alg_id = in.U32();
  const uint32_t attributes = in.U32();
  const std::string name = objects::ReadIdField(in, long_name ? objects::kLongIdField : objects::kShortIdField);
  Wiped secret{ReadSecret(in)};
  if (!objects::IsKeyPairFamily(objects::LookupAlg(alg_id).family)) throw Refusal(err::kInvalidKey);
  objects::ObjectStore& store = objects::Store(session);
  store.CheckCreate(session.user(), name);
  EVP_PKEY* pkey = OpenEnvelope(in.Rest(), secret.text);
  if (objects::KeyPairAlgId(pkey) != alg_id) {
    EVP_PKEY_free(pkey);
    throw Refusal(err::kInvalidKey);
  }
  objects::Object object;
  object.alg_id = alg_id;
  object.attributes = attributes;
  object.material = objects::Material::FromKey(pkey);
  store.Insert(session.user(), name, std::move(object));
  reply.Ok();
}

}  // namespace
}  // namespace hsmemu::certs

REGISTER_HSM_HANDLER_SPEC({.opcode = 45, .fn = hsmemu::certs::HandlePkcs8Export, .name = "PKCS #8 export"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 48,
                           .fn = hsmemu::certs::HandlePkcs8Import,
                           .name = "PKCS #8 import",
                           .body = hsmemu::BodyIsLengthLow31});
