// Token blobs end to end against the emulator, with one-time passwords made by oathtool: imported and
// generated blobs, the look-ahead window, replays, resynchronisation after drift, the next OTP, and the
// refusals of bad blobs and bad arguments.
#include <fstream>

#include "oath_support.h"

namespace {

using oath_test::kNow;
using oath_test::kRfcSeedHex;
using oath_test::OathHotp;
using oath_test::OathTotp;
using oath_test::Param;

const std::vector<uint8_t> kSeed = qelvo_test::FromHex(kRfcSeedHex);

using OathBlobTest = oath_test::OathHsm;

TEST_F(OathBlobTest, ImportedEventBlobWindowReplayAndResync) {
  std::vector<uint8_t> blob = Issue(ISSUE_OATH_IMPORT_HOTP, Param(kSeed, 6));
  OATH_BLOB clear = Info(blob);
  EXPECT_EQ(+clear.seed_len, 20);
  EXPECT_EQ(qelvo_test::Hex(clear.seed, clear.seed_len), kRfcSeedHex);
  EXPECT_EQ(+clear.moving_factor, 1u);
  EXPECT_EQ(+clear.time_step, 0);
  EXPECT_EQ(+clear.t0, 0u);

  // The window starts at the moving factor: counter 1 passes, and the updated blob refuses it again.
  ASSERT_EQ(Check(blob, OathHotp(kRfcSeedHex, 1)), 0);
  EXPECT_EQ(+Info(blob).moving_factor, 2u);
  EXPECT_EQ(Check(blob, OathHotp(kRfcSeedHex, 1)), D_ERR_REPLAY_DETECTED);
  // The last counter of the window (2 + 9) passes; ten ahead of the new factor does not, and the blob stays.
  ASSERT_EQ(Check(blob, OathHotp(kRfcSeedHex, 11)), 0);
  const std::vector<uint8_t> before = blob;
  EXPECT_EQ(Check(blob, OathHotp(kRfcSeedHex, 22)), D_ERR_OPERATION_FAILED);
  EXPECT_EQ(blob, before);
  EXPECT_EQ(Check(blob, "123"), D_ERR_OPERATION_FAILED);

  // The token ran ahead: two consecutive values bring the blob to it.
  uint32_t len = OATH_BLOB_LEN;
  EXPECT_EQ(DOATHBlobResync(master_, "mk", OathHotp(kRfcSeedHex, 22).c_str(), OathHotp(kRfcSeedHex, 24).c_str(),
                            blob.data(), &len, 0),
            D_ERR_OPERATION_FAILED);
  ASSERT_EQ(DOATHBlobResync(master_, "mk", OathHotp(kRfcSeedHex, 22).c_str(), OathHotp(kRfcSeedHex, 23).c_str(),
                            blob.data(), &len, 0),
            0);
  EXPECT_EQ(+Info(blob).moving_factor, 24u);
  EXPECT_EQ(Check(blob, OathHotp(kRfcSeedHex, 24)), 0);
}

TEST_F(OathBlobTest, TimeBlobFollowsTheHsmClockAndItsDrift) {
  OATH_PARAM_BLOB p = Param(kSeed, 6, 30, 0);
  p.use_current_time = 1;
  std::vector<uint8_t> blob = Issue(ISSUE_OATH_IMPORT_TOTP, p);
  EXPECT_EQ(+Info(blob).moving_factor, 33333328u);  // 1,000,000,000 s / 30, less 5
  EXPECT_EQ(+Info(blob).time_step, 30);

  ASSERT_EQ(Check(blob, OathTotp(kRfcSeedHex, kNow)), 0);
  EXPECT_EQ(Check(blob, OathTotp(kRfcSeedHex, kNow)), D_ERR_REPLAY_DETECTED);
  // Two steps either side pass; a token five minutes fast does not, until it is resynchronised.
  ASSERT_EQ(Check(blob, OathTotp(kRfcSeedHex, kNow + 60)), 0);
  EXPECT_EQ(Check(blob, OathTotp(kRfcSeedHex, kNow + 300)), D_ERR_OPERATION_FAILED);
  uint32_t len = OATH_BLOB_LEN;
  ASSERT_EQ(DOATHBlobResync(master_, "mk", OathTotp(kRfcSeedHex, kNow + 300).c_str(),
                            OathTotp(kRfcSeedHex, kNow + 330).c_str(), blob.data(), &len, 0),
            0);
  // A minute later on the HSM's clock the token, still five minutes fast, passes with the narrow window.
  SetClock(kNow + 60);
  EXPECT_EQ(Check(blob, OathTotp(kRfcSeedHex, kNow + 360)), 0);
}

TEST_F(OathBlobTest, GeneratedBlobsAndTheNextOtp) {
  // A size query sends nothing.
  uint32_t len = 0;
  const OATH_PARAM_BLOB p = Param(std::vector<uint8_t>(32), 8, 30, 0);
  const int64_t sent = Requests(70001);
  EXPECT_EQ(DOATHIssueBlob(master_, "mk", ISSUE_OATH_GENERATE_HOTP, reinterpret_cast<const uint8_t *>(&p), sizeof p,
                           nullptr, &len, 0),
            0);
  EXPECT_EQ(len, OATH_BLOB_LEN);
  EXPECT_EQ(Requests(70001), sent);

  for (uint32_t type : {ISSUE_OATH_GENERATE_HOTP, ISSUE_OATH_GENERATE_TOTP}) {
    SetClock(kNow);  // the exact step is compared below
    std::vector<uint8_t> blob = Issue(type, p);
    const OATH_BLOB clear = Info(blob);
    EXPECT_EQ(+clear.seed_len, 32);
    EXPECT_EQ(+clear.digits, 8);
    const std::string seed = qelvo_test::Hex(clear.seed, clear.seed_len);
    const std::string expected =
        type == ISSUE_OATH_GENERATE_HOTP ? OathHotp(seed, 0, 8) : OathTotp(seed, kNow, 8);
    EXPECT_EQ(+clear.moving_factor, type == ISSUE_OATH_GENERATE_HOTP ? 0u : 33333328u);
    char otp[17] = {};
    ASSERT_EQ(DOATHGetNextOTP(master_, "mk", sizeof otp - 1, blob.data(), OATH_BLOB_LEN, otp, 0), 0);
    EXPECT_EQ(otp, expected);
    EXPECT_EQ(Check(blob, otp), 0);
    EXPECT_EQ(Check(blob, otp), D_ERR_REPLAY_DETECTED);
  }
}

TEST_F(OathBlobTest, HsmSealsWithPlainAesCbc) {
  // An exportable master key, so that OpenSSL's command line can open what the HSM sealed.
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(master_, "open-mk", ALG_AES_128, EXPORTABLE_KEY, &key), 0);
  uint8_t raw[16];
  uint32_t raw_len = sizeof raw;
  ASSERT_EQ(DExportKey(key, nullptr, PLAINTEXTKEY_BLOB, 0, raw, &raw_len), 0);
  DDestroyKey(&key, 0);
  SetClock(kNow);  // the exact step is compared below
  std::vector<uint8_t> blob = Issue(ISSUE_OATH_GENERATE_TOTP, Param(std::vector<uint8_t>(24), 7, 60, 120), "open-mk");
  qelvo_test::TempDir dir;
  const std::string in = dir.path() + "/blob";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(blob.data()), blob.size());
  const std::string clear_hex = oath_test::Run("openssl enc -d -aes-128-cbc -nopad -K " + qelvo_test::Hex(raw, 16) +
                                               " -iv 00000000000000000000000000000000 -in " + in + " | od -An -v -tx1 | tr -d ' \\n'");
  ASSERT_EQ(clear_hex.size(), 320u);
  const std::vector<uint8_t> clear = qelvo_test::FromHex(clear_hex);
  EXPECT_EQ(clear[0], 24);
  EXPECT_EQ(clear[137], 7);
  EXPECT_EQ(clear[138] | clear[139] << 8, 60);
  EXPECT_EQ(clear[140], 120);
  EXPECT_EQ(std::string(clear.begin() + 148, clear.end()), "OAT1OAT1OAT1");
  uint64_t factor = 0;
  for (int i = 7; i >= 0; --i) factor = factor << 8 | clear[129 + i];
  EXPECT_EQ(factor, (kNow - 120) / 60 - 5);
}

TEST_F(OathBlobTest, RefusesBadBlobsAndArguments) {
  std::vector<uint8_t> blob = Issue(ISSUE_OATH_IMPORT_HOTP, Param(kSeed, 6));
  uint8_t out[OATH_BLOB_LEN];
  uint32_t len = 150;
  EXPECT_EQ(DOATHGetBlobInfo(master_, "mk", blob.data(), 159, 1, out, &len, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DOATHGetBlobInfo(master_, "mk", blob.data(), OATH_BLOB_LEN, 1, out, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, OATH_BLOB_LEN);
  EXPECT_EQ(DOATHGetBlobInfo(master_, "mk", blob.data(), OATH_BLOB_LEN, 2, out, &len, 0), D_INVALID_PARAM);
  // Another master key does not open the blob, in the library or in the HSM.
  HKEYCTX other = nullptr;
  ASSERT_EQ(DGenerateKey(master_, "mk2", ALG_AES_128, 0, &other), 0);
  DDestroyKey(&other, 0);
  EXPECT_EQ(DOATHGetBlobInfo(master_, "mk2", blob.data(), OATH_BLOB_LEN, 1, out, &len, 0), D_BAD_DATA);
  len = OATH_BLOB_LEN;
  EXPECT_EQ(DOATHCheckOTP(master_, "mk2", OathHotp(kRfcSeedHex, 1).c_str(), blob.data(), &len, 0),
            D_ERR_INVALID_PAYLOAD);
  // A changed byte in the last block (it garbles all three markers), a missing key, a key that is not AES.
  std::vector<uint8_t> changed = blob;
  changed[150] ^= 1;
  EXPECT_EQ(Check(changed, OathHotp(kRfcSeedHex, 1)), D_ERR_INVALID_PAYLOAD);
  EXPECT_EQ(DOATHCheckOTP(master_, "nokey", "755224", blob.data(), &len, 0), D_ERR_CANNOT_OPEN_OBJ);
  HKEYCTX des = nullptr;
  ASSERT_EQ(DGenerateKey(master_, "des", ALG_3DES_168, 0, &des), 0);
  DDestroyKey(&des, 0);
  EXPECT_EQ(DOATHCheckOTP(master_, "des", "755224", blob.data(), &len, 0), D_ERR_INVALID_KEY);

  // Refused before anything is sent.
  const int64_t sent = Requests(70002) + Requests(70001) + Requests(26) + Requests(5);
  EXPECT_EQ(DOATHCheckOTP(master_, "mk", nullptr, blob.data(), &len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DOATHCheckOTP(master_, "mk", "12345678901234567", blob.data(), &len, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DOATHCheckOTP(master_, std::string(33, 'k').c_str(), "755224", blob.data(), &len, 0),
            D_INVALID_DATA_LENGTH);
  len = 100;
  EXPECT_EQ(DOATHCheckOTP(master_, "mk", "755224", blob.data(), &len, 0), D_INVALID_DATA_LENGTH);
  struct Bad {
    uint32_t type;
    uint8_t seed_len;
    uint16_t step;
    uint32_t room;
    int32_t rv;
  } bad[] = {{5, 20, 0, 160, D_INVALID_PARAM},
             {ISSUE_OATH_IMPORT_HOTP, 0, 0, 160, D_INVALID_DATA_LENGTH},
             {ISSUE_OATH_IMPORT_HOTP, 129, 0, 160, D_INVALID_DATA_LENGTH},
             {ISSUE_OATH_IMPORT_TOTP, 20, 0, 160, D_INVALID_PARAM},
             {ISSUE_OATH_IMPORT_HOTP, 20, 0, 159, D_MORE_DATA},
             {ISSUE_OATH_GENERATE_HOTP, 20, 0, 10, D_MORE_DATA}};
  for (const Bad &b : bad) {
    OATH_PARAM_BLOB p = Param(kSeed, 6, b.step);
    p.seed_len = b.seed_len;
    uint32_t room = b.room;
    EXPECT_EQ(DOATHIssueBlob(master_, "mk", b.type, reinterpret_cast<const uint8_t *>(&p), sizeof p, out, &room, 0),
              b.rv)
        << b.type << " " << +b.seed_len;
  }
  EXPECT_EQ(Requests(70002) + Requests(70001) + Requests(26) + Requests(5), sent);
  // The HSM refuses seeds and lengths it cannot use.
  OATH_PARAM_BLOB p = Param(kSeed, 6);
  p.seed_len = 0;
  len = OATH_BLOB_LEN;
  EXPECT_EQ(DOATHIssueBlob(master_, "mk", ISSUE_OATH_GENERATE_HOTP, reinterpret_cast<const uint8_t *>(&p), sizeof p,
                           out, &len, 0),
            D_ERR_INVALID_PAYLOAD);
}

TEST_F(OathBlobTest, WithdrawnExportsAnswerDeprecated) {
  EXPECT_EQ(DGenerateHOTPTokenEx(nullptr, nullptr, nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DGenerateHOTPToken(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DAuthenticateHOTPToken(master_, nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DExtractDPXInfo(nullptr, nullptr, nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DGenerateFixedHOTP(nullptr, nullptr, nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DCheckFixedHOTP(nullptr, nullptr, nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DGetHOTPProperty(nullptr, nullptr, nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DImportHOTPMaterial(nullptr, nullptr, nullptr, nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DGenerateHOTPCHAP(nullptr, nullptr, nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DCheckHOTPResponse(nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DSetHOTPProperty(nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DCheckHOTPCounterResponse(nullptr, nullptr), D_DEPRECATED);
  EXPECT_EQ(DDestroyHOTPCHAP(nullptr), D_DEPRECATED);
  EXPECT_EQ(DUnassignToken(master_, AT_GO3_TOKEN, "master"), D_DEPRECATED);
  EXPECT_EQ(DAssignToken(master_, "master", AT_GO3_TOKEN, nullptr, 0), D_DEPRECATED);
}

}  // namespace
