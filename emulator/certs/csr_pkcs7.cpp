// Request 44 (PKCS #10 certificate request built and signed with a stored key) and request 50 (PKCS #7
// signed message, or a further signature on an existing one).
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "certs/cert_objects.h"
#include "core/bytes.h"
#include "core/registry.h"
#include "core/reply.h"
#include "core/session.h"
#include "crypto/crypto_ops.h"
#include "objects/kinds.h"
#include "objects/store.h"
#include "objects/wire.h"

namespace hsmemu::certs {
namespace {

using objects::Family;

constexpr size_t kSubjectField = 2049;
constexpr uint32_t kCoSignature = 0x80000000u;
// The signing flags a client may send: text, no certificates, detached, binary, no attributes, no
// S/MIME capabilities (OpenSSL's PKCS #7 and CMS flags share these values).
constexpr uint32_t kSignFlags = PKCS7_TEXT | PKCS7_NOCERTS | PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOATTR |
                                PKCS7_NOSMIMECAP;

struct ReqDeleter {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NameDeleter {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct Pkcs7Deleter {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct CmsDeleter {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// A private key of the caller fit for signing: RSA, EC or EdDSA (5009 otherwise).
objects::Object UseSigningKey(Session& session, const std::string& name) {
  objects::Object key = objects::Store(session).UseForCrypto(session.user(), name);
  const Family family = objects::LookupAlg(key.alg_id).family;
  if ((family != Family::kRsa && family != Family::kEc && family != Family::kEdDsa) || !key.material ||
      !key.material->pkey()) {
    throw Refusal(err::kInvalidKey);
  }
  return key;
}

// A distinguished name in the slash form that `openssl req -subj` reads: "/type=value/type=value...",
// "+" joins the parts of a multi-valued RDN, a backslash takes the next character as it is, parts with
// an empty value are left out; "S" is stateOrProvinceName, as "ST". An empty text (or "/") is the empty
// name. Unknown types and other forms answer 5021.
std::unique_ptr<X509_NAME, NameDeleter> ParseSlashName(const std::string& text) {
  std::unique_ptr<X509_NAME, NameDeleter> name(X509_NAME_new());
  if (!name) throw Refusal(err::kCannotAllocRes);
  if (text.empty()) return name;
  if (text[0] != '/') throw Refusal(err::kInvalidPayload);
  size_t i = 1;
  bool join_previous = false;
  while (i < text.size()) {
    std::string type, value;
    while (i < text.size() && text[i] != '=') {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      type.push_back(text[i++]);
    }
    if (i >= text.size()) {
      if (type.empty()) break;  // a trailing "/"
      throw Refusal(err::kInvalidPayload);
    }
    ++i;  // '='
    char ended_by = 0;
    while (i < text.size()) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        value.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (text[i] == '/' || text[i] == '+') {
        ended_by = text[i++];
        break;
      }
      value.push_back(text[i++]);
    }
    if (type.empty()) throw Refusal(err::kInvalidPayload);
    // The HSM reads "S" as the state or province, as "ST" (the console writes "/S=").
    if (type == "S") type = "ST";
    if (!value.empty()) {
      if (X509_NAME_add_entry_by_txt(name.get(), type.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, join_previous ? -1 : 0) != 1) {
        ERR_clear_error();
        throw Refusal(err::kInvalidPayload);
      }
    }
    join_previous = ended_by == '+' && !value.empty();
  }
  return name;
}

// The digest of the request's hash byte: 0 the default (SHA-256), 1 SHA-1, 2 SHA-224, 3 SHA-256,
// 4 SHA-384, 5 SHA-512; other values answer 5537.
const EVP_MD* CsrDigest(uint8_t hash) {
  static const uint32_t kWireIds[] = {4, 2, 7, 4, 5, 6};  // the hash ids of the other requests
  if (hash >= sizeof(kWireIds) / sizeof(kWireIds[0])) throw Refusal(err::kInvalidHash);
  return crypto_ops::DigestOf(kWireIds[hash]);
}

// {44, 2083 | 2100 | 2101}: key_id[33 | 50], uint8 version, subject[2049] and, in the 2101 form, uint8 hash.
// Reply: the request in DER.
void HandleCsr(Session& session, const Request& request, ReplyWriter& reply) {
  size_t id_width;
  bool has_hash;
  switch (request.body.size()) {
    case objects::kShortIdField + 1 + kSubjectField: id_width = objects::kShortIdField; has_hash = false; break;
    case objects::kLongIdField + 1 + kSubjectField: id_width = objects::kLongIdField; has_hash = false; break;
    case objects::kLongIdField + 2 + kSubjectField: id_width = objects::kLongIdField; has_hash = true; break;
    default: throw Refusal(err::kInvalidPayload);
  }
  ByteReader in(request.body);
  const std::string key_name = objects::ReadIdField(in, id_width);
  const uint8_t version = in.U8();
  auto subject_field = in.Bytes(kSubjectField);
  size_t subject_len = 0;
  while (subject_len < kSubjectField && subject_field[subject_len] != 0) ++subject_len;
  if (subject_len == kSubjectField) throw Refusal(err::kInvalidPayload);
  const std::string subject(reinterpret_cast<const char*>(subject_field.data()), subject_len);
  const uint8_t hash = has_hash ? in.U8() : 0;

  objects::Object key = UseSigningKey(session, key_name);
  EVP_PKEY* pkey = key.material->pkey();
  const bool edwards = objects::LookupAlg(key.alg_id).family == Family::kEdDsa;
  const EVP_MD* md = edwards ? nullptr : CsrDigest(hash);  // EdDSA signs the request itself

  auto name = ParseSlashName(subject);
  std::unique_ptr<X509_REQ, ReqDeleter> req(X509_REQ_new());
  if (!req) throw Refusal(err::kCannotAllocRes);
  if (X509_REQ_set_version(req.get(), version) != 1 || X509_REQ_set_subject_name(req.get(), name.get()) != 1) {
    throw Refusal(err::kInvalidPayload);
  }
  if (X509_REQ_set_pubkey(req.get(), pkey) != 1 || X509_REQ_sign(req.get(), pkey, md) <= 0) {
    ERR_clear_error();
    throw Refusal(err::kOperationFailed);
  }
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) throw Refusal(err::kOperationFailed);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  reply.Ok(out);
}

template <class T, int (*I2d)(const T*, unsigned char**)>
std::vector<uint8_t> ToDer(T* obj) {
  unsigned char* der = nullptr;
  const int n = I2d(obj, &der);
  if (n <= 0) throw Refusal(err::kOperationFailed);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// A further signer on an existing signed message (DER). The new signature covers the message digest
// that the existing signers' authenticated attributes carry, so detached messages can be co-signed too;
// it always carries authenticated attributes for that reason. A message without such a digest answers
// 5008; bytes that are no signed message 5021.
std::vector<uint8_t> CoSign(std::span<const uint8_t> message, X509* signer, EVP_PKEY* key, STACK_OF(X509) * chain,
                            uint32_t flags) {
  if (message.empty() || message.size() > LONG_MAX) throw Refusal(err::kInvalidPayload);
  const unsigned char* p = message.data();
  std::unique_ptr<CMS_ContentInfo, CmsDeleter> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size())));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    ERR_clear_error();
    throw Refusal(err::kInvalidPayload);
  }
  const unsigned int cms_flags = CMS_REUSE_DIGEST | (flags & (CMS_NOCERTS | CMS_NOSMIMECAP));
  if (!CMS_add1_signer(cms.get(), signer, key, nullptr, cms_flags)) {
    ERR_clear_error();
    throw Refusal(err::kInvalidOperation);
  }
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    CMS_add1_cert(cms.get(), sk_X509_value(chain, i));  // a certificate already present stays once
  }
  ERR_clear_error();
  return ToDer<CMS_ContentInfo, i2d_CMS_ContentInfo>(cms.get());
}

// {50, content length + 103}: uint32 flags, key_id[33], key_cert[33], certs[33] (empty: no chain), then the
// content. Reply: the signed message in DER.
void HandlePkcs7Sign(Session& session, const Request& request, ReplyWriter& reply) {
  using objects::kShortIdField;
  ByteReader in(request.body);
  const uint32_t flags = in.U32();
  const std::string key_name = objects::ReadIdField(in, kShortIdField);
  const std::string cert_name = objects::ReadIdField(in, kShortIdField);
  const std::string chain_name = in.FixedText(kShortIdField);
  auto content = in.Rest();
  if ((flags & ~(kSignFlags | kCoSignature)) != 0) throw Refusal(err::kInvalidOperation);

  objects::Object key = UseSigningKey(session, key_name);
  EVP_PKEY* pkey = key.material->pkey();
  X509Ptr signer = UseCertificate(session, cert_name);
  if (X509_check_private_key(signer.get(), pkey) != 1) {
    ERR_clear_error();
    throw Refusal(err::kInvalidCertificate);
  }
  CertStackPtr chain;
  if (!chain_name.empty()) {
    objects::Object o = objects::Store(session).Use(session.user(), chain_name);
    if (!o.material || o.material->pkey()) throw Refusal(err::kInvalidCertificate);
    chain = ParseCertificateList(o.material->bytes());
    if (!chain) throw Refusal(err::kInvalidCertificate);
  }

  if (flags & kCoSignature) {
    reply.Ok(CoSign(content, signer.get(), pkey, chain.get(), flags & kSignFlags));
    return;
  }
  if (content.size() > INT_MAX) throw Refusal(err::kInvalidPayload);
  static const uint8_t kEmpty = 0;
  std::unique_ptr<BIO, BioDeleter> data(
      BIO_new_mem_buf(content.empty() ? &kEmpty : content.data(), static_cast<int>(content.size())));
  if (!data) throw Refusal(err::kCannotAllocRes);
  std::unique_ptr<PKCS7, Pkcs7Deleter> p7(PKCS7_sign(signer.get(), pkey, chain.get(), data.get(), flags));
  if (!p7) {
    ERR_clear_error();
    throw Refusal(err::kOperationFailed);
  }
  reply.Ok(ToDer<PKCS7, i2d_PKCS7>(p7.get()));
}

}  // namespace
}  // namespace hsmemu::certs

REGISTER_HSM_HANDLER_SPEC({.opcode = 44, .fn = hsmemu::certs::HandleCsr, .name = "certificate request"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 50, .fn = hsmemu::certs::HandlePkcs7Sign, .name = "PKCS #7 signature"});
