// Log name tables, the log's name look-ups, and firmware version texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "alg/alg_names.h"
#include "alg/firmware.h"

using namespace qelvo;

namespace {

using Rows = std::vector<std::pair<std::string, uint32_t>>;

// Copies the rows into strings, so that the comparison goes by text and order and not by the
// address of the name.
Rows TableRows(const AlgNameRow *rows, size_t count) {
  Rows out;
  for (size_t i = 0; i < count; ++i) out.emplace_back(rows[i].name, rows[i].id);
  return out;
}

// The comparison covers order and length as well as content, so a row moved or added in the table
// has to be changed here too.
TEST(AlgNames, HashTableInItsOrder) {
  size_t count = 0;
  const AlgNameRow *rows = HashAlgNameTable(&count);
  Rows expected = {{"identity-func", 255}, {"md5", 1},       {"sha1", 2},      {"sha224", 7},
                   {"sha256", 4},          {"sha384", 5},    {"sha512", 6},    {"sha3-224", 8},
                   {"sha3-256", 9},        {"sha3-384", 10}, {"sha3-512", 11}};
  EXPECT_EQ(TableRows(rows, count), expected);
}

TEST(AlgNames, KeyTableInItsOrder) {
  size_t count = 0;
  const AlgNameRow *rows = KeyAlgNameTable(&count);
  Rows expected = {{"des", 1},          {"desx", 91},        {"3des112", 2},       {"3des168", 3},
                   {"aes128", 7},       {"aes192", 8},       {"aes256", 9},        {"arc4", 10},
                   {"rsa512", 4},       {"rsa1024", 5},      {"rsa1152", 121},     {"rsa1408", 122},
                   {"rsa1984", 123},    {"rsa2048", 6},      {"rsa4096", 11},      {"rsa8192", 124},
                   {"rsa2304", 126},    {"rsa2560", 127},    {"rsa2816", 128},     {"rsa3072", 129}};
  const char *sec2[] = {"secp112r1", "secp112r2", "secp128r1", "secp128r2", "secp160k1",
                        "secp160r1", "secp160r2", "secp192k1", "secp192r1", "secp224k1",
                        "secp224r1", "secp256k1", "secp256r1", "secp384r1", "secp521r1"};
  // The names follow the ids from 18 to 32 without a gap: index 8 is secp192r1 with id 26, and
  // index 12 is secp256r1 with id 30.
  for (uint32_t i = 0; i < 15; ++i) expected.emplace_back(std::string("ecc_") + sec2[i], 18 + i);
  // Ids 26 and 30 appear a second time under their X9.62 names. These rows must stay behind the
  // secp ones, because the look-up by id returns the first match.
  expected.emplace_back("ecc_x9_62_prime192v1", 26);
  const char *x962[] = {"prime192v2", "prime192v3", "prime239v1", "prime239v2", "prime239v3"};
  for (uint32_t i = 0; i < 5; ++i) expected.emplace_back(std::string("ecc_x9_62_") + x962[i], 33 + i);
  expected.emplace_back("ecc_x9_62_prime256v1", 30);
  for (auto &r : Rows{{"ec_Ed25519", 201}, {"ec_Ed448", 202}, {"ec_X25519", 203}, {"ec_X448", 204}})
    expected.push_back(r);
  // Guards the list built above: 20 + 15 + 1 + 5 + 1 + 4 = 46 rows.
  ASSERT_EQ(expected.size(), 46u);
  EXPECT_EQ(TableRows(rows, count), expected);
  // Strictly less, so that the terminating NUL still fits into a buffer of ALG_NAME_MAX characters
  // like the one the log look-ups write to.
  for (size_t i = 0; i < count; ++i) EXPECT_LT(std::strlen(rows[i].name), size_t{ALG_NAME_MAX});
}

TEST(AlgNames, FirstRowWinsAndOthersHaveNoName) {
  EXPECT_STREQ(FindKeyAlgName(26), "ecc_secp192r1");
  EXPECT_STREQ(FindKeyAlgName(30), "ecc_secp256r1");
  EXPECT_STREQ(FindKeyAlgName(1), "des");
  EXPECT_STREQ(FindHashAlgName(1), "md5");
  EXPECT_STREQ(FindHashAlgName(255), "identity-func");
  // The Brainpool curves 38 and 51 are valid algorithms without a row here. The public bit is not
  // stripped either, so the public form of a named key has no name.
  for (uint32_t id : {0u, 12u, 38u, 51u, 92u, 250u, 255u, 350u, ALG_PUBLIC(6), ALG_PUBLIC(26)})
    EXPECT_EQ(FindKeyAlgName(id), nullptr) << id;
  for (uint32_t id : {0u, 3u, 12u, 92u}) EXPECT_EQ(FindHashAlgName(id), nullptr) << id;
}

// The log's look-ups copy a name only when a line of that level would be written.
TEST(AlgNames, LogLookupsFollowTheLogLevel) {
  char buf[ALG_NAME_MAX];
  std::string log = ::testing::TempDir() + "alg_names.log";

  qelvo::ConfigureLog(log.c_str(), qelvo::kLogOff, false);
  std::strcpy(buf, "unchanged");
  // The look-up returns the caller's buffer even when it copies nothing, so the call can stand
  // directly among the arguments of a log line.
  EXPECT_EQ(qelvo::KeyAlgName(6, buf, qelvo::kLogDebug), buf);
  EXPECT_STREQ(buf, "unchanged");
  EXPECT_STREQ(qelvo::HashAlgName(4, buf, qelvo::kLogError), "unchanged");

  qelvo::ConfigureLog(log.c_str(), qelvo::kLogError, false);
  // At the error level a debug look-up must leave the buffer alone, while an error look-up fills
  // it.
  EXPECT_STREQ(qelvo::HashAlgName(4, buf, qelvo::kLogDebug), "unchanged");
  EXPECT_STREQ(qelvo::HashAlgName(4, buf, qelvo::kLogError), "sha256");

  qelvo::ConfigureLog(log.c_str(), qelvo::kLogDebug, false);
  EXPECT_STREQ(qelvo::KeyAlgName(30, buf, qelvo::kLogDebug), "ecc_secp256r1");
  // An id without a name empties the buffer, so the name from the line before cannot appear again.
  // The public bit makes the value negative as a signed number, hence the cast.
  EXPECT_STREQ(qelvo::KeyAlgName(static_cast<int32_t>(ALG_PUBLIC(30)), buf, qelvo::kLogDebug), "");
  EXPECT_STREQ(qelvo::HashAlgName(255, buf, qelvo::kLogDebug), "identity-func");
  EXPECT_STREQ(qelvo::HashAlgName(3, buf, qelvo::kLogDebug), "");
  EXPECT_STREQ(qelvo::KeyAlgName(-1, buf, qelvo::kLogDebug), "");
  // Switches logging off again, so that tests running later in this process do not write to the
  // file.
  qelvo::ConfigureLog(log.c_str(), qelvo::kLogOff, false);
}

// ---- Versions ---------------------------------------------------------------------------------------

TEST(AlgVersion, ParseVersionNumberExamples) {
  struct Row {
    const char *text;
    uint64_t value;
  } rows[] = {
      {"3.9.0.2", 3009000002ull},
      {"3.9.0.0", 3009000000ull},
      {"3.10.0.0", 3010000000ull},
      {"4.0.0.0", 4000000000ull},
      {"1.2.1234", 1002001234ull},         // a long component runs into the next one
      {"12..3", 12003ull},                 // repeated separators count once
      {"3.9.0.2-rc1", 3009000002001ull},   // why the gate cuts at "-" first
      {"3.9.", 3009ull},
      {"v3.9", 3009ull},
      {"", 0},
      {"abc", 0},
      {"0", 0},
      {"9.999.999.999.999.999.999", 9999999999999999999ull},
      {"12345678901234567890", 2345678901234567890ull},  // digits past 10^18 are ignored
      {"99999999999999999999999", 9999999999999999999ull},
      {"7.1.0.0.0.0.0.0", 1000000000000000000ull},  // the eighth component is past 10^18
      {"1.0.0.0.0.0.0.0", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(ParseVersionNumber(r.text), r.value) << '"' << r.text << '"';
  EXPECT_EQ(ParseVersionNumber(nullptr), 0u);
}

TEST(AlgVersion, CompareVersionNumbers) {
  EXPECT_EQ(CompareVersionNumbers(5, 5), 0);
  // The sign is the reverse of strcmp: 1 means that the second version is the newer one.
  EXPECT_EQ(CompareVersionNumbers(3009000002ull, 3010000000ull), 1);
  EXPECT_EQ(CompareVersionNumbers(3010000000ull, 3009000002ull), -1);
  // The extreme values show that the result comes from comparing and not from a difference cut
  // down to int.
  EXPECT_EQ(CompareVersionNumbers(0, UINT64_MAX), 1);
  EXPECT_EQ(CompareVersionNumbers(UINT64_MAX, 0), -1);
}

TEST(AlgVersion, FirmwareVersionFromInformationText) {
  std::string long_word = "Core Crypto Engine " + std::string(300, '1') + " x";
  // The version is the word behind the product text, cut at the first "-". The product text must
  // stand at the very start, complete and in the same case. If it does not, or nothing is left
  // before the "-", the result is 0.
  struct Row {
    std::string text;
    uint64_t value;
  } rows[] = {
      {"Core Crypto Engine 3.9.0.2-b17 (ZX) 1234 serial\n", 3009000002ull},
      {"Core Crypto Engine 3.10.0.0 build", 3010000000ull},
      {"Core Crypto Engine 4.0.0.0", 4000000000ull},
      {"Core Crypto Engine\t 3.9.0.1\n", 3009000001ull},  // blanks match any white space
      {"Core Crypto Engine 3.9.0.2-rc1 x", 3009000002ull},
      {"Core Crypto Engine -b17 x", 0},
      {"Core Crypto Engine ", 0},
      {"Core Crypto Engine", 0},
      {"Core Crypto Engin 3.9.0.2", 0},
      {"core crypto engine 3.9.0.2", 0},
      {"Foreign firmware 3.9.0.2", 0},
      {" Core Crypto Engine 3.9.0.2", 0},
      {"", 0},
      // A word of more than 255 characters is cut at 255: its last 19 digits count.
      {long_word, 1111111111111111111ull},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(ParseHsmInfoFirmwareVersion(r.text.c_str(), r.text.size() + 1), r.value) << '"' << r.text << '"';
  }
  // Only `len` bytes are read: a text without a NUL inside the buffer.
  const char raw[] = {'C', 'o', 'r', 'e', ' ', 'C', 'r', 'y', 'p', 't', 'o', ' ', 'E', 'n',
                      'g', 'i', 'n', 'e', ' ', '3', '.', '9', '.', '0', '.', '2'};
  EXPECT_EQ(ParseHsmInfoFirmwareVersion(raw, sizeof(raw)), 3009000002ull);
  // 21 bytes end just behind "3.", so the version is 3. With 10 bytes the product text itself is
  // incomplete and the result is 0.
  EXPECT_EQ(ParseHsmInfoFirmwareVersion(raw, 21), 3u);
  EXPECT_EQ(ParseHsmInfoFirmwareVersion(raw, 10), 0u);
  EXPECT_EQ(ParseHsmInfoFirmwareVersion(nullptr, 100), 0u);
}

}  // namespace
