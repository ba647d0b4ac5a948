// TLS sessions against the emulator: certificate logins with a pinned HSM certificate or CA, the HSM
// trust file, and secrets kept out of the log.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "conn/auth.h"
#include "session_support.h"
#include "test_pki.h"

using namespace session_test;
using hsmemu::EmulatorProcess;

namespace {

struct Pki {
  hsmemu::TestPki pki = hsmemu::TestPki::Create();
  EmulatorProcess Start(const std::string &scheme = "md5") {
    hsmemu::EmulatorOptions o;
    o.scheme = scheme;
    o.users = {{"alice", "pw"}};
    o.tls_cert = pki.server_cert_file;
    o.tls_key = pki.server_key_file;
    o.client_ca = pki.ca_cert_file;
    return EmulatorProcess::Start(o);
  }
};

const unsigned char *Bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
uint32_t Len(const std::string &s) { return static_cast<uint32_t>(s.size()); }

// A certificate login record over these PEM texts; an empty pinned text pins nothing.
AUTH_CERT_DATA CertData(const std::string &key, const std::string &client, const std::string &pinned = "") {
  AUTH_CERT_DATA cert{};
  cert.key_pem = Bytes(key);
  cert.key_pem_len = Len(key);
  cert.client_cert = Bytes(client);
  cert.client_cert_len = Len(client);
  cert.hsm_cert = pinned.empty() ? nullptr : Bytes(pinned);
  cert.hsm_cert_len = Len(pinned);
  return cert;
}

int32_t OpenCert(EmulatorProcess &emu, const AUTH_CERT_DATA &cert, uint32_t flags = ENCRYPTED_CONN) {
  AUTH_DATA a = Auth(emu, "alice", "pw");
  a.sub_mode = AUTH_SUBMODE_CERT;
  a.secret = const_cast<AUTH_CERT_DATA *>(&cert);
  HSESSIONCTX s = nullptr;
  int32_t rv = DOpenSession(&s, AUTH_USER_PWD_EX, &a, sizeof(a), flags);
  if (s) {
    EXPECT_EQ(rv, 0);
    DCloseSession(&s, 0);
  }
  return rv;
}

TEST(CertificateLogin, PinnedCertificateOrCaDecides) {
  Library lib;
  Pki p;
  auto emu = p.Start("sha3");

  struct Case {
    const char *name;
    std::string pinned;
    int32_t rv;
  } cases[] = {
      {"pinned_ca", p.pki.ca_cert_pem, 0},
      {"pinned_leaf", p.pki.server_cert_pem, 0},
      {"other_ca", p.pki.other_ca_cert_pem, D_SSL_CONNECT_FAILED},
      {"nothing_pinned", "", D_SSL_CONNECT_FAILED},  // no trust anchor at all
      {"pem_with_leading_blank", " " + p.pki.ca_cert_pem, D_INVALID_PARAM},
  };
  for (const Case &c : cases) {
    const AUTH_CERT_DATA cert = CertData(p.pki.client_key_pem, p.pki.client_cert_pem, c.pinned);
    // The flags ask for no TLS: a certificate login runs over TLS whatever they say.
    EXPECT_EQ(OpenCert(emu, cert, CLEAR_CONN), c.rv) << c.name;
  }
  EXPECT_EQ(emu.Counter("logins.certificate"), 2);
  EXPECT_EQ(emu.Counter("hello.type.3"), 5);  // the hello carries the certificate type whatever the flags
}

TEST(CertificateLogin, WithoutAPinTheTrustFileDecides) {
  Pki p;
  Library lib({{"HSM_TLS_TRUST_FILE", p.pki.ca_cert_file}});
  auto emu = p.Start();
  EXPECT_EQ(OpenCert(emu, CertData(p.pki.client_key_pem, p.pki.client_cert_pem)), 0);
  // A pinned certificate takes the place of the trust file.
  const AUTH_CERT_DATA cert = CertData(p.pki.client_key_pem, p.pki.client_cert_pem, p.pki.other_ca_cert_pem);
  EXPECT_EQ(OpenCert(emu, cert), D_SSL_CONNECT_FAILED);
}

TEST(CertificateLogin, ClientKeyAndCertificateChecks) {
  Library lib;
  Pki p;
  auto emu = p.Start();
  // Key of another certificate: the pair does not match.
  EXPECT_EQ(OpenCert(emu, CertData(p.pki.other_client_key_pem, p.pki.client_cert_pem, p.pki.ca_cert_pem)),
            D_SSL_CONNECT_FAILED);
  // Not a key at all.
  const std::string junk = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(OpenCert(emu, CertData(junk, p.pki.client_cert_pem, p.pki.ca_cert_pem)), D_INVALID_PARAM);
  EXPECT_EQ(emu.Counter("logins"), 0);
}

TEST(CertificateLogin, ClientCertificateTheHsmRefuses) {
  Library lib;
  Pki p;
  hsmemu::EmulatorOptions o;
  o.users = {{"alice", "pw"}};
  o.tls_cert = p.pki.server_cert_file;
  o.tls_key = p.pki.server_key_file;
  o.client_ca = p.pki.ca_cert_file;
  o.tls_max = "1.2";
  auto emu12 = EmulatorProcess::Start(o);
  o.tls_max = "";
  auto emu13 = EmulatorProcess::Start(o);
  const AUTH_CERT_DATA cert = CertData(p.pki.other_client_key_pem, p.pki.other_client_cert_pem, p.pki.ca_cert_pem);
  // TLS 1.2: the handshake fails.
  EXPECT_EQ(OpenCert(emu12, cert), D_SSL_CONNECT_FAILED);
  // TLS 1.3: the client's handshake ends before the HSM checks its certificate; the HSM's alert and
  // close end the login that follows, at its send or at its receive.
  const int32_t rv = OpenCert(emu13, cert);
  EXPECT_TRUE(rv == D_SEND_FAILED || rv == D_RECV_FAILED) << rv;
  EXPECT_EQ(emu12.Counter("logins") + emu13.Counter("logins"), 0);
}

TEST(CertificateLogin, EncryptedKeyNeedsItsPassPhrase) {
  Library lib;
  Pki p;
  auto emu = p.Start();
  // The client key, encrypted with a pass phrase.
  qelvo_test::TempDir dir;
  const std::string enc = dir.path() + "/enc.pem";
  const std::string cmd = "openssl pkey -in " + p.pki.client_key_file + " -aes128 -passout pass:hunter2 -out " + enc;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(enc);
  std::string enc_pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  AUTH_CERT_DATA cert = CertData(enc_pem, p.pki.client_cert_pem, p.pki.ca_cert_pem);
  cert.key_passphrase = "wrong";
  EXPECT_EQ(OpenCert(emu, cert), D_INVALID_PARAM);
  cert.key_passphrase = nullptr;  // never prompts
  EXPECT_EQ(OpenCert(emu, cert), D_INVALID_PARAM);
  cert.key_passphrase = "hunter2";
  EXPECT_EQ(OpenCert(emu, cert), 0);
}

// ---- The HSM trust file ----------------------------------------------------------------------

int32_t OpenPassword(EmulatorProcess &emu) {
  AUTH_DATA a = Auth(emu, "alice", "pw");
  HSESSIONCTX s = nullptr;
  int32_t rv = DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), ENCRYPTED_CONN);
  if (s) DCloseSession(&s, 0);
  return rv;
}

class TrustFile : public ::testing::TestWithParam<int> {};

TEST_P(TrustFile, EveryTlsSessionVerifiesTheHsm) {
  Pki p;
  qelvo_test::TempDir dir;
  const std::string missing = dir.path() + "/missing.pem";
  const std::string empty = dir.path() + "/empty.pem";
  std::ofstream(empty).close();
  struct Case {
    const char *name;
    std::string file;
    int32_t rv;
  } cases[] = {
      {"ca", p.pki.ca_cert_file, 0},
      {"leaf", p.pki.server_cert_file, 0},
      {"other_ca", p.pki.other_ca_cert_file, D_SSL_CONNECT_FAILED},
      {"missing", missing, D_SSL_CONNECT_FAILED},
      {"no_certificate", empty, D_SSL_CONNECT_FAILED},
  };
  const Case &c = cases[GetParam()];
  Library lib({{"HSM_TLS_TRUST_FILE", c.file}});
  auto emu = p.Start();
  EXPECT_EQ(OpenPassword(emu), c.rv) << c.name;
  EXPECT_EQ(emu.Counter("logins"), c.rv == 0 ? 1 : 0);

  // Plain sessions and certificate fetches are not affected.
  AUTH_DATA a = Auth(emu, "alice", "pw");
  HSESSIONCTX s = nullptr;
  EXPECT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), CLEAR_CONN), 0);
  DCloseSession(&s, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, TrustFile, ::testing::Range(0, 5));

// With a CA in the trust file, the HSM's certificate must also name the host or address connected to;
// a certificate pinned in the trust file is the HSM's whatever it names.
TEST(TrustFile, TheCertificateMustNameTheHsm) {
  Pki p;
  qelvo_test::TempDir dir;
  const std::string misnamed_pinned = dir.path() + "/pinned.pem";
  std::ofstream(misnamed_pinned) << p.pki.misnamed_cert_pem;
  struct Case {
    const char *name;
    bool misnamed;        // the HSM shows the CA's certificate for "evil.example"
    const char *address;  // where the emulator listens
    const char *host;     // what the session connects to (null: the address)
    std::string trust;
    int32_t rv;
  } cases[] = {
      {"ip_named", false, "127.0.0.1", nullptr, p.pki.ca_cert_file, 0},
      {"dns_named", false, "127.0.0.1", "localhost", p.pki.ca_cert_file, 0},
      {"other_ip", false, "127.0.0.2", nullptr, p.pki.ca_cert_file, D_SSL_CONNECT_FAILED},
      {"other_host", true, "127.0.0.1", nullptr, p.pki.ca_cert_file, D_SSL_CONNECT_FAILED},
      {"other_host_by_name", true, "127.0.0.1", "localhost", p.pki.ca_cert_file, D_SSL_CONNECT_FAILED},
      {"pinned_leaf", true, "127.0.0.1", nullptr, misnamed_pinned, 0},
  };
  for (const Case &c : cases) {
    Library lib({{"HSM_TLS_TRUST_FILE", c.trust}});
    hsmemu::EmulatorOptions o;
    o.users = {{"alice", "pw"}};
    o.address = c.address;
    o.tls_cert = c.misnamed ? p.pki.misnamed_cert_file : p.pki.server_cert_file;
    o.tls_key = c.misnamed ? p.pki.misnamed_key_file : p.pki.server_key_file;
    auto emu = EmulatorProcess::Start(o);
    AUTH_DATA a = Auth(emu, "alice", "pw");
    if (c.host) PutField(a.host, sizeof(a.host), c.host);
    HSESSIONCTX s = nullptr;
    EXPECT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), ENCRYPTED_CONN), c.rv) << c.name;
    if (s) DCloseSession(&s, 0);
    // Nothing secret went to an HSM that did not prove its name.
    EXPECT_EQ(emu.Counter("logins"), c.rv == 0 ? 1 : 0) << c.name;
  }
}

TEST(TrustFile, WithoutItOneWarningPerProcess) {
  qelvo_test::TempDir dir;
  const std::string log = dir.path() + "/lib.log";
  Pki p;
  auto emu = p.Start();
  for (int round = 0; round < 2; ++round) {
    Library lib({{"HSM_LOG_PATH", log}, {"HSM_LOG_LEVEL", "0"}});
    EXPECT_EQ(OpenPassword(emu), 0);
    EXPECT_EQ(OpenPassword(emu), 0);
  }
  int warnings = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    for (const std::string &line : qelvo_test::ReadLines(entry.path().string())) {
      if (line.find("HSM_TLS_TRUST_FILE is not set") != std::string::npos) ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

// ---- Secrets never reach the log -----------------------------------------------------------------

using qelvo_test::Hex;

TEST(SecretHygiene, DebugLogHoldsNoPasswordOtpTokenOrDerivedKey) {
  qelvo_test::TempDir dir;
  Library lib({{"HSM_LOG_PATH", dir.path() + "/lib.log"}, {"HSM_LOG_LEVEL", "3"}, {"HSM_LOG_FLUSH", "1"}});
  Pki p;
  auto emu = p.Start("md5");
  const std::string password = "Sup3rSecretPw!";
  const std::string otp = "OtpValue-987654";
  const std::string token = Token('q');
  emu.AddUser({"dave", password});
  emu.AddOtp("dave", otp);
  emu.AddToken({token, 0xFFFFFFFF, "dave"});

  AUTH_DATA a = Auth(emu, "dave", password);
  HSESSIONCTX s = nullptr;
  ASSERT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), ENCRYPTED_CONN), 0);
  DCloseSession(&s, 0);
  a.sub_mode = AUTH_SUBMODE_OTP;
  a.secret = const_cast<char *>(otp.data());
  a.secret_len = Len(otp);
  ASSERT_EQ(DOpenSession(&s, AUTH_USER_PWD_EX, &a, sizeof(a), CLEAR_CONN), 0);
  DCloseSession(&s, 0);
  AUTH_DATA t = TokenAuth(emu, token);
  ASSERT_EQ(DOpenSession(&s, AUTH_ACCESS_TOKEN, &t, sizeof(t), CLEAR_CONN), 0);
  // What a program logged in with a token does with its own user field (a console asks for its permissions),
  // and an error line of the session, which names its user.
  uint32_t mask = 0;
  DGetUserAcl(s, token.substr(0, 16).c_str(), &mask);
  EXPECT_NE(DRemoveUser(s, "no-such-user"), 0);
  DCloseSession(&s, 0);

  // K of the MD5 scheme is password-equivalent.
  unsigned char padded[16] = {};
  memcpy(padded, password.data(), password.size());
  unsigned char k[16];
  uint32_t k_len = sizeof(k);
  ASSERT_TRUE(qelvo::DigestByName("md5", padded, 16, k, &k_len));
  const std::string token_key = token.substr(16);

  std::string all;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    for (const std::string &line : qelvo_test::ReadLines(entry.path().string())) all += line + "\n";
  }
  ASSERT_NE(all.find("Authentication type: Access Token"), std::string::npos);  // the log was written
  // No byte of the token, its user field included: a mark stands for it.
  EXPECT_NE(all.find("user_name=\"(access token)\""), std::string::npos);
  EXPECT_NE(all.find("user_id=\"(access token)\""), std::string::npos);
  for (const std::string &secret :
       {password, otp, token_key, Hex(k, 16, false), Hex(k, 16, true), Hex(token_key.data(), 16, false),
        Hex(token_key.data(), 16, true), std::string("tokenowner"), Hex(token.data(), 10, false),
        Hex(token.data(), 10, true)}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
