// Many threads signing at once with the token's keys, each on a session of its own, while the HSM cuts
// every connection in the middle of the run: every signature still comes back right (checked by OpenSSL
// with the public keys), the sessions reconnect, nothing crashes. Also run under ThreadSanitizer
// (scripts/tsan-threads.sh).
#include "object_support.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using p11test::Bytes;
using p11test::Functions;

constexpr int kThreads = 8;
constexpr int kSignaturesPerThread = 200;

// OpenSSL's check of a signature the provider made over `message`: RSA PKCS #1 v1.5 with SHA-256, or
// ECDSA with SHA-256 as r and s side by side.
bool Verifies(EVP_PKEY *key, bool ecdsa, const std::string &message, const Bytes &signature) {
  Bytes der = signature;
  if (ecdsa) {
    if (signature.size() != 64) return false;
    ECDSA_SIG *sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char *out = nullptr;
    int len = i2d_ECDSA_SIG(sig, &out);
    der.assign(out, out + len);
    OPENSSL_free(out);
    ECDSA_SIG_free(sig);
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool good = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, der.data(), der.size(), reinterpret_cast<const unsigned char *>(message.data()),
                               message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return good;
}

// A P-256 public key from its CKA_EC_POINT (a DER OCTET STRING around the uncompressed point).
EVP_PKEY *EcPublicKey(const Bytes &ec_point) {
  if (ec_point.size() < 2 || ec_point[0] != 0x04 || ec_point[1] != ec_point.size() - 2) return nullptr;
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, ec_point.data() + 2, ec_point.size() - 2);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

class ProviderThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    p11test::ClearProviderEnv();
    // The emulator makes its RSA keys from this one, so OpenSSL holds the public half already.
    dir_ = fs::temp_directory_path() / ("qelvop11-threads-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    rsa_ = p11test::NewRsaKey(2048);
    FILE *pem = std::fopen((dir_ / "rsa2048.pem").c_str(), "w");
    PEM_write_PrivateKey(pem, rsa_, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(pem);
    hsm_.emplace(p11test::StartHsm({.users = {{"alice", "secret"}}, .extra = {{"rsa-fixture-dir", dir_.string()}}}));
    setenv("KORVAL_PKCS11_IP", hsm_->host().c_str(), 1);
    setenv("KORVAL_PKCS11_USER", "alice", 1);
  }
  void TearDown() override {
    Functions()->C_Finalize(nullptr);
    p11test::ClearProviderEnv();
    EVP_PKEY_free(rsa_);
    EVP_PKEY_free(ec_);
    fs::remove_all(dir_);
  }

  // Token key pairs (RSA-2048 and P-256) made by the provider; the private halves' handles.
  void MakeKeys(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE *rsa, CK_OBJECT_HANDLE *ec) {
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    uint8_t exponent[] = {1, 0, 1};
    uint8_t p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE rsa_pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE ec_pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}, {CKA_EC_PARAMS, p256, sizeof p256}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM rsa_gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE rsa_public = 0, ec_public = 0;
    ASSERT_EQ(Functions()->C_GenerateKeyPair(s, &rsa_gen, rsa_pub, 4, priv, 2, &rsa_public, rsa), CKR_OK);
    ASSERT_EQ(Functions()->C_GenerateKeyPair(s, &ec_gen, ec_pub, 3, priv, 2, &ec_public, ec), CKR_OK);
    CK_ATTRIBUTE point{CKA_EC_POINT, nullptr, 0};
    ASSERT_EQ(Functions()->C_GetAttributeValue(s, ec_public, &point, 1), CKR_OK);
    Bytes value(point.ulValueLen);
    point.pValue = value.data();
    ASSERT_EQ(Functions()->C_GetAttributeValue(s, ec_public, &point, 1), CKR_OK);
    ec_ = EcPublicKey(value);
    ASSERT_NE(ec_, nullptr);
  }

  fs::path dir_;
  EVP_PKEY *rsa_ = nullptr, *ec_ = nullptr;
  std::optional<hsmemu::EmulatorProcess> hsm_;
};

TEST_F(ProviderThreads, EightThreadsSignWithSharedTokenKeysThroughADrop) {
  CK_FUNCTION_LIST *f = Functions();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE first = 0;
  ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &first), CKR_OK);
  std::string pin = "secret";
  ASSERT_EQ(f->C_Login(first, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size()), CKR_OK);
  CK_OBJECT_HANDLE rsa = 0, ec = 0;
  MakeKeys(first, &rsa, &ec);
  ASSERT_FALSE(HasFatalFailure());

  std::atomic<int> signed_count{0}, wrong{0}, opened{0};
  std::mutex failures_mutex;
  std::map<CK_RV, int> failures;  // answers other than CKR_OK, by value
  auto work = [&](int thread) {
    CK_SESSION_HANDLE s = 0;
    if (f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
      ++wrong;
      return;
    }
    ++opened;
    for (int i = 0; i < kSignaturesPerThread; ++i) {
      const bool ecdsa = (i + thread) % 2 == 1;
      const std::string message = "thread " + std::to_string(thread) + " signature " + std::to_string(i);
      CK_MECHANISM mech{ecdsa ? CKM_ECDSA_SHA256 : CKM_SHA256_RSA_PKCS, nullptr, 0};
      Bytes signature(256);
      CK_ULONG len = signature.size();
      CK_RV rv = f->C_SignInit(s, &mech, ecdsa ? ec : rsa);
      if (rv == CKR_OK) {
        rv = f->C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(message.data())), message.size(),
                       signature.data(), &len);
      }
      if (rv != CKR_OK) {
        std::lock_guard lock(failures_mutex);
        ++failures[rv];
        continue;
      }
      signature.resize(len);
      if (!Verifies(ecdsa ? ec_ : rsa_, ecdsa, message, signature)) ++wrong;
      ++signed_count;
    }
    f->C_CloseSession(s);
  };
  const int64_t logins = hsm_->Counter("logins");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  // A quarter of the way through, with every thread's session open (a login the drop cuts half way is the
  // application's to repeat), the HSM cuts every connection at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((opened < kThreads || signed_count < kThreads * kSignaturesPerThread / 4) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  hsm_->Command("drop-sessions");
  const int at_drop = signed_count;
  for (std::thread &t : threads) t.join();

  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(failures.empty()) << "first failing answer: 0x" << std::hex << failures.begin()->first << " ("
                                << std::dec << failures.begin()->second << " times)";
  EXPECT_EQ(signed_count, kThreads * kSignaturesPerThread);
  EXPECT_LT(at_drop, kThreads * kSignaturesPerThread) << "the drop came after the run";
  EXPECT_GE(hsm_->Counter("dropped_sessions"), 1);
  EXPECT_GT(hsm_->Counter("logins"), logins) << "no session logged in again after the drop";
  CK_SESSION_INFO info;
  ASSERT_EQ(f->C_GetSessionInfo(first, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

}  // namespace
