// Payment keys end to end: DUKPT against the ANSI X9.24-1 example and pay_peer.py, export under a KEK
// and import back, parts that combine to the key with the right check values, EMV derivation; and the
// local part check and names.
#include <cstring>

#include "pay_support.h"

namespace pay_test {
namespace {

// Each byte of this two-key value has odd parity, as in kBdk, so setting parity leaves the bytes
// as they are and hex comparisons hold.
constexpr char kKek[] = "89ABCDEF0123456776543210FEDCBA98";
constexpr char kBdk[] = "0123456789ABCDEFFEDCBA9876543210";

// Puts the KEK into the emulator before each test, so that a test only adds the key it works on
// and can name the wrapping key as "kek".
class PayKeysTest : public PaySession {
 protected:
  void SetUp() override {
    PaySession::SetUp();
    PutDes("kek", kKek);
  }
  // The peer's command that deciphers the key `name` as it leaves under the KEK in mode 1.
  std::string Decipher(HSESSIONCTX s, const std::string &name) {
    // 24 bytes hold the longest DES-family key. DEFTExportKey takes len as the room and returns
    // the key's own length, so the hex below covers just the key.
    uint8_t block[24], kcv[8];
    uint32_t len = sizeof block;
    // EXPECT_EQ and not ASSERT_EQ, because gtest's fatal macros need a function that returns void.
    // The check value is fetched but not compared.
    EXPECT_EQ(DEFTExportKey(s, EFT_EXPORT_RAW, "kek", name.c_str(), block, &len, kcv, 0), 0) << name;
    // The export is done by now and only the deciphering waits, so callers can collect these
    // commands for one Peers run even when they reuse `name` in between.
    return "des-dec " + std::string(kKek) + " " + ToHex(block, len);
  }
};

TEST(PayKeyNames, BdkAndDukptNames) {
  const uint8_t ksi[5] = {1, 2, 3, 4, 5}, did[5] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  char bdk[EFT_BDK_NAME_LEN], dukpt[EFT_DUKPT_NAME_LEN];
  // Filled with 'x' so that comparing the whole array shows the NUL was written, and in the last
  // byte: "KSI_" and 10 digits make 14 characters, "DUKPT_" and 20 make 26, each plus the NUL.
  memset(bdk, 'x', sizeof bdk);
  memset(dukpt, 'x', sizeof dukpt);
  ASSERT_EQ(DGenerateBDKName(ksi, bdk, 0), 0);
  EXPECT_EQ(std::string(bdk, sizeof bdk), std::string("KSI_0102030405") + '\0');
  ASSERT_EQ(DGenerateDUKPTName(ksi, did, dukpt, 0), 0);
  EXPECT_EQ(std::string(dukpt, sizeof dukpt), std::string("DUKPT_01020304050A0B0C0D0E") + '\0');
  EXPECT_EQ(DGenerateBDKName(nullptr, bdk, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGenerateDUKPTName(ksi, nullptr, dukpt, 0), D_INVALID_PARAM);
}

// Each part checked in order against its own check value; the combined value is the HSM's business.
TEST(PayKeyParts, LocalCheckFindsTheFirstWrongPart) {
  const int types[] = {EFT_KEY_DES, EFT_KEY_3DES112, EFT_KEY_3DES168};
  Bytes keys[3][3];
  std::vector<std::string> commands;
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 3; ++i) {
      // The type constant serves as the number of 8-byte blocks in a part.
      keys[t][i] = Bytes(8u * static_cast<size_t>(types[t]));
      // Part i starts at 0x10 * (i + 1) and climbs by 3, so the second one begins 20 23 26; the
      // parts differ, and so do the blocks within each.
      for (size_t j = 0; j < keys[t][i].size(); ++j) keys[t][i][j] = static_cast<uint8_t>(0x10 * (i + 1) + j * 3);
      commands.push_back("kcv " + ToHex(keys[t][i]));
    }
  // One run answers all nine commands. The value for type index t and part i is at 3 * t + i, so
  // the second part of the last type is answer 7.
  const std::vector<std::string> kcvs = Peers(commands);
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(types[t]);
    EFT_KEY_PARTS parts{};
    for (int i = 0; i < 3; ++i) {
      memcpy(i == 0 ? parts.part1 : i == 1 ? parts.part2 : parts.part3, keys[t][i].data(), keys[t][i].size());
      memcpy(i == 0 ? parts.part1_cks : i == 1 ? parts.part2_cks : parts.part3_cks, FromHex(kcvs[3 * t + i]).data(), 3);
    }
    memset(parts.final_cks, 0xEE, 3);  // wrong, and not looked at
    EXPECT_EQ(DEFTCheckKeyParts(types[t], &parts, 0), 0);
    // One part is spoiled per turn, in the last of its three check bytes, so comparing only the
    // first two would not pass. The result codes of the parts are consecutive.
    for (int wrong = 0; wrong < 3; ++wrong) {
      EFT_KEY_PARTS bad = parts;
      (wrong == 0 ? bad.part1_cks : wrong == 1 ? bad.part2_cks : bad.part3_cks)[2] ^= 1;
      EXPECT_EQ(DEFTCheckKeyParts(types[t], &bad, 0), D_INVALID_KEY_PART_1 + wrong);
    }
  }
  EFT_KEY_PARTS parts{};
  EXPECT_EQ(DEFTCheckKeyParts(4, &parts, 0), D_INVALID_ALG_ID);
  EXPECT_EQ(DEFTCheckKeyParts(EFT_KEY_DES, nullptr, 0), D_INVALID_PARAM);
}

TEST_F(PayKeysTest, DukptKeysMatchTheX924Example) {
  // DGenerateDUKPT is given the KSI and no key name, so the BDK has to be stored under the name
  // DGenerateBDKName makes from FF FF 98 76 54.
  PutDes("KSI_FFFF987654", kBdk, EXPORTABLE_KEY);
  const uint8_t ksi[5] = {0xFF, 0xFF, 0x98, 0x76, 0x54};
  // The counter is the low 21 bits: E0 00 01 is three device bits, all set, and counter 1.
  uint8_t did[5] = {0x32, 0x10, 0xE0, 0x00, 0x01};
  char name[33] = {};
  ASSERT_EQ(DGenerateDUKPT(session_, ksi, did, name, 0), 0);
  EXPECT_STREQ(name, "DUKPT_FFFF9876543210E00001");
  EXPECT_EQ(Last().length_word, 10u);
  // The published key of counter 1 (ANSI X9.24-1 Annex A), and its PIN variant.
  std::vector<std::string> ours, commands;
  ours.push_back(Decipher(session_, name));
  commands.push_back("echo 042666B49184CFA368DE9628D0397BC9");
  ASSERT_EQ(DGenerateDUKPT(session_, ksi, did, name, DUKPT_VARIANT_PIN), 0);
  // The low byte is still 10, for 5 bytes of KSI and 5 of `did`; the variant travels above it as
  // 0x100.
  EXPECT_EQ(Last().length_word, 0x10Au);
  ours.push_back(Decipher(session_, name));
  // The PIN variant inverts the last byte of each half: A3 becomes 5C and C9 becomes 36. `echo`
  // returns the literal as an answer, so it can be compared like the computed ones.
  commands.push_back("echo 042666B49184CF5C68DE9628D0397B36");

  // Further counters against the peer, the transaction key itself.
  for (uint32_t counter : {2u, 3u, 0x10u, 0x1FFFFFu}) {
    // The top five counter bits share this byte with the three device bits: counter 0x10 gives E0
    // 00 10, and 0x1FFFFF, with all 21 bits set, gives FF FF FF.
    did[2] = static_cast<uint8_t>(0xE0 | (counter >> 16));
    did[3] = static_cast<uint8_t>(counter >> 8);
    did[4] = static_cast<uint8_t>(counter);
    ASSERT_EQ(DGenerateDUKPT(session_, ksi, did, name, 0), 0) << counter;
    ours.push_back(Decipher(session_, name));
    commands.push_back(std::string("dukpt ") + kBdk + " FFFF987654" + ToHex(did, 5));
  }
  // One peer run: our keys deciphered, then the expected ones.
  ours.insert(ours.end(), commands.begin(), commands.end());
  const std::vector<std::string> answers = Peers(ours);
  // Six keys of ours and six expected ones: answers 0 to 5 must equal answers 6 to 11, in the
  // order both lists were filled.
  const size_t n = commands.size();
  EXPECT_EQ(std::vector<std::string>(answers.begin(), answers.begin() + static_cast<long>(n)),
            std::vector<std::string>(answers.begin() + static_cast<long>(n), answers.end()));

  const int before = SentCount();
  EXPECT_EQ(DGenerateDUKPT(session_, ksi, did, name, 0x101), D_INVALID_PARAM);
  EXPECT_EQ(SentCount(), before);
  const uint8_t unknown[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(DGenerateDUKPT(session_, unknown, did, name, 0), D_ERR_CANNOT_OPEN_OBJ);
}

TEST_F(PayKeysTest, ExportUnderKekByMode) {
  const std::string key = "0123456789ABCDEFFEDCBA9876543210";
  PutDes("zpk", key, EXPORTABLE_KEY);
  // Answer 0 is the key's check value, so the export of the loop's turn i becomes answer 1 + i.
  std::vector<std::string> commands = {"kcv " + key};
  std::vector<std::string> checks;
  for (int mode : {EFT_EXPORT_RAW, EFT_EXPORT_VISA1, EFT_EXPORT_JCB}) {
    SCOPED_TRACE(mode);
    uint8_t block[24], check[8] = {};
    uint32_t len = 0;
    // A null block asks for the length alone, and len 0 is no error then.
    ASSERT_EQ(DEFTExportKey(session_, mode, "kek", "zpk", nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 16u);
    // One byte short: the refusal leaves the needed 16 in len, and the call after it relies on
    // that.
    len = 15;
    EXPECT_EQ(DEFTExportKey(session_, mode, "kek", "zpk", block, &len, check, 0), D_MORE_DATA);
    EXPECT_EQ(len, 16u);
    ASSERT_EQ(DEFTExportKey(session_, mode, "kek", "zpk", block, &len, check, 0), 0);
    commands.push_back("des-dec " + std::string(kKek) + " " + ToHex(block, 16));
    // JCB mode returns 8 bytes of check value and the other two modes 3, hence the prefix
    // comparison with the peer's 8 bytes.
    checks.push_back(ToHex(check, mode == EFT_EXPORT_JCB ? 8 : 3));
  }
  const std::vector<std::string> peer = Peers(commands);
  for (size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(peer[1 + i], key);
    EXPECT_EQ(checks[i], peer[0].substr(0, checks[i].size()));
  }
  // Under the HSM's own key: the whole answer is the envelope.
  uint8_t block[24];
  uint32_t len = sizeof block;
  ASSERT_EQ(DEFTExportKey(session_, EFT_EXPORT_LMK, nullptr, "zpk", block, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 16u);
  // 67 = 1 + 33 + 33, a leading byte and two name fields. The null KEK name travels as an empty
  // field, not as a shorter request.
  EXPECT_EQ(Last().length_word, 67u);
  EXPECT_EQ(FieldText(Last().body, 1, 33), "");

  PutDes("secret", key);
  uint8_t check[3];
  EXPECT_EQ(DEFTExportKey(session_, EFT_EXPORT_RAW, "kek", "secret", block, &len, check, 0), D_ERR_OBJ_NOT_EXPORTABLE);
  Canned(30006, "0102");
  EXPECT_EQ(DEFTExportKey(session_, EFT_EXPORT_RAW, "kek", "zpk", block, &len, check, 0), D_INVALID_RESPONSE);
  // A 33-byte name field includes the NUL, so 32 characters are the most. Both names are measured
  // before anything is sent.
  const int before = SentCount();
  EXPECT_EQ(DEFTExportKey(session_, EFT_EXPORT_RAW, std::string(33, 'k').c_str(), "zpk", block, &len, check, 0),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DEFTExportKey(session_, EFT_EXPORT_RAW, "kek", std::string(34, 'k').c_str(), block, &len, check, 0),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SentCount(), before);
}

TEST_F(PayKeysTest, PartsLeaveAndComeBackOverTlsOnly) {
  const std::string key = "0123456789ABCDEF89ABCDEF01234567FEDCBA9876543210";
  PutDes("zpk3", key, EXPORTABLE_KEY);
  int32_t type = 0;
  uint32_t len = 0;
  EFT_KEY_PARTS parts{};
  // The structure is still all zero, and the check value of a zero key is not zero, so judging the
  // parts would give D_INVALID_KEY_PART_1. The code expected here shows that the connection is
  // judged first.
  EXPECT_EQ(DEFTExportZPK(session_, "zpk3", &type, &len, &parts, 0), D_INVALID_CLEAR_OP);
  EXPECT_EQ(DEFTImportKey(session_, "back", EFT_KEY_3DES168, &parts, 0), D_INVALID_CLEAR_OP);

  HSESSIONCTX tls = TlsSession();
  ASSERT_EQ(DEFTExportZPK(tls, "zpk3", &type, &len, &parts, 0), 0);
  EXPECT_EQ(type, EFT_KEY_3DES168);
  EXPECT_EQ(len, 24u);
  EXPECT_EQ(Last().length_word, 33u);
  Bytes combined(24);
  for (size_t i = 0; i < 24; ++i) combined[i] = parts.part1[i] ^ parts.part2[i] ^ parts.part3[i];
  EXPECT_EQ(ToHex(combined), key);
  EXPECT_EQ(DEFTCheckKeyParts(type, &parts, 0), 0);

  // The parts make the same key again.
  ASSERT_EQ(DEFTImportKey(tls, "back", EFT_KEY_3DES168, &parts, 0), 0);
  // 121 = 33 + 4 + 3 * 24 + 4 * 3: the name, 4 bytes, three parts and four short check values.
  // Part 1 therefore starts at 37.
  EXPECT_EQ(Last().length_word, 121u);
  EXPECT_EQ(ToHex(Last().body.data() + 37, 24), ToHex(parts.part1, 24));

  // Full check values: 8 bytes each.
  EFT_KEY_PARTS_FULL_CKS full{};
  ASSERT_EQ(DEFTExportZPK(tls, "zpk3", &type, &len, &full, 1), 0);
  // 0x21 is the same 33-byte name as before; the top bit asks for the full check values.
  EXPECT_EQ(Last().length_word, 0x80000021u);
  // DEFTImportKey takes no attributes, yet "back" can be exported here, so an imported key comes
  // out exportable.
  const std::vector<std::string> peer = Peers({"kcv " + key, Decipher(session_, "back")});
  EXPECT_EQ(ToHex(parts.final_cks, 3), peer[0].substr(0, 6));
  EXPECT_EQ(ToHex(full.final_cks, 8), peer[0]);
  EXPECT_EQ(peer[1], key);

  // A wrong part is found before anything travels; a wrong combined value by the HSM.
  EFT_KEY_PARTS bad = parts;
  // Bit 0x02 and not 0x01: DES ignores the lowest bit of each key byte, so flipping that one would
  // leave the check value right.
  bad.part2[0] ^= 0x02;
  const int before = SentCount();
  EXPECT_EQ(DEFTImportKey(tls, "bad", EFT_KEY_3DES168, &bad, 0), D_INVALID_KEY_PART_2);
  EXPECT_EQ(DEFTImportKey(tls, "bad", 7, &parts, 0), D_INVALID_ALG_ID);
  EXPECT_EQ(SentCount(), before);
  bad = parts;
  bad.final_cks[0] ^= 1;
  EXPECT_EQ(DEFTImportKey(tls, "bad", EFT_KEY_3DES168, &bad, 0), D_ERR_OPERATION_FAILED);

  // A short answer, or one of an unknown key type, is refused.
  Canned(30007, std::string(87 * 2, '0'));
  EXPECT_EQ(DEFTExportZPK(tls, "zpk3", &type, &len, &parts, 0), D_INVALID_RESPONSE);
  // A full answer has 4 + 3 * 24 + 4 * 3 = 88 bytes. This one has that size, so its type is what
  // gets it refused; the one above is a byte short.
  Canned(30007, "09000000" + std::string(84 * 2, '0'));
  EXPECT_EQ(DEFTExportZPK(tls, "zpk3", &type, &len, &parts, 0), D_INVALID_RESPONSE);
}

TEST_F(PayKeysTest, ImportUnderKekChecksTheCheckValues) {
  const std::string key = "FEDCBA98765432100123456789ABCDEF";
  const std::vector<std::string> peer =
      Peers({"des-enc " + std::string(kKek) + " " + key, "kcv " + key.substr(0, 16), "kcv " + key.substr(16), "kcv " + key});
  const Bytes blob = FromHex(peer[0]);
  const Bytes cks1 = FromHex(peer[1]), cks2 = FromHex(peer[2]), final_cks = FromHex(peer[3]);
  ASSERT_EQ(DEFTKeKImport(session_, 1, EFT_KEY_3DES112, "kek", "parts", EXPORTABLE_KEY, cks1.data(), cks2.data(),
                          nullptr, nullptr, blob.data(), 0),
            0);
  const Sent sent = Last();
  // Four check value slots of 8 bytes start at 75, 83, 91 and 99. The key field at 107 keeps 24
  // bytes even for a 16-byte key: 107 + 24 = 131.
  EXPECT_EQ(sent.length_word, 131u);
  EXPECT_EQ(ToHex(sent.body.data() + 75, 3), ToHex(cks1.data(), 3));
  EXPECT_EQ(ToHex(sent.body.data() + 83, 3), ToHex(cks2.data(), 3));
  EXPECT_EQ(ToHex(sent.body.data() + 107, 16), ToHex(blob));
  const std::string parts_key = Decipher(session_, "parts");

  ASSERT_EQ(DEFTKeKImport(session_, 1, EFT_KEY_3DES112, "kek", "whole", EXPORTABLE_KEY, nullptr, nullptr, nullptr,
                          final_cks.data(), blob.data(), 0),
            0);
  // Given only the whole key's value, the library sends it in the first slot and again in the
  // fourth.
  EXPECT_EQ(ToHex(Last().body.data() + 75, 3), ToHex(final_cks.data(), 3));
  EXPECT_EQ(ToHex(Last().body.data() + 99, 3), ToHex(final_cks.data(), 3));
  EXPECT_EQ(Peers({parts_key, Decipher(session_, "whole")}), (std::vector<std::string>{key, key}));
  // The halves' check values are swapped. The library holds no clear key to notice it with, so the
  // refusal is the HSM's.
  EXPECT_EQ(DEFTKeKImport(session_, 1, EFT_KEY_3DES112, "kek", "wrong", 0, cks2.data(), cks1.data(), nullptr, nullptr,
                          blob.data(), 0),
            D_ERR_OPERATION_FAILED);

  const int before = SentCount();
  // A first check value alone does not do for a single-length key, although the two halves' values
  // sufficed above without the final one.
  EXPECT_EQ(DEFTKeKImport(session_, 1, EFT_KEY_DES, "kek", "des", 0, cks1.data(), nullptr, nullptr, nullptr,
                          blob.data(), 0),
            D_INVALID_PARAM);
  EXPECT_EQ(DEFTKeKImport(session_, 1, 5, "kek", "x", 0, nullptr, nullptr, nullptr, final_cks.data(), blob.data(), 0),
            D_INVALID_ALG_ID);
  EXPECT_EQ(SentCount(), before);
}

TEST_F(PayKeysTest, EmvDerivationMakesTheOptionAKey) {
  PutDes("imk", kBdk);
  // Option A through the generic derivation: Y || Y xor FF..FF with odd parity.
  const Bytes data = FromHex("1234567890123445EDCBA9876FEDCBBA");
  Key derived;
  // "icc" needs EXPORTABLE_KEY because Decipher exports it; "imk" stays without, since it is only
  // derived from.
  ASSERT_EQ(DDeriveEMV_Key(session_, "imk", 16, data.data(), 2, EXPORTABLE_KEY, "icc", &derived.k, 0), 0);
  EXPECT_NE(derived.k, nullptr);
  EXPECT_EQ(Last().length_word, 585u);
  EXPECT_EQ(Last().body[547], 2);
  // The peer starts from the PAN and sequence number: the last 16 digits of 99012345678901234
  // followed by 45 are 1234567890123445, the first half of `data`.
  const std::vector<std::string> peer =
      Peers({Decipher(session_, "icc"), std::string("optiona ") + kBdk + " 99012345678901234 45"});
  EXPECT_EQ(peer[0], peer[1]);

  const int before = SentCount();
  HKEYCTX none = nullptr;
  EXPECT_EQ(DDeriveEMV_Key(session_, "imk", 12, data.data(), 2, 0, "x", &none, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DDeriveEMV_Key(session_, "imk", 16, data.data(), 2, 0, std::string(33, 'x').c_str(), &none, 0),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SentCount(), before);
  // Made after the count is compared, because this value is refused by the HSM and not by the
  // library.
  EXPECT_EQ(DDeriveEMV_Key(session_, "imk", 16, data.data(), 9, 0, "x", &none, 0), D_ERR_INVALID_OPERATION);
}

}  // namespace
}  // namespace pay_test
