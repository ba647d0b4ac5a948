// PIN forms of C_Login.
#include "login.h"
#include "provider.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using qelvop11::Credentials;

// Reads a fixed-width field that may be full and so have no terminator; the width keeps the read
// inside it.
std::string Field(const char *field, size_t width) { return std::string(field, strnlen(field, width)); }

// Starts from credentials with every text already filled. The host is longer than any host in the
// table, so a parser that overwrote it without clearing the rest would leave a visible tail.
// LB_BYPASS is not set, so finding it later shows that the parser added it.
Credentials Configured() {
  Credentials c;
  std::strcpy(c.auth.host, "a-much-longer-configured-host.example");
  std::strcpy(c.auth.user, "olduser");
  std::strcpy(c.auth.password, "oldpass");
  c.session_flags = ENCRYPTED_CONN;
  return c;
}

// The empty defaults let a refused row stop after ok, since its texts are never compared.
struct SpecialPinCase {
  std::string pin;
  bool ok;
  const char *user = "", *password = "", *host = "";
};

void PrintTo(const SpecialPinCase &c, std::ostream *os) { *os << '"' << c.pin << '"'; }

class SpecialPin : public ::testing::TestWithParam<SpecialPinCase> {};

// Parsing is all or nothing. A refused PIN must leave the credentials as they were, even if its
// user part was fine and only the host was bad.
TEST_P(SpecialPin, ParsesOrLeavesCredentialsAlone) {
  const auto &c = GetParam();
  Credentials cred = Configured();
  ASSERT_EQ(qelvop11::ParseSpecialPin(c.pin, cred), c.ok) << c.pin;
  Credentials expected = Configured();
  if (!c.ok) {
    // Compares the whole structure, so a change behind a text's terminator is noticed as well.
    EXPECT_EQ(0, memcmp(&cred.auth, &expected.auth, sizeof cred.auth));
    EXPECT_EQ(cred.session_flags, expected.session_flags);
    return;
  }
  EXPECT_EQ(Field(cred.auth.user, 16), c.user);
  EXPECT_EQ(Field(cred.auth.password, 16), c.password);
  EXPECT_EQ(Field(cred.auth.host, 128), c.host);
  // A special PIN names its server, so load balancing has to be bypassed just as with a configured
  // address.
  EXPECT_TRUE(cred.session_flags & LB_BYPASS);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpecialPin,
    ::testing::Values(SpecialPinCase{"ab:cd@127.0.0.1", true, "ab", "cd", "127.0.0.1"},
                      SpecialPinCase{"ab:c:d@192.168.100.200", true, "ab", "c:d", "192.168.100.200"},
                      SpecialPinCase{std::string(16, 'u') + ":" + std::string(16, 'p') + "@10.0.0.1", true,
                                     "uuuuuuuuuuuuuuuu", "pppppppppppppppp", "10.0.0.1"},
                      SpecialPinCase{"a:b@h", true, "a", "b", "h"},
                      SpecialPinCase{":cd@127.0.0.1", false}, SpecialPinCase{"ab:@127.0.0.1", false},
                      SpecialPinCase{"ab:cd@", false}, SpecialPinCase{"abcd@127.0.0.1", false},
                      SpecialPinCase{"ab:cd127.0.0.1", false}, SpecialPinCase{"a:b@", false},
                      SpecialPinCase{"ab:cd@1234567890123456", false},
                      SpecialPinCase{std::string(17, 'u') + ":p@h", false},
                      SpecialPinCase{"u:" + std::string(17, 'p') + "@h", false},
                      SpecialPinCase{"u:p@" + std::string(46, '1'), false}));

// A 16-character PIN fills the password exactly and one of 17 is refused. With password_from_env
// set the call still succeeds but ignores the PIN, so the application's login goes on with the
// environment's password.
TEST(PlainPin, ReplacesAPinPasswordButNotTheEnvironmentsOne) {
  Credentials cred = Configured();
  ASSERT_TRUE(qelvop11::ApplyPlainPin("newpin", cred));
  EXPECT_EQ(Field(cred.auth.password, 16), "newpin");
  ASSERT_TRUE(qelvop11::ApplyPlainPin(std::string(16, 'x'), cred));
  // Compares sixteen raw bytes, because the password has no room to spare for a terminator within
  // that width.
  EXPECT_EQ(std::string(cred.auth.password, 16), std::string(16, 'x'));
  EXPECT_FALSE(qelvop11::ApplyPlainPin(std::string(17, 'x'), cred));

  cred.password_from_env = true;
  ASSERT_TRUE(qelvop11::ApplyPlainPin("other", cred));
  // Still the sixteen letters from before: neither the refused long PIN nor the ignored "other"
  // changed the field.
  EXPECT_EQ(std::string(cred.auth.password, 16), std::string(16, 'x'));
}

// Two different refusals share CKR_PIN_INCORRECT, while an expired password and a blocked user
// keep answers of their own. The connection code -12 is reported as a removed device, and 1001
// falls to the general error.
TEST(LoginFailure, CodesBecomeStandardAnswers) {
  EXPECT_EQ(qelvop11::LoginFailureRv(D_AUTH_FAILED), CKR_PIN_INCORRECT);
  EXPECT_EQ(qelvop11::LoginFailureRv(D_ERR_ACCESS_DENIED), CKR_PIN_INCORRECT);
  EXPECT_EQ(qelvop11::LoginFailureRv(D_ERR_PWD_EXPIRED), CKR_PIN_EXPIRED);
  EXPECT_EQ(qelvop11::LoginFailureRv(D_ERR_ACCESS_DENIED_USR_BLOCKED), CKR_PIN_LOCKED);
  EXPECT_EQ(qelvop11::LoginFailureRv(-12), CKR_DEVICE_REMOVED);
  EXPECT_EQ(qelvop11::LoginFailureRv(1001), CKR_GENERAL_ERROR);
}

}  // namespace

namespace {

// The credentials the provider keeps for reconnecting never hold the password in the clear: copies
// give it back, the provider's own memory does not show it, and a logout forgets a PIN's password.
TEST(StoredCredentials, PasswordKeptMaskedAndForgottenAtLogout) {
  // The provider is one object shared by the whole process, so what is set here would be seen by
  // other tests; the last statement puts empty credentials back.
  qelvop11::Provider &p = qelvop11::Provider::Get();
  Credentials c = Configured();
  std::strcpy(c.auth.password, "Pin-0f-16-bytes!");
  p.SetCredentials(c);
  const auto *raw = reinterpret_cast<const char *>(&p);
  // Searches the provider object's own bytes for the plain password. memmem is used because the
  // object is binary data in which a string search would stop at the first zero byte.
  EXPECT_EQ(memmem(raw, sizeof p, "Pin-0f-16-bytes!", 16), nullptr);
  Credentials copy = p.CopyCredentials();
  EXPECT_EQ(Field(copy.auth.password, sizeof copy.auth.password), "Pin-0f-16-bytes!");
  EXPECT_EQ(Field(copy.auth.user, sizeof copy.auth.user), "olduser");

  p.Logout();
  copy = p.CopyCredentials();
  // Logout removes the password only; the user name must survive it.
  EXPECT_FALSE(copy.HasPassword());
  EXPECT_EQ(Field(copy.auth.user, sizeof copy.auth.user), "olduser");

  // A password from the environment stays for the next login.
  c.password_from_env = true;
  // The local copy still has its password, as the logout touched only the provider's, so this
  // stores the same credentials again with just the origin changed.
  p.SetCredentials(c);
  p.Logout();
  EXPECT_EQ(Field(p.CopyCredentials().auth.password, 16), "Pin-0f-16-bytes!");
  p.SetCredentials(Credentials{});
}

}  // namespace
