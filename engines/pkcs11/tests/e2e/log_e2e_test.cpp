// The provider's log at its fullest (level 4) over a working session: the lines an administrator reads to
// follow signing, wrapping and searching, and none of the secrets that went through the calls.
#include "object_support.h"
#include "planted_link.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using p11test::Bytes;
using p11test::Functions;

constexpr const char *kPin = "Pw7qZxKv";

CK_BBOOL kTrue = CK_TRUE;
CK_OBJECT_CLASS kSecret = CKO_SECRET_KEY, kPublic = CKO_PUBLIC_KEY;
CK_KEY_TYPE kAes = CKK_AES, kDes3 = CKK_DES3;

class ProviderLog : public ::testing::Test {
 protected:
  void SetUp() override {
    p11test::ClearProviderEnv();
    hsm_.emplace(p11test::StartHsm({.users = {{"alice", kPin}}}));
    setenv("KORVAL_PKCS11_IP", hsm_->host().c_str(), 1);
    setenv("KORVAL_PKCS11_USER", "alice", 1);
    setenv("KORVAL_PKCS11_LOG_PATH", (dir_.path() + "/p11.log").c_str(), 1);
    setenv("KORVAL_PKCS11_LOG_LEVEL", "4", 1);
  }
  void TearDown() override {
    f()->C_Finalize(nullptr);
    p11test::ClearProviderEnv();
  }
  static CK_FUNCTION_LIST *f() { return Functions(); }
  std::string Text() {
    std::string text;
    for (const auto &line : qelvo_test::ReadLines(dir_.path() + "/p11_" + qelvo_test::Pid() + ".log")) {
      text += line + "\n";
    }
    return text;
  }

  qelvo_test::TempDir dir_;
  std::optional<hsmemu::EmulatorProcess> hsm_;
};

TEST_F(ProviderLog, LevelFourFollowsTheCallsAndKeepsTheSecretsOut) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f()->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  std::string pin = kPin;
  ASSERT_EQ(f()->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size()), CKR_OK);

  // Secrets: a secret key of known bytes (made from its value, then wrapped), and a derivation's data.
  const Bytes aes = {0x5A, 0xC3, 0x19, 0xE7, 0x42, 0x8D, 0x6B, 0xF0, 0x13, 0xA9, 0x77, 0x2E, 0xD4, 0x08, 0xB5, 0x61};
  std::string label = "log-test-key";
  CK_OBJECT_HANDLE key = 0;
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kSecret, sizeof kSecret},
                                 {CKA_KEY_TYPE, &kAes, sizeof kAes},
                                 {CKA_LABEL, label.data(), label.size()},
                                 {CKA_EXTRACTABLE, &kTrue, 1},
                                 {CKA_VALUE, const_cast<uint8_t *>(aes.data()), aes.size()}};
  ASSERT_EQ(f()->C_CreateObject(s, t.data(), t.size(), &key), CKR_OK);
  CK_MECHANISM pair_gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 2048;
  uint8_t exponent[] = {1, 0, 1};
  std::vector<CK_ATTRIBUTE> pub_t = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_LABEL, label.data(), label.size()}};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(f()->C_GenerateKeyPair(s, &pair_gen, pub_t.data(), pub_t.size(), nullptr, 0, &pub, &priv), CKR_OK);

  // A signature and its check.
  CK_MECHANISM sha256_rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  std::string data = "data to sign";
  Bytes signature(256);
  CK_ULONG signature_len = signature.size();
  ASSERT_EQ(f()->C_SignInit(s, &sha256_rsa, priv), CKR_OK);
  ASSERT_EQ(f()->C_Sign(s, reinterpret_cast<CK_BYTE *>(data.data()), data.size(), signature.data(), &signature_len),
            CKR_OK);
  ASSERT_EQ(f()->C_VerifyInit(s, &sha256_rsa, pub), CKR_OK);
  ASSERT_EQ(f()->C_Verify(s, reinterpret_cast<CK_BYTE *>(data.data()), data.size(), signature.data(), signature_len),
            CKR_OK);

  // The secret key wrapped under the public key.
  CK_MECHANISM rsa_pkcs{CKM_RSA_PKCS, nullptr, 0};
  Bytes wrapped(256);
  CK_ULONG wrapped_len = wrapped.size();
  ASSERT_EQ(f()->C_WrapKey(s, &rsa_pkcs, pub, key, wrapped.data(), &wrapped_len), CKR_OK);

  // A search by class and label.
  std::vector<CK_ATTRIBUTE> query = {{CKA_CLASS, &kPublic, sizeof kPublic}, {CKA_LABEL, label.data(), label.size()}};
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 0;
  ASSERT_EQ(f()->C_FindObjectsInit(s, query.data(), query.size()), CKR_OK);
  ASSERT_EQ(f()->C_FindObjects(s, found, 4, &count), CKR_OK);
  ASSERT_EQ(f()->C_FindObjectsFinal(s), CKR_OK);
  ASSERT_EQ(count, 1u);

  // A derivation the library refuses (3DES without padding over 20 bytes): its line carries the library's
  // code and the answer given.
  const Bytes des3 = Bytes(24, 0x2C);
  CK_OBJECT_HANDLE base = 0;
  std::vector<CK_ATTRIBUTE> base_t = {{CKA_CLASS, &kSecret, sizeof kSecret},
                                      {CKA_KEY_TYPE, &kDes3, sizeof kDes3},
                                      {CKA_VALUE, const_cast<uint8_t *>(des3.data()), des3.size()}};
  ASSERT_EQ(f()->C_CreateObject(s, base_t.data(), base_t.size(), &base), CKR_OK);
  Bytes derive_data(20, 0x3D);
  CK_KEY_DERIVATION_STRING_DATA param{derive_data.data(), derive_data.size()};
  CK_MECHANISM derive{CKM_DES3_ECB_ENCRYPT_DATA, &param, sizeof param};
  std::vector<CK_ATTRIBUTE> derived_t = {{CKA_CLASS, &kSecret, sizeof kSecret}, {CKA_KEY_TYPE, &kDes3, sizeof kDes3}};
  CK_OBJECT_HANDLE derived = 0;
  EXPECT_EQ(f()->C_DeriveKey(s, &derive, base, derived_t.data(), derived_t.size(), &derived), CKR_DEVICE_ERROR);
  ASSERT_EQ(f()->C_Finalize(nullptr), CKR_OK);

  const std::string text = Text();
  const std::string signature_hex = qelvo_test::Hex(signature.data(), signature_len, true);
  const std::vector<std::string> lines = {
      "] D [C_Initialize]", "Caller:'", "User name: alice", "Algorithm: SHA256",
      "Return: 0 [CKR_OK] Signature len: 256",
      "DUMP Out Signature:  (p: 0x", "len: 256 hexlen: 513): " + signature_hex,
      "Output format: SIMPLE BLOB PKCS#1", "Input format: CKM_RSA_PKCS", "Return: 0 [CKR_OK] WrappedKeyLen: 256",
      "[LogDebugAttribute]", "Template type: CKA_LABEL (3) DataLen: 12 Data: log-test-key",
      "Template type: CKA_CLASS (0) DataLen: 8 Data: 2", "[FindObjMetadataInit]", "Returned itens count: 1",
      "Generate new handle. Handle: ", "Object Class CKO_PUBLIC_KEY (0x00000002)", "Failed to encrypt data."};
  for (const std::string &expected : lines) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected;
  }
  // Both the signature made and the signature checked are dumped.
  size_t dumps = 0;
  for (size_t at = text.find(signature_hex); at != std::string::npos; at = text.find(signature_hex, at + 1)) ++dumps;
  EXPECT_EQ(dumps, 2u);
  // A library failure shows the library's code, its name and words, then the answer given.
  std::regex kind3(R"( E \[C_DeriveKey\] +   Error: 1011 \[D_INVALID_DATA_LENGTH\]\[[^\]]+\] 48 \[CKR_DEVICE_ERROR\] Failed to encrypt data\.)");
  EXPECT_TRUE(std::regex_search(text, kind3));

  // No secret anywhere: not the PIN, not the secret keys' bytes (in either case of hex, or as they are).
  const std::vector<std::string> secrets = {
      kPin, qelvo_test::Hex(aes.data(), aes.size(), true), qelvo_test::Hex(aes.data(), aes.size()),
      std::string(aes.begin(), aes.end()), qelvo_test::Hex(des3.data(), des3.size(), true),
      qelvo_test::Hex(des3.data(), 8, false)};
  for (const std::string &secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in the log: " << secret;
  }
}

// A log name in a folder others may write to (/tmp) can be taken first by another user, with a file of theirs
// that everyone may write: the provider appends to no file but its user's own, and logs nothing then.
TEST_F(ProviderLog, NeverAppendsToALogFileAnotherUserLeftAtItsName) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs the tests to run as root";
  plant::Folders where(dir_.path());
  const plant::Folder shared = where.all().front();
  ASSERT_TRUE(shared.other_user);
  const std::string planted = shared.path + "/p11_" + qelvo_test::Pid() + ".log";
  ASSERT_TRUE(plant::File(shared, planted, "theirs\n"));
  setenv("KORVAL_PKCS11_LOG_PATH", (shared.path + "/p11.log").c_str(), 1);

  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(f()->C_CloseSession(s), CKR_OK);
  ASSERT_EQ(f()->C_Finalize(nullptr), CKR_OK);

  EXPECT_EQ(qelvo_test::ReadLines(planted), std::vector<std::string>{"theirs"});
  struct stat st {};
  ASSERT_EQ(stat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  // The user's own log in the same folder is written as always.
  std::filesystem::remove(planted);
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  EXPECT_FALSE(qelvo_test::ReadLines(planted).empty());
}

}  // namespace
