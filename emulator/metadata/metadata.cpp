// Metadata sets: what the HSM derives from an object, how values compare, and the JSON text.
#include "metadata/metadata.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/hex.h"
#include "core/registry.h"
#include "objects/kinds.h"

namespace hsmemu::metadata {
namespace {

using objects::Family;
using objects::Object;

// PKCS #11 object classes and key types, as the HSM reports them.
enum : uint32_t { kData = 0, kCertificate = 1, kPublicKey = 2, kPrivateKey = 3, kSecretKey = 4 };
// KeyTypeOf picks the RSA, EC, Edwards and Montgomery values; SymmetricKeyType picks the others
// and adds the HMAC types as literals.
enum : uint32_t {
  kKeyRsa = 0x00,
  kKeyEc = 0x03,
  kKeyGeneric = 0x10,
  kKeyRc4 = 0x12,
  kKeyDes = 0x13,
  kKeyDes2 = 0x14,
  kKeyDes3 = 0x15,
  kKeyAes = 0x1F,
  kKeyEdwards = 0x40,
  kKeyMontgomery = 0x41,
};

// Names that IsOwned claims for the HSM on any object, even one that lacks the member. A member
// added to Synthesise needs its name here too. CKA_SUBJECT is left out because IsOwned claims it
// only for certificates.
constexpr const char* kOwnedNames[] = {
    "HSM_OBJ_VERSION", "HSM_OBJ_TYPE",     "HSM_OBJ_ATTR",        "HSM_OBJ_LEN",       "HSM_OBJ_ID",
    "HSM_OBJ_PVALUE",  "CKA_CLASS",        "CKA_TOKEN",           "CKA_PRIVATE",       "CKA_MODIFIABLE",
    "CKA_KEY_TYPE",    "CKA_LOCAL",        "CKA_EXTRACTABLE",     "CKA_SENSITIVE",     "CKA_NEVER_EXTRACTABLE",
    "CKA_VALUE_LEN",   "CKA_MODULUS",      "CKA_PUBLIC_EXPONENT", "CKA_MODULUS_BITS",  "CKA_EC_PARAMS",
    "CKA_CERTIFICATE_TYPE", "CKA_ISSUER",  "CKA_SN",
};

// Hex of an i2d encoding; empty when the encoding fails.
template <typename T, typename Fn>
std::string DerHex(T* item, Fn i2d) {
  // With a null der pointer the i2d function allocates the buffer itself, which is why it goes
  // back through OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d(item, &der);
  if (n <= 0) return {};
  std::string hex = hex::Encode(der, static_cast<size_t>(n), /*upper=*/true);
  OPENSSL_free(der);
  return hex;
}

// Gives the number as unsigned big-endian hex without a leading zero byte, so the exponent 65537
// becomes "010001". A key without the parameter gives an empty string. OpenSSL allocates the
// BIGNUM, and it is freed here.
std::string BigNumberHex(EVP_PKEY* pkey, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &bn) != 1) return {};
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  BN_free(bn);
  return hex::Encode(bytes.data(), bytes.size(), /*upper=*/true);
}

// DER of the curve's object identifier, as hex; empty when the key names no curve.
std::string CurveOidHex(EVP_PKEY* pkey) {
  int nid = NID_undef;
  char group[80] = {};
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), nullptr) == 1) {
    // A group name may be an OpenSSL short name, a long name or a NIST name such as "P-256", so
    // the three lookups are tried in turn. For P-256 the result is "06082A8648CE3D030107": tag 06,
    // length 08, then the identifier.
    nid = OBJ_sn2nid(group);
    if (nid == NID_undef) nid = OBJ_ln2nid(group);
    if (nid == NID_undef) nid = EC_curve_nist2nid(group);
  } else {
    nid = EVP_PKEY_get_base_id(pkey);  // Edwards and Montgomery keys name their curve by type
  }
  ASN1_OBJECT* oid = nid == NID_undef ? nullptr : OBJ_nid2obj(nid);
  return oid == nullptr ? std::string() : DerHex(oid, i2d_ASN1_OBJECT);
}

// Key type of an OpenSSL key.
bool KeyTypeOf(EVP_PKEY* pkey, uint32_t* type) {
  // Writes *type only when it returns true, so the caller must not use the value after false.
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA: *type = kKeyRsa; return true;
    case EVP_PKEY_EC: *type = kKeyEc; return true;
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448: *type = kKeyEdwards; return true;
    case EVP_PKEY_X25519:
    case EVP_PKEY_X448: *type = kKeyMontgomery; return true;
    default: return false;
  }
}

// The algorithm id decides first and the family only separates AES from the rest, so a symmetric
// kind without a case of its own is reported as a generic secret.
uint32_t SymmetricKeyType(uint32_t alg_id, Family family) {
  switch (alg_id) {
    case 1: return kKeyDes;
    case 2: return kKeyDes2;
    case 3: return kKeyDes3;
    case 10: return kKeyRc4;
    case 92: return 0x27;   // MD5
    case 93: return 0x28;   // SHA-1
    case 94: return 0x2B;   // SHA-256
    case 95: return 0x2C;   // SHA-384
    case 96: return 0x2D;   // SHA-512
    case 97: return 0x2E;   // SHA-224
    case 98: return 0x36;   // SHA3-224
    case 99: return 0x37;   // SHA3-256
    case 100: return 0x38;  // SHA3-384
    case 101: return 0x39;  // SHA3-512
    default: return family == Family::kAes ? kKeyAes : kKeyGeneric;
  }
}

void AddKeyMembers(Json& j, EVP_PKEY* pkey) {
  if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
    j["CKA_MODULUS"] = BigNumberHex(pkey, OSSL_PKEY_PARAM_RSA_N);
    j["CKA_PUBLIC_EXPONENT"] = BigNumberHex(pkey, OSSL_PKEY_PARAM_RSA_E);
    j["CKA_MODULUS_BITS"] = EVP_PKEY_get_bits(pkey);
  } else {
    // An unknown curve leaves CKA_EC_PARAMS out altogether, so a query for it fails on the missing
    // member instead of comparing with an empty string.
    std::string params = CurveOidHex(pkey);
    if (!params.empty()) j["CKA_EC_PARAMS"] = params;
  }
}

// Certificate members of X.509 content (DER or PEM); false when the content is no certificate.
bool AddCertificateMembers(Json& j, const std::vector<uint8_t>& content) {
  // DER is tried first and PEM only when that fails. The memory BIO reads content in place without
  // copying it. When neither form parses, j is left as it was.
  const unsigned char* p = content.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(content.size()));
  if (cert == nullptr) {
    BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    if (bio != nullptr) cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  if (cert == nullptr) return false;
  j["CKA_CERTIFICATE_TYPE"] = 0;  // X.509
  // The subject, issuer and serial number belong to cert, so they are encoded before X509_free.
  // Each value is full DER with tag and length: serial number 5 becomes "020105".
  j["CKA_SUBJECT"] = DerHex(X509_get_subject_name(cert), i2d_X509_NAME);
  j["CKA_ISSUER"] = DerHex(X509_get_issuer_name(cert), i2d_X509_NAME);
  j["CKA_SN"] = DerHex(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER);
  X509_free(cert);
  return true;
}

// The second round hashes the 20 raw bytes of the first digest, not their hex text; the result is
// 40 hex digits.
std::string DoubleSha1Hex(const std::vector<uint8_t>& content) {
  unsigned char first[SHA_DIGEST_LENGTH];
  unsigned char second[SHA_DIGEST_LENGTH];
  SHA1(content.data(), content.size(), first);
  SHA1(first, sizeof(first), second);
  return hex::Encode(second, sizeof(second), /*upper=*/true);
}

// The members the HSM owns, from the object itself.
void Synthesise(const Object& o, MetadataSet* set) {
  // The owned members are rebuilt from nothing, so none survives from an earlier state of the
  // object. An object without material is treated as having no bytes and no OpenSSL key.
  Json& j = set->owned;
  j = Json::object();
  const objects::AlgInfo info = objects::LookupAlg(o.alg_id);
  EVP_PKEY* pkey = o.material ? o.material->pkey() : nullptr;
  static const std::vector<uint8_t> kNoBytes;
  const std::vector<uint8_t>& bytes = o.material ? o.material->bytes() : kNoBytes;

  // Every kind that matches no case below, files included, stays plain data.
  uint32_t cls = kData;
  if (objects::IsSymmetricFamily(info.family)) cls = kSecretKey;
  else if (objects::IsKeyPairFamily(info.family)) cls = kPrivateKey;
  else if (info.family == Family::kPublic) cls = kPublicKey;
  else if (o.alg_id == objects::kind::kX509) cls = kCertificate;
  const bool key = cls == kSecretKey || cls == kPrivateKey || cls == kPublicKey;

  uint64_t length = bytes.size();
  if (pkey != nullptr) {
    // For an OpenSSL key the length is its bit size rounded up to bytes, not the size of its
    // encoding: RSA-2048 gives 256, P-521 gives (521 + 7) / 8 = 66.
    length = (static_cast<uint64_t>(EVP_PKEY_get_bits(pkey)) + 7) / 8;
  }
  j["HSM_OBJ_VERSION"] = o.version;
  j["HSM_OBJ_TYPE"] = o.alg_id;
  j["HSM_OBJ_ATTR"] = o.attributes;
  j["HSM_OBJ_LEN"] = length;
  if (o.alg_id == objects::kind::kFile || o.alg_id == objects::kind::kX509) j["HSM_OBJ_PVALUE"] = DoubleSha1Hex(bytes);
  j["CKA_CLASS"] = cls;
  j["CKA_TOKEN"] = (o.attributes & objects::attr::kTemporary) != 0 ? 0 : 1;
  j["CKA_PRIVATE"] = 1;
  j["CKA_MODIFIABLE"] = 1;
  if (key) {
    uint32_t type = 0;
    if (cls == kSecretKey) {
      j["CKA_KEY_TYPE"] = SymmetricKeyType(o.alg_id, info.family);
    } else if (pkey != nullptr && KeyTypeOf(pkey, &type)) {
      j["CKA_KEY_TYPE"] = type;
    }
    j["CKA_LOCAL"] = o.local ? 1 : 0;
  }
  // These three follow exportable() as it is at this call, so a change to it shows only after
  // OnInsert runs again. Public keys, certificates and data do not carry them.
  if (cls == kSecretKey || cls == kPrivateKey) {
    j["CKA_EXTRACTABLE"] = o.exportable() ? 1 : 0;
    j["CKA_SENSITIVE"] = o.exportable() ? 0 : 1;
    j["CKA_NEVER_EXTRACTABLE"] = o.exportable() ? 0 : 1;
  }
  if (cls == kSecretKey) j["CKA_VALUE_LEN"] = bytes.size();
  if (pkey != nullptr) AddKeyMembers(j, pkey);
  // An X.509 object whose content does not parse keeps the certificate class but has the flag
  // false and no issuer, subject or serial number.
  set->certificate = cls == kCertificate && AddCertificateMembers(j, bytes);
}

// Drops only trailing NULs; inner ones stay. The view points into s, so s must outlive it.
std::string_view TrimNuls(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == '\0') --n;
  return std::string_view(s.data(), n);
}

Json AsNumber(const Json& v) { return v.is_boolean() ? Json(v.get<bool>() ? 1 : 0) : v; }

}  // namespace

// Builds a new set and swaps the pointer instead of editing the old set, so a copy of the object
// that shares the old one sees no change. Client members carry over; owned ones are derived
// afresh.
void OnInsert(Object& object) {
  auto set = std::make_shared<MetadataSet>();
  if (object.metadata) set->stored = object.metadata->stored;
  Synthesise(object, set.get());
  object.metadata = std::move(set);
}

std::string StoredText(const Object& object) {
  if (!object.metadata || object.metadata->stored.empty()) return {};
  return Text(object.metadata->stored);
}

void SetStoredText(Object& object, const std::string& text) {
  // With exceptions off, bad text parses to a discarded value, which is not an object and so meets
  // the same throw. The object is changed only after that test; owned members already present are
  // kept.
  Json stored = Json::parse(text, nullptr, false);
  if (!stored.is_object()) throw std::runtime_error("stored metadata is not a JSON object");
  auto set = std::make_shared<MetadataSet>();
  if (object.metadata) *set = *object.metadata;
  set->stored = std::move(stored);
  object.metadata = std::move(set);
}

// The name is not part of the set: the caller passes it in and it becomes HSM_OBJ_ID, placed right
// behind HSM_OBJ_LEN. Stored members follow the owned ones.
Json ReaderView(const MetadataSet& set, const std::string& shown_name) {
  Json view = Json::object();
  for (auto it = set.owned.begin(); it != set.owned.end(); ++it) {
    view[it.key()] = it.value();
    if (it.key() == "HSM_OBJ_LEN") view["HSM_OBJ_ID"] = shown_name;  // after the length, as the list orders them
  }
  for (auto it = set.stored.begin(); it != set.stored.end(); ++it) view[it.key()] = it.value();
  return view;
}

std::string Text(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

Json ParseObject(std::span<const uint8_t> text) {
  bool too_deep = false;
  // Returning false from the callback would merely drop a value and let the parse go on, so excess
  // depth is noted in a flag and refused afterwards.
  Json::parser_callback_t watch = [&too_deep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxDepth) too_deep = true;
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), watch, false);
  if (too_deep || !j.is_object()) throw Refusal(5593);  // D_ERR_CANNOT_PARSE_JSON
  return j;
}

// Strings compare without trailing NULs, and booleans count as 1 or 0, so true equals 1. This
// holds only at the top level: inside arrays and objects the plain JSON comparison applies, and
// [true] differs from [1].
bool Equal(const Json& a, const Json& b) {
  if (a.is_string() && b.is_string()) {
    return TrimNuls(a.get_ref<const std::string&>()) == TrimNuls(b.get_ref<const std::string&>());
  }
  const bool a_number = a.is_number() || a.is_boolean();
  const bool b_number = b.is_number() || b.is_boolean();
  if (a_number && b_number) return AsNumber(a) == AsNumber(b);
  return a == b;
}

bool IsOwned(std::string_view key, bool certificate) {
  if (key == "CKA_SUBJECT") return certificate;
  for (const char* name : kOwnedNames)
    if (key == name) return true;
  return false;
}

// All members of the query must match, so an empty query matches any object. A name found in
// neither part of the set is a mismatch, even when the query asks for null. For example,
// {"CKA_TOKEN": true} matches an object whose owned value is 1.
bool Matches(const MetadataSet& set, const std::string& shown_name, const Json& query) {
  for (auto it = query.begin(); it != query.end(); ++it) {
    const std::string& key = it.key();
    // Handled apart because the set does not hold the name; it is compared with what the caller
    // shows.
    if (key == "HSM_OBJ_ID") {
      if (!Equal(Json(shown_name), it.value())) return false;
      continue;
    }
    auto owned = set.owned.find(key);
    // An owned member settles the question alone; the stored members are searched only for names
    // the HSM did not derive for this object.
    if (owned != set.owned.end()) {
      if (!Equal(*owned, it.value())) return false;
      continue;
    }
    auto stored = set.stored.find(key);
    if (stored == set.stored.end() || !Equal(*stored, it.value())) return false;
  }
  return true;
}

}  // namespace hsmemu::metadata
