// SPB identifiers: parsing, map names, object names and the identity of certificates. All local.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "crypto_test_support.h"
#include "qelvolib.h"
#include "spb/spb_id.h"

namespace {

using qelvo::SPB_ID_PARSE;

// One case of the parse table. Rows that give just an id and a result leave the other members null
// or zero, which is enough because the test returns before reading them when a refusal is
// expected.
struct ParseRow {
  const char *id;
  int32_t rv;
  int32_t kind;
  const char *map_name;  // null: not checked
  const char *ispb, *domain, *ca, *sn, *user;
};

// The MD5 of "1A" and the serial "3F" zero-padded to 32 characters, as `openssl md5` gives it.
constexpr const char *k1A3F = "D5B5F59B18BB30FD3F43CF972A1D1ED9";
constexpr const char *kSn3F = "0000000000000000000000000000003F";

class SpbIdParse : public ::testing::TestWithParam<ParseRow> {};

TEST_P(SpbIdParse, GivesTheFieldsAndMapName) {
  const ParseRow &row = GetParam();
  SPB_ID_PARSE p;
  // Filling the struct with 0x5A ('Z') first means that a field the parser forgets to set shows up
  // as junk instead of passing for an empty string.
  memset(&p, 0x5A, sizeof p);
  ASSERT_EQ(qelvo::ParseSPBId(row.id, &p), row.rv);
  if (row.rv != 0) return;
  EXPECT_EQ(p.kind, row.kind);
  if (row.map_name) {
    EXPECT_STREQ(p.map_name, row.map_name);
  }
  EXPECT_STREQ(p.ispb, row.ispb);
  EXPECT_STREQ(p.domain, row.domain);
  EXPECT_STREQ(p.ca, row.ca);
  EXPECT_STREQ(p.sn, row.sn);
  EXPECT_STREQ(p.user, row.user);
}

// The rows keep bare c_str() pointers, so these strings need static lifetime: the tests read them
// long after the table is built. The length is 13 characters up to the '@' plus 39.
const std::string k52 = "op1/11223344@" + std::string(39, 'A');  // 52 characters, bad domain
const std::string k53 = std::string(53, '1');
// The user prefix is tried on both sides of its limit: 16 characters are accepted, 17 refused.
const std::string kUser16 = std::string(16, 'u') + "/11223344";
const std::string kUser17 = std::string(17, 'u') + "/11223344";
// The serial is tried on both sides of its limit too: 32 hex digits fill it without padding, 33
// are refused.
const std::string kSn32 = "1a@" + std::string(32, 'f');
const std::string kSn33 = "1a@" + std::string(33, 'f');
// The user prefix stays readable in front of the digest and is not hashed with the CA and serial.
const std::string kOp1Hash = std::string("op1/") + k1A3F;
const std::string kF32(32, 'F');
const std::string kU16(16, 'u');

// Case is treated differently by field: "op1/11223344@spb01" yields the domain "SPB01" but keeps
// "spb01" in the map name. A trailing '@' is legal, gives an empty domain and stays in the map
// name. A five-character domain passes while the six of "ABCDEF" do not. Without an '@', eight
// digits are required, so "1A" alone is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SpbIdParse,
    ::testing::Values(
        ParseRow{"11223344", 0, 1, "11223344", "11223344", "", "", "", ""},
        ParseRow{"op1/11223344", 0, 1, "op1/11223344", "11223344", "", "", "", "op1"},
        ParseRow{"op1/11223344@spb01", 0, 1, "op1/11223344@spb01", "11223344", "SPB01", "", "", "op1"},
        ParseRow{"11223344@", 0, 1, "11223344@", "11223344", "", "", "", ""},
        ParseRow{"11223344@ABCDEF", D_INVALID_SPB_ID},
        ParseRow{"11223344@AB-1", D_INVALID_SPB_ID},
        ParseRow{"1a@3f", 0, 2, k1A3F, "", "", "1A", kSn3F, ""},
        ParseRow{"op1/1a@3f", 0, 2, kOp1Hash.c_str(), "", "", "1A", kSn3F, "op1"},
        ParseRow{"1A", D_INVALID_SPB_ID},
        ParseRow{"1G@3F", D_INVALID_SPB_ID},
        ParseRow{"1A@3G", D_INVALID_SPB_ID},
        ParseRow{kSn32.c_str(), 0, 2, nullptr, "", "", "1A", kF32.c_str(), ""},
        ParseRow{kSn33.c_str(), D_INVALID_SPB_ID},
        ParseRow{"1122334", D_INVALID_SPB_ID},
        ParseRow{"1122334A", D_INVALID_SPB_ID},
        ParseRow{"112@3344", D_INVALID_SPB_ID},
        ParseRow{"", D_INVALID_SPB_ID},
        ParseRow{kUser16.c_str(), 0, 1, kUser16.c_str(), "11223344", "", "", "", kU16.c_str()},
        ParseRow{kUser17.c_str(), D_INVALID_SPB_ID},
        ParseRow{k52.c_str(), D_INVALID_SPB_ID},
        ParseRow{k53.c_str(), D_INVALID_SPB_ID}));

// Checks the constant against an independent MD5, then the library against both. The hashed text
// is the upper-case CA followed directly by the padded serial, 2 + 32 = 34 characters with no '@';
// printf adds no newline that would change the digest.
TEST(SpbId, MapNameOfCaSnIsTheMd5ThatOpensslComputes) {
  std::string out;
  ASSERT_EQ(crypto_test::Shell("printf '1A0000000000000000000000000000003F' | openssl md5 -r", &out), 0);
  // With -r the digest comes first on the line, in lower case, hence the cut to 32 characters and
  // the upper-casing before the comparison.
  std::string hex = out.substr(0, 32);
  for (char &c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(hex, k1A3F);
  char name[50];
  ASSERT_EQ(qelvo::SpbIdToMapName("1a@3F", name, sizeof name), 0);
  EXPECT_EQ(hex, name);
  EXPECT_EQ(qelvo::SpbIdToMapName("1a", name, sizeof name), D_INVALID_SPB_ID);
}

TEST(SpbId, ZeroPadAndNameHelpers) {
  char out[33];
  // An empty id is valid and becomes all zeros; the buffer holds 32 characters and the terminator.
  EXPECT_EQ(qelvo::ZeroPadId32("", out), 0);
  EXPECT_EQ(std::string(out), std::string(32, '0'));
  EXPECT_EQ(qelvo::ZeroPadId32(std::string(33, '1').c_str(), out), D_INVALID_SPB_ID);

  char name[50];
  qelvo::BuildSpbObjectId("op1", "11223344", "SPB01", name);
  EXPECT_STREQ(name, "op1/11223344@SPB01");
  qelvo::BuildSpbObjectId(nullptr, "11223344", "", name);
  EXPECT_STREQ(name, "11223344");
  qelvo::JoinUserPrefix("op1", "key", name);
  EXPECT_STREQ(name, "op1/key");
  // A name that already carries a user prefix keeps it, and an empty name stays empty instead of
  // turning into a bare "op1/".
  qelvo::JoinUserPrefix("op1", "bob/key", name);
  EXPECT_STREQ(name, "bob/key");
  qelvo::JoinUserPrefix("op1", "", name);
  EXPECT_STREQ(name, "");
  qelvo::JoinUserPrefix(nullptr, "key", name);
  EXPECT_STREQ(name, "key");
  // "op1/" and 60 characters make 64, which is cut to 49 so that the terminator still fits in the
  // 50-byte buffer.
  qelvo::JoinUserPrefix("op1", std::string(60, 'k').c_str(), name);
  EXPECT_EQ(strlen(name), 49u);

  SPB_ID_PARSE p;
  ASSERT_EQ(qelvo::ParseSPBId("11223344@SPB01", &p), 0);
  // The lookup name joins ISPB and domain with '_', as object names do, not with the '@' of the
  // identifier.
  qelvo::SpbLookupName(p, name);
  EXPECT_STREQ(name, "11223344_SPB01");
}

TEST(SpbId, ObjectNamesCarryTypeIspbDomainAndUtcTime) {
  char name[50];
  // The clock is read on both sides of the call, so the test holds even if a second ticks over in
  // between.
  const time_t before = time(nullptr);
  ASSERT_EQ(DSPBCalculateObjectId("11223344", nullptr, 1, name, 0), 0);
  const time_t after = time(nullptr);
  std::smatch m;
  // The match results point into this string, so it must outlive them.
  std::string text = name;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("k_11223344__([0-9]{14})"))) << text;
  struct tm lo {}, hi {};
  gmtime_r(&before, &lo);
  gmtime_r(&after, &hi);
  char lo_text[15], hi_text[15];
  strftime(lo_text, sizeof lo_text, "%Y%m%d%H%M%S", &lo);
  strftime(hi_text, sizeof hi_text, "%Y%m%d%H%M%S", &hi);
  // Both texts are 14 digits with the largest unit first, so comparing them as strings orders them
  // by time.
  EXPECT_GE(m[1].str(), lo_text);
  EXPECT_LE(m[1].str(), hi_text);

  ASSERT_EQ(DSPBCalculateObjectId("11223344", "SPB01", 2, name, 0), 0);
  EXPECT_TRUE(std::regex_match(std::string(name), std::regex("c_11223344_SPB01_[0-9]{14}"))) << name;
  ASSERT_TRUE(qelvo::BuildSpbObjectName("op1", "11223344", "SPB01", 1, name));
  EXPECT_TRUE(std::regex_match(std::string(name), std::regex("op1/k_11223344_SPB01_[0-9]{14}"))) << name;
  // The longest name with a five-character domain: 16 + 1 + 2 + 8 + 1 + 5 + 1 + 14 = 48
  // characters, one below the limit.
  ASSERT_TRUE(qelvo::BuildSpbObjectName(std::string(16, 'u').c_str(), "11223344", "SPB01", 1, name));
  EXPECT_EQ(strlen(name), 48u);
  // Two more domain characters put 36 in front of the time, so 13 of its 14 digits fit within 49.
  // The expected digits are taken from the name itself because the time is not known in advance.
  ASSERT_TRUE(qelvo::BuildSpbObjectName(std::string(16, 'u').c_str(), "11223344", "SPB0123", 1, name));
  EXPECT_EQ(std::string(name), std::string(16, 'u') + "/k_11223344_SPB0123_" + std::string(name).substr(36, 13));

  EXPECT_EQ(DSPBCalculateObjectId("11223344", nullptr, 0, name, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSPBCalculateObjectId("11223344", nullptr, 3, name, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSPBCalculateObjectId("11223344", nullptr, 1, nullptr, 0), D_INVALID_PARAM);
}

// A self-signed certificate with the given subject and issuer units (issuer name set apart from the
// subject) and, when given, a 20-byte authority key identifier.
struct Cert {
  // Owned by this struct. A copy would free it twice, so MakeCert fills a Cert in place.
  X509 *x = nullptr;
  ~Cert() { X509_free(x); }
};

void MakeCert(Cert *c, const std::vector<std::string> &subject_units, const std::vector<std::string> &issuer_units,
              const std::vector<uint8_t> &akid = {}) {
  // Created once and shared by the certificates made here; X509_set_pubkey does not take over the
  // caller's reference.
  static EVP_PKEY *key = EVP_EC_gen("P-256");
  c->x = X509_new();
  // The value 2 encodes X.509 version 3, which extensions require.
  X509_set_version(c->x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c->x), 0x3F);
  X509_gmtime_adj(X509_getm_notBefore(c->x), 0);
  X509_gmtime_adj(X509_getm_notAfter(c->x), 3600);
  X509_NAME *subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("p"), -1, -1, 0);
  // Position -1 with set 0 appends each unit as a separate entry, so the order of the vector is
  // the order in the name.
  for (const std::string &u : subject_units)
    X509_NAME_add_entry_by_txt(subject, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(u.c_str()), -1, -1, 0);
  X509_NAME *issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("ca"), -1, -1, 0);
  for (const std::string &u : issuer_units)
    X509_NAME_add_entry_by_txt(issuer, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(u.c_str()), -1, -1, 0);
  // The setters copy the names, which is why both are freed here afterwards.
  X509_set_subject_name(c->x, subject);
  X509_set_issuer_name(c->x, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  X509_set_pubkey(c->x, key);
  if (!akid.empty()) {
    AUTHORITY_KEYID *ak = AUTHORITY_KEYID_new();
    // Belongs to ak from here on and is released with it.
    ak->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(ak->keyid, akid.data(), static_cast<int>(akid.size()));
    X509_add1_ext_i2d(c->x, NID_authority_key_identifier, ak, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(ak);
  }
  // Signing comes last because the signature covers the names, key and extension set above.
  X509_sign(c->x, key, EVP_sha256());
}

TEST(SpbId, CertificateIdentityAndCaCode) {
  const auto row4 = qelvo_test::FromHex("fbd1deeaba691d151fbe2c64b5583c5b1003e9fd");
  const auto row1 = qelvo_test::FromHex("dd08597e4e161d23d25482bd5c548764c3fa033f");
  const auto other = qelvo_test::FromHex("00112233445566778899aabbccddeeff00112233");
  struct Row {
    std::vector<std::string> subject, issuer;
    std::vector<uint8_t> akid;
    std::string ispb;
    int32_t kind;
    uint8_t ca;
  };
  // A "CSPB-" issuer unit takes precedence over the key identifier: the row with "CSPB-7" and row1
  // gives 7, not 1. With neither a matching unit nor a recognised identifier, the code is 0x17.
  // Units that do not fit, such as "Sales", are passed over for a later one.
  const Row rows[] = {
      {{"ISPB-11223344"}, {"CSPB-4"}, {}, "11223344", 1, 4},
      {{"ISPB-11223344"}, {}, {}, "11223344", 1, 0x17},
      {{"ISPB-11223344"}, {}, row4, "11223344", 1, 0x17},  // the key identifier counts for kind 2 only
      {{"Sales", "11223344"}, {}, row4, "11223344", 2, 4},
      {{"11223344"}, {}, row1, "11223344", 2, 1},
      {{"11223344"}, {}, other, "11223344", 2, 0x17},
      {{"11223344"}, {"X", "CSPB-7"}, row1, "11223344", 2, 7},
      {{"ISPB-1122334X", "11223344"}, {}, {}, "11223344", 2, 0x17},  // no digits after ISPB-: not kind 1
      {{"ISPB-112233445566"}, {}, {}, "11223344", 1, 0x17},          // eight digits are read
      {{"1122334"}, {}, {}, "", 0, 0},
  };
  for (const Row &r : rows) {
    Cert c;
    MakeCert(&c, r.subject, r.issuer, r.akid);
    int32_t kind = 0;
    EXPECT_EQ(qelvo::GetCertSPBId(c.x, &kind), r.ispb) << r.subject[0];
    // Without an ISPB there is no identity to classify, so kind and CA code are not compared.
    if (r.ispb.empty()) continue;
    EXPECT_EQ(kind, r.kind) << r.subject[0];
    EXPECT_EQ(qelvo::GetCertSPBCaCode(kind, c.x), r.ca) << r.subject[0];
  }
}

TEST(SpbId, TextTests) {
  // Empty text passes the hex and digit tests, so a caller that needs content has to check the
  // length itself.
  EXPECT_TRUE(qelvo::IsHexString(""));
  EXPECT_TRUE(qelvo::IsHexString("09afAF"));
  EXPECT_FALSE(qelvo::IsHexString("0g"));
  EXPECT_TRUE(qelvo::IsDigitString(""));
  EXPECT_FALSE(qelvo::IsDigitString("1a"));
  EXPECT_TRUE(qelvo::IsAlnumString("Ab1"));
  EXPECT_FALSE(qelvo::IsAlnumString("A_1"));
  char text[] = "abc@d";
  // The count limits the change to the first three characters; the 'd' after the '@' keeps its
  // case.
  qelvo::StrToUpper(text, 3);
  EXPECT_STREQ(text, "ABC@d");
}

}  // namespace
