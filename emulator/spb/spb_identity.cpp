/*
 * Reads a participant's identity out of an X.509 certificate and keeps the map objects that tie a
 * key name to a certificate name. The ISPB is looked up first, because the kind it yields decides
 * how the CA code may be found; CA code and serial then form the name of the certificate's map.
 * Maps are found and stored through the session's object store, as the session's user sees it.
 */
#include "spb/spb_identity.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <functional>
#include <optional>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/hex.h"
#include "core/session.h"
#include "objects/kinds.h"

namespace hsmemu::spb {
namespace {

// Hands the organizational units to `fn` in order until it returns true. The search starts at -1
// and resumes after the last hit. Units that cannot be converted to UTF-8 are skipped, and
// OpenSSL's buffer is freed once copied.
bool ForEachUnit(const X509_NAME* name, const std::function<bool(const std::string&)>& fn) {
  for (int at = -1; (at = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, at)) >= 0;) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (n < 0) continue;
    std::string unit(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    if (fn(unit)) return true;
  }
  return false;
}

bool Digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Authority key identifiers of the payment system's CAs.
struct KnownCa {
  const char* key_id_hex;
  uint8_t code;
};
// Matched as text against lower-case hex, so new rows need lower-case digits. Several identifiers
// may share a code, as two rows do with 6.
constexpr KnownCa kKnownCas[] = {
    {"fbd1deeaba691d151fbe2c64b5583c5b1003e9fd", 4}, {"f3d5f251c2ec693dda05eb56b1f37182ac2b82e4", 5},
    {"a8c48c6f8d594f73804ac47f64aacc9d807b1185", 2}, {"50374a27823fdc53523ada03a4a1e5cd0968cc48", 7},
    {"20154a428610250ad9f8ab9ec1cfe221e07bf458", 8}, {"31f79c664f50e5b0c4481ccc2a29bdff1c6b4d38", 6},
    {"b989449db42a7168b2ca01ec00decbf91dd27d85", 6}, {"dd08597e4e161d23d25482bd5c548764c3fa033f", 1},
};

}  // namespace

// Makes two passes over the subject, so "ISPB-12345678" wins over a bare eight-digit unit even
// when it comes later. Text after the prefixed digits is ignored, and `*kind` is not written when
// nothing is found.
std::string CertIspb(const X509* cert, int* kind) {
  std::string ispb;
  const X509_NAME* subject = X509_get_subject_name(cert);
  if (ForEachUnit(subject, [&](const std::string& u) {
        if (u.size() < 13 || u.compare(0, 5, "ISPB-") != 0 || !Digits(u.substr(5, 8))) return false;
        ispb = u.substr(5, 8);
        return true;
      })) {
    *kind = 1;
    return ispb;
  }
  if (ForEachUnit(subject, [&](const std::string& u) {
        if (u.size() != 8 || !Digits(u)) return false;
        ispb = u;
        return true;
      })) {
    *kind = 2;
    return ispb;
  }
  return "";
}

uint8_t CertCaCode(const X509* cert, int kind) {
  uint8_t code = kUnknownCa;
  if (ForEachUnit(X509_get_issuer_name(cert), [&](const std::string& u) {
        if (u.size() < 6 || u.compare(0, 5, "CSPB-") != 0) return false;
        code = static_cast<uint8_t>(u[5] - '0');
        return true;
      })) {
    return code;
  }
  if (kind == 2) {
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(const_cast<X509*>(cert));
    // Twenty bytes make the 40 hex digits of a table row. The identifier still belongs to the
    // certificate and must not be freed.
    if (akid != nullptr && ASN1_STRING_length(akid) == 20) {
      const std::string hex = hex::Encode(ASN1_STRING_get0_data(akid), 20);
      for (const KnownCa& ca : kKnownCas)
        if (hex == ca.key_id_hex) return ca.code;
    }
  }
  return kUnknownCa;
}

std::string CertSerial32(const X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (bn == nullptr) return "";
  std::string out;
  if (!BN_is_negative(bn)) {
    char* text = BN_bn2hex(bn);
    // BN_bn2hex gives upper-case digits in pairs: serial 0x0A1B becomes "0A1B" behind 28 zeros. A
    // 17-byte serial has 34 digits and leaves `out` empty, which the certificate import refuses.
    if (text != nullptr && strlen(text) <= 32) out = std::string(32 - strlen(text), '0') + text;
    OPENSSL_free(text);
  }
  BN_free(bn);
  return out;
}

std::string CaSnMapName(uint8_t ca, const std::string& serial32) {
  char ca_text[3];
  snprintf(ca_text, sizeof ca_text, "%02X", ca);
  // Code 0x17 contributes "17", so 34 characters are hashed. Changing their case or padding would
  // give other names, and maps already stored would no longer be found.
  const std::string joined = std::string(ca_text) + serial32;
  const auto digest = crypto::Md5(AsBytes(joined));
  return hex::Encode(digest.data(), digest.size(), true);
}

std::vector<uint8_t> EncodeMap(const MapValue& value, uint32_t key_type) {
  ByteWriter out;
  // The fields add up to 4 + 50 + 4 + 50 = 108 bytes, the kMapValueSize that FindMap insists on.
  // Type 0 goes with an empty key name.
  out.U32(value.key.empty() ? 0 : key_type).FixedText(value.key, kNameField);
  out.U32(objects::kind::kX509).FixedText(value.cert, kNameField);
  return out.data();
}

std::optional<MapValue> FindMap(Session& session, const std::string& name) {
  objects::Object o;
  try {
    o = objects::Store(session).Use(session.user(), name);
  } catch (const Refusal& r) {
    if (r.code == err::kCannotOpen) return std::nullopt;
    throw;
  }
  if (o.alg_id != objects::kind::kMapLong || o.material->bytes().size() != kMapValueSize) {
    throw Refusal(err::kInvalidOperation);
  }
  ByteReader in(o.material->bytes());
  MapValue v;
  // The type fields are read only to move past them to the names.
  in.U32();
  v.key = in.FixedText(kNameField);
  in.U32();
  v.cert = in.FixedText(kNameField);
  return v;
}

void PutMap(Session& session, const std::string& name, const MapValue& value, uint32_t key_type) {
  auto material = objects::Material::FromBytes(EncodeMap(value, key_type));
  auto& store = objects::Store(session);
  objects::Object existing;
  bool exists = true;
  try {
    // Only kCannotOpen counts as absent; any other refusal reaches the caller before anything is
    // written.
    existing = store.Get(session.user(), name, objects::Access::kUpdate);
  } catch (const Refusal& r) {
    if (r.code != err::kCannotOpen) throw;
    exists = false;
  }
  if (exists) {
    // An object of another kind under this name is refused, not overwritten.
    if (existing.alg_id != objects::kind::kMapLong) throw Refusal(err::kAlreadyExists);
    store.Update(session.user(), name, objects::Access::kUpdate, [&](objects::Object& o) { o.material = material; });
    return;
  }
  objects::Object o;
  o.alg_id = objects::kind::kMapLong;
  o.material = material;
  store.Insert(session.user(), name, std::move(o));
}

bool IsNoName(std::span<const uint8_t> field) {
  // The size is tested first, so index 49 is in range.
  if (field.size() != kNameField || field[49] != 0) return false;
  for (size_t i = 0; i < 49; ++i)
    if (field[i] != 0xAA) return false;
  return true;
}

}  // namespace hsmemu::spb
