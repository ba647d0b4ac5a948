// Classification and size routines of the algorithm identifiers, checked against their sets over
// every id up to 1100, their public forms and a few far-off values.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qelvo_common/alg.h"

using namespace qelvo;

namespace {

using Ids = std::set<uint32_t>;

// Both ends are included: Range(4, 6) gives 4, 5 and 6. hi must be below 0xFFFFFFFF, since i <= hi
// would otherwise hold for every i and the loop would not end.
Ids Range(uint32_t lo, uint32_t hi) {
  Ids s;
  for (uint32_t i = lo; i <= hi; ++i) s.insert(i);
  return s;
}
// Ids that occur in several parts are kept once, so overlapping parts do no harm.
Ids Union(std::initializer_list<Ids> parts) {
  Ids s;
  for (const Ids &p : parts) s.insert(p.begin(), p.end());
  return s;
}
// Sets the top bit, which marks the public form: 26 becomes 0x8000001A.
Ids Public(const Ids &ids) {
  Ids s;
  for (uint32_t id : ids) s.insert(id | 0x80000000u);
  return s;
}

// Holds each id from 0 to 1100 plain, with bit 31 set and with bit 30 set. No expected set has an
// id with bit 30, so those entries catch a routine that masks off more than the public bit. The
// list is built on first use and shared by the tests after that.
const std::vector<uint32_t> &Universe() {
  static const std::vector<uint32_t> u = [] {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i <= 1100; ++i) {
      v.push_back(i);
      v.push_back(i | 0x80000000u);
      v.push_back(i | 0x40000000u);
    }
    // The last two catch comparisons of a truncated id: 0x100 | 26 has the curve 26 in its low
    // byte, and 0x10006 has the RSA id 6 in its low 16 bits.
    for (uint32_t x : {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 0x100u | 26u, 0x10000u + 6u}) v.push_back(x);
    return v;
  }();
  return u;
}

// The sets, written from the identifier tables.
const Ids kRsa = Union({Range(4, 6), {11}, Range(121, 124), Range(126, 129)});
// The curves run without a gap; the Brainpool ones are the upper part, 38 to 51.
const Ids kEc = Range(18, 51);
const Ids kEdDsa = {201, 202};
const Ids kXdh = {203, 204};
const Ids kDes = {1, 2, 3, 91};
const Ids kAes = {7, 8, 9};

// expected is the complete set for fn: an id of the universe that is not listed must give false,
// so a new identifier has to be added to every row that accepts it.
struct ClassRow {
  const char *name;
  std::function<bool(uint32_t)> fn;
  Ids expected;
};

TEST(AlgClassify, EveryRoutineMatchesItsSetExactly) {
  // Hash and key identifiers are separate number spaces that overlap. 4 is both a SHA-2 hash and
  // an RSA key, so an id has a meaning only together with the routine it is passed to.
  const std::vector<ClassRow> rows = {
      {"IsHashAlg", IsHashAlg, Range(1, 11)},
      {"IsSha2Hash", IsSha2Hash, Range(4, 7)},
      {"IsSha3Hash", IsSha3Hash, Range(8, 11)},
      {"IsIdentityHash", IsIdentityHash, {255}},
      {"IsHmacAlg", IsHmacAlg, Range(92, 101)},
      {"IsCmacAlg", IsCmacAlg, {250, 251}},
      {"IsDesFamilyAlg", IsDesFamilyAlg, kDes},
      {"Is3DesAlg", Is3DesAlg, {2, 3}},
      {"IsAesAlg", IsAesAlg, kAes},
      {"IsSymmetricAlg", IsSymmetricAlg, {1, 2, 3, 7, 8, 9, 10, 91}},
      {"IsRsaAlg", IsRsaAlg, kRsa},
      {"IsRsaPublicAlg", IsRsaPublicAlg, Public(kRsa)},
      {"IsBrainpoolAlg", IsBrainpoolAlg, Range(38, 51)},
      {"IsEcAlg", IsEcAlg, kEc},
      {"IsBrainpoolPublicAlg", IsBrainpoolPublicAlg, Range(0x80000026u, 0x80000033u)},
      {"IsEcPublicAlg", IsEcPublicAlg, Range(0x80000012u, 0x80000033u)},
      {"IsEdDsaAlg", IsEdDsaAlg, kEdDsa},
      {"IsXdhAlg", IsXdhAlg, kXdh},
      {"IsEdXAlg", IsEdXAlg, Range(201, 204)},
      {"IsEdDsaPublicAlg", IsEdDsaPublicAlg, {0x800000C9u, 0x800000CAu}},
      {"IsXdhPublicAlg", IsXdhPublicAlg, {0x800000CBu, 0x800000CCu}},
      {"IsEdDsaKeyAlg", IsEdDsaKeyAlg, Union({kEdDsa, Public(kEdDsa)})},
      {"IsEdXPublicAlg", IsEdXPublicAlg, Public(Range(201, 204))},
      {"IsEcOrEdXAlg", IsEcOrEdXAlg, Union({kEc, Range(201, 204)})},
      {"IsEcOrEdDsaPublicAlg", IsEcOrEdDsaPublicAlg, Union({Public(kEc), Public(kEdDsa)})},
      {"IsRsaPubKeyObject", IsRsaPubKeyObject, {351, 353}},
      {"IsEdXPubKeyObject", IsEdXPubKeyObject, {354, 355}},
      {"IsNonRsaPubKeyObject", IsNonRsaPubKeyObject, {352, 354, 355}},
      {"IsPubKeyObject", IsPubKeyObject, Range(350, 355)},
      {"IsAsymSignAlg", IsAsymSignAlg, Union({kEc, kRsa, kEdDsa})},
      {"IsAsymSignPublicAlg", IsAsymSignPublicAlg, Public(Union({kRsa, kEc, kEdDsa}))},
      {"IsSignatureAlg", IsSignatureAlg, Union({kEc, kRsa, kEdDsa, Public(Union({kRsa, kEc, kEdDsa}))})},
      {"IsRsaEcOrXdhAlg", IsRsaEcOrXdhAlg, Union({kRsa, kEc, kXdh})},
      {"IsAsymPrivateAlg", IsAsymPrivateAlg, Union({kRsa, kEc, kEdDsa, kXdh})},
      {"IsRsaFamilyAlg", IsRsaFamilyAlg, Union({kRsa, Public(kRsa), {351, 353}})},
      {"IsEcFamilyAlg", IsEcFamilyAlg, Union({kEc, Public(kEc), {352}})},
      {"IsEdXFamilyAlg", IsEdXFamilyAlg, Union({Range(201, 204), Public(Range(201, 204)), {354, 355}})},
      {"IsEllipticFamilyAlg", IsEllipticFamilyAlg,
       Union({kEc, Public(kEc), {352}, Range(201, 204), Public(Range(201, 204)), {354, 355}})},
  };
  for (const ClassRow &row : rows) {
    // Tries the expected ids directly, so that a member lying outside the universe would still be
    // tested. The second loop then checks both answers over the whole universe.
    for (uint32_t id : row.expected) EXPECT_TRUE(row.fn(id)) << row.name << " id=0x" << std::hex << id;
    for (uint32_t id : Universe()) {
      EXPECT_EQ(row.fn(id), row.expected.count(id) == 1) << row.name << " id=0x" << std::hex << id;
    }
  }
}

// The classifiers tell the two forms apart, but the length routine ignores the public bit: 26 and
// 0x8000001A both have 24 bytes.
TEST(AlgClassify, PublicFormOfCurveIsPublicOnly) {
  EXPECT_TRUE(IsEcPublicAlg(ALG_PUBLIC(26)));
  EXPECT_FALSE(IsEcPublicAlg(26));
  EXPECT_FALSE(IsEcAlg(ALG_PUBLIC(26)));
  EXPECT_EQ(GetEcFieldLength(ALG_PUBLIC(26)), 24u);
}

TEST(AlgClassify, PaddingCodesAndTheirAlgorithms) {
  for (uint32_t p = 0; p < 20; ++p) EXPECT_EQ(IsRsaPaddingCode(p), p == 0 || p == 4 || p == 5 || p == 6) << p;
  // The accepted paddings depend on the kind of key. AES (7) takes 2 but not 3, and RSA (6) takes
  // 4 but not 1 or 7. Padding 0 does not make other kinds valid: an HMAC, a curve and the public
  // form of an AES id are refused with it.
  struct Row {
    uint32_t alg, padding;
    bool valid;
  } rows[] = {
      {352, 4, false},  // an EC public-key object is not RSA
      {351, 5, true},
      {353, 6, true},
      {7, 3, false},
      {7, 2, true},
      {10, 1, true},
      {91, 0, true},
      {ALG_PUBLIC(6), 6, true},
      {6, 4, true},
      {6, 1, false},
      {6, 7, false},
      {92, 0, false},
      {26, 0, false},
      {ALG_PUBLIC(7), 0, false},
  };
  for (const Row &r : rows) EXPECT_EQ(IsPaddingValidForAlg(r.alg, r.padding), r.valid) << r.alg << "/" << r.padding;
}

TEST(AlgClassify, RsaSignPaddingOnTheWire) {
  // Padding 0 is a real choice and maps to 1, which leaves 0 free as the answer for a code that
  // has no mapping.
  std::map<uint32_t, uint32_t> expected = {{0, 1}, {4, 2}, {5, 3}, {6, 4}};
  for (uint32_t p : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 99u, 0xFFFFFFFFu}) {
    // The count check comes first because operator[] would insert an entry for a missing code.
    uint32_t want = expected.count(p) ? expected[p] : 0;
    EXPECT_EQ(MapRsaSignPadding(p), want) << p;
  }
}

TEST(AlgClassify, BlobTypeNames) {
  // The index is the blob type, so the order is part of the test.
  const char *names[] = {"Unknown",
                         "PRIVATEKEY_BLOB",
                         "PUBLICKEY_BLOB",
                         "SIMPLE_BLOB_PKCS1",
                         "PLAINTEXTKEY_BLOB",
                         "RAW_BLOB",
                         "HOTP_BLOB",
                         "SIMPLE_BLOB_OAEP",
                         "PUBLICKEY_BLOB_X509",
                         "SYM_WRAPPED_KEY_BLOB",
                         "OPAQUE_BLOB",
                         "PUBLICKEY_BLOB_HSM",
                         "PUBLICKEY_RSA_PARTS_HSM",
                         "PRIVATEKEY_BLOB_P8",
                         "PRIVATEKEY_BLOB_STRICT",
                         "SYM_WRAPPED_KEY_BLOB_P11"};
  for (uint32_t t = 0; t < 16; ++t) EXPECT_STREQ(GetBlobTypeName(t), names[t]) << t;
  // From 16 on the answer is the same text as for type 0, so callers get a printable string for a
  // bad type too.
  for (uint32_t t : {16u, 17u, 255u, 0x80000001u, 0xFFFFFFFFu}) EXPECT_STREQ(GetBlobTypeName(t), "Unknown") << t;
}

// ---- Sizes ------------------------------------------------------------------------------------------

using Sizes = std::map<uint32_t, uint32_t>;

// Gives the public form of each id the same length as the private one. The loop walks the source
// map, not the copy that it adds to.
Sizes WithPublic(const Sizes &s) {
  Sizes out = s;
  for (auto [id, len] : s) out[id | 0x80000000u] = len;
  return out;
}

// Lengths are in bytes. For DES they include the parity bits: 8 for one key, 16 for two and 24 for
// three. DESX also has 24, an 8-byte key and two 8-byte whitening values.
const Sizes kDesLen = {{1, 8}, {2, 16}, {3, 24}, {91, 24}};
const Sizes kAesLen = {{7, 16}, {8, 24}, {9, 32}};
const Sizes kArc4Len = {{10, 16}};
// The length is that of the modulus in bytes: 121 is RSA with 1152 bits, so 1152 / 8 = 144.
const Sizes kRsaLen = {{4, 64},    {5, 128},  {6, 256},  {11, 512},  {121, 144}, {122, 176},
                       {123, 248}, {124, 1024}, {126, 288}, {127, 320}, {128, 352}, {129, 384}};
const Sizes kEdXLen = {{201, 32}, {203, 32}, {202, 56}, {204, 56}};
const Sizes kHmacLen = {{92, 16}, {93, 20}, {94, 32}, {95, 48}, {96, 64},
                        {97, 28}, {98, 28}, {99, 32}, {100, 48}, {101, 64}};

// The table is written by length and turned round into id to length. Sizes that are not whole
// bytes are rounded up: a 239-bit field takes 30 bytes and a 521-bit field 66.
Sizes EcFieldLengths() {
  const std::pair<uint32_t, std::vector<uint32_t>> table[] = {
      {14, {18, 19}},
      {16, {20, 21}},
      {20, {22, 23, 24, 38, 39}},
      {24, {25, 26, 33, 34, 40, 41}},
      {28, {27, 28, 42, 43}},
      {30, {35, 36, 37}},
      {32, {29, 30, 44, 45}},
      {40, {46, 47}},
      {48, {31, 48, 49}},
      {64, {50, 51}},
      {66, {32}},
  };
  Sizes s;
  for (const auto &[len, curves] : table)
    for (uint32_t c : curves) s[c] = len;
  return s;
}

// An id that is missing from expected must give 0, which is how these routines report an
// identifier they do not cover.
struct SizeRow {
  const char *name;
  std::function<uint32_t(uint32_t)> fn;
  Sizes expected;
};

TEST(AlgSizes, EveryRoutineGivesItsTableAndZeroElsewhere) {
  Sizes ec = EcFieldLengths();
  // 51 - 18 + 1 = 34. A curve left out of the table, or listed twice in place of another, would
  // make the map smaller.
  ASSERT_EQ(ec.size(), 34u);  // every curve 18 to 51 has a length

  // GetAlgKeyLength: every key table, the asymmetric ones with their public forms.
  Sizes key_len;
  // The parts share no id, so no assignment replaces an earlier one: DES has 1 to 3, RSA 4 to 6,
  // AES 7 to 9, ARC4 10 and RSA again 11.
  for (const Sizes &part : {WithPublic(ec), WithPublic(kRsaLen), kHmacLen, WithPublic(kEdXLen), kDesLen,
                            kAesLen, kArc4Len}) {
    for (auto [id, len] : part) key_len[id] = len;
  }
  Sizes cipher_block = {{1, 8}, {2, 8}, {3, 8}, {91, 8}, {10, 8}, {7, 16}, {8, 16}, {9, 16}};
  // Differs from the cipher table in two ways: ARC4 (10) has no entry, and the CMAC ids 250 and
  // 251 join with the block lengths of AES and DES.
  Sizes mac_block = {{1, 8}, {2, 8}, {3, 8}, {91, 8}, {251, 8}, {7, 16}, {8, 16}, {9, 16}, {250, 16}};
  Sizes mac_len = mac_block;
  // The MAC of a block cipher is as long as its block, and that of an HMAC as long as its digest.
  // insert would keep an existing entry, but the two tables have no id in common.
  mac_len.insert(kHmacLen.begin(), kHmacLen.end());
  // Id 3 is the MD5 and SHA-1 pair, so its length is 16 + 20 = 36.
  Sizes hash = {{1, 16}, {2, 20}, {3, 36}, {4, 32}, {5, 48}, {6, 64},
                {7, 28}, {8, 28}, {9, 32}, {10, 48}, {11, 64}};

  const std::vector<SizeRow> rows = {
      {"GetDesKeyLength", GetDesKeyLength, kDesLen},
      {"GetAesKeyLength", GetAesKeyLength, kAesLen},
      {"GetArc4KeyLength", GetArc4KeyLength, kArc4Len},
      {"GetRsaModulusLength", GetRsaModulusLength, WithPublic(kRsaLen)},
      {"GetEdXKeyLength", GetEdXKeyLength, WithPublic(kEdXLen)},
      {"GetEcFieldLength", GetEcFieldLength, WithPublic(ec)},
      {"GetHmacDigestLength", GetHmacDigestLength, kHmacLen},
      {"GetCipherBlockLength", GetCipherBlockLength, cipher_block},
      {"GetMacBlockLength", GetMacBlockLength, mac_block},
      {"GetMacLength", GetMacLength, mac_len},
      {"GetHashSize", GetHashSize, hash},
      {"GetAlgKeyLength", GetAlgKeyLength, key_len},
  };
  for (const SizeRow &row : rows) {
    // Checks the listed ids directly first; the walk over the universe then demands 0 for the ids
    // without an entry.
    for (auto [id, len] : row.expected) EXPECT_EQ(row.fn(id), len) << row.name << " id=0x" << std::hex << id;
    for (uint32_t id : Universe()) {
      auto it = row.expected.find(id);
      EXPECT_EQ(row.fn(id), it == row.expected.end() ? 0u : it->second) << row.name << " id=0x" << std::hex << id;
    }
  }
}

TEST(AlgSizes, Arc4AndIdentityQuirks) {
  EXPECT_EQ(GetAlgKeyLength(ALG_ARC4), 16u);
  EXPECT_EQ(GetMacLength(ALG_ARC4), 0u);
  EXPECT_EQ(GetCipherBlockLength(ALG_ARC4), 8u);
  // The identity function has no digest length of its own. Unknown hashes give 0 as well, so a
  // caller has to use IsIdentityHash to tell them apart.
  EXPECT_EQ(GetHashSize(ALG_IDENTITY_FUNC), 0u);
  EXPECT_TRUE(IsIdentityHash(ALG_IDENTITY_FUNC));
}

// The named constants carry the identifiers of the tables.
TEST(AlgConstants, NamesMatchTheirIdentifiers) {
  EXPECT_EQ(ALG_PUBLIC(ALG_ECC_SECP192R1), 0x8000001Au);
  // Two standards name the same curve, so both constants must carry one identifier.
  EXPECT_EQ(ALG_ECC_X9_62_PRIME192V1, ALG_ECC_SECP192R1);
  EXPECT_EQ(ALG_ECC_X9_62_PRIME256V1, ALG_ECC_SECP256R1);
  EXPECT_EQ(GetEcFieldLength(ALG_ECC_SECP521R1), 66u);
  EXPECT_EQ(GetEcFieldLength(ALG_ECC_BRAINPOOL_P512T1), 64u);
  EXPECT_EQ(GetRsaModulusLength(ALG_RSA_8192), 1024u);
  EXPECT_EQ(GetRsaModulusLength(ALG_RSA_3072), 384u);
  EXPECT_EQ(GetHmacDigestLength(ALG_HMAC_SHA3_512), 64u);
  EXPECT_EQ(GetHmacDigestLength(ALG_HMAC_SHA2_224), 28u);
  EXPECT_EQ(GetMacBlockLength(ALG_CMAC_AES), 16u);
  EXPECT_EQ(GetMacBlockLength(ALG_CMAC_DES), 8u);
  EXPECT_EQ(GetHashSize(ALG_SSL3_SHA_MD5), 36u);
  EXPECT_EQ(GetHashSize(ALG_SHA2_224), 28u);
  EXPECT_EQ(GetHashSize(ALG_SHA3_224), 28u);
  EXPECT_EQ(GetEdXKeyLength(ALG_EC_X448), 56u);
  EXPECT_EQ(GetDesKeyLength(ALG_DESX), 24u);
  EXPECT_TRUE(IsEdXPubKeyObject(ALG_OBJ_EDDSA_PUBKEY));
  EXPECT_TRUE(IsEdXPubKeyObject(ALG_OBJ_XDH_PUBKEY));
  EXPECT_TRUE(IsRsaPubKeyObject(ALG_OBJ_SPKI_RSA_PUBKEY));
  EXPECT_TRUE(IsPubKeyObject(ALG_OBJ_PUBKEY));
}

}  // namespace
