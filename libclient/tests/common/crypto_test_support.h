// Shared pieces of the hash and signature tests: an emulator with a logged-in session, keys placed in
// the emulator's store with known bytes, OpenSSL on the command line as the outside peer, hex helpers.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hsm_emulator.h"
#include "qelvolib.h"
#include "test_env.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

using qelvo_test::FromHex;

inline std::string ToHex(const uint8_t *p, size_t n) { return qelvo_test::Hex(p, n); }
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }
inline Bytes AsBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline void WriteFile(const std::string &path, const Bytes &data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command (OpenSSL's command line); returns its exit code and, in *out, its standard output
// and error.
inline int Shell(const std::string &command, std::string *out = nullptr) {
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private key made by OpenSSL in this process: its DER (PKCS #8) for the emulator, its public key as
// SubjectPublicKeyInfo DER, and files for the command line.
struct OsslKey {
  std::shared_ptr<EVP_PKEY> pkey;
  Bytes private_der;  // PKCS #8
  Bytes public_der;   // SubjectPublicKeyInfo
  std::string private_pem_file, public_pem_file;
};

inline OsslKey MakeKey(const std::string &dir, const std::string &tag, const char *type, const char *param_name = nullptr,
                       const char *param_value = nullptr, unsigned bits = 0) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY *key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  if (bits) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
  if (param_name) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(param_name, const_cast<char *>(param_value), 0),
                           OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_PKEY_CTX_set_params(ctx, params), 1);
  }
  EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
  EVP_PKEY_CTX_free(ctx);
  OsslKey k;
  k.pkey.reset(key, EVP_PKEY_free);
  unsigned char *der = nullptr;
  PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(key);
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  k.private_der.assign(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  der = nullptr;
  len = i2d_PUBKEY(key, &der);
  k.public_der.assign(der, der + len);
  OPENSSL_free(der);
  k.private_pem_file = dir + "/" + tag + ".key.pem";
  k.public_pem_file = dir + "/" + tag + ".pub.pem";
  FILE *f = fopen(k.private_pem_file.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  f = fopen(k.public_pem_file.c_str(), "w");
  PEM_write_PUBKEY(f, key);
  fclose(f);
  return k;
}

// An emulator with user "alice" and a plain session logged in as alice.
class HsmSession : public ::testing::Test {
 protected:
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    ASSERT_EQ(DInitialize(0), 0);
    emu_.emplace(hsmemu::EmulatorProcess::Start({.users = {{"alice", "secret", 0xFFFFFFFF}}}));
    session_ = OpenSession();
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    if (session_) DCloseSession(&session_, CLOSE_PHYSICALLY);
    DFinalize();
    if (emu_) emu_->Stop();
  }

  // A session of alice, not from the cache: plain, or over TLS with ENCRYPTED_CONN.
  HSESSIONCTX OpenSession(uint32_t transport = CLEAR_CONN) {
    AUTH_DATA auth{};
    snprintf(auth.host, sizeof auth.host, "%s", emu_->host().c_str());
    auth.port = emu_->port();
    memcpy(auth.user, "alice", 5);
    memcpy(auth.password, "secret", 6);
    HSESSIONCTX s = nullptr;
    EXPECT_EQ(DOpenSession(&s, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, transport | CACHE_BYPASS), 0);
    return s;
  }

  // TEST ONLY control command of the emulator: a key of known bytes in alice's store.
  void PutKey(const std::string &name, uint32_t alg, const Bytes &bytes, uint32_t attributes = 0) {
    emu_->Command("obj-put owner=alice name=" + name + " alg=" + std::to_string(alg) +
                  " attr=" + std::to_string(attributes) + " hex=" + ToHex(bytes));
  }
  // A handle on a key of alice's store.
  HKEYCTX UserKey(const std::string &name) {
    HKEYCTX key = nullptr;
    EXPECT_EQ(DGetUserKey(session_, name.c_str(), 0, &key), 0);
    return key;
  }
  int64_t Requests(int opcode) { return emu_->Counter("requests." + std::to_string(opcode)); }

  qelvo_test::TempDir dir_;
  std::optional<hsmemu::EmulatorProcess> emu_;
  HSESSIONCTX session_ = nullptr;
};

// Owns a hash handle.
struct Hash {
  HHASHCTX h = nullptr;
  ~Hash() {
    if (h) DDestroyHash(&h);
  }
};
// Owns a key handle.
struct Key {
  HKEYCTX k = nullptr;
  ~Key() {
    if (k) DDestroyKey(&k, 0);
  }
};

}  // namespace crypto_test
