// The HSM's PKCS #11 token information (DGetHSMP11Info) through the emulator, on anonymous and
// logged-in sessions.
#include "meta_fixture.h"

namespace meta_test {
namespace {

// Sets token fields on the emulator, through start-up options or run-time commands, and checks
// that DGetHSMP11Info hands them back in an info object. TextOf and NumberOf then read single
// fields from that object, which DDestroyHSMP11Info releases. The second test reuses one session
// across refusals, so a failed call must leave it usable.
class TokenInfoTest : public MetaTest {};

TEST_F(TokenInfoTest, AnonymousSessionReadsTheConfiguredFields) {
  // MaxPinLen is given in hexadecimal and read back as a number: 0x20 is expected as 32 below.
  options_.extra = {{"token-info", "label=HSM-A"}, {"token-info", "MaxPinLen=0x20"}};
  options_.version = "5.0.23";
  StartEmulator();
  HSESSIONCTX s = Open(nullptr);
  ASSERT_NE(s, nullptr);
  HOBJMETACTX info = nullptr;
  ASSERT_EQ(DGetHSMP11Info(s, &info, 0), 0);
  EXPECT_EQ(TextOf(info, HSM_P11_LABEL, true), "HSM-A");
  EXPECT_EQ(TextOf(info, HSM_P11_FIRMWARE_VERSION, true), "5.0.23");
  EXPECT_EQ(TextOf(info, HSM_P11_SERIAL_NUMBER, true), "EMU0001");
  EXPECT_EQ(TextOf(info, HSM_P11_UTC_TIME, true).size(), 16u);
  EXPECT_EQ(TextOf(info, HSM_P11_SVMK_FINGERPRINT, true).size(), 40u);
  EXPECT_EQ(NumberOf(info, HSM_P11_MAX_PIN_LEN, true), 32u);
  EXPECT_EQ(NumberOf(info, HSM_P11_TOKEN_FLAGS, true), 0x40Du);
  EXPECT_EQ(NumberOf(info, HSM_P11_FREE_PRIVATE_MEMORY, true), 0xFFFFFFFFu);
  // Only a lower bound, since the session opened here is itself counted.
  EXPECT_GE(NumberOf(info, HSM_P11_SESSION_COUNT, true), 1u);
  // Every field of the list is there, with the type the list gives it.
  int32_t count = 0;
  const HSM_P11_ATTRIBUTE *rows = DGetHSMP11TypeInfoList(&count);
  for (int32_t i = 0; i < count; ++i) {
    // Starts at -1 so that a read that never sets the code fails the check.
    int32_t rv = -1;
    if (rows[i].type == MNG_OBJ_META_TYPE_STRING) {
      TextOf(info, static_cast<uint32_t>(rows[i].option), true, &rv);
    } else {
      NumberOf(info, static_cast<uint32_t>(rows[i].option), true, &rv);
    }
    EXPECT_EQ(rv, 0) << rows[i].key_name;
  }
  EXPECT_EQ(DDestroyHSMP11Info(&info, 0), 0);
  EXPECT_EQ(info, nullptr);
  // One request covers all the reads above: the fields come from the info object, not from further
  // calls to the HSM.
  EXPECT_EQ(Requests(57), 1);
}

TEST_F(TokenInfoTest, FieldsChangedAtRunTimeAndRefusals) {
  StartEmulator();
  HSESSIONCTX s = Open();
  ASSERT_NE(s, nullptr);
  // The value holds spaces and quotes, while the command separates its fields by spaces, so it is
  // encoded first.
  emu_->Command("token-info label=Second manufacturerID=" + hsmemu::EmulatorProcess::Encode("Maker \"x\" \xC3\xA9"));
  HOBJMETACTX info = nullptr;
  ASSERT_EQ(DGetHSMP11Info(s, &info, 0), 0);
  EXPECT_EQ(TextOf(info, HSM_P11_LABEL, true), "Second");
  EXPECT_EQ(TextOf(info, HSM_P11_MANUFACTURER_ID, true), "Maker \"x\" \xC3\xA9");
  DDestroyHSMP11Info(&info, 0);

  emu_->RefuseNext(5000, 57);
  // A non-null dummy value shows that the failing call itself resets the output to null.
  info = reinterpret_cast<HOBJMETACTX>(0x1);
  EXPECT_EQ(DGetHSMP11Info(s, &info, 0), 5000);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(DGetHSMP11Info(s, nullptr, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DGetHSMP11Info(nullptr, &info, 0), D_INVALID_CONTEXT);

  // A text above the 15,360 bytes a metadata reply may carry is refused, and the session goes on.
  emu_->Command("token-info label=" + std::string(16000, 'L'));
  EXPECT_EQ(DGetHSMP11Info(s, &info, 0), D_MORE_DATA);
  EXPECT_EQ(info, nullptr);
  emu_->Command("token-info label=short");
  ASSERT_EQ(DGetHSMP11Info(s, &info, 0), 0);
  EXPECT_EQ(TextOf(info, HSM_P11_LABEL, true), "short");
  DDestroyHSMP11Info(&info, 0);
}

}  // namespace
}  // namespace meta_test
