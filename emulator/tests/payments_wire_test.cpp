// Payment requests at the byte level: bodies whose inner lengths reach past their end, bodies of the
// wrong size, a DUKPT length word whose body size is unknown, refused key parts, and a bad
// decimalisation table; the emulator stays up and keeps serving.
#include <gtest/gtest.h>

#include <memory>

#include "hsm_emulator.h"
#include "wire_client.h"

using hsmemu::EmulatorProcess;
using wiretest::Ask;
using wiretest::Bytes;
using wiretest::Client;
using wiretest::Field;
using wiretest::LoggedIn;

namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class PaymentsWireTest : public wiretest::AliceWireTest {
 protected:
  void SetUp() override {
    AliceWireTest::SetUp();
    emu_->Command("obj-put owner=alice name=k2 alg=2 attr=1 hex=0123456789ABCDEFFEDCBA9876543210");
  }
};

TEST_F(PaymentsWireTest, InnerLengthsAndBodySizesAreBounded) {
  // ICC certificate data whose exponent and modulus lengths reach past the body.
  const Bytes head = Cat({Bytes{1}, Field("k2", 33), Field("4123456789012345", 25), Bytes{0x12, 0x30, 1, 2, 3}});
  EXPECT_TRUE(Ask(*c_, 30012, Cat({head, Bytes{200, 3}})).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 30012, Cat({head, Bytes{1, 3, 250}, Bytes(10, 0xC5)})).is_error(5021));
  // Translation without its PAN, ARPC records of neither method's size, derivation data of 9 bytes.
  const Bytes translate = Cat({Field("k2", 33), Bytes{0}, Field("k2", 33), Bytes(8, 0)});
  EXPECT_TRUE(Ask(*c_, 30001, translate).is_error(5021));
  const Bytes arpc = Cat({Field("k2", 33), Field("4123456789012345", 25), Bytes{'0', '1'}, Bytes(8, 0)});
  EXPECT_TRUE(Ask(*c_, 30020, Cat({arpc, Bytes(3, 0)})).is_error(5021));
  EXPECT_TRUE(Ask(*c_, 30020, Cat({arpc, Bytes(4, 0), Bytes{7}, Bytes(6, 0)})).is_error(5021));
  Bytes derive = Cat({Field("k2", 33), Bytes{9, 0}, Bytes(512, 0), Bytes{1, 0, 0, 0, 0}, Field("new", 33)});
  EXPECT_TRUE(Ask(*c_, 30019, derive).is_error(5021));
  // A PAN with a letter, a sequence number that is not two digits.
  const Bytes cvv = Cat({Bytes{1}, Field("k2", 33), Field("41234567890123X5", 25), Field("8701", 5), Field("101", 4)});
  EXPECT_TRUE(Ask(*c_, 30002, cvv).is_error(5021));
  const Bytes dac = Cat({Field("k2", 33), Field("4123456789012345", 25), Bytes{0, 1}});
  EXPECT_TRUE(Ask(*c_, 30009, dac).is_error(5021));

  // Still serving: the published CVV example.
  const Bytes good = Cat({Bytes{1}, Field("k2", 33), Field("4123456789012345", 25), Field("8701", 5), Field("101", 4)});
  wiretest::Reply r = Ask(*c_, 30002, good);
  ASSERT_TRUE(r.ok && r.id == 0);
  EXPECT_EQ(r.body, (Bytes{'5', '6', '1', 0}));
}

TEST_F(PaymentsWireTest, DukptLengthWordMustCarryItsBodySize) {
  emu_->Command("obj-put owner=alice name=KSI_FFFF987654 alg=2 attr=1 hex=0123456789ABCDEFFEDCBA9876543210");
  const Bytes ksn = {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01};
  wiretest::Reply r = Ask(*c_, 30008, ksn, 0x30A);
  EXPECT_TRUE(r.is_error(5008));
  r = Ask(*c_, 30008, ksn, 0x10A);
  ASSERT_TRUE(r.ok && r.id == 0);
  ASSERT_EQ(r.body.size(), 36u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body.data())), "DUKPT_FFFF9876543210E00001");
  const int64_t bad = emu_->Counter("bad_input");
  EXPECT_FALSE(Ask(*c_, 30008, ksn, 0x10B).ok);  // 11 bytes announced: the connection is closed
  EXPECT_EQ(emu_->WaitCounter("bad_input", bad + 1), bad + 1);
  auto again = LoggedIn(*emu_, "alice", "pw");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(Ask(*again, 30008, ksn, 10).ok);
}

TEST_F(PaymentsWireTest, PartsWithWrongCheckValuesStoreNothing) {
  Bytes body;
  wiretest::Le32(body, 1);
  body = Cat({body, Field("zcmk", 33)});
  for (int i = 0; i < 3; ++i) body = Cat({body, Bytes(24, static_cast<uint8_t>(0x10 + i)), Bytes{1, 2, 3}});
  body = Cat({body, Bytes{4, 5, 6}});
  EXPECT_TRUE(Ask(*c_, 30005, body).is_error(5105));
  EXPECT_EQ(emu_->Command("obj-count"), "1");
}

TEST(PaymentsOptions, BadDecimalisationTableStopsTheStart) {
  for (const char* table : {"012345678901234", "0123456789A12345"})
    EXPECT_THROW(EmulatorProcess::Start({.extra = {{"pin-dectab", table}}}), hsmemu::EmulatorError) << table;
}

}  // namespace
