/*
 * Creates, encodes and parses the key material held by stored objects. GenerateKey and
 * MaterialFromBytes both choose by algorithm family between raw bytes and an OpenSSL key, one from
 * fresh randomness and the other from imported bytes; ObjectReadBytes and PublicKeyDer go the
 * other way, from an object to bytes. ParsePrivateKey must keep accepting what PrivateKeyBlob
 * writes, so a change to one format needs a change in the other. A raw EVP_PKEY returned here
 * belongs to the caller until it is passed to Material::FromKey. The parsers answer null for bad
 * input, while the generators and encoders throw a Refusal.
 */
#include "objects/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "core/registry.h"

namespace hsmemu::objects {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

std::vector<uint8_t> RandomKey(size_t n) {
  std::vector<uint8_t> key(n);
  if (RAND_bytes(key.data(), static_cast<int>(n)) != 1) throw Refusal(code::kCannotGenSym);
  return key;
}

// Draws random keys until one passes the checks, and gives up after 64 attempts instead of looping
// forever.
std::vector<uint8_t> GenerateDes(uint32_t alg_id, size_t n) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::vector<uint8_t> key = RandomKey(n);
    // Parity is set before the weak-key test because that test compares whole bytes with a table
    // whose entries have odd parity.
    SetOddParity(key);
    bool ok = true;
    // DESX: only the first 8 bytes are a DES key; the rest whitens. 3DES: every part is a DES key and
    // neighbouring parts differ, so the key never collapses into single DES.
    size_t parts = alg_id == 91 ? 1 : n / 8;
    for (size_t i = 0; i < parts && ok; ++i) ok = !IsWeakDesKey(std::span<const uint8_t>(key).subspan(8 * i, 8));
    // With 24 bytes this compares parts 0 and 1, then 1 and 2. Equal first and third parts are
    // accepted, which is two-key 3DES. With a single part the loop does not run.
    for (size_t i = 1; i < parts && ok; ++i) ok = std::memcmp(&key[8 * (i - 1)], &key[8 * i], 8) != 0;
    if (ok) return key;
    OPENSSL_cleanse(key.data(), key.size());
  }
  throw Refusal(code::kCannotGenSym);
}

EVP_PKEY* GenerateRsa(uint32_t modulus_bytes, bool exponent3) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(modulus_bytes * 8)) != 1)
    throw Refusal(code::kCannotGenRsa);
  // Without this branch OpenSSL uses its default public exponent, 65537. The set1 call takes a
  // copy of the number, so e is freed here on success as well as on failure.
  if (exponent3) {
    BIGNUM* e = BN_new();
    if (e == nullptr || BN_set_word(e, 3) != 1 || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) != 1) {
      BN_free(e);
      throw Refusal(code::kCannotGenRsa);
    }
    BN_free(e);
  }
  // This must start as null: EVP_PKEY_generate allocates a new key only then, and would otherwise
  // write into the object pointed to.
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &pkey) != 1) throw Refusal(code::kCannotGenRsa);
  return pkey;
}

EVP_PKEY* GenerateEc(const char* curve) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  // The order matters: the group can be set only after keygen_init, and an EC key cannot be
  // generated before its group is known.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), curve) != 1 ||
      EVP_PKEY_generate(ctx.get(), &pkey) != 1)
    throw Refusal(code::kCannotGenEcc);
  return pkey;
}

// For key types that need no parameter, such as the Edwards and Montgomery curves.
// EVP_PKEY_Q_keygen expects a further argument for RSA and EC, so those types must not come
// through here.
EVP_PKEY* GenerateByName(const char* type) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (pkey == nullptr) throw Refusal(code::kCannotGenEcc);
  return pkey;
}

// Runs an i2d function with a null output pointer, which makes OpenSSL allocate the buffer and
// return its length. The result is copied out and the buffer is wiped as it is freed, since it may
// hold a private key. A zero or negative length is refused.
template <class Fn>
std::vector<uint8_t> Encode(Fn fn) {
  unsigned char* out = nullptr;
  int n = fn(&out);
  if (n <= 0 || out == nullptr) throw Refusal(code::kInvalidKey);
  std::vector<uint8_t> der(out, out + n);
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return der;
}

// Length of the DER element at the start of `der` (tag and length octets included); 0 when it is not
// a well-formed SEQUENCE that fits.
size_t FirstSequenceLength(std::span<const uint8_t> der) {
  if (der.size() < 2 || der[0] != 0x30) return 0;
  size_t len = der[1];
  size_t header = 2;
  // Long form: the low seven bits count the length octets that follow. For 30 82 01 0A there are 2
  // octets, len becomes 0x010A = 266, header becomes 4 and the result is 270. A count of 0 is the
  // indefinite form, which DER does not allow.
  if (len & 0x80) {
    size_t octets = len & 0x7F;
    if (octets == 0 || octets > 4 || der.size() < 2 + octets) return 0;
    len = 0;
    for (size_t i = 0; i < octets; ++i) len = (len << 8) | der[2 + i];
    header += octets;
  }
  // Written as a subtraction because header + len could overflow where size_t has 32 bits. The
  // checks above ensure that der holds at least header bytes.
  if (len > der.size() - header) return 0;
  return header + len;
}

// Accepts the input only if one private key uses up every byte, which is seen from how far d2i
// moved p. The caller owns the returned key.
EVP_PKEY* ParseWhole(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (pkey != nullptr && p != der.data() + der.size()) {  // trailing bytes: not this form
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

}  // namespace

// The low bit of each byte is the DES parity bit, which the cipher ignores, so it is overwritten
// to make the count of ones odd. For example 0x00 becomes 0x01, 0xFF becomes 0xFE and 0x03 becomes
// 0x02.
void SetOddParity(std::span<uint8_t> key) {
  for (auto& b : key) {
    uint8_t v = b & 0xFE;
    int ones = __builtin_popcount(v);
    b = static_cast<uint8_t>(v | ((ones % 2 == 0) ? 1 : 0));
  }
}

// The table holds the 4 weak and 12 semi-weak DES keys with odd parity. The comparison is exact,
// so a key must go through SetOddParity first or a weak one with other parity bits is missed.
bool IsWeakDesKey(std::span<const uint8_t> key8) {
  static const std::array<std::array<uint8_t, 8>, 16> kWeak = {{
      {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
      {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
      {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
      {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
      {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
      {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
      {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
      {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
  }};
  // Too short to be a DES key, and the comparison below would read past its end, so it counts as
  // unusable.
  if (key8.size() < 8) return true;
  for (auto& w : kWeak)
    if (std::memcmp(w.data(), key8.data(), 8) == 0) return true;
  return false;
}

// The attributes matter only for RSA, where one bit selects public exponent 3. For RSA, key_bytes
// is the length of the modulus, so 256 gives a 2048-bit key. Families without a case, such as
// public keys and data, cannot be generated and are refused.
std::shared_ptr<const Material> GenerateKey(uint32_t alg_id, uint32_t attributes) {
  AlgInfo info = LookupAlg(alg_id);
  switch (info.family) {
    case Family::kDes: return Material::FromBytes(GenerateDes(alg_id, info.key_bytes));
    case Family::kAes:
    case Family::kArc4:
    case Family::kHmac: return Material::FromBytes(RandomKey(info.key_bytes));
    case Family::kRsa: return Material::FromKey(GenerateRsa(info.key_bytes, (attributes & attr::kRsaExponent3) != 0));
    case Family::kEc: return Material::FromKey(GenerateEc(info.ossl_name));
    case Family::kEdDsa:
    case Family::kXdh: return Material::FromKey(GenerateByName(info.ossl_name));
    default: throw Refusal(code::kUnknownKind);
  }
}

// The format depends on the key type: RSA gives the public key followed directly by the private
// key, EC gives its traditional private-key structure, and other types give PKCS#8.
// ParsePrivateKey finds the border in the RSA form from the length of the first SEQUENCE.
std::vector<uint8_t> PrivateKeyBlob(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA: {
      std::vector<uint8_t> blob = Encode([&](unsigned char** out) { return i2d_PublicKey(pkey, out); });
      std::vector<uint8_t> pri = Encode([&](unsigned char** out) { return i2d_PrivateKey(pkey, out); });
      blob.insert(blob.end(), pri.begin(), pri.end());
      // The private part now lives in blob, so the temporary copy is wiped. The caller has to wipe
      // the returned bytes.
      OPENSSL_cleanse(pri.data(), pri.size());
      return blob;
    }
    case EVP_PKEY_EC: return Encode([&](unsigned char** out) { return i2d_PrivateKey(pkey, out); });
    default: return Pkcs8Der(pkey);
  }
}

std::vector<uint8_t> Pkcs8Der(EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  if (p8 == nullptr) throw Refusal(code::kInvalidKey);
  std::vector<uint8_t> der;
  // Encode throws when encoding fails, and p8 is a raw pointer holding private key data, so it is
  // freed on that path too.
  try {
    der = Encode([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8, out); });
  } catch (...) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    throw;
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  return der;
}

std::vector<uint8_t> SpkiDer(EVP_PKEY* pkey) {
  return Encode([&](unsigned char** out) { return i2d_PUBKEY(pkey, out); });
}

// Symmetric keys and key pairs leave only if the object is marked exportable. Other families are
// returned without that test.
std::vector<uint8_t> ObjectReadBytes(const Object& object) {
  AlgInfo info = LookupAlg(object.alg_id);
  if (IsSymmetricFamily(info.family)) {
    if (!object.exportable()) throw Refusal(code::kNotExportable);
    return object.material->bytes();
  }
  if (IsKeyPairFamily(info.family)) {
    if (!object.exportable()) throw Refusal(code::kNotExportable);
    return PrivateKeyBlob(object.material->pkey());
  }
  return object.material->bytes();
}

// Works for any object that holds an OpenSSL key and refuses the rest, such as symmetric keys. The
// spki flag makes a difference for RSA alone, which otherwise gives the bare RSAPublicKey; other
// types have only the SPKI form here.
std::vector<uint8_t> PublicKeyDer(const Object& object, bool spki) {
  EVP_PKEY* pkey = object.material ? object.material->pkey() : nullptr;
  if (pkey == nullptr) throw Refusal(code::kInvalidKey);
  if (!spki && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA)
    return Encode([&](unsigned char** out) { return i2d_PublicKey(pkey, out); });
  return SpkiDer(pkey);
}

EVP_PKEY* ParsePrivateKey(std::span<const uint8_t> der) {
  if (der.empty()) return nullptr;
  if (EVP_PKEY* pkey = ParseWhole(der)) return pkey;
  // The RSA private-key blob: an RSAPublicKey in front of the RSAPrivateKey.
  size_t first = FirstSequenceLength(der);
  // A first element that fills the whole input leaves no private key behind it. In a blob of 1460
  // bytes whose first SEQUENCE takes 270, bytes 0 to 269 must parse as an RSA public key and the
  // remaining 1190 as a private key.
  if (first == 0 || first >= der.size()) return nullptr;
  const unsigned char* p = der.data();
  EVP_PKEY* pub = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(first));
  if (pub == nullptr) return nullptr;
  EVP_PKEY_free(pub);
  return ParseWhole(der.subspan(first));
}

// Tries SubjectPublicKeyInfo first and then a bare RSAPublicKey, each of which must use up the
// whole input. The caller owns the result.
EVP_PKEY* ParsePublicKey(std::span<const uint8_t> der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey != nullptr && p == der.data() + der.size()) return pkey;
  EVP_PKEY_free(pkey);
  // The first attempt may have moved p, so it goes back to the start. The free above accepts null,
  // which covers an attempt that gave no key.
  p = der.data();
  pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (pkey != nullptr && p == der.data() + der.size()) return pkey;
  EVP_PKEY_free(pkey);
  return nullptr;
}

// Finds the algorithm id from the key itself, and returns 0 when no id fits.
uint32_t KeyPairAlgId(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA: {
      // Rounds up to whole bytes, so 2048 bits give 256. Only a size equal to some listed id's
      // key_bytes matches.
      int bytes = (EVP_PKEY_get_bits(pkey) + 7) / 8;
      for (uint32_t id : {4u, 5u, 6u, 11u, 121u, 122u, 123u, 124u, 126u, 127u, 128u, 129u})
        if (LookupAlg(id).key_bytes == static_cast<uint32_t>(bytes)) return id;
      return 0;
    }
    case EVP_PKEY_EC: {
      char group[80] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return 0;
      int nid = OBJ_txt2nid(group);
      // The group name may be a NIST name such as P-256, which the object table does not know, so
      // the NIST lookup comes second. Comparing NIDs lets different names of one curve match.
      if (nid == NID_undef) nid = EC_curve_nist2nid(group);
      for (uint32_t id = 18; id <= 51; ++id)
        if (OBJ_txt2nid(LookupAlg(id).ossl_name) == nid) return id;
      return 0;
    }
    case EVP_PKEY_ED25519: return 201;
    case EVP_PKEY_ED448: return 202;
    case EVP_PKEY_X25519: return 203;
    case EVP_PKEY_X448: return 204;
    default: return 0;
  }
}

std::shared_ptr<const Material> MaterialFromBytes(uint32_t alg_id, std::span<const uint8_t> bytes) {
  AlgInfo info = LookupAlg(alg_id);
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  if (IsSymmetricFamily(info.family)) {
    // The length must match exactly: for an algorithm with 32 key bytes, 24 bytes are refused, not
    // padded.
    if (copy.size() != info.key_bytes) throw Refusal(code::kInvalidKey);
    return Material::FromBytes(std::move(copy));
  }
  if (IsKeyPairFamily(info.family)) {
    EVP_PKEY* pkey = ParsePrivateKey(bytes);
    OPENSSL_cleanse(copy.data(), copy.size());
    if (pkey == nullptr) throw Refusal(code::kInvalidKey);
    // The key must be of the kind and size that the caller named, so a P-384 key cannot be stored
    // under the id of P-256. On a mismatch the key is still owned here and has to be freed.
    if (KeyPairAlgId(pkey) != alg_id) {
      EVP_PKEY_free(pkey);
      throw Refusal(code::kInvalidKey);
    }
    return Material::FromKey(pkey);
  }
  if (info.family == Family::kPublic) {
    EVP_PKEY* pkey = ParsePublicKey(bytes);
    if (pkey == nullptr) throw Refusal(code::kInvalidKey);
    // The imported bytes are handed over along with the parsed key, in whichever of the two
    // accepted encodings they came.
    return Material::FromKey(pkey, std::move(copy));
  }
  if (info.family == Family::kData) return Material::FromBytes(std::move(copy));
  throw Refusal(code::kUnknownKind);
}

}  // namespace hsmemu::objects
