// Two PKCS #11 modules side by side for tests that compare them: the provider against an emulator of its
// own, and SoftHSM2 with a token in a temporary folder (SOFTHSM2_CONF). Each gives a logged-in read-write
// session and helpers that speak to either module the same way.
#pragma once

#include "object_support.h"

#include <dlfcn.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace p11test {

inline constexpr const char *kSoftHsmPath = "/usr/lib/softhsm/libsofthsm2.so";

// A module loaded by path, with one logged-in session.
struct Module {
  std::string name;
  CK_FUNCTION_LIST *f = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_SLOT_ID slot = 0;

  CK_OBJECT_HANDLE Create(std::vector<CK_ATTRIBUTE> attributes) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f->C_CreateObject(session, attributes.data(), attributes.size(), &h), CKR_OK) << name;
    return h;
  }
  // A secret key of known bytes, usable for everything the tests do with it.
  CK_OBJECT_HANDLE Secret(CK_KEY_TYPE type, const Bytes &value) {
    static CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    static CK_BBOOL yes = CK_TRUE;
    return Create({{CKA_CLASS, &secret, sizeof secret},
                   {CKA_KEY_TYPE, &type, sizeof type},
                   {CKA_VALUE, const_cast<uint8_t *>(value.data()), value.size()},
                   {CKA_ENCRYPT, &yes, 1},
                   {CKA_DECRYPT, &yes, 1},
                   {CKA_SIGN, &yes, 1},
                   {CKA_VERIFY, &yes, 1},
                   {CKA_WRAP, &yes, 1},
                   {CKA_UNWRAP, &yes, 1},
                   {CKA_DERIVE, &yes, 1},
                   {CKA_EXTRACTABLE, &yes, 1}});
  }
  Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(session, h, &a, 1), CKR_OK) << name;
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(f->C_GetAttributeValue(session, h, &a, 1), CKR_OK) << name;
    return v;
  }
  // An RSA or EC public key from another module's key (modulus and exponent, or curve and point).
  CK_OBJECT_HANDLE PublicFrom(Module &other, CK_OBJECT_HANDLE key, CK_KEY_TYPE type) {
    static CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
    static CK_BBOOL yes = CK_TRUE;
    if (type == CKK_RSA) {
      Bytes n = other.Attr(key, CKA_MODULUS), e = other.Attr(key, CKA_PUBLIC_EXPONENT);
      return Create({{CKA_CLASS, &pub, sizeof pub}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_VERIFY, &yes, 1},
                     {CKA_ENCRYPT, &yes, 1}, {CKA_WRAP, &yes, 1}, {CKA_MODULUS, n.data(), n.size()},
                     {CKA_PUBLIC_EXPONENT, e.data(), e.size()}});
    }
    Bytes params = other.Attr(key, CKA_EC_PARAMS), point = other.Attr(key, CKA_EC_POINT);
    return Create({{CKA_CLASS, &pub, sizeof pub}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_VERIFY, &yes, 1},
                   {CKA_EC_PARAMS, params.data(), params.size()}, {CKA_EC_POINT, point.data(), point.size()}});
  }
  // A key pair made by the module.
  void Pair(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *priv) {
    static CK_BBOOL yes = CK_TRUE;
    static CK_ULONG bits = 2048;
    static uint8_t exponent[] = {1, 0, 1};
    static uint8_t p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_MECHANISM m{mechanism, nullptr, 0};
    std::vector<CK_ATTRIBUTE> pub_t = {{CKA_VERIFY, &yes, 1}, {CKA_ENCRYPT, &yes, 1}, {CKA_WRAP, &yes, 1}};
    if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
      pub_t.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
      pub_t.push_back({CKA_PUBLIC_EXPONENT, exponent, sizeof exponent});
    } else {
      pub_t.push_back({CKA_EC_PARAMS, p256, sizeof p256});
    }
    std::vector<CK_ATTRIBUTE> priv_t = {{CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &yes, 1}, {CKA_UNWRAP, &yes, 1}};
    ASSERT_EQ(f->C_GenerateKeyPair(session, &m, pub_t.data(), pub_t.size(), priv_t.data(), priv_t.size(), pub, priv),
              CKR_OK)
        << name;
  }
};

// The provider and SoftHSM2, each with a logged-in session.
class ModulePair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("qelvop11-peer-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "tokens");
    // The emulator's RSA keys: the one key the tests also hold, so PKCS #1 v1.5 signatures can be
    // compared byte for byte.
    EVP_PKEY *rsa = NewRsaKey(2048);
    FILE *pem = std::fopen((dir_ / "rsa2048.pem").c_str(), "w");
    PEM_write_PrivateKey(pem, rsa, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(pem);
    fixture_ = rsa;
    std::ofstream(dir_ / "softhsm2.conf") << "directories.tokendir = " << (dir_ / "tokens").string()
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
    std::string init = "softhsm2-util --init-token --free --label peer --pin 1234 --so-pin 5678 >/dev/null";
    if (std::system(init.c_str()) != 0) throw std::runtime_error("softhsm2-util failed");
    void *peer = dlopen(kSoftHsmPath, RTLD_NOW | RTLD_LOCAL);
    if (peer == nullptr) throw std::runtime_error(dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(peer, "C_GetFunctionList"));
    get(&softhsm_);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(fixture_);
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    ClearProviderEnv();
    hsm_.emplace(StartHsm({.users = {{"alice", "secret"}}, .extra = {{"rsa-fixture-dir", dir_.string()}}}));
    setenv("KORVAL_PKCS11_IP", hsm_->host().c_str(), 1);
    setenv("KORVAL_PKCS11_USER", "alice", 1);
    ours_ = Open("provider", Functions(), "secret");
    // SoftHSM's one slot with a token; C_Initialize again in every test, as the provider.
    peer_ = Open("softhsm2", softhsm_, "1234");
  }
  void TearDown() override {
    Functions()->C_Finalize(nullptr);
    softhsm_->C_Finalize(nullptr);
    ClearProviderEnv();
  }

  static Module Open(const std::string &name, CK_FUNCTION_LIST *f, std::string pin) {
    Module m{name, f, 0};
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK) << name;
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK) << name;
    m.slot = slots[0];
    EXPECT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m.session), CKR_OK)
        << name;
    EXPECT_EQ(f->C_Login(m.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size()), CKR_OK) << name;
    return m;
  }

  static inline std::filesystem::path dir_;
  static inline EVP_PKEY *fixture_ = nullptr;
  static inline CK_FUNCTION_LIST *softhsm_ = nullptr;
  std::optional<hsmemu::EmulatorProcess> hsm_;
  Module ours_, peer_;
};

}  // namespace p11test
