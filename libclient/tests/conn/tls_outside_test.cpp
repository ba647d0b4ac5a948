// The TLS client against OpenSSL's own server (s_server behind a hello shim): the negotiated suite,
// client certificates, pinned CAs, the trust file and the certificate fetch.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "conn/connection.h"
#include "mng/session_pool.h"
#include "outside_tls.h"
#include "qelvolib.h"
#include "test_env.h"

using namespace conn_test;
using namespace qelvo;

namespace {

// Runs the client's TLS code over loopback against an openssl s_server, with a shim in between
// that keeps the hello bytes it saw. A test first calls Start, which sets the environment and then
// initialises the library, next starts the server and the shim on the server's port, and points
// the client at the shim. Some tests go through the public DOpenSession or GetHSMTLSCertificate,
// while the certificate cases use Handshake, which runs the internal connection steps one by one
// and stops before any password exchange. TearDown releases the library only if started_ says an
// initialisation is still open.
class OutsideTls : public ::testing::Test {
 protected:
  // The environment has to be complete before DInitialize, which reads it. Pairs in `env` are
  // applied last and overwrite, so a test can also change the cache setting made here. A failed
  // assertion leaves started_ false, so TearDown does not finalise.
  void Start(std::initializer_list<std::pair<const char *, std::string>> env = {}) {
    qelvo_test::ClearLibraryEnv();
    setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    for (const auto &[name, value] : env) setenv(name, value.c_str(), 1);
    ASSERT_EQ(DInitialize(0), 0);
    started_ = true;
  }
  void TearDown() override {
    if (started_) DFinalize();
  }
  AUTH_DATA Auth(int port) {
    AUTH_DATA a;
    memset(&a, 0, sizeof(a));
    strcpy(a.host, "127.0.0.1");
    a.port = port;
    return a;
  }
  // Hello with the certificate type, then the TLS handshake with `cert`, as a certificate login
  // does before its password exchange.
  int32_t Handshake(int port, const AUTH_CERT_DATA &cert, SESSION_CTX **out = nullptr) {
    // Each step runs only while rv is 0, so the value returned is the code of the first step that
    // failed.
    SESSION_CTX *s = NewSession();
    AUTH_DATA a = Auth(port);
    a.sub_mode = AUTH_SUBMODE_CERT;
    a.secret = const_cast<AUTH_CERT_DATA *>(&cert);
    int32_t rv = SetUpSocket(s, port);
    if (rv == 0) rv = ConnectSocket(s, a.host, port);
    if (rv == 0) rv = Hnd_Shake(s, kTypeCertificate);
    if (rv == 0) rv = DoTLSHandshake(s, kTypeCertificate, true, &a);
    // The caller owns the session only when it passed `out` and the result is 0. In the other
    // cases, a success without `out` included, the session is closed and freed here and `*out` is
    // left as it was.
    if (out && rv == 0) {
      *out = s;
    } else {
      s->failed = true;
      FinalizeConnection(s, false);
      FreeSession(s);
    }
    return rv;
  }

  RsaPki pki_;
  // True while a successful DInitialize still has to be balanced; a test that finalises by itself
  // must set it back to false.
  bool started_ = false;
};

const unsigned char *Bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
uint32_t Len(const std::string &s) { return static_cast<uint32_t>(s.size()); }

TEST_F(OutsideTls, Aes128ShaOverTls12) {
  Start();
  // The server offers one suite at one protocol version, so the negotiated result is fixed and can
  // be compared exactly.
  SServer server({"-cert", pki_.Path("server.pem"), "-key", pki_.Path("server.key"), "-tls1_2", "-cipher",
                  "AES128-SHA"});
  HelloShim shim(server.port());
  AUTH_DATA a = Auth(shim.port());
  HSESSIONCTX s = nullptr;
  ASSERT_EQ(DOpenSession(&s, AUTH_ANONYMOUS, &a, AUTH_DATA_BASE_LEN, ENCRYPTED_CONN), 0);
  int32_t type = 0;
  // `len` carries the buffer size in and the size of the value out. For the cipher it goes in as
  // 128 and comes back as 11: ten characters and the terminator.
  uint32_t len = sizeof(type);
  EXPECT_EQ(DGetSessionParam(s, SP_SESSION_TYPE, &type, &len, 0), 0);
  EXPECT_EQ(type, SESSION_TYPE_TLS1_2);
  char cipher[128];
  len = sizeof(cipher);
  EXPECT_EQ(DGetSessionParam(s, SP_SESSION_CIPHER, cipher, &len, 0), 0);
  EXPECT_STREQ(cipher, "AES128-SHA");
  EXPECT_EQ(len, strlen("AES128-SHA") + 1);
  DCloseSession(&s, 0);
  ASSERT_EQ(shim.hellos().size(), 1u);
  EXPECT_EQ(shim.hellos()[0], (std::vector<uint8_t>{0x4F, 0x4C, 0x45, 0x48, 0x01, 0x00, 0x01, 0x00}));
}

TEST_F(OutsideTls, ClientCertificateAndPinnedCa) {
  Start();
  // -Verify makes the server insist on a client certificate. TLS 1.2 is fixed because in TLS 1.3 a
  // client can complete its handshake before the server rejects it, and the missing certificate
  // below would then not show as a connect failure.
  SServer server({"-cert", pki_.Path("server.pem"), "-key", pki_.Path("server.key"), "-Verify", "1", "-CAfile",
                  pki_.Path("ca.pem"), "-tls1_2"});
  HelloShim shim(server.port());
  const std::string key = ReadFile(pki_.Path("client.key"));
  const std::string client = ReadFile(pki_.Path("client.pem"));
  const std::string ca = ReadFile(pki_.Path("ca.pem"));
  const std::string other = ReadFile(pki_.Path("other.pem"));
  const std::string server_leaf = ReadFile(pki_.Path("server.pem"));

  // Holds bare pointers into the strings above, so those must stay alive and unchanged until the
  // last handshake.
  AUTH_CERT_DATA cert{};
  cert.key_pem = Bytes(key);
  cert.key_pem_len = Len(key);
  cert.client_cert = Bytes(client);
  cert.client_cert_len = Len(client);
  struct Case {
    const char *name;
    const std::string *pinned;
    int32_t rv;
  } cases[] = {
      {"pinned_ca", &ca, 0},
      {"pinned_leaf", &server_leaf, 0},
      {"wrong_ca", &other, D_SSL_CONNECT_FAILED},
      {"no_pin_no_trust", nullptr, D_SSL_CONNECT_FAILED},
  };
  // Either the issuing CA or the server's own certificate is accepted as the pin. With neither a
  // pin nor a trust file the handshake must fail, not go on unverified.
  for (const Case &c : cases) {
    cert.hsm_cert = c.pinned ? Bytes(*c.pinned) : nullptr;
    cert.hsm_cert_len = c.pinned ? Len(*c.pinned) : 0;
    EXPECT_EQ(Handshake(shim.port(), cert), c.rv) << c.name;
  }
  // The server requires a client certificate: a key alone is not enough.
  cert.client_cert = nullptr;
  cert.client_cert_len = 0;
  // The last loop case left the pin null, which fails by itself. Putting the right CA back leaves
  // the missing client certificate as the only reason for the failure.
  cert.hsm_cert = Bytes(ca);
  cert.hsm_cert_len = Len(ca);
  EXPECT_EQ(Handshake(shim.port(), cert), D_SSL_CONNECT_FAILED);

  // A DER pinned certificate works as well as PEM.
  X509 *x = nullptr;
  ASSERT_EQ(Bin2X509(Bytes(ca), Len(ca), &x), 0);
  uint8_t *der = nullptr;
  uint32_t der_len = 0;
  // `der` is allocated by the library and goes back through DFree, while `x` belongs to OpenSSL
  // and is released with X509_free.
  ASSERT_EQ(ConvertX509(x, kCertDer, &der, &der_len), 0);
  X509_free(x);
  cert.client_cert = Bytes(client);
  cert.client_cert_len = Len(client);
  cert.hsm_cert = der;
  cert.hsm_cert_len = der_len;
  SESSION_CTX *s = nullptr;
  // Passing `s` keeps the session open, so its transport fields can be looked at before and after
  // FinalizeConnection.
  ASSERT_EQ(Handshake(shim.port(), cert, &s), 0);
  EXPECT_NE(s->transport.hsm_cert, nullptr);
  EXPECT_EQ(s->transport.tls, 1);
  s->failed = true;
  FinalizeConnection(s, false);
  EXPECT_EQ(s->transport.socket, -1);
  EXPECT_EQ(s->transport.ssl, nullptr);
  FreeSession(s);
  // Freed last, since cert.hsm_cert still points at this buffer during the handshake.
  DFree(der);
}

TEST_F(OutsideTls, TrustFileVerifiesPasswordSessions) {
  for (const char *file : {"ca.pem", "other.pem"}) {
    // The trust file is read at initialisation, so each round needs its own Start and DFinalize.
    // The server certificate is the same in both rounds; only the trusted CA changes.
    Start({{"HSM_TLS_TRUST_FILE", pki_.Path(file)}});
    SServer server({"-cert", pki_.Path("server.pem"), "-key", pki_.Path("server.key")});
    HelloShim shim(server.port());
    AUTH_DATA a = Auth(shim.port());
    HSESSIONCTX s = nullptr;
    EXPECT_EQ(DOpenSession(&s, AUTH_ANONYMOUS, &a, AUTH_DATA_BASE_LEN, ENCRYPTED_CONN),
              strcmp(file, "ca.pem") == 0 ? 0 : D_SSL_CONNECT_FAILED)
        << file;
    DCloseSession(&s, 0);
    DFinalize();
    // This round is already finalised, so TearDown must not do it a second time.
    started_ = false;
  }
}

TEST_F(OutsideTls, FetchedCertificateEqualsTheServersOwn) {
  Start({{"HSM_TLS_TRUST_FILE", pki_.Path("other.pem")}});  // the fetch does not verify
  SServer server({"-cert", pki_.Path("server.pem"), "-key", pki_.Path("server.key")});
  HelloShim shim(server.port());
  qelvo_test::TempDir dir;
  for (auto [format, name] : {std::pair{kCertDer, "DER"}, std::pair{kCertPem, "PEM"}}) {
    const std::string expected_file = dir.path() + "/expected." + name;
    // The openssl tool converts the same certificate by itself, which gives a reference for a
    // byte-for-byte comparison in both formats.
    ASSERT_EQ(std::system(("openssl x509 -in " + pki_.Path("server.pem") + " -outform " + name + " -out " +
                           expected_file)
                              .c_str()),
              0);
    uint8_t *out = nullptr;
    uint32_t out_len = 0;
    ASSERT_EQ(GetHSMTLSCertificate("127.0.0.1", shim.port(), format, &out, &out_len), 0) << name;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), out_len), ReadFile(expected_file)) << name;
    DFree(out);
  }
  uint8_t *out = nullptr;
  uint32_t out_len = 0;
  // Uses fresh variables, so the null check shows that the refused call handed out no buffer.
  EXPECT_EQ(GetHSMTLSCertificate("127.0.0.1", shim.port(), 3, &out, &out_len), D_INVALID_PARAM);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(shim.hellos().size(), 2u);  // format 3 never connected
  for (const auto &hello : shim.hellos()) EXPECT_EQ(hello[4], 0x01);
}

TEST(CertificateRoutines, DecodingAndFormats) {
  RsaPki pki;
  const std::string pem = ReadFile(pki.Path("ca.pem"));
  X509 *x = nullptr;
  ASSERT_EQ(Bin2X509(Bytes(pem), Len(pem), &x), 0);
  const std::string blank = " " + pem;
  X509 *y = nullptr;
  EXPECT_EQ(Bin2X509(Bytes(blank), Len(blank), &y), D_INVALID_PARAM);  // read as DER
  EXPECT_EQ(y, nullptr);
  // Ten bytes reach no further than "-----BEGIN", so the input looks like PEM but holds no
  // certificate.
  EXPECT_EQ(Bin2X509(Bytes(pem), 10, &y), D_INVALID_PARAM);
  uint8_t *out = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(ConvertX509(x, 3, &out, &len), D_INVALID_PARAM);
  ASSERT_EQ(ConvertX509(x, kCertPem, &out, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), pem);  // no terminator added
  DFree(out);
  X509_free(x);

  EVP_PKEY *key = nullptr;
  const std::string key_pem = ReadFile(pki.Path("client.key"));
  ASSERT_EQ(ReadPEMKey(Bytes(key_pem), Len(key_pem), &key, nullptr), 0);
  EVP_PKEY_free(key);
  // A certificate is valid PEM but not a key. `key` still holds the old address from the call
  // above, so the null check also proves that a failed read clears the output.
  EXPECT_EQ(ReadPEMKey(Bytes(pem), Len(pem), &key, nullptr), D_INVALID_PARAM);
  EXPECT_EQ(key, nullptr);
}

}  // namespace
