// EC keys: the curve table, curve look-up in DER keys and parameters, and the EC key information
// records (DECPubKeyDER2AlgId, DECParam2AlgId, DECPublicKey2Info, DECPrivateKey2Info).
//
// Every scan and comparison over caller bytes is bounded by what remains of them, whatever length
// the caller gives.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "certs/certs_internal.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// Works out which numeric alg_id belongs to the curve of an EC key, and splits a key into the
// numbers it is made of. The alg_id look-ups compare raw bytes with one constant table and build
// no OpenSSL key. The info functions decode the DER with OpenSSL, rebuild the curve group from the
// key, and write curve and key numbers into fixed-width fields as bytes or hex text. Those number
// records are built in private memory and copied to the caller only once complete; the point form
// instead hands over an allocated block. The constant table is the only state that calls share.
struct Curve {
  uint32_t alg_id;
  // Counts the bytes of `oid` in use, tag and length bytes included. The brainpool rows are the
  // longest with 11 of the 12 bytes; what follows `len` is zero padding and is not compared.
  uint8_t len;
  uint8_t oid[12];
};

// DER object identifiers (tag and length included), in the order they are searched: secp curves, X9.62
// prime curves, brainpool curves, then the Edwards and Montgomery curves. The first match wins.
#define SECP(id, last) {id, 7, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, last}}
// The length given must be the identifier's own length byte plus two, here 0x08 + 2 = 10, because
// the look-up compares just that many bytes.
#define X962(id, last) {id, 10, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, last}}
#define BRAINPOOL(id, last) {id, 11, {0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, last}}
#define EDWARDS(id, last) {id, 5, {0x06, 0x03, 0x2B, 0x65, last}}
// The length byte differs between the four families and the last byte within each, so no row is a
// prefix of another and given bytes can match at most one row. A new row has to keep that
// property, or its place in the table starts to matter.
constexpr Curve kCurves[] = {
    SECP(18, 0x06),      SECP(19, 0x07),      SECP(20, 0x1C),      SECP(21, 0x1D),      SECP(22, 0x09),
    SECP(23, 0x08),      SECP(24, 0x1E),      SECP(25, 0x1F),      SECP(27, 0x20),      SECP(28, 0x21),
    SECP(29, 0x0A),      SECP(31, 0x22),      SECP(32, 0x23),      X962(26, 0x01),      X962(33, 0x02),
    X962(34, 0x03),      X962(35, 0x04),      X962(36, 0x05),      X962(37, 0x06),      X962(30, 0x07),
    BRAINPOOL(38, 0x01), BRAINPOOL(39, 0x02), BRAINPOOL(40, 0x03), BRAINPOOL(41, 0x04), BRAINPOOL(42, 0x05),
    BRAINPOOL(43, 0x06), BRAINPOOL(44, 0x07), BRAINPOOL(45, 0x08), BRAINPOOL(46, 0x09), BRAINPOOL(47, 0x0A),
    BRAINPOOL(48, 0x0B), BRAINPOOL(49, 0x0C), BRAINPOOL(50, 0x0D), BRAINPOOL(51, 0x0E), EDWARDS(201, 0x70),
    EDWARDS(202, 0x71),  EDWARDS(203, 0x6E),  EDWARDS(204, 0x6F),
};
#undef SECP
#undef X962
#undef BRAINPOOL
#undef EDWARDS

// The object identifier of EC public keys (id-ecPublicKey) and the prefix of the Edwards and
// Montgomery key identifiers.
constexpr uint8_t kEcPublicKeyOid[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
// The length byte 3 covers 2B, 65 and one byte more, so this is an identifier cut short on
// purpose: the missing byte is the one EdwardsAlgId decodes.
constexpr uint8_t kEdwardsPrefix[] = {0x06, 0x03, 0x2B, 0x65};

// Holds the same pairs as the EDWARDS rows of kCurves, so the two must change together: 06 03 2B
// 65 70 has to give 201 whether it comes through the table or through here. 0 means no known
// curve.
uint32_t EdwardsAlgId(uint8_t last) {
  switch (last) {
    case 0x6E: return 203;
    case 0x6F: return 204;
    case 0x70: return 201;
    case 0x71: return 202;
    default: return 0;
  }
}

// These deleters let unique_ptr own the OpenSSL objects, so that the many early returns below
// release what was made so far.
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct GroupFree {
  void operator()(EC_GROUP *g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT *p) const { EC_POINT_free(p); }
};
// The clearing variant overwrites the number before freeing it, because PrivateKeyInfo keeps the
// private value in such an owner.
struct BnFree {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using BnOwner = std::unique_ptr<BIGNUM, BnFree>;

// A number into one field of the record: form 1 unsigned big-endian bytes (at most 1024), form 2
// upper-case hex text (at most 512 bytes of number). False when it does not fit.
bool PutNumber(EC_NUMBER *field, const BIGNUM *bn, uint32_t form) {
  // Clearing the whole field first leaves zeros after the used bytes. A null number and the number
  // zero both end as an empty field with `len` 0, and both count as success.
  memset(field, 0, sizeof(*field));
  if (bn == nullptr) return true;
  // The minimal length is used, without leading zero bytes: a coordinate of a 256-bit curve whose
  // top byte is zero comes out as 31 bytes, not 32. Whoever needs a fixed width must pad by `len`.
  const int n = BN_num_bytes(bn);
  // Hex takes two characters per byte, so only half as many bytes fit. A number of exactly the
  // maximum size fills the field with no terminator after it, so readers must go by `len`.
  const int max = form == EC_INFO_BINARY ? EC_NUMBER_LEN : EC_NUMBER_LEN / 2;
  // Must come before BN_bn2bin, which writes as many bytes as the number has and knows nothing of
  // the buffer's size.
  if (n < 0 || n > max) return false;
  uint8_t bytes[EC_NUMBER_LEN];
  BN_bn2bin(bn, bytes);
  if (form == EC_INFO_BINARY) {
    memcpy(field->value, bytes, static_cast<size_t>(n));
    field->len = static_cast<uint32_t>(n);
  } else {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < n; ++i) {
      // High half first: byte 0xA7 becomes 'A' then '7', and 0x05 becomes "05", so the text has an
      // even number of digits.
      field->value[2 * i] = static_cast<uint8_t>(kDigits[bytes[i] >> 4]);
      field->value[2 * i + 1] = static_cast<uint8_t>(kDigits[bytes[i] & 15]);
    }
    field->len = static_cast<uint32_t>(2 * n);
  }
  // The buffer may have held a private value, since both record functions come through here.
  Wipe(bytes, sizeof(bytes));
  return true;
}

// The group of an EC key (null when it has none).
std::unique_ptr<EC_GROUP, GroupFree> GroupOf(EVP_PKEY *key) {
  OSSL_PARAM *params = nullptr;
  // Only the parameters are asked for, so neither the public nor the private part of the key is
  // copied out. The group built from them is independent of the key and belongs to the caller.
  if (EVP_PKEY_todata(key, EVP_PKEY_KEY_PARAMETERS, &params) != 1) return nullptr;
  EC_GROUP *group = EC_GROUP_new_from_params(params, nullptr, nullptr);
  OSSL_PARAM_free(params);
  return std::unique_ptr<EC_GROUP, GroupFree>(group);
}

// The curve part shared by both records: field type, p, a, b, cofactor, order, generator.
struct CurveFields {
  // Points into a record owned elsewhere, which lets PutCurve fill the public and the private
  // record alike; it must not outlive that record.
  int32_t *field_type;
  EC_NUMBER *numbers[7];  // p, a, b, cofactor, order, generator x and y
};
template <class Record>
CurveFields FieldsOf(Record *r) {
  return {&r->field_type, {&r->p, &r->a, &r->b, &r->cofactor, &r->order, &r->gx, &r->gy}};
}

// Writes straight into the record, which may be partly filled when an error is returned, so
// callers must drop it then. The numbers go out by position: `values` below has to keep the order
// of FieldsOf.
int32_t PutCurve(const EC_GROUP *group, const CurveFields &out, uint32_t form) {
  int32_t *field_type = out.field_type;
  const int nid = EC_GROUP_get_field_type(group);
  *field_type = nid == NID_X9_62_prime_field ? EC_FIELD_PRIME
                : nid == NID_X9_62_characteristic_two_field ? EC_FIELD_CHAR_TWO
                                                            : EC_FIELD_OTHER;
  // Done before the early return below, so that a curve over another kind of field reports success
  // with its type and empty numbers.
  for (EC_NUMBER *n : out.numbers) memset(n, 0, sizeof(EC_NUMBER));
  if (*field_type == EC_FIELD_OTHER) return 0;
  BnOwner p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  // For a characteristic-two field, `p` receives the reduction polynomial instead of a prime.
  if (!p || !a || !b || !gx || !gy || EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr) != 1) {
    QLOG_ERROR(nullptr, "Failed to decode EC public key group properties.", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  // The generator, and the cofactor and order further down, are borrowed from the group: they must
  // not be freed, and the group has to live until they are copied.
  const EC_POINT *g = EC_GROUP_get0_generator(group);
  if (g == nullptr || EC_POINT_get_affine_coordinates(group, g, gx.get(), gy.get(), nullptr) != 1) {
    QLOG_ERROR(nullptr, "Failed to decode EC generator point.", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  const BIGNUM *values[] = {p.get(), a.get(), b.get(), EC_GROUP_get0_cofactor(group), EC_GROUP_get0_order(group),
                           gx.get(), gy.get()};
  for (int i = 0; i < 7; ++i) {
    if (!PutNumber(out.numbers[i], values[i], form)) {
      QLOG_ERROR(nullptr, "EC number too large for its field.", D_INVALID_KEY, "field=%d", i);
      return D_INVALID_KEY;
    }
  }
  return 0;
}

// Expects a SubjectPublicKeyInfo. A key of another type, RSA for example, decodes well but is
// dropped here, because the callers go on to ask for its EC group. Null stands for every kind of
// failure.
std::unique_ptr<EVP_PKEY, PkeyFree> ParseEcPublic(const uint8_t *der, uint32_t len) {
  if (der == nullptr || len == 0) return nullptr;  // a uint32_t length always fits a long here
  // d2i advances the pointer it is given, so it gets a copy.
  const unsigned char *p = der;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(len)));
  if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) key.reset();
  return key;
}

// The public point of an EC key in the group.
std::unique_ptr<EC_POINT, PointFree> PublicPoint(EVP_PKEY *key, const EC_GROUP *group) {
  size_t n = 0;
  // The first call only asks for the size; the second fills a buffer of that size.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n) != 1 || n == 0) return nullptr;
  std::vector<uint8_t> octets(n);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, octets.data(), n, &n) != 1) return nullptr;
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group));
  // Decoding takes compressed and uncompressed points, and fails for coordinates that are not on
  // the curve.
  if (!point || EC_POINT_oct2point(group, point.get(), octets.data(), n, nullptr) != 1) return nullptr;
  return point;
}

// Gives the point in uncompressed form, wrapped in a DER OCTET STRING. For a 256-bit curve the
// point is 04, x, y = 65 bytes, and the wrapper adds 04 41 in front, making 67 bytes.
int32_t PublicPointRecord(EVP_PKEY *key, const EC_GROUP *group, EC_POINT_INFO *record) {
  auto point = PublicPoint(key, group);
  if (!point) {
    QLOG_ERROR(nullptr, "Failed to decode EC public point.", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  unsigned char *octets = nullptr;
  const size_t n = EC_POINT_point2buf(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, &octets, nullptr);
  ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
  unsigned char *der = nullptr;
  int der_len = 0;
  // A failure in any step leaves `der_len` at 0 or below, so the single test after the clean-up
  // covers them all.
  if (n > 0 && os != nullptr && ASN1_OCTET_STRING_set(os, octets, static_cast<int>(n)) == 1) {
    der_len = i2d_ASN1_OCTET_STRING(os, &der);
  }
  OPENSSL_free(octets);
  ASN1_OCTET_STRING_free(os);
  if (der_len <= 0) {
    QLOG_ERROR(nullptr, "Failed create public key DER octet string.", D_INTERNAL_ERROR, nullptr);
    return D_INTERNAL_ERROR;
  }
  // The result moves from OpenSSL's memory to a DAlloc block, which passes to the caller with the
  // record.
  auto *block = static_cast<uint8_t *>(DAlloc(static_cast<uint32_t>(der_len)));
  if (block == nullptr) {
    OPENSSL_free(der);
    QLOG_ERROR(nullptr, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%d", der_len);
    return D_MEMORY_ALLOC;
  }
  memcpy(block, der, static_cast<size_t>(der_len));
  OPENSSL_free(der);
  record->point = block;
  record->point_len = static_cast<uint32_t>(der_len);
  return 0;
}

// `out_form` also decides what `info` points to: an EC_POINT_INFO for EC_INFO_POINT, an
// EC_KEY_INFO for the other two forms. It is checked before any decoding, as the type cannot be
// told from the pointer.
int32_t PublicKeyInfo(const uint8_t *der, uint32_t len, void *info, uint32_t out_form) {
  if (info == nullptr) {
    QLOG_ERROR(nullptr, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  if (out_form != EC_INFO_BINARY && out_form != EC_INFO_HEX && out_form != EC_INFO_POINT) {
    QLOG_ERROR(nullptr, "Invalid output form.", D_INVALID_PARAM, "out_form=%u", out_form);
    return D_INVALID_PARAM;
  }
  auto key = ParseEcPublic(der, len);
  if (!key) {
    QLOG_ERROR(nullptr, "Failed to decode EC public key.", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  auto group = GroupOf(key.get());
  if (!group) {
    QLOG_ERROR(nullptr, "Failed to retrieve EC public key group.", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  if (out_form == EC_INFO_POINT) {
    auto *record = static_cast<EC_POINT_INFO *>(info);
    // This form writes to the caller's record directly, so it is cleared first: after a failure
    // the caller finds no point and length 0.
    memset(record, 0, sizeof(*record));
    return PublicPointRecord(key.get(), group.get(), record);
  }
  EC_KEY_INFO record{};
  int32_t rv = PutCurve(group.get(), FieldsOf(&record), out_form);
  if (rv) return rv;
  // Without a known field type the point has no coordinates to give, and the record goes out with
  // empty public values.
  if (record.field_type != EC_FIELD_OTHER) {
    auto point = PublicPoint(key.get(), group.get());
    BnOwner x(BN_new()), y(BN_new());
    if (!point || !x || !y ||
        EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr) != 1) {
      QLOG_ERROR(nullptr, "Failed to decode EC public point.", D_INVALID_KEY, nullptr);
      return D_INVALID_KEY;
    }
    if (!PutNumber(&record.public_x, x.get(), out_form) || !PutNumber(&record.public_y, y.get(), out_form)) {
      QLOG_ERROR(nullptr, "EC number too large for its field.", D_INVALID_KEY, nullptr);
      return D_INVALID_KEY;
    }
  }
  memcpy(info, &record, sizeof(record));
  return 0;
}

// Follows PublicKeyInfo but has no point form. Once the record exists there is no early return:
// later steps are skipped by testing `rv`, so that the wipe at the end is reached on success and
// failure alike.
int32_t PrivateKeyInfo(const uint8_t *der, uint32_t len, void *info, uint32_t out_form) {
  if (info == nullptr) {
    QLOG_ERROR(nullptr, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  if (out_form != EC_INFO_BINARY && out_form != EC_INFO_HEX) {
    QLOG_ERROR(nullptr, "Invalid output form.", D_INVALID_PARAM, "out_form=%u", out_form);
    return D_INVALID_PARAM;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  if (der != nullptr && len > 0) {
    const unsigned char *p = der;
    // Takes the bare EC private key structure as well as a PKCS #8 envelope around it.
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(len)));
  }
  if (!key) {
    QLOG_ERROR(nullptr, "Failed to decode EC private key.", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  auto group = GroupOf(key.get());
  if (!group) {
    QLOG_ERROR(nullptr, "Failed to retrieve EC private key group.", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  auto record = std::make_unique<EC_PRIVATE_KEY_INFO>();
  int32_t rv = PutCurve(group.get(), FieldsOf(record.get()), out_form);
  BIGNUM *raw = nullptr;
  if (rv == 0 && EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    rv = D_INVALID_KEY;
    QLOG_ERROR(nullptr, "Failed to decode EC private value.", rv, nullptr);
  }
  // OpenSSL allocates the number because `raw` starts out null; ownership is taken here even when
  // the call was skipped or failed, and null is then harmless to the owner.
  BnOwner value(raw);
  if (rv == 0 && !PutNumber(&record->private_value, value.get(), out_form)) {
    rv = D_INVALID_KEY;
    QLOG_ERROR(nullptr, "EC number too large for its field.", rv, nullptr);
  }
  if (rv == 0) memcpy(info, record.get(), sizeof(*record));
  Wipe(record.get(), sizeof(*record));
  return rv;
}

}  // namespace

// With `exact` false, bytes may follow the identifier, as they do inside a key. The seven bytes 06
// 05 2B 81 04 00 22 give 31 in both modes; with one more byte behind them they match only when
// `exact` is false.
uint32_t CurveAlgIdOfOid(const uint8_t *bytes, size_t len, bool exact) {
  if (bytes == nullptr) return 0;
  for (const Curve &c : kCurves) {
    // The length test keeps memcmp inside the caller's bytes.
    if (exact ? len != c.len : len < c.len) continue;
    if (memcmp(bytes, c.oid, c.len) == 0) return c.alg_id;
  }
  return 0;
}

// Does not parse the DER but searches it for identifier bytes. `flags` is only logged.
extern "C" DAPI int32_t DECPubKeyDER2AlgId(const uint8_t *der, uint32_t der_len, uint32_t *alg_id, uint32_t flags) {
  ExportScope scope(QLOG_SITE, nullptr, "ec_pub_key_der_ptr=%p ec_pub_key_der_len=%u alg_id_ptr=%p flags=%u",
                    static_cast<const void *>(der), der_len, static_cast<void *>(alg_id), flags);
  if (int32_t rv = CheckNotNull(nullptr, der && alg_id); rv != 0) return scope.Exit(rv);
  uint32_t found = 0;
  // The curve follows the EC public key identifier: the first such identifier decides.
  const size_t n = der_len;
  // The strict bound leaves at least one byte after the identifier. In a usual P-256 key it is
  // found at position 4, so the curve is looked up from position 13, where 06 08 2A ... 07 gives
  // 30.
  for (size_t pos = 0; pos + sizeof(kEcPublicKeyOid) < n; ++pos) {
    if (memcmp(der + pos, kEcPublicKeyOid, sizeof(kEcPublicKeyOid)) == 0) {
      const size_t after = pos + sizeof(kEcPublicKeyOid);
      found = CurveAlgIdOfOid(der + after, n - after, false);
      break;
    }
  }
  // Otherwise an Edwards or Montgomery key identifier; the byte after the prefix names the curve.
  for (size_t pos = 2; found == 0 && pos + sizeof(kEdwardsPrefix) < n; ++pos) {
    // The loop bound also covers the byte at pos + 4. An Ed25519 key starts 30 2A 30 05 06 03 2B
    // 65 70: the prefix matches at position 4 and byte 8, 0x70, gives 201.
    if (memcmp(der + pos, kEdwardsPrefix, sizeof(kEdwardsPrefix)) == 0) found = EdwardsAlgId(der[pos + 4]);
  }
  *alg_id = found;
  // The caller's alg_id has already been set to 0 at this point.
  if (found == 0) {
    QLOG_ERROR(nullptr, "Unknown EC curve.", D_BAD_DATA, nullptr);
    return scope.Exit(D_BAD_DATA);
  }
  return scope.Exit(0);
}

// The parameters must be one named-curve identifier and nothing more; a curve spelled out by its
// numbers ends as D_BAD_DATA with alg_id 0.
extern "C" DAPI int32_t DECParam2AlgId(const uint8_t *param, uint32_t param_len, uint32_t *alg_id, uint32_t flags) {
  ExportScope scope(QLOG_SITE, nullptr, "ec_param_ptr=%p ec_param_len=%u alg_id_ptr=%p flags=%u",
                    static_cast<const void *>(param), param_len, static_cast<void *>(alg_id), flags);
  if (int32_t rv = CheckNotNull(nullptr, param && alg_id); rv != 0) return scope.Exit(rv);
  *alg_id = CurveAlgIdOfOid(param, param_len, true);
  if (*alg_id == 0) {
    QLOG_ERROR(nullptr, "Unknown EC curve.", D_BAD_DATA, nullptr);
    return scope.Exit(D_BAD_DATA);
  }
  return scope.Exit(0);
}

// `in_form` and `reserved` are logged but do not affect the result.
extern "C" DAPI int32_t DECPublicKey2Info(const uint8_t *der, uint32_t der_len, uint32_t in_form, void *info,
                                          uint32_t out_form, uint32_t reserved) {
  ExportScope scope(QLOG_SITE, nullptr, "ec_ptr=%p ec_len=%u in_form=%u data_ptr=%p out_form=%u reserved=%u",
                    static_cast<const void *>(der), der_len, in_form, info, out_form, reserved);
  return scope.Exit(PublicKeyInfo(der, der_len, info, out_form));
}

// `in_form` and `reserved` have no effect here either. The log line carries the key's address and
// length, not its bytes.
extern "C" DAPI int32_t DECPrivateKey2Info(const uint8_t *der, uint32_t der_len, uint32_t in_form, void *info,
                                           uint32_t out_form, uint32_t reserved) {
  ExportScope scope(QLOG_SITE, nullptr, "ec_ptr=%p ec_len=%u in_form=%u data_ptr=%p out_form=%u reserved=%u",
                    static_cast<const void *>(der), der_len, in_form, info, out_form, reserved);
  return scope.Exit(PrivateKeyInfo(der, der_len, info, out_form));
}

}  // namespace qelvo
