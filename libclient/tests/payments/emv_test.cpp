// EMV issuer exports end to end: the ICC master key (the published Option A example), MACs, encryption and
// ARPC methods 1, 2 and 3, checked by pay_peer.py (itself checked here against the published ARQC/ARPC
// examples); request layouts, the output rule and the checks that keep a request from being sent.
#include <cstring>

#include "pay_support.h"

namespace pay_test {
namespace {

constexpr char kImk[] = "0123456789ABCDEFFEDCBA9876543210";
// Differs from the issuer key, so an envelope wrapped under the wrong one would not decrypt to the
// expected value.
constexpr char kKek[] = "89ABCDEF0123456776543210FEDCBA98";
constexpr char kPan[] = "99012345678901234";
// ASCII digits, as the requests carry them; the peer script takes the same number as the text 45.
const uint8_t kSeq[2] = {'4', '5'};

class EmvTest : public PaySession {
 protected:
  void SetUp() override {
    PaySession::SetUp();
    PutDes("imk", kImk);
    PutDes("kek", kKek);
  }
  // The record starts as zeros, so the copied key id and PAN end in a zero byte and the method
  // union stays blank for the test to fill in. The ARQC must be given as at least 16 hex digits,
  // because 8 bytes are copied without a check.
  static ARPC_IN_DATA Record(const std::string &arqc_hex) {
    ARPC_IN_DATA in{};
    memcpy(in.issuer_mk, "imk", 3);
    memcpy(in.pan, kPan, strlen(kPan));
    memcpy(in.seq, kSeq, 2);
    memcpy(in.arqc, FromHex(arqc_hex).data(), 8);
    return in;
  }
};

// A plain TEST without the fixture, since just the script runs. The other tests here use the
// script as their reference, so a failure in this one puts their results in doubt too.
TEST(EmvPeer, AgreesWithThePublishedArqcAndArpcExamples) {
  const std::string sk = "29B33180E567CE38EA4CBC9D753B0E61";
  // The csk line derives from kImk directly, so its result is not sk. The mac3 result is the ARQC
  // that both arpc lines take as input, and the second ARPC is 4 bytes long where the first is 8.
  EXPECT_EQ(Peers({std::string("optiona ") + kImk + " " + kPan + " 45", std::string("csk ") + kImk + " 001C000000000000",
                   "mac3 " + sk + " 0123456789ABCDEF0123456789ABCDEF", "arpc1 " + sk + " FA624250B008B59A 0000",
                   "arpc2 " + sk + " FA624250B008B59A 00000000 -"}),
            (std::vector<std::string>{"67F8292358083E5EA7AB7FDA58D53B6B", "E9FB384AF807B940FEDCEA613461B0C4",
                                      "FA624250B008B59A", "45D4255EEF10C920", "CB56FA40"}));
}

TEST_F(EmvTest, IccMasterKeyLeavesUnderTheKek) {
  uint32_t len = 0;
  ASSERT_EQ(DGenerateICCMK(session_, 1, "imk", "kek", kPan, kSeq, &len, nullptr, 0), 0);
  ASSERT_EQ(len, 16u);
  // Room for operation 2, which adds a 3-byte check value to the 16-byte wrapped key that
  // operation 1 returns.
  uint8_t envelope[19];
  len = 15;
  EXPECT_EQ(DGenerateICCMK(session_, 1, "imk", "kek", kPan, kSeq, &len, envelope, 0), D_MORE_DATA);
  EXPECT_EQ(len, 16u);
  ASSERT_EQ(DGenerateICCMK(session_, 1, "imk", "kek", kPan, kSeq, &len, envelope, 0), 0);
  const Sent sent = Last();
  // 1 operation byte, two key ids of 33, 25 of PAN and 2 of sequence number. The PAN therefore
  // starts at 1 + 33 + 33 = 67.
  EXPECT_EQ(sent.length_word, 94u);
  EXPECT_EQ(FieldText(sent.body, 67, 25), kPan);
  EXPECT_EQ(ToHex(sent.body.data() + 92, 2), "3435");
  // Kept as text because the operation 2 call reuses the buffer. Both operations must give the
  // same 16 bytes, as the wrapping adds nothing random.
  const std::string first = ToHex(envelope, 16);
  len = sizeof envelope;
  ASSERT_EQ(DGenerateICCMK(session_, 2, "imk", "kek", kPan, kSeq, &len, envelope, 0), 0);
  ASSERT_EQ(len, 19u);
  // The script unwraps the key with the KEK and works out the check value of the expected key, so
  // the envelope and its last three bytes are tested apart from each other.
  const std::vector<std::string> peer =
      Peers({"des-dec " + std::string(kKek) + " " + first, "kcv 67F8292358083E5EA7AB7FDA58D53B6B"});
  EXPECT_EQ(peer[0], "67F8292358083E5EA7AB7FDA58D53B6B");  // the published Option A example
  EXPECT_EQ(ToHex(envelope, 16), first);
  EXPECT_EQ(ToHex(envelope + 16, 3), peer[1].substr(0, 6));

  const int before = SentCount();
  EXPECT_EQ(DGenerateICCMK(session_, 1, "imk", "kek", std::string(25, '9').c_str(), kSeq, &len, envelope, 0),
            D_INVALID_DATA_LENGTH);
  // Checked before the call with operation 7, so it speaks for the overlong PAN alone.
  EXPECT_EQ(SentCount(), before);
  EXPECT_EQ(DGenerateICCMK(session_, 7, "imk", "kek", kPan, kSeq, &len, envelope, 0), D_ERR_INVALID_OPERATION);
}

TEST_F(EmvTest, MacsByOperation) {
  const Bytes nonce = FromHex("001C000000000000");
  const Bytes data = FromHex("0000000010000000000000000978000000000009781501010038250E110403A0000203");
  const std::string data_hex = ToHex(data);
  uint8_t mac1[8] = {}, mac2[8], mac3[8] = {};
  // The fill shows how far the call writes; with zeros, four extra zero bytes would go unnoticed.
  memset(mac2, 0xAA, sizeof mac2);
  ASSERT_EQ(DGenerateEMV_MAC(session_, 1, "imk", kPan, kSeq, nonce.data(), static_cast<uint32_t>(data.size()),
                             data.data(), mac1, 0),
            0);
  // Ahead of the data come 1 operation byte, 33 of key id, 25 of PAN, 2 of sequence number and 8
  // of nonce.
  EXPECT_EQ(Last().length_word, 69u + data.size());
  // This entry point is checked with the same emvmac command as the other two, so it must give the
  // same kind of MAC in spite of its name.
  ASSERT_EQ(DGenerateEMV_HMAC(session_, 2, "imk", kPan, kSeq, nonce.data(), static_cast<uint32_t>(data.size()),
                              data.data(), mac2, 0),
            0);
  EXPECT_EQ(ToHex(mac2 + 4, 4), "AAAAAAAA");  // a 4-byte MAC writes 4 bytes
  // Without PAN, sequence number and nonce those fields travel as zeros.
  ASSERT_EQ(DGenerateEMV_MAC(session_, 3, "imk", nullptr, nullptr, nullptr, static_cast<uint32_t>(data.size()),
                             data.data(), mac3, 0),
            0);
  const Sent sent = Last();
  // From offset 34 the PAN, sequence number and nonce take 25 + 2 + 8 = 35 bytes, so the data
  // starts at 69 whether or not they are given.
  EXPECT_EQ(Bytes(sent.body.begin() + 34, sent.body.begin() + 69), Bytes(35, 0));
  EXPECT_EQ(Bytes(sent.body.begin() + 69, sent.body.end()), data);
  const std::string common = std::string(kImk) + " " + kPan + " 45 001C000000000000 " + data_hex;
  // The script gets PAN, sequence number and nonce for operation 3 too, although the request
  // carried zeros. The results can agree only because those values do not enter that MAC.
  EXPECT_EQ((std::vector<std::string>{ToHex(mac1, 8), ToHex(mac2, 4), ToHex(mac3, 8)}),
            Peers({"emvmac 1 " + common, "emvmac 2 " + common, "emvmac 3 " + common}));

  // Nine bytes for an 8-byte MAC; the answer is refused rather than cut to fit.
  Canned(30014, "010203040506070809");
  EXPECT_EQ(DGenerateEMV_MAC(session_, 3, "imk", nullptr, nullptr, nullptr, 1, data.data(), mac3, 0),
            D_INVALID_RESPONSE);
  EXPECT_EQ(DGenerateEMV_MAC(session_, 9, "imk", nullptr, nullptr, nullptr, 1, data.data(), mac3, 0),
            D_ERR_INVALID_OPERATION);
}

TEST_F(EmvTest, EncryptionWithAndWithoutMac) {
  const Bytes enc_nonce = FromHex("0011000000000000"), mac_nonce = FromHex("0022000000000000");
  const Bytes data = FromHex("04123456FFFFFFFF0102030405");
  uint32_t len = 0;
  uint8_t mac[8] = {}, out[32] = {};
  ASSERT_EQ(DEncryptEMV(session_, 1, "imk", enc_nonce.data(), 1, "imk", mac_nonce.data(), kPan, kSeq,
                        static_cast<uint32_t>(data.size()), data.data(), &len, nullptr, mac, 0),
            0);
  // The 13 data bytes are padded to the next multiple of 8.
  ASSERT_EQ(len, 16u);
  ASSERT_EQ(DEncryptEMV(session_, 1, "imk", enc_nonce.data(), 1, "imk", mac_nonce.data(), kPan, kSeq,
                        static_cast<uint32_t>(data.size()), data.data(), &len, out, mac, 0),
            0);
  // Two groups of 42 bytes, each an operation, a key id and a nonce, then 25 of PAN and 2 of
  // sequence number: 42 + 42 + 27 = 111.
  EXPECT_EQ(Last().length_word, 111u + data.size());
  // Both results are saved because the next call writes into the same buffers.
  const std::string cipher = ToHex(out, 16);
  const std::string with_mac = ToHex(mac, 8);
  // Without a MAC nonce the MAC fields stay zero and the MAC comes back as zeros.
  ASSERT_EQ(DEncryptEMV(session_, 2, "imk", enc_nonce.data(), 1, "imk", nullptr, kPan, kSeq,
                        static_cast<uint32_t>(data.size()), data.data(), &len, out, mac, 0),
            0);
  const Sent sent = Last();
  // The whole MAC group is zero, even though the call names an operation and a key: a null nonce
  // switches the MAC off.
  EXPECT_EQ(Bytes(sent.body.begin() + 42, sent.body.begin() + 84), Bytes(42, 0));
  EXPECT_EQ(ToHex(mac, 8), "0000000000000000");
  const std::string key = std::string(kImk) + " " + kPan + " 45 ";
  // The expected MAC is taken over the ciphertext, not the plain data, and it has its own nonce,
  // 0022 against 0011 for the encryption.
  EXPECT_EQ((std::vector<std::string>{cipher, with_mac, ToHex(out, 16)}),
            Peers({"emvenc 1 " + key + "0011000000000000 " + ToHex(data), "emvmac 1 " + key + "0022000000000000 " + cipher,
                   "emvenc 2 " + key + "0011000000000000 " + ToHex(data)}));

  // 8 + 16 bytes into 15: the MAC is written, the length says 16.
  Canned(30016, "A1A2A3A4A5A6A7A8" + std::string(32, 'C'));
  // The MAC comes first in the answer, so it can be delivered even when the 16 bytes after it do
  // not fit.
  len = 15;
  EXPECT_EQ(DEncryptEMV(session_, 1, "imk", enc_nonce.data(), 0, nullptr, nullptr, kPan, kSeq, 4, data.data(), &len,
                        out, mac, 0),
            D_MORE_DATA);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(ToHex(mac, 8), "A1A2A3A4A5A6A7A8");
  // Five bytes do not even fill the leading 8-byte MAC, so no ciphertext length can be worked out.
  Canned(30016, "A1A2A3A4A5");
  len = sizeof out;
  EXPECT_EQ(DEncryptEMV(session_, 1, "imk", enc_nonce.data(), 0, nullptr, nullptr, kPan, kSeq, 4, data.data(), &len,
                        out, mac, 0),
            D_INVALID_RESPONSE);
}

TEST_F(EmvTest, ArpcMethodsOneAndTwo) {
  const Bytes arqc = FromHex("FA624250B008B59A"), arc = FromHex("3030");
  uint8_t arpc[8] = {};
  ASSERT_EQ(DCalculateARPC(session_, "imk", kPan, kSeq, arqc.data(), arc.data(), arpc, 0), 0);
  Sent sent = Last();
  // 33 bytes of key id, 25 of PAN, 2 of sequence number, 8 of ARQC and 2 of response code. There
  // is no operation byte, so the key id starts at 0.
  ASSERT_EQ(sent.length_word, 70u);
  ASSERT_EQ(sent.body.size(), 70u);
  EXPECT_EQ(FieldText(sent.body, 0, 33), "imk");
  EXPECT_EQ(FieldText(sent.body, 33, 25), kPan);
  EXPECT_EQ(ToHex(sent.body.data() + 58, 12), "3435FA624250B008B59A3030");
  const std::string method1 = ToHex(arpc, 8);

  ARPC_IN_DATA in = Record("FA624250B008B59A");
  // Four bytes of status, a length of 3, the three bytes AABBCC and zeros up to 11.
  memcpy(in.u.method2, FromHex("0102030403AABBCC000000").data(), 11);
  memset(arpc, 0xEE, sizeof arpc);
  ASSERT_EQ(DCalculateARPC_Ex(session_, ARPC_METHOD_2, &in, arpc, 0), 0);
  sent = Last();
  ASSERT_EQ(sent.length_word, 79u);
  // The request is the byte image of the record: 68 common bytes plus the 11 of method 2. The
  // order, sizes and packing of ARPC_IN_DATA are thus the wire format and cannot be changed
  // freely.
  EXPECT_EQ(ToHex(sent.body), ToHex(reinterpret_cast<const uint8_t *>(&in), 79));
  // Method 2 yields 4 bytes and must leave the rest of the caller's buffer alone.
  EXPECT_EQ(ToHex(arpc + 4, 4), "EEEEEEEE");
  const std::string card = std::string("optiona ") + kImk + " " + kPan + " 45";
  // Fetched in a call of its own because its result is the key for the next two commands. Both
  // methods use the card key itself, with no session key in between.
  const std::vector<std::string> peer = Peers({card});
  EXPECT_EQ((std::vector<std::string>{method1, ToHex(arpc, 4)}),
            Peers({"arpc1 " + peer[0] + " FA624250B008B59A 3030", "arpc2 " + peer[0] + " FA624250B008B59A 01020304 AABBCC"}));
}

TEST_F(EmvTest, ArpcMethod3IsAMacOfTheRecordsInput) {
  ARPC_IN_DATA in = Record("0102030405060708");
  in.u.method3.mac_op = 1;
  memcpy(in.u.method3.input, FromHex("1112131415161718").data(), 8);
  memcpy(in.u.method3.extra4, FromHex("21222324").data(), 4);
  memcpy(in.u.method3.extra8, FromHex("3132333435363738").data(), 8);
  in.u.method3.extra4_len = 4;
  in.u.method3.extra8_len = 8;
  uint8_t arpc[8] = {};
  ASSERT_EQ(DCalculateARPC_Ex(session_, ARPC_METHOD_MAC, &in, arpc, 0), 0);
  const Sent sent = Last();
  // The MAC method travels as an ordinary MAC request, with the same opcode that the canned MAC
  // answer above uses. The ARQC takes the place of the nonce, at 1 + 33 + 25 + 2 = 61.
  EXPECT_EQ(sent.opcode, 30014);
  EXPECT_EQ(ToHex(sent.body.data() + 61, 8), "0102030405060708");
  // The three inputs are joined without gaps, 8 + 4 + 8 = 20 bytes, in the order input, extra4,
  // extra8.
  EXPECT_EQ(ToHex(Bytes(sent.body.begin() + 69, sent.body.end())), "111213141516171821222324" "3132333435363738");
  EXPECT_EQ(ToHex(arpc, 8), Peer(std::string("emvmac 1 ") + kImk + " " + kPan +
                                 " 45 0102030405060708 1112131415161718212223243132333435363738"));

  const int before = SentCount();
  for (uint32_t op : {0u, 4u}) EXPECT_EQ(DCalculateARPC_Ex(session_, op, &in, arpc, 0), D_INVALID_PARAM) << op;
  // The lengths are signed, so both ends need a check: extra4 takes 0 to 4 bytes and extra8 0 to
  // 8. Each pair breaks one limit and keeps the other.
  for (auto lens : {std::pair{5, 8}, std::pair{4, 9}, std::pair{-1, 0}, std::pair{0, -1}}) {
    in.u.method3.extra4_len = lens.first;
    in.u.method3.extra8_len = lens.second;
    EXPECT_EQ(DCalculateARPC_Ex(session_, ARPC_METHOD_MAC, &in, arpc, 0), D_INVALID_PARAM);
  }
  EXPECT_EQ(DCalculateARPC_Ex(session_, ARPC_METHOD_1, nullptr, arpc, 0), D_INVALID_PARAM);
  // The id field is 33 bytes with its terminator, so 33 characters are one too many. The ARQC also
  // stands in for the response code here, which does no harm because the call ends at the length
  // check.
  EXPECT_EQ(DCalculateARPC(session_, std::string(33, 'i').c_str(), kPan, kSeq, in.arqc, in.arqc, arpc, 0),
            D_INVALID_DATA_LENGTH);
  // Covers the refusals since the count was taken: wrong methods, wrong lengths, the null record
  // and the long key id all stop before a request is sent.
  EXPECT_EQ(SentCount(), before);
}

}  // namespace
}  // namespace pay_test
