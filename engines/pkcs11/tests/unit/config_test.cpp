// Reading the provider's environment.
#include "config.h"

#include <gtest/gtest.h>

#include <map>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "qelvo_common/stored_password.h"
#include <unistd.h>

namespace {

using qelvop11::ReadProviderConfig;

// Builds the reader that stands in for the process environment. The lambda owns the moved map, so
// a reader stays valid after the caller's braces are gone. A name missing from the map gives
// nullopt, which is the "unset" answer and differs from a variable set to an empty string.
qelvop11::EnvReader Env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char *name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The number ends at the first character that is not a digit, so "12abc" gives 12. Text that
// starts with anything else, even a space, gives 0, and a value too large for the type stops at
// ULONG_MAX instead of wrapping.
TEST(ProviderConfig, LeadingNumber) {
  EXPECT_EQ(qelvop11::LeadingNumber("12abc"), 12u);
  EXPECT_EQ(qelvop11::LeadingNumber("abc"), 0u);
  EXPECT_EQ(qelvop11::LeadingNumber(""), 0u);
  EXPECT_EQ(qelvop11::LeadingNumber(" 1"), 0u);
  EXPECT_EQ(qelvop11::LeadingNumber("99999999999999999999999"), ULONG_MAX);
}

struct FlagCase {
  const char *variable;
  const char *value;  // null: unset
  bool expected;
};

// GoogleTest finds this overload by argument type and uses it to show the row when a case fails.
// The null check is needed because streaming a null char pointer is undefined.
void PrintTo(const FlagCase &c, std::ostream *os) { *os << c.variable << "=" << (c.value ? c.value : "(unset)"); }

class ProviderFlags : public ::testing::TestWithParam<FlagCase> {};

// Translates a variable's name into the setting it controls, so one table can drive flags kept in
// different places. A name not known here records a failure, since a bare false would let a
// mistyped row that expects false pass.
bool FlagOf(const qelvop11::ProviderConfig &c, const std::string &variable) {
  if (variable == "KORVAL_PKCS11_ENCRYPTED") return (c.credentials.session_flags & ENCRYPTED_CONN) != 0;
  if (variable == "KORVAL_PKCS11_AUTO_RECONNECT") return c.auto_reconnect;
  if (variable == "KORVAL_PKCS11_LARGE_FIND_LIST") return c.large_find_list;
  if (variable == "KORVAL_PKCS11_SPECIAL_PWD") return c.special_pin;
  if (variable == "HSM_PKCS11_ECC_SIG_X9_62") return c.ecc_x962;
  if (variable == "HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT") return c.non_private_objects;
  if (variable == "HSM_PKCS11_DISABLE_CONFLICTING_ATTR") return c.disable_conflicting_attributes;
  ADD_FAILURE() << variable;
  return false;
}

TEST_P(ProviderFlags, ReadAsTheirRuleSays) {
  const FlagCase &c = GetParam();
  // The user name is there for each row because a configuration without one is refused unless the
  // special PIN form is on, and the row would then fail for the wrong reason.
  std::map<std::string, std::string> env{{"KORVAL_PKCS11_USER", "alice"}};
  // A null value leaves the variable out of the map altogether, which is how the rows for the
  // defaults are made.
  if (c.value != nullptr) env[c.variable] = c.value;
  auto result = ReadProviderConfig(Env(env));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(FlagOf(result.config, c.variable), c.expected);
}

// The rules differ by variable. KORVAL_PKCS11_ENCRYPTED is on when unset and otherwise on for a
// nonzero leading number: "00" and "false" both read as 0 and turn it off, "2" keeps it on.
// KORVAL_PKCS11_LARGE_FIND_LIST refuses "2" and accepts "1", while
// HSM_PKCS11_DISABLE_CONFLICTING_ATTR accepts "2". Keep both kinds of row when changing the
// parsing.
INSTANTIATE_TEST_SUITE_P(
    Table, ProviderFlags,
    ::testing::Values(FlagCase{"KORVAL_PKCS11_ENCRYPTED", nullptr, true}, FlagCase{"KORVAL_PKCS11_ENCRYPTED", "0", false},
                      FlagCase{"KORVAL_PKCS11_ENCRYPTED", "00", false}, FlagCase{"KORVAL_PKCS11_ENCRYPTED", "false", false},
                      FlagCase{"KORVAL_PKCS11_ENCRYPTED", "2", true}, FlagCase{"KORVAL_PKCS11_AUTO_RECONNECT", "abc", false},
                      FlagCase{"KORVAL_PKCS11_AUTO_RECONNECT", nullptr, true},
                      FlagCase{"KORVAL_PKCS11_LARGE_FIND_LIST", "1", true},
                      FlagCase{"KORVAL_PKCS11_LARGE_FIND_LIST", "2", false},
                      FlagCase{"KORVAL_PKCS11_SPECIAL_PWD", "1x", true}, FlagCase{"HSM_PKCS11_ECC_SIG_X9_62", "01", true},
                      FlagCase{"HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT", "7", true},
                      FlagCase{"HSM_PKCS11_DISABLE_CONFLICTING_ATTR", "2", true},
                      FlagCase{"HSM_PKCS11_DISABLE_CONFLICTING_ATTR", "no", false}));

// Fifteen characters is the longest user name accepted; sixteen is refused outright, not
// shortened.
TEST(ProviderConfig, UserNameRules) {
  EXPECT_TRUE(ReadProviderConfig(Env({{"KORVAL_PKCS11_USER", std::string(15, 'u')}})).ok);
  EXPECT_FALSE(ReadProviderConfig(Env({{"KORVAL_PKCS11_USER", std::string(16, 'u')}})).ok);
  EXPECT_FALSE(ReadProviderConfig(Env({})).ok);
  // With the special PIN form the user comes from the PIN.
  EXPECT_TRUE(ReadProviderConfig(Env({{"KORVAL_PKCS11_SPECIAL_PWD", "1"}})).ok);
  // The longest name fills bytes 0 to 14 and must leave byte 15 as the terminator. The port was
  // not given, so 4433 is the default.
  auto full = ReadProviderConfig(Env({{"KORVAL_PKCS11_USER", std::string(15, 'u')}}));
  EXPECT_EQ(std::string(full.config.credentials.auth.user, 15), std::string(15, 'u'));
  EXPECT_EQ(full.config.credentials.auth.user[15], '\0');
  EXPECT_EQ(full.config.credentials.auth.port, 4433);
}

// A given address adds LB_BYPASS to the session flags, and without one only ENCRYPTED_CONN is set.
// A host of 127 characters is accepted and one of 128 makes the whole read fail, so a cut name can
// never lead to a different server.
TEST(ProviderConfig, ServerAddressBypassesLoadBalancingAndIsNeverCut) {
  auto named = ReadProviderConfig(Env({{"KORVAL_PKCS11_USER", "u"}, {"KORVAL_PKCS11_IP", "10.0.0.1"}}));
  EXPECT_STREQ(named.config.credentials.auth.host, "10.0.0.1");
  EXPECT_EQ(named.config.credentials.session_flags, static_cast<uint32_t>(ENCRYPTED_CONN | LB_BYPASS));
  auto none = ReadProviderConfig(Env({{"KORVAL_PKCS11_USER", "u"}}));
  EXPECT_EQ(none.config.credentials.session_flags, static_cast<uint32_t>(ENCRYPTED_CONN));
  EXPECT_TRUE(ReadProviderConfig(Env({{"KORVAL_PKCS11_USER", "u"}, {"KORVAL_PKCS11_IP", std::string(127, 'h')}})).ok);
  EXPECT_FALSE(ReadProviderConfig(Env({{"KORVAL_PKCS11_USER", "u"}, {"KORVAL_PKCS11_IP", std::string(128, 'h')}})).ok);
}

// With HSM_LOG_DEBUG set, the folder "/tmp/d" gives "/tmp/d/qelvop11.log" and level 3, even though
// the other two variables ask for "/x.log" and level 0. Without it those variables count, and with
// nothing set the path stays empty.
TEST(ProviderConfig, LogSettingsDebugFolderWins) {
  auto debug = qelvop11::ReadLogSettings(
      Env({{"HSM_LOG_DEBUG", "/tmp/d"}, {"KORVAL_PKCS11_LOG_PATH", "/x.log"}, {"KORVAL_PKCS11_LOG_LEVEL", "0"}}));
  EXPECT_EQ(debug.path, "/tmp/d/qelvop11.log");
  EXPECT_EQ(debug.level, 3);
  auto plain = qelvop11::ReadLogSettings(Env({{"KORVAL_PKCS11_LOG_PATH", "/x.log"}, {"KORVAL_PKCS11_LOG_LEVEL", "4"},
                                              {"KORVAL_PKCS11_LOG_FLUSH", "0"}}));
  EXPECT_EQ(plain.path, "/x.log");
  EXPECT_EQ(plain.level, 4);
  EXPECT_FALSE(plain.flush);
  EXPECT_FALSE(qelvop11::ReadLogSettings(Env({})).path);
}

// A stored password that cannot be decoded for lack of a key does not fail the configuration; it
// only leaves the password unset. The text is the one that decodes to "secret" in the fixture
// below, so the key is the only thing missing.
TEST(ProviderConfig, StoredPasswordNeedsTheInstallationKey) {
  unsetenv("HSM_INSTALLATION_SETTINGS");
  // This goes into the real process environment, not into the map given to Env, so it has to be
  // removed again at the end of the test.
  setenv("HSM_INSTALLATION_SETTINGS", "/nonexistent/installation.ini", 1);
  auto result = ReadProviderConfig(Env({{"KORVAL_PKCS11_USER", "u"}, {"KORVAL_PKCS11_USER_PWD", "F63ECF25F753"}}));
  EXPECT_TRUE(result.ok);
  EXPECT_FALSE(result.config.credentials.HasPassword());
  unsetenv("HSM_INSTALLATION_SETTINGS");
}

}  // namespace

namespace {

// Gives each test a settings file with a known key and points HSM_INSTALLATION_SETTINGS at it. The
// process id in the file name keeps test processes running side by side from overwriting each
// other's key.
class StoredPasswordVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("qelvop11-key-" + std::to_string(getpid()) + ".ini");
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before a test reads it.
    std::ofstream(path_) << "stored_password_key = 00112233445566778899AABBCCDDEEFF\n";
    setenv("HSM_INSTALLATION_SETTINGS", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("HSM_INSTALLATION_SETTINGS");
    std::filesystem::remove(path_);
  }
  // Expects the read to succeed even for a bad stored password, which shows up as an empty result
  // instead. The length is bounded by the field size so that the read stops there even if no
  // terminator is found.
  std::string PasswordFrom(const std::string &stored) {
    auto result = ReadProviderConfig(Env({{"KORVAL_PKCS11_USER", "u"}, {"KORVAL_PKCS11_USER_PWD", stored}}));
    EXPECT_TRUE(result.ok);
    const auto &pwd = result.config.credentials.auth.password;
    return std::string(pwd, strnlen(pwd, sizeof pwd));
  }
  std::filesystem::path path_;
};

// The key bytes must stay equal to the hex text written in SetUp, or the encoded values below
// would not decode.
TEST_F(StoredPasswordVariable, DecodedIntoThePasswordField) {
  qelvo::StoredPasswordKey key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  // Twelve hex digits hold six bytes, the length of "secret".
  EXPECT_EQ(PasswordFrom("F63ECF25F753"), "secret");
  // Sixteen characters is the longest password that is kept; the seventeen below are dropped whole
  // instead of being cut to sixteen.
  EXPECT_EQ(PasswordFrom(*qelvo::EncodeStoredPassword(std::string(16, 'p'), key)), std::string(16, 'p'));
  // Too long once decoded, not hex, or longer than 64 digits: no password.
  EXPECT_EQ(PasswordFrom(*qelvo::EncodeStoredPassword(std::string(17, 'p'), key)), "");
  // This is the valid text from above without its last digit: eleven digits leave half a byte
  // over.
  EXPECT_EQ(PasswordFrom("F63ECF25F75"), "");
  // Sixty-six digits are all valid hex and make 33 whole bytes, so only the length limit can
  // refuse them.
  EXPECT_EQ(PasswordFrom(std::string(66, 'A')), "");
}

}  // namespace
