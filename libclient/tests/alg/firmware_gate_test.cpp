// The firmware-version gate against the emulator's information text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "alg/firmware.h"
#include "hsm_emulator.h"
#include "qelvolib.h"
#include "test_env.h"

namespace {

// Checks the firmware comparison end to end: each test starts an emulator with its own options,
// logs in over a plain connection and asks whether the version in the information text reaches a
// minimum. Start has to run before Gate, which uses the session it opened, and before a test
// touches the emulator. TearDown then ends the session and the library, even when Start stopped
// early.
class FirmwareGate : public ::testing::Test {
 protected:
  void Start(hsmemu::EmulatorOptions options) {
    qelvo_test::ClearLibraryEnv();
    options.users = {{"alice", "alice-pw", 0xFFFFFFFF}};
    emu_ = std::make_unique<hsmemu::EmulatorProcess>(hsmemu::EmulatorProcess::Start(options));
    ASSERT_EQ(DInitialize(0), 0);
    AUTH_DATA auth{};
    std::snprintf(auth.host, sizeof(auth.host), "%s", emu_->host().c_str());
    auth.port = emu_->port();
    std::strncpy(auth.user, "alice", sizeof(auth.user));
    std::strncpy(auth.password, "alice-pw", sizeof(auth.password));
    ASSERT_EQ(DOpenSession(&session_, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, CLEAR_CONN), 0);
  }
  void TearDown() override {
    if (session_ != nullptr) DCloseSession(&session_, CLOSE_PHYSICALLY);
    DFinalize();
  }

  // The gate's answer and its out code.
  std::pair<bool, int32_t> Gate(const char *minimum) {
    // The odd starting value shows up in the compared pair if the gate returns without writing its
    // code.
    int32_t code = -12345;
    bool at_least = qelvo::IsHsmFirmwareAtLeast(session_, qelvo::ParseVersionNumber(minimum), &code);
    return {at_least, code};
  }

  std::unique_ptr<hsmemu::EmulatorProcess> emu_;
  HSESSIONCTX session_ = nullptr;
};

using Answer = std::pair<bool, int32_t>;

TEST_F(FirmwareGate, BuildSuffixIsDroppedBeforeComparing) {
  Start({.version = "3.9.0.2-b17"});
  std::string text;
  ASSERT_EQ(qelvo::GetHsmInfoText(session_, &text), 0);
  // rfind from position 0 only accepts a match at the very start, and the trailing space pins the
  // end of the suffix.
  EXPECT_EQ(text.rfind("Core Crypto Engine 3.9.0.2-b17 ", 0), 0u) << text;

  EXPECT_EQ(Gate("3.9.0.2"), Answer(true, 0));
  EXPECT_EQ(Gate("3.9.0.0"), Answer(true, 0));
  EXPECT_EQ(Gate("3.9.0.3"), Answer(false, 0));
  // Parts compare as numbers: 10 is above 9, while a text comparison would rank "3.9" over "3.10"
  // and answer true.
  EXPECT_EQ(Gate("3.10.0.0"), Answer(false, 0));
  EXPECT_EQ(Gate("4.0.0.0"), Answer(false, 0));
  EXPECT_EQ(emu_->Counter("requests.1"), 6);  // one information request per question
}

TEST_F(FirmwareGate, NewerFirmwarePassesOlderMinimums) {
  Start({.version = "3.10.0.0"});
  EXPECT_EQ(Gate("3.9.0.2"), Answer(true, 0));
  EXPECT_EQ(Gate("3.10.0.0"), Answer(true, 0));
  EXPECT_EQ(Gate("4.0.0.0"), Answer(false, 0));
}

TEST_F(FirmwareGate, ForeignTextFailsWithCodeZero) {
  Start({.extra = {{"info-line", "Foreign Crypto Engine 9.9.9.9 SN 1"}}});
  EXPECT_EQ(Gate("0.0.0.1"), Answer(false, 0));
  EXPECT_EQ(Gate("3.9.0.2"), Answer(false, 0));
}

TEST_F(FirmwareGate, FailedInquiryGivesItsCode) {
  Start({.version = "4.0.0.0"});
  // Refuses a single request, so the first question below fails and the second gets through.
  emu_->RefuseNext(5004, 1);
  EXPECT_EQ(Gate("3.9.0.2"), Answer(false, 5004));
  EXPECT_EQ(Gate("3.9.0.2"), Answer(true, 0));  // the session stays usable

  int32_t code = 0;
  EXPECT_FALSE(qelvo::IsHsmFirmwareAtLeast(nullptr, 1, &code));
  EXPECT_EQ(code, D_INVALID_CONTEXT);
}

}  // namespace
