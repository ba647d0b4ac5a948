// PIN exports end to end against the emulator: ISO 9564 translation between keys and formats, IBM 3624
// offsets, Visa PVV and the EMV PIN-change block, each result checked by pay_peer.py and published
// examples; the request layouts and the checks that keep a request from being sent.
#include <cstring>
#include <filesystem>

#include "pay_support.h"

namespace pay_test {
namespace {

// The published ISO 9564 format 0 example: PIN 1234, PAN 4356876509876788 under a two-key 3DES key.
constexpr char kPekA[] = "AB9292288227277226252525224665FE";
constexpr char kPekB[] = "0123456789ABCDEFFEDCBA9876543210";
constexpr char kPan[] = "4356876509876788";
// The PIN field 041234FFFFFFFFFF XOR the PAN field 0000687650987678, which holds the 12 digits
// before the check digit. For example, 34 XOR 68 is 5C.
constexpr char kClearBlock[] = "04125C89AF678987";
constexpr char kEncryptedBlock[] = "B4BF8522DFFB6FFB";
constexpr char kPgk[] = "1C2965473CE206BB855B01533782E3E1";
// Maps the hex digits of the enciphered PAN data to decimal ones, A to F becoming 0 to 5.
constexpr char kDectab[] = "0123456789012345";

// Gives each test two PIN encryption keys and a PIN generation key. The static helpers only build
// peer commands or do digit arithmetic, so a test can collect its questions and ask them in one
// Peers run.
class PinTest : public PaySession {
 protected:
  void SetUp() override {
    PaySession::SetUp();
    PutDes("pekA", kPekA);
    PutDes("pekB", kPekB);
    PutDes("pgk", kPgk);
  }
  // The peer's command for a format-`format` block of `pin` enciphered under `key_hex`.
  static std::string EncBlock(int format, const std::string &pin, const std::string &key_hex,
                              const std::string &fill = "F") {
    // The default fill suits formats 0 and 2; for formats 1 and 3 the callers pass digits that fit
    // the format.
    return "encblock " + key_hex + " " + std::to_string(format) + " " + pin + " " + kPan + " " + fill;
  }
  // Depends on the PAN and length but not on a chosen PIN, so a test can ask for it before the HSM
  // has made a PIN.
  static std::string Natural(size_t len) {
    return "natural " + std::string(kPgk) + " " + kPan + " " + std::to_string(len) + " " + kDectab;
  }
  // Digit by digit, PIN minus natural PIN modulo 10 without a borrow: natural 7 and PIN 3 give (3
  // - 7 + 10) % 10 = 6. The 10 keeps the remainder from being negative. `natural` must be at least
  // as long as `pin`.
  static std::string Offset(const std::string &natural, const std::string &pin) {
    std::string offset;
    for (size_t i = 0; i < pin.size(); ++i) offset.push_back(static_cast<char>('0' + (pin[i] - natural[i] + 10) % 10));
    return offset;
  }
};

TEST_F(PinTest, TranslatesThePublishedFormat0BlockAndLaysOutTheRequest) {
  const Bytes in = FromHex(kEncryptedBlock);
  uint8_t out[8] = {};
  ASSERT_EQ(DPINBlockTranslate(session_, "pekA", "pekB", 0, kPan, in.data(), out, 0), 0);
  // The first answer ties the input to the clear block under the old key, the second ties the
  // output to the same clear block under the new one. Together they show that only the key has
  // changed.
  EXPECT_EQ(Peers({"des-enc " + std::string(kPekA) + " " + kClearBlock, "des-dec " + std::string(kPekB) + " " + ToHex(out, 8)}),
            (std::vector<std::string>{kEncryptedBlock, kClearBlock}));

  const Sent sent = Last();
  EXPECT_EQ(sent.opcode, 30001);
  // 100 = 33 + 1 + 33 + 8 + 25: key name, block type, key name, block, PAN. A fatal check, because
  // the lines below read the body at offsets up to 100.
  ASSERT_EQ(sent.length_word, 100u);
  EXPECT_EQ(FieldText(sent.body, 0, 33), "pekA");
  EXPECT_EQ(sent.body[33], 0);
  EXPECT_EQ(FieldText(sent.body, 34, 33), "pekB");
  EXPECT_EQ(ToHex(sent.body.data() + 67, 8), kEncryptedBlock);
  EXPECT_EQ(FieldText(sent.body, 75, 25), kPan);
}

// Block type: the low nibble is the format received, the high nibble 1 to 4 the format returned (0:
// the same); 255 is format 1 without a PAN.
TEST_F(PinTest, TranslatesBetweenFormats) {
  // The returned format is the high nibble minus one: 0x40 reads format 0 and returns format 3,
  // while 0x13 reads format 3 and returns format 0. 0x01 has no high nibble and stays in format 1.
  struct Row {
    int type, in_format, out_format;
    const char *fill;
  } rows[] = {{0x00, 0, 0, "F"}, {0x40, 0, 3, "F"}, {0x20, 0, 1, "F"}, {0x30, 0, 2, "F"},
              {0x13, 3, 0, "ABCDEFABCDEF"}, {0x01, 1, 1, "0123456789AB"}, {255, 1, 1, "9876543210AB"}};
  std::vector<std::string> make, read, expected;
  // All the input blocks are made in one run, so blocks[i] belongs to rows[i].
  for (const Row &r : rows) make.push_back(EncBlock(r.in_format, "98765", kPekA, r.fill));
  const std::vector<std::string> blocks = Peers(make);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Bytes in = FromHex(blocks[i]);
    uint8_t out[8] = {};
    ASSERT_EQ(DPINBlockTranslate(session_, "pekA", "pekB", rows[i].type, kPan, in.data(), out, 0), 0) << rows[i].type;
    // The peer opens the output under the new key in the format the row expects, so a right PIN in
    // a wrong format fails too. Comparing PINs and not blocks also leaves the HSM free to choose
    // its fill.
    read.push_back("decread " + std::string(kPekB) + " " + std::to_string(rows[i].out_format) + " " + ToHex(out, 8) +
                   " " + kPan);
    expected.push_back("98765");
  }
  EXPECT_EQ(Peers(read), expected);
}

TEST_F(PinTest, TranslateChecksLengthsBeforeSendingAndRefusesBadBlocks) {
  const Bytes in = FromHex(kEncryptedBlock);
  uint8_t out[8] = {};
  // Pairs around the limits: 24 digits and 32 characters just fit their fields of 25 and 33 bytes
  // with the NUL, one more does not.
  const std::string pan24(24, '4'), pan25(25, '4'), name32(32, 'k'), name33(33, 'k');
  const int before = SentCount();
  EXPECT_EQ(DPINBlockTranslate(session_, "pekA", "pekB", 0, pan25.c_str(), in.data(), out, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DPINBlockTranslate(session_, name33.c_str(), "pekB", 0, kPan, in.data(), out, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DPINBlockTranslate(session_, "pekA", name33.c_str(), 0, kPan, in.data(), out, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DPINBlockTranslate(session_, "pekA", "pekB", 0, kPan, nullptr, out, 0), D_INVALID_PARAM);
  EXPECT_EQ(SentCount(), before);

  // Sent: the HSM then judges the PAN (24 digits is no card number) and the missing 32-character key.
  EXPECT_EQ(DPINBlockTranslate(session_, "pekA", "pekB", 0, pan24.c_str(), in.data(), out, 0), D_ERR_INVALID_PAYLOAD);
  EXPECT_EQ(Last().length_word, 100u);
  EXPECT_EQ(DPINBlockTranslate(session_, "pekA", name32.c_str(), 0, kPan, in.data(), out, 0), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(FieldText(Last().body, 34, 33), name32);

  // Without a PAN the field is not sent, whatever the caller passed.
  const std::string pan30(30, '7');
  const Bytes format1 = FromHex(Peer(EncBlock(1, "1234", kPekA, "0123456789AB")));
  // 30 digits would be refused for a format that uses the PAN. Type 255 drops the field
  // altogether, and the request shrinks from 100 to 75 bytes.
  EXPECT_EQ(DPINBlockTranslate(session_, "pekA", "pekB", 255, pan30.c_str(), format1.data(), out, 0), 0);
  EXPECT_EQ(Last().length_word, 75u);
  EXPECT_EQ(Last().body.size(), 75u);

  // The HSM's refusals: an unknown format, a block that is not format 0 under this key and PAN, letters.
  EXPECT_EQ(DPINBlockTranslate(session_, "pekA", "pekB", 0x05, kPan, in.data(), out, 0), D_ERR_INVALID_OPERATION);
  // The keys are swapped, so the block deciphers to something that is not format 0 for this PAN.
  EXPECT_EQ(DPINBlockTranslate(session_, "pekB", "pekA", 0, kPan, in.data(), out, 0), D_ERR_OPERATION_FAILED);
  EXPECT_EQ(DPINBlockTranslate(session_, "pekA", "pekB", 0, "43568765098767AB", in.data(), out, 0),
            D_ERR_INVALID_PAYLOAD);

  // An answer that is not one block leaves the output alone.
  uint8_t untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Canned(30001, "");
  EXPECT_EQ(DPINBlockTranslate(session_, "pekA", "pekB", 0, kPan, in.data(), untouched, 0), D_INVALID_RESPONSE);
  EXPECT_EQ(ToHex(untouched, 8), "0102030405060708");
}

TEST_F(PinTest, GeneratedOffsetsVerifyAndAgreeWithIbm3624) {
  PutDes("ptk", kPekA);
  // These answers can be fetched ahead: the natural PINs rest on the key, PAN and length alone,
  // and the PIN in the second command is fixed.
  const std::vector<std::string> peer = Peers({Natural(6), EncBlock(0, "135790", kPekA), Natural(4), Natural(5)});
  char pin[13] = {}, offset[13] = {};
  // The customer's own PIN.
  ASSERT_EQ(DGeneratePIN(session_, "pgk", kPan, PIN_GEN_OFFSET, 6, "135790", pin, offset, 0), 0);
  EXPECT_STREQ(pin, "135790");
  EXPECT_EQ(offset, Offset(peer[0], "135790"));
  Bytes block = FromHex(peer[1]);
  // The same offset is checked twice, against the peer's arithmetic above and here by the HSM from
  // an enciphered block, so the generating and verifying sides must agree.
  EXPECT_EQ(DVerifyPINBlock(session_, "ptk", "pgk", kPan, offset, block.data(), 0), 0);
  std::string wrong = offset;
  // The first digit goes up by one and 9 wraps to 0. The text stays all digits, so the refusal is
  // for a mismatch and not for a malformed offset.
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  EXPECT_EQ(DVerifyPINBlock(session_, "ptk", "pgk", kPan, wrong.c_str(), block.data(), 0), D_ERR_OPERATION_FAILED);

  // The natural PIN has offset zero.
  ASSERT_EQ(DGeneratePIN(session_, "pgk", kPan, PIN_GEN_NATURAL, 4, nullptr, pin, offset, 0), 0);
  EXPECT_STREQ(offset, "0000");
  EXPECT_EQ(pin, peer[2]);

  // A random PIN verifies with its offset.
  ASSERT_EQ(DGeneratePIN(session_, "pgk", kPan, PIN_GEN_RANDOM, 5, nullptr, pin, offset, 0), 0);
  // The length is checked before Offset walks `pin` and the five natural digits side by side.
  ASSERT_EQ(strlen(pin), 5u);
  EXPECT_EQ(offset, Offset(peer[3], pin));
  // The PIN was not known until now, so this block needs a peer run of its own.
  block = FromHex(Peer(EncBlock(0, pin, kPekA)));
  EXPECT_EQ(DVerifyPINBlock(session_, "ptk", "pgk", kPan, offset, block.data(), 0), 0);
}

TEST_F(PinTest, PinRequestsCarryTheTextsTheOperationAsksFor) {
  char pin[13], offset[13];
  // Each row passes the same twelve digits as the PIN. That 000000 and RRRRRR are sent shows the
  // caller's text is ignored for natural and random PINs. Lengths 3 and 13 lie just outside the
  // accepted range of 4 to 12.
  struct Row {
    uint32_t op;
    int32_t len;
    const char *text;  // sent at offset 59; null: nothing sent
    int32_t rv;
  } rows[] = {{PIN_GEN_NATURAL, 6, "000000", 0},       {PIN_GEN_RANDOM, 6, "RRRRRR", 0},
              {PIN_GEN_OFFSET, 12, "123456789012", 0}, {4, 6, nullptr, D_INVALID_PARAM},
              {PIN_GEN_NATURAL, 3, nullptr, D_INVALID_DATA_LENGTH}, {PIN_GEN_NATURAL, 13, nullptr, D_INVALID_DATA_LENGTH}};
  for (const Row &r : rows) {
    // Names the row in a failure message by operation and length.
    SCOPED_TRACE(r.op * 100 + r.len);
    const int before = SentCount();
    EXPECT_EQ(DGeneratePIN(session_, "pgk", kPan, r.op, r.len, "123456789012", pin, offset, 0), r.rv);
    // Rows without a text are refused by the library, so there is no new request to look at; Last
    // would still describe the previous one.
    if (!r.text) {
      EXPECT_EQ(SentCount(), before);
      continue;
    }
    const Sent sent = Last();
    // 72 = 1 + 33 + 25 + 13. The PIN text field at 59 has room for 12 digits and a NUL.
    EXPECT_EQ(sent.length_word, 72u);
    EXPECT_EQ(sent.body[0], 1);
    EXPECT_EQ(FieldText(sent.body, 1, 33), "pgk");
    EXPECT_EQ(FieldText(sent.body, 34, 25), kPan);
    EXPECT_EQ(FieldText(sent.body, 59, 13), r.text);
  }
  // An answer of the wrong size is refused.
  Canned(30003, std::string(50, '0'));
  EXPECT_EQ(DGeneratePIN(session_, "pgk", kPan, PIN_GEN_NATURAL, 4, nullptr, pin, offset, 0), D_INVALID_RESPONSE);
}

TEST_F(PinTest, BlockCheckRefusesOffsetLengthsBeforeSending) {
  const Bytes block = FromHex(Peer(EncBlock(0, "1234", kPekA)));
  PutDes("ptk", kPekA);
  // Counted after the peer and key setup, so that only the two refused calls lie between the two
  // readings.
  const int before = SentCount();
  EXPECT_EQ(DVerifyPINBlock(session_, "ptk", "pgk", kPan, "123", block.data(), 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DVerifyPINBlock(session_, "ptk", "pgk", kPan, "1234567890123", block.data(), 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SentCount(), before);
  // 12 digits are sent; the HSM finds that they do not match a 4-digit PIN.
  EXPECT_EQ(DVerifyPINBlock(session_, "ptk", "pgk", kPan, "123456789012", block.data(), 0), D_ERR_OPERATION_FAILED);
  const Sent sent = Last();
  // 112 = 33 + 33 + 25 + 13 + 8: two key names, PAN, offset and block, which puts the offset at 91
  // and the block at 104.
  EXPECT_EQ(sent.length_word, 112u);
  EXPECT_EQ(FieldText(sent.body, 91, 13), "123456789012");
  EXPECT_EQ(ToHex(sent.body.data() + 104, 8), ToHex(block));
}

TEST_F(PinTest, PvvMatchesVisaAndChecksItsArguments) {
  PutDes("pvk", "0123456789ABCDEFFEDCBA9876543210");
  char pvv[5] = {};
  ASSERT_EQ(DGeneratePVV(session_, "pvk", 1, "4123456789012345", "1234", pvv, 0), 0);
  EXPECT_STREQ(pvv, "1894");  // the example computed by two independent implementations
  ASSERT_EQ(DGeneratePVV(session_, "pvk", 6, kPan, "98761234", pvv, 0), 0);
  EXPECT_EQ(pvv, Peer("pvv 0123456789ABCDEFFEDCBA9876543210 " + std::string(kPan) + " 6 98761234"));
  // The key index has a byte of its own behind the 33-byte key name. With the 25-byte PAN after
  // it, the PIN starts at 33 + 1 + 25 = 59.
  EXPECT_EQ(Last().body[33], 6);
  EXPECT_EQ(FieldText(Last().body, 59, 13), "98761234");

  const int before = SentCount();
  // 6 was accepted above, so 7 is the first index past the range.
  EXPECT_EQ(DGeneratePVV(session_, "pvk", 7, kPan, "1234", pvv, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGeneratePVV(session_, "pvk", 1, kPan, "1234567890123", pvv, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DGeneratePVV(session_, std::string(33, 'k').c_str(), 1, kPan, "1234", pvv, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SentCount(), before);
  // The library measures the PIN but does not look at its characters, so the letter gets as far as
  // the HSM.
  EXPECT_EQ(DGeneratePVV(session_, "pvk", 1, kPan, "12a4", pvv, 0), D_ERR_INVALID_PAYLOAD);
}

TEST_F(PinTest, EmvPinChangeBlockMatchesThePeerAndFollowsTheOutputRule) {
  const std::string tp = "0123456789ABCDEFFEDCBA9876543210";
  const std::string imk = "0123456789ABCDEFFEDCBA9876543210";
  const std::string smc = "89ABCDEF01234567FEDCBA9876543210";
  PutDes("tp", tp);
  PutDes("imk", imk);
  PutDes("smc", smc);
  const Bytes nonce = FromHex("001C000000000000");
  const uint8_t sep[2] = {'0', '1'};
  // The new PIN has five digits and the old one four, so the two blocks cannot be mistaken for
  // each other in the result.
  const std::vector<std::string> blocks = Peers({EncBlock(0, "1234", tp), EncBlock(0, "56789", tp)});
  const Bytes old_block = FromHex(blocks[0]);
  const Bytes new_block = FromHex(blocks[1]);
  std::vector<std::string> outputs, expected;
  for (int op : {1, 2}) {
    SCOPED_TRACE(op);
    uint32_t len = 0;
    // With a null output the call only reports the length. The same rule as for key exports
    // follows: 15 is refused with the needed 16 put back into len, and the third call uses that.
    ASSERT_EQ(DGenerateEMV_PinBlock(session_, op, nonce.data(), "tp", "imk", "smc", kPan, sep, old_block.data(),
                                    new_block.data(), nullptr, &len, 0),
              0);
    ASSERT_EQ(len, 16u);
    uint8_t out[16] = {};
    len = 15;
    EXPECT_EQ(DGenerateEMV_PinBlock(session_, op, nonce.data(), "tp", "imk", "smc", kPan, sep, old_block.data(),
                                    new_block.data(), out, &len, 0),
              D_MORE_DATA);
    EXPECT_EQ(len, 16u);
    ASSERT_EQ(DGenerateEMV_PinBlock(session_, op, nonce.data(), "tp", "imk", "smc", kPan, sep, old_block.data(),
                                    new_block.data(), out, &len, 0),
              0);
    outputs.push_back(ToHex(out, 16));
    // The peer is given the same enciphered blocks as the HSM, so both start from the transport
    // key. `01` is the text of `sep`, which the request carries as 30 31.
    expected.push_back("pinchange " + std::to_string(op) + " " + tp + " " + imk + " " + smc + " " + kPan +
                       " 01 001C000000000000 " + ToHex(old_block) + " " + ToHex(new_block));
  }
  EXPECT_EQ(outputs, Peers(expected));
  // The request of the last turn, operation 2. 151 = 133 + 2 + 8 + 8, with the separator at 133,
  // the old block at 135 and the new one at 143.
  const Sent sent = Last();
  EXPECT_EQ(sent.length_word, 151u);
  EXPECT_EQ(ToHex(sent.body.data() + 133, 2), "3031");
  EXPECT_EQ(ToHex(sent.body.data() + 143, 8), ToHex(new_block));

  uint32_t len = 16;
  uint8_t out[16];
  EXPECT_EQ(DGenerateEMV_PinBlock(session_, 3, nonce.data(), "tp", "imk", "smc", kPan, sep, nullptr, new_block.data(),
                                  out, &len, 0),
            D_ERR_INVALID_OPERATION);
  EXPECT_EQ(DGenerateEMV_PinBlock(session_, 1, nonce.data(), "tp", "imk", std::string(33, 's').c_str(), kPan, sep,
                                  nullptr, new_block.data(), out, &len, 0),
            D_INVALID_DATA_LENGTH);
}

// PANs, PINs and clear blocks never reach the log; PANs show masked.
TEST_F(PinTest, LogHoldsNoPanOrPin) {
  // The library is shut down and started again around the settings, so that it starts with them.
  // The emulator keeps running, so the keys from SetUp are still there for the new session.
  DCloseSession(&session_, CLOSE_PHYSICALLY);
  DFinalize();
  setenv("HSM_LOG_PATH", (dir_.path() + "/pay.log").c_str(), 1);
  setenv("HSM_LOG_LEVEL", "3", 1);
  setenv("HSM_LOG_FLUSH", "1", 1);
  ASSERT_EQ(DInitialize(0), 0);
  session_ = OpenSession();
  PutDes("ptk", kPekA);
  // Twelve digits, the longest PIN, so that a chance match with other numbers in the log is
  // unlikely.
  const std::string secret_pin = "739182645012";
  const Bytes block = FromHex(Peer(EncBlock(0, secret_pin, kPekA)));
  char pin[13], offset[13], pvv[5];
  uint8_t out[8];
  ASSERT_EQ(DGeneratePIN(session_, "pgk", kPan, PIN_GEN_OFFSET, 12, secret_pin.c_str(), pin, offset, 0), 0);
  ASSERT_EQ(DGeneratePVV(session_, "pekB", 1, kPan, secret_pin.c_str(), pvv, 0), 0);
  ASSERT_EQ(DPINBlockTranslate(session_, "ptk", "pekB", 0, kPan, block.data(), out, 0), 0);
  std::string log;
  // Takes in each file whose name starts with "pay", so the test does not depend on the exact name
  // the log ends up with.
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
    if (entry.path().filename().string().rfind("pay", 0) == 0) {
      const Bytes bytes = crypto_test::ReadFile(entry.path().string());
      log.append(bytes.begin(), bytes.end());
    }
  // Done before the checks, because a failing ASSERT leaves the test at once and would keep the
  // log settings for later tests.
  qelvo_test::ClearLibraryEnv();
  // An empty log would pass the searches for secrets, so this first makes sure that the calls were
  // logged.
  ASSERT_NE(log.find("DGeneratePVV"), std::string::npos);
  // The first six and last four digits remain, with six stars between them for the 16-digit PAN.
  EXPECT_NE(log.find("435687******6788"), std::string::npos);
  EXPECT_EQ(log.find(kPan), std::string::npos);
  EXPECT_EQ(log.find(secret_pin), std::string::npos);
  // The offset counts as secret too: added to the natural PIN, digit by digit, it gives the
  // customer's PIN.
  EXPECT_EQ(log.find(offset), std::string::npos);
}

}  // namespace
}  // namespace pay_test
