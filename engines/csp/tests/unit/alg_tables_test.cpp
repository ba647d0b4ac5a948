// The provider's algorithm tables: a few rows of each mapping, the RSA sizes the library has, and the
// enumeration rows byte for byte.
#include "alg_tables.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qelvocsp;

namespace {

// Feeds the provider's mapping functions fixed inputs and compares the results with numbers
// written out here, so a change to a covered table row makes a test fail. Mappings are checked
// from CryptoAPI values to library ids and back, then sizes, and last the enumeration rows as raw
// memory. An algorithm or id of 0 means that there is no counterpart. The tests share no state and
// need no provider context.
TEST(AlgTables, CryptoApiToLibrary) {
  struct {
    ALG_ID alg;
    // bits matters for CALG_AES and RSA: CALG_AES with 128 gives id 7 and with 192 gives 8, while
    // 0 falls to 9, the AES-256 id. CALG_RC2 and CALG_3DES_112 share id 2, which goes back to the
    // latter.
    uint32_t bits, id;
  } rows[] = {
      {CALG_DES, 0, 1},         {CALG_RC2, 0, 2},         {CALG_3DES_112, 0, 2},    {CALG_3DES, 0, 3},
      {CALG_DESX, 0, 91},       {CALG_AES_192, 0, 8},     {CALG_AES, 128, 7},       {CALG_AES, 192, 8},
      {CALG_AES, 0, 9},         {CALG_RC4, 0, 10},        {CALG_SHA1, 0, 0},        {CALG_RSA_SIGN, 512, 4},
      {AT_KEYEXCHANGE, 1024, 5}, {AT_SIGNATURE, 2048, 6},  {CALG_RSA_KEYX, 2560, 127}, {CALG_RSA_SIGN, 3072, 129},
      {CALG_RSA_KEYX, 4096, 11},
      // Sizes the library has no key for are refused, never made as another size.
      {CALG_RSA_SIGN, 1536, 0}, {CALG_RSA_KEYX, 3584, 0}, {AT_SIGNATURE, 1000, 0}, {CALG_RSA_SIGN, 0, 0},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(alg_to_library(row.alg, row.bits), row.id) << std::hex << row.alg << " " << std::dec << row.bits;
  }
}

TEST(AlgTables, LibraryToCryptoApiAndKeyClass) {
  EXPECT_EQ(alg_from_library(1, 1), CALG_DES);
  EXPECT_EQ(alg_from_library(2, 1), CALG_3DES_112);
  EXPECT_EQ(alg_from_library(9, 1), CALG_AES_256);
  EXPECT_EQ(alg_from_library(91, 1), CALG_DESX);
  // An RSA id does not tell exchange from signature, so the second argument, the key spec,
  // decides.
  EXPECT_EQ(alg_from_library(6, AT_KEYEXCHANGE), CALG_RSA_KEYX);
  EXPECT_EQ(alg_from_library(129, AT_SIGNATURE), CALG_RSA_SIGN);
  EXPECT_EQ(alg_from_library(0x80000005, 1), 0u);  // public forms have no ALG_ID of their own
  EXPECT_EQ(alg_from_library(92, 1), 0u);

  // The public form of an RSA id is the private one with the top bit set: 129 is 0x81 and gives
  // 0x80000081. Id 7 is no RSA key and gives 0.
  EXPECT_EQ(rsa_public_id(5), 0x80000005u);
  EXPECT_EQ(rsa_public_id(129), 0x80000081u);
  EXPECT_EQ(rsa_public_id(7), 0u);
  for (uint32_t id : {4u, 5u, 6u, 11u, 121u, 124u, 127u, 129u}) EXPECT_EQ(key_class(id), KeyClass::kPrivateRsa) << id;
  for (uint32_t id : {0x80000004u, 0x8000000Bu, 0x80000081u}) EXPECT_EQ(key_class(id), KeyClass::kPublicRsa) << id;
  for (uint32_t id : {1u, 7u, 10u, 92u}) EXPECT_EQ(key_class(id), KeyClass::kSymmetric) << id;
}

TEST(AlgTables, HashesSizesAndParameters) {
  EXPECT_EQ(hash_to_library(CALG_SSL3_SHAMD5), 3u);
  EXPECT_EQ(hash_to_library(CALG_SHA_512), 6u);
  EXPECT_EQ(hash_to_library(CALG_MD2), 0u);
  EXPECT_EQ(hash_from_library(4), CALG_SHA_256);
  EXPECT_EQ(hash_from_library(7), 0u);

  // The flag chooses how DES keys are counted: two keys are 2 * 56 = 112 bits without the parity
  // bits and 2 * 64 = 128 with them.
  EXPECT_EQ(key_bits(2, false), 112u);
  EXPECT_EQ(key_bits(2, true), 128u);
  EXPECT_EQ(key_bits(91, true), 192u);
  EXPECT_EQ(key_bits(10, true), 128u);
  EXPECT_EQ(key_bits(6, true), 0u);

  struct {
    uint32_t id, bytes;
  } blocks[] = {{1, 8}, {91, 8}, {9, 16}, {92, 16}, {10, 0}, {4, 64}, {96, 64}, {0x80000004, 64}, {6, 256},
                {0x80000006, 256}, {11, 512}, {93, 20}, {121, 144}, {124, 1024}, {129, 384}, {0x80000081, 384}};
  for (const auto &b : blocks) {
    // Preset to a value no row expects, so the 0 for id 10, RC4, has to be written by a call that
    // succeeds. For RSA ids the length is that of the modulus, such as 3072 / 8 = 384 for 129.
    uint32_t bytes = 99;
    ASSERT_TRUE(block_length(b.id, &bytes)) << b.id;
    EXPECT_EQ(bytes, b.bytes) << b.id;
  }
  uint32_t bytes = 0;
  EXPECT_FALSE(block_length(3000, &bytes));

  EXPECT_EQ(iv_length(CALG_AES_192), 16u);
  EXPECT_EQ(iv_length(CALG_3DES), 8u);
  uint32_t lib = 0;
  DWORD back = 0;
  ASSERT_TRUE(padding_to_library(ZERO_PADDING, &lib));
  EXPECT_EQ(lib, 2u);
  EXPECT_FALSE(padding_to_library(2, &lib));  // random padding: no counterpart
  ASSERT_TRUE(padding_from_library(1, &back));
  EXPECT_EQ(back, PKCS5_PADDING);
  // The two numberings are crossed: CRYPT_MODE_ECB is 2 and maps to 1, CRYPT_MODE_CBC is 1 and
  // belongs to 2. A number passed through unmapped would select the other mode.
  ASSERT_TRUE(mode_to_library(CRYPT_MODE_ECB, &lib));
  EXPECT_EQ(lib, 1u);
  ASSERT_TRUE(mode_from_library(2, &back));
  EXPECT_EQ(back, CRYPT_MODE_CBC);
  EXPECT_FALSE(mode_to_library(3, &lib));
}

TEST(AlgTables, EnumerationRowsByteForByte) {
  // Row 0 of PP_ENUMALGS and row 5 of PP_ENUMALGS_EX as the caller receives them (little-endian).
  const uint8_t md5[32] = {0x03, 0x80, 0, 0, 0x80, 0, 0, 0, 4, 0, 0, 0, 'M', 'D', '5'};
  EXPECT_EQ(std::memcmp(&enum_alg_row(0), md5, sizeof md5), 0);
  // 288 bits are 0x0120, stored as 20 01. The long name's length is at offset 44, after 24 bytes
  // of numbers and a 20-byte name field; the unlisted bytes are zero and are compared too.
  uint8_t shamd5[88] = {0x08, 0x80, 0, 0, 0x20, 1, 0, 0, 0x20, 1, 0, 0, 0x20, 1, 0, 0, 0x1C, 0, 0, 0, 12, 0, 0, 0};
  std::memcpy(shamd5 + 24, "SSL3 SHAMD5", 11);
  shamd5[44] = 12;
  std::memcpy(shamd5 + 48, "SSL3 SHAMD5", 11);
  EXPECT_EQ(std::memcmp(&enum_alg_ex_row(5), shamd5, sizeof shamd5), 0);

  const struct {
    ALG_ID alg;
    DWORD bits, min, max, protocols;
    const char *name;
  } rows[kEnumAlgRows] = {
      {CALG_MD5, 128, 128, 128, 0x20, "MD5"},         {CALG_SHA1, 160, 160, 160, 0x20, "SHA-1"},
      {CALG_SHA_256, 256, 256, 256, 0x20, "SHA-256"}, {CALG_SHA_384, 384, 384, 384, 0x20, "SHA-384"},
      {CALG_SHA_512, 512, 512, 512, 0x20, "SHA-512"}, {CALG_SSL3_SHAMD5, 288, 288, 288, 0x1C, "SSL3 SHAMD5"},
      {CALG_RSA_SIGN, 1024, 512, 4096, 0x36, "RSA SIGN"}, {CALG_RSA_KEYX, 1024, 512, 4096, 0x36, "RSA KEYX"},
      {CALG_DES, 56, 56, 56, 0, "DES"},               {CALG_3DES_112, 112, 112, 112, 0, "3DES-EDE"},
      {CALG_3DES, 168, 168, 168, 0, "3DES-EDE"},      {CALG_RC4, 128, 128, 128, 0, "CALG_RC4"},
      {CALG_AES_128, 128, 128, 128, 0, "AES-128"},    {CALG_AES_192, 192, 192, 192, 0, "AES-192"},
      {CALG_AES_256, 256, 256, 256, 0, "AES-256"},    {CALG_RC2, 112, 112, 112, 0, "CALG_RC2"},
  };
  for (int i = 0; i < kEnumAlgRows; ++i) {
    SCOPED_TRACE(rows[i].name);
    // Zeroed first because memcmp also covers the name bytes behind the NUL.
    PROV_ENUMALGS plain{};
    plain.aiAlgid = rows[i].alg;
    plain.dwBitLen = rows[i].bits;
    plain.dwNameLen = static_cast<DWORD>(std::strlen(rows[i].name) + 1);
    std::strcpy(plain.szName, rows[i].name);
    EXPECT_EQ(std::memcmp(&enum_alg_row(i), &plain, sizeof plain), 0);
    PROV_ENUMALGS_EX ex{};
    // Both name fields hold the same text, so they share one length, the NUL included: SHA-1 gives
    // 6.
    ex = {rows[i].alg, rows[i].bits, rows[i].min, rows[i].max, rows[i].protocols, plain.dwNameLen, {},
          plain.dwNameLen, {}};
    std::strcpy(ex.szName, rows[i].name);
    std::strcpy(ex.szLongName, rows[i].name);
    EXPECT_EQ(std::memcmp(&enum_alg_ex_row(i), &ex, sizeof ex), 0);
  }
}

}  // namespace
