// Hello, information text, TLS and every login form, driven byte by byte.
#include <gtest/gtest.h>

#include "hsm_emulator.h"
#include "test_pki.h"
#include "wire_client.h"

using hsmemu::EmulatorProcess;
using wiretest::Bytes;
using wiretest::Client;
using wiretest::Open;

namespace {

// Hello types, combined as bits: kOtp | kTls is 0x8001, and kCert (3) already contains the kTls
// bit. Type 0 is a plain connection.
constexpr uint16_t kTls = 1, kCert = 3, kToken = 0x4000, kOtp = 0x8000;

// No emulator runs here, so a failure points at the client's own digest helpers. The CMAC message
// is exactly one 16-byte block, so the padding of a partial block is not covered.
TEST(LoginTest, DigestHelpersMatchPublishedVectors) {
  // RFC 4493 example 2: AES-CMAC of one block under 2b7e1516 28aed2a6 abf71588 09cf4f3c.
  wiretest::Block key = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  Bytes msg = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
  wiretest::Block want = {0x07, 0x0a, 0x16, 0xb4, 0x6b, 0x4d, 0x41, 0x44, 0xf7, 0x9b, 0xdd, 0x9d, 0xd0, 0x4a, 0x28, 0x7c};
  EXPECT_EQ(wiretest::Cmac(key, msg), want);
  // MD5("abc") and SHA3-224("abc"), first 16 bytes.
  EXPECT_EQ(hsmemu::ToHex(std::string(reinterpret_cast<const char*>(wiretest::Digest16("MD5", wiretest::B("abc")).data()), 16)),
            "900150983cd24fb0d6963f7d28e17f72");
  // SHA3-224 yields 28 bytes, so the last 12 are cut off; an MD5 digest is 16 bytes and is
  // compared whole.
  EXPECT_EQ(hsmemu::ToHex(std::string(reinterpret_cast<const char*>(wiretest::Digest16("SHA3-224", wiretest::B("abc")).data()), 16)),
            "e642824c3f8cf24ad09234ee7d3c766f");
}

TEST(LoginTest, HelloAnswerAndInformationText) {
  auto emu = EmulatorProcess::Start({.version = "3.9.0.2-b17", .name = "unit-a"});
  auto c = Open(emu, 0);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(1, 0));
  auto r = c->Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.id, 0);
  std::string text = r.text();
  // The space after the version is part of the match: without it a longer version such as b171
  // would pass too.
  EXPECT_EQ(text.rfind("Core Crypto Engine 3.9.0.2-b17 ", 0), 0u) << text;
  EXPECT_NE(text.find("unit-a"), std::string::npos);
  // Must stop the test when it fails: on a shorter text size() - 2 below would wrap around and
  // substr would throw.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), std::string("\0\0", 2));  // NUL-terminated list ended by an empty one
  // The probe form answers {0, 0}; anonymous connections may use both.
  ASSERT_TRUE(c->Send(1, -2371));
  r = c->Read();
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.len, 0);
  // Both forms count as request 1: the full text and the probe.
  EXPECT_EQ(emu.Counter("requests.1"), 2);
  EXPECT_EQ(emu.Counter("hello.last_type"), 0);
  // Request -2 ends the connection without a reply. Seeing the close does not prove that the
  // counter has moved yet, hence the wait.
  ASSERT_TRUE(c->Send(-2, 0));
  EXPECT_TRUE(c->PeerClosed());
  EXPECT_EQ(emu.WaitCounter("closes", 1), 1);
}

// One password scheme on one kind of connection: the name the emulator is started with, the scheme
// id the client must then be shown, and the hello type.
struct SchemeCase {
  const char* scheme;
  int32_t id;
  uint16_t type;
};

// gtest finds this by its name and uses it to describe the parameter in failure messages.
void PrintTo(const SchemeCase& c, std::ostream* os) { *os << c.scheme << (c.type ? " over TLS" : " plain"); }

class PasswordLoginTest : public ::testing::TestWithParam<SchemeCase> {};

// All rows share one emulator but each opens its own connection, so a refused login cannot affect
// the next row while the counters add up over the five.
TEST_P(PasswordLoginTest, GoodAndBadResponses) {
  const SchemeCase& sc = GetParam();
  // The password 0123456789abcdef is 16 characters, the full width of the password body sent with
  // request 18, which leaves no room for a terminating NUL.
  auto emu = EmulatorProcess::Start({.scheme = sc.scheme,
                                     .users = {{"alice", "secret", 0x80}, {"full16charsxxxxx", "0123456789abcdef", 0x80},
                                               {"bob", "pw", 0x80, /*blocked=*/true}}});
  struct Row {
    std::string user, password;
    int32_t want;  // 0: logged in
  } rows[] = {{"alice", "secret", 0},          {"full16charsxxxxx", "0123456789abcdef", 0},
              {"alice", "wrong", 5002},        {"nobody", "secret", 5002},
              {"bob", "pw", 5120}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.user + "/" + row.password);
    auto c = Open(emu, sc.type);
    ASSERT_TRUE(c);
    // 99 is none of the scheme ids. Starting from 0 would hide a missing answer in the md5 cases,
    // whose id is 0.
    int32_t seen = 99;
    auto r = c->Login(row.user, row.password, "", &seen);
    EXPECT_EQ(seen, sc.id);
    ASSERT_TRUE(r.ok);
    if (row.want == 0) {
      EXPECT_EQ(r.id, -13);
      EXPECT_NE(r.len, 0);  // the session id
      // Logged in: a request that needs a login is served (here: a refused mask change for an unknown user).
      Bytes body(17, 0);
      // The name z padded to 17 bytes plus a 4-byte mask makes the 21 bytes announced. Error 5020
      // comes from the lookup of the user, so the request got past the login check.
      body[0] = 'z';
      wiretest::Le32(body, 1);
      ASSERT_TRUE(c->Send(23, 21, body));
      EXPECT_TRUE(c->Read().is_error(5020));
    } else {
      EXPECT_TRUE(r.is_error(row.want)) << r.id << " " << r.len;
    }
  }
  // The blocked user counts as a failure beside the wrong password and the unknown name. Those
  // last two both answer 5002, so the reply does not tell whether a name exists.
  EXPECT_EQ(emu.Counter("logins"), 2);
  EXPECT_EQ(emu.Counter("login_failures"), 3);
}

INSTANTIATE_TEST_SUITE_P(Schemes, PasswordLoginTest,
                         ::testing::Values(SchemeCase{"md5", 0, 0}, SchemeCase{"sha3", -15, 0},
                                           SchemeCase{"cmac", -5, 0}, SchemeCase{"md5", 0, kTls},
                                           SchemeCase{"sha3", -15, kTls}, SchemeCase{"cmac", -5, kTls}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // PrintTo's text with its spaces cannot serve here; this gives names
                           // like sha3_tls.
                           return std::string(info.param.scheme) + (info.param.type ? "_tls" : "_plain");
                         });

TEST(LoginTest, OneTimePasswordIsSpentOnceAndReplayIsDetected) {
  auto emu = EmulatorProcess::Start({.scheme = "sha3", .users = {{"otpuser", "pw", 0x80}}});
  std::string otp100(100, '7');
  emu.AddOtp("otpuser", "123456");
  emu.AddOtp("otpuser", otp100);
  struct Row {
    // The order of the rows matters: the second repeats the code the first has just spent and gets
    // 5122, while a code that was never added gets 5002.
    std::string otp;
    int32_t want;
  } rows[] = {{"123456", 0}, {"123456", 5122}, {"654321", 5002}, {otp100, 0}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.otp.substr(0, 8));
    auto c = Open(emu, kOtp | kTls);
    ASSERT_TRUE(c);
    auto r = c->Login("otpuser", "pw", row.otp);
    if (row.want == 0) {
      EXPECT_EQ(r.id, -13);
    } else {
      EXPECT_TRUE(r.is_error(row.want)) << r.id << " " << r.len;
    }
  }
  // Two codes were added and two were spent; the replay and the unknown code took nothing from the
  // list.
  EXPECT_EQ(emu.GetUser("otpuser").otps, 0);
  EXPECT_EQ(emu.Counter("logins.otp"), 2);
}

TEST(LoginTest, AccessTokenLogin) {
  std::string token(32, 0);
  // Bytes 0xA0 to 0xBF all have the high bit set, so a token handled as text or as signed
  // characters would show up.
  for (int i = 0; i < 32; ++i) token[i] = static_cast<char>(0xA0 + i);
  std::string stale(32, 's');
  auto emu = EmulatorProcess::Start({.scheme = "md5", .tokens = {{token, 0x40, "alice"}, {stale, 0x40, "", true}}});
  auto c = Open(emu, kToken | kTls);
  ASSERT_TRUE(c);
  auto r = c->TokenLogin(token);
  EXPECT_EQ(r.id, -13);
  // A token session cannot change a password.
  ASSERT_TRUE(c->Send(18, 16, Bytes(16, 'n')));
  EXPECT_TRUE(c->Read().is_error(5002));

  // A known but expired token answers 5178, an unknown one 5002. Neither adds to logins.token,
  // which stays at 1.
  auto expired = Open(emu, kToken | kTls);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->TokenLogin(stale).is_error(5178));
  std::string unknown(32, 'u');
  auto bad = Open(emu, kToken);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->TokenLogin(unknown).is_error(5002));
  EXPECT_EQ(emu.Counter("logins.token"), 1);
}

TEST(LoginTest, MustChangePasswordAnswers5178AndAcceptsTheChange) {
  auto emu = EmulatorProcess::Start({.users = {{"carol", "oldpass", 0x80, false, /*must_change=*/true}}});
  auto c = Open(emu, kTls);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Login("carol", "oldpass").is_error(5178));
  // Until the change only the information text and request 18 are served.
  Bytes mask_body(17, 0);
  std::memcpy(mask_body.data(), "carol", 5);
  wiretest::Le32(mask_body, 0x80);
  // The same request is the probe before and after the change: 5178 now, 0 later on this same
  // connection without a new login.
  ASSERT_TRUE(c->Send(23, 21, mask_body));
  EXPECT_TRUE(c->Read().is_error(5178));
  ASSERT_TRUE(c->Send(1, 0));
  EXPECT_EQ(c->Read().id, 0);
  Bytes pwd(16, 0);
  std::memcpy(pwd.data(), "newpass", 7);
  ASSERT_TRUE(c->Send(18, 16, pwd));
  auto r = c->Read();
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.len, 0);
  ASSERT_TRUE(c->Send(23, 21, mask_body));
  EXPECT_EQ(c->Read().id, 0);
  auto state = emu.GetUser("carol");
  EXPECT_TRUE(emu.PasswordIs("carol", "newpass"));
  EXPECT_FALSE(state.must_change);
  // A fresh connection shows that the new password was stored for the user and not just accepted
  // by the old session.
  auto again = Open(emu, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Login("carol", "newpass").id, -13);
}

TEST(LoginTest, RepeatedFailuresBlockTheUserWhenConfigured) {
  auto emu = EmulatorProcess::Start({.users = {{"dave", "right", 0x80}}, .max_login_failures = 2});
  // Each failure uses its own connection, so the count has to belong to the user. After the second
  // one even the right password answers 5120, like a user blocked from the start.
  for (int i = 0; i < 2; ++i) {
    auto c = Open(emu);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Login("dave", "wrong").is_error(5002));
  }
  auto c = Open(emu);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Login("dave", "right").is_error(5120));
  EXPECT_TRUE(emu.GetUser("dave").blocked);
}

TEST(LoginTest, LoginAnswerZeroOption) {
  // With this option a good login answers {0, 0} in place of id -13 and a session id.
  auto emu = EmulatorProcess::Start({.users = {{"erin", "pw", 0x80}}, .login_answer = "zero"});
  auto c = Open(emu);
  ASSERT_TRUE(c);
  auto r = c->Login("erin", "pw");
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.len, 0);
}

TEST(TlsTest, VersionCapAndLegacyCipher) {
  auto capped = EmulatorProcess::Start({.tls_max = "1.2"});
  // AES128-SHA does not exist in TLS 1.3, so it can be negotiated only because the emulator is
  // capped at 1.2.
  auto c = Open(capped, kTls, {.ciphers = "AES128-SHA"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TlsVersion(), "TLSv1.2");
  EXPECT_EQ(c->TlsCipher(), "AES128-SHA");
  ASSERT_TRUE(c->Send(1, -2371));
  EXPECT_EQ(c->Read().id, 0);

  auto open = EmulatorProcess::Start();
  auto d = Open(open, kTls);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->TlsVersion(), "TLSv1.3");
  // Under TLS 1.3 the client is done with the handshake before the emulator has read its Finished.
  EXPECT_EQ(open.WaitCounter("tls_handshakes", 1), 1);
  // The certificate the emulator made is the one it serves.
  EXPECT_EQ(open.ServerCertificatePem().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

TEST(TlsTest, CertificateLoginNeedsAClientCertificateFromTheConfiguredCa) {
  auto pki = hsmemu::TestPki::Create();
  auto emu = EmulatorProcess::Start({.users = {{"frank", "pw", 0x80}},
                                     .tls_cert = pki.server_cert_file,
                                     .tls_key = pki.server_key_file,
                                     .client_ca = pki.ca_cert_file});
  EXPECT_EQ(emu.ServerCertificatePem(), pki.server_cert_pem);
  struct Row {
    std::string cert, key;
    bool handshake;
  } rows[] = {{pki.client_cert_pem, pki.client_key_pem, true},
              {pki.other_client_cert_pem, pki.other_client_key_pem, false},
              {"", "", false}};
  for (auto& row : rows) {
    // Each certificate is tried at TLS 1.2 and with no cap, since the two versions report a
    // refused client certificate at different moments.
    for (int max : {TLS1_2_VERSION, 0}) {
      SCOPED_TRACE(std::to_string(max) + (row.handshake ? " good" : " bad"));
      auto c = std::make_unique<Client>();
      ASSERT_TRUE(c->Connect(emu.host(), emu.port()));
      ASSERT_TRUE(c->Hello(kCert));
      bool ok = c->StartTls({.max_version = max, .cert_pem = row.cert, .key_pem = row.key});
      // A TLS 1.3 client can finish its handshake before the server has judged the missing
      // certificate, so only an answered request proves acceptance. If the send fails, the read is
      // skipped.
      if (ok && row.cert.empty()) ok = c->Send(1, -2371) && c->Read().ok;
      EXPECT_EQ(ok, row.handshake);
      if (ok) {
        // The certificate does not replace the password: the login still follows it.
        EXPECT_EQ(c->Login("frank", "pw").id, -13);
      }
    }
  }
  // One good certificate at two versions gives 2 logins; two bad rows at two versions give the 4
  // failures below.
  EXPECT_EQ(emu.Counter("logins.certificate"), 2);
  // A refused TLS 1.3 client learns it from the alert, which the emulator sends before it counts the failure.
  EXPECT_EQ(emu.WaitCounter("tls_failures", 4), 4);
}

}  // namespace
