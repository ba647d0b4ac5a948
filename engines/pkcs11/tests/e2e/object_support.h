// What the object tests share: a provider logged in to an emulator of its own, template helpers, and
// keys and certificates made with OpenSSL for the objects put into the HSM.
#pragma once

#include "provider_harness.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "qelvolib.h"

namespace p11test {

using Bytes = std::vector<uint8_t>;

inline std::string HexOf(const Bytes &bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// An RSA or EC key made by OpenSSL.
inline EVP_PKEY *NewRsaKey(int bits = 1024) { return EVP_RSA_gen(bits); }
inline EVP_PKEY *NewEcKey() { return EVP_EC_gen("P-256"); }

// The key pair's private key in DER (what the emulator's obj-put takes for key pairs).
inline Bytes PrivateDer(EVP_PKEY *key) {
  unsigned char *der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// A self-signed certificate of `key` in DER; `padding` subject alternative names of 60 characters each
// make it as large as a test needs.
inline Bytes SelfSignedDer(EVP_PKEY *key, const std::string &cn, int padding = 0, long days = 30) {
  X509 *cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * days);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (padding > 0) {
    std::string names;
    for (int i = 0; i < padding; ++i) names += (i ? ",DNS:" : "DNS:") + std::string(50, 'n') + std::to_string(i) + ".test";
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  unsigned char *der = nullptr;
  int len = i2d_X509(cert, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

inline Bytes SubjectDer(const Bytes &cert_der) {
  const unsigned char *p = cert_der.data();
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  unsigned char *der = nullptr;
  int len = i2d_X509_NAME(X509_get_subject_name(cert), &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// The HSM as the assistant leaves it for a certificate: the key `name` and its certificate `name`_cer put
// in by the library's PKCS #12 import and tied by its PKCS #11 association (as user alice/secret). Answers
// the CKA_ID they share (SHA-1 of the modulus), empty when a step failed.
inline Bytes SeedAssociatedCredential(const std::string &host, const std::string &name, EVP_PKEY *key,
                                      const Bytes &cert_der) {
  const unsigned char *p = cert_der.data();
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  PKCS12 *p12 = PKCS12_create("pw", nullptr, key, cert, nullptr, 0, 0, 0, 0, 0);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qelvop11-assoc-" + std::to_string(getpid()) + ".p12");
  {
    unsigned char *der = nullptr;
    int len = i2d_PKCS12(p12, &der);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char *>(der), len);
    OPENSSL_free(der);
  }
  PKCS12_free(p12);
  X509_free(cert);
  BIGNUM *n = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  Bytes modulus(BN_num_bytes(n));
  BN_bn2bin(n, modulus.data());
  BN_free(n);
  Bytes id(20);
  EVP_Digest(modulus.data(), modulus.size(), id.data(), nullptr, EVP_sha1(), nullptr);

  const std::string cert_name = name + "_cer";
  bool done = DInitialize(0) == 0;
  if (done) {
    AUTH_DATA auth{};
    std::snprintf(auth.host, sizeof auth.host, "%s", host.c_str());
    auth.port = 4433;
    std::memcpy(auth.user, "alice", 5);
    std::memcpy(auth.password, "secret", 6);
    HSESSIONCTX library = nullptr;
    done = DOpenSession(&library, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, LB_BYPASS | CACHE_BYPASS) == 0;
    done = done && DImportPKCS12(library, file.c_str(), "pw", name.c_str(), 0, cert_name.c_str()) == 0;
    done = done && DAssociatePKCS11Key(library, name.c_str(), nullptr, cert_name.c_str(), nullptr, 0) == 0;
    if (library != nullptr) DCloseSession(&library, CLOSE_PHYSICALLY);
    DFinalize();
  }
  std::filesystem::remove(file);
  return done ? id : Bytes{};
}

// A provider initialised against an emulator with the user alice/secret, logged in on a read-write
// session.
class LoggedInProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProviderEnv();
    hsm_.emplace(StartHsm({.users = {{"alice", "secret"}}}));
    setenv("KORVAL_PKCS11_IP", hsm_->host().c_str(), 1);
    setenv("KORVAL_PKCS11_USER", "alice", 1);
  }
  void TearDown() override {
    f()->C_Finalize(nullptr);
    ClearProviderEnv();
  }
  // C_Initialize (reading the environment as it stands), a session and the login.
  void Start() {
    ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
    session_ = Open();
    std::string pin = "secret";
    ASSERT_EQ(f()->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size()), CKR_OK);
  }
  CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f()->C_OpenSession(1, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  static CK_FUNCTION_LIST *f() { return Functions(); }

  CK_RV Create(std::vector<CK_ATTRIBUTE> attributes, CK_OBJECT_HANDLE *handle, CK_SESSION_HANDLE s = 0) {
    return f()->C_CreateObject(s ? s : session_, attributes.data(), attributes.size(), handle);
  }
  std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> attributes, CK_ULONG max = 1000) {
    std::vector<CK_OBJECT_HANDLE> found(max);
    CK_ULONG n = 0;
    EXPECT_EQ(f()->C_FindObjectsInit(session_, attributes.data(), attributes.size()), CKR_OK);
    EXPECT_EQ(f()->C_FindObjects(session_, found.data(), max, &n), CKR_OK);
    EXPECT_EQ(f()->C_FindObjectsFinal(session_), CKR_OK);
    found.resize(n);
    return found;
  }
  // One attribute's bytes (size query, then the value); nullopt when the provider does not give it.
  std::optional<Bytes> Attr(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_SESSION_HANDLE s = 0) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f()->C_GetAttributeValue(s ? s : session_, object, &a, 1) != CKR_OK) return std::nullopt;
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    if (f()->C_GetAttributeValue(s ? s : session_, object, &a, 1) != CKR_OK) return std::nullopt;
    value.resize(a.ulValueLen);
    return value;
  }
  std::optional<CK_ULONG> Number(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ULONG value = 0;
    CK_ATTRIBUTE a{type, &value, sizeof value};
    if (f()->C_GetAttributeValue(session_, object, &a, 1) != CKR_OK) return std::nullopt;
    return value;
  }
  int64_t ObjectCount() { return std::stoll(hsm_->Command("obj-count")); }

  std::optional<hsmemu::EmulatorProcess> hsm_;
  CK_SESSION_HANDLE session_ = 0;
};

}  // namespace p11test
