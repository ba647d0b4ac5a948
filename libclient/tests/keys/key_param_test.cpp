// DGetKeyParam / DSetKeyParam across key families, the parameters the HSM answers (block state,
// SP 800-57 information, public exponent), and handles of public keys (offline and public-key objects).
#include <ctime>
#include <string>

#include "keys_fixture.h"

namespace keys_test {
namespace {

// Checks reading and writing of key handle parameters against an emulated HSM, with one handle per
// key family. The set-up makes five keys in the HSM, exports the public half of the RSA one and
// builds a sixth handle offline from those bytes, so handles with and without an HSM object can be
// compared. The tests share these handles, the session and the emulator's request counters, which
// show whether a call was answered locally or sent. Handles are made afresh for each test and
// destroyed before the base class closes the sessions.
class ParamTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // key generation would run with no session.
    if (HasFatalFailure()) return;
    // Later assertions depend on these flags: EXPORTABLE_KEY makes rsa_ read DKP_READ_LOCK as 0
    // where ec_ reads 1, and NO_CRYPTO makes aes_ read DKP_ENCRYPTED as 0 where ec_ reads 1.
    ASSERT_EQ(DGenerateKey(session_, "rsa", ALG_RSA_512, EXPORTABLE_KEY, &rsa_), 0);
    ASSERT_EQ(DGenerateKey(session_, "ec", ALG_ECC_SECP256R1, 0, &ec_), 0);
    ASSERT_EQ(DGenerateKey(session_, "aes", ALG_AES_128, NO_CRYPTO, &aes_), 0);
    ASSERT_EQ(DGenerateKey(session_, "arc4", ALG_ARC4, 0, &arc4_), 0);
    ASSERT_EQ(DGenerateKey(session_, "hmac", ALG_HMAC_SHA2_256, 0, &hmac_), 0);
    rsa_der_ = ExportPublic(rsa_, false);
    GET_USR_KEY_OFFLINE record{};
    record.alg_id = static_cast<int32_t>(ALG_PUBLIC(ALG_RSA_512));
    // key_id stays empty from the zero initialisation; KeyInfoDescribesTheHandle expects that
    // empty name back.
    record.attributes = EXPORTABLE_KEY | NO_CRYPTO;
    record.key_data = rsa_der_.data();
    record.key_data_len = static_cast<uint32_t>(rsa_der_.size());
    // The flag makes the second argument a record instead of an object name, hence the cast.
    ASSERT_EQ(DGetUserKey(session_, reinterpret_cast<const char *>(&record), GET_USR_KEY_OFFLINE_FLAG, &pub_), 0);
  }
  void TearDown() override {
    // Must run before the base TearDown, which closes the sessions these handles refer to and
    // finalises the library.
    for (HKEYCTX *k : {&rsa_, &ec_, &aes_, &arc4_, &hmac_, &pub_}) EXPECT_EQ(DDestroyKey(k, 0), 0);
    KeysTest::TearDown();
  }

  HKEYCTX rsa_ = nullptr, ec_ = nullptr, aes_ = nullptr, arc4_ = nullptr, hmac_ = nullptr, pub_ = nullptr;
  std::vector<uint8_t> rsa_der_;
};

TEST_F(ParamTest, FixedSizeParametersByFamily) {
  // {param, expected code or size per key}: a size (>= 0) means the get succeeds with that length;
  // -1012 means D_INVALID_KEY_ALG.
  struct Row {
    uint32_t param;
    int rsa, ec, aes, arc4, hmac, pub;
  };
  // In the DKP_IV row, 16 is the AES block and 32 the SHA-256 digest; ARC4 reports 8 although
  // setting an IV on it is refused.
  const Row rows[] = {
      {DKP_ALGID, 4, 4, 4, 4, 4, 4},
      {DKP_IV, -1012, -1012, 16, 8, 32, -1012},
      {DKP_PADDING, -1012, -1012, 4, 4, 4, -1012},
      {DKP_MODE, -1012, -1012, 4, 4, 4, -1012},
      {DKP_READ_LOCK, 4, 4, 4, 4, 4, 4},
      {DKP_ENCRYPTED, 4, 4, 4, 4, 4, 4},
      {DKP_KEYLEN, 4, 4, 4, 4, 4, 4},
      {DKP_TEMPORARY_KEY, 4, 4, 4, 4, 4, 4},
      {DKP_SESSION, 8, 8, 8, 8, 8, 8},
      {DKP_KEY_ID, 50, 50, 50, 50, 50, 50},
      {DKP_KEY_INFO, 80, 80, 80, 80, 80, 80},
      {DKP_BLOCKED, 4, 4, 4, 4, 4, 4},
      {DKP_SP80057_INFO, 89, 89, 89, 89, 89, 89},
  };
  // Taken before the loop, so the final comparison covers both the size queries and the calls with
  // a short buffer.
  const int64_t hsm_requests = emu_->Counter("requests");
  for (const Row &row : rows) {
    const int expected[] = {row.rsa, row.ec, row.aes, row.arc4, row.hmac, row.pub};
    // Same order as the columns of Row and as expected[], because the index i pairs them.
    HKEYCTX keys[] = {rsa_, ec_, aes_, arc4_, hmac_, pub_};
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE("param " + std::to_string(row.param) + " key " + std::to_string(i));
      // An arbitrary start value that matches no row, so the length check below proves that the
      // call wrote it.
      uint32_t len = 12345;
      int32_t rv = DGetKeyParam(keys[i], row.param, nullptr, &len, 0);
      if (expected[i] < 0) {
        // The table holds error codes negated: -1012 is compared as 1012.
        EXPECT_EQ(rv, -expected[i]);
        continue;
      }
      EXPECT_EQ(rv, 0);
      EXPECT_EQ(len, static_cast<uint32_t>(expected[i]));
      // With a length of 0, len - 1 would wrap to 0xFFFFFFFF. The EXPECT above does not stop the
      // test, so a wrong zero can get this far.
      if (len == 0) continue;
      std::vector<uint8_t> buf(len + 8);
      // One byte too few must be refused and the needed size reported: for DKP_KEY_INFO, 79 goes
      // in and 80 comes back.
      uint32_t short_len = len - 1;
      EXPECT_EQ(DGetKeyParam(keys[i], row.param, buf.data(), &short_len, 0), D_MORE_DATA);
      EXPECT_EQ(short_len, len);
    }
  }
  EXPECT_EQ(emu_->Counter("requests"), hsm_requests);  // sizes alone never ask the HSM

  // Values of the local parameters.
  EXPECT_EQ(GetU32(rsa_, DKP_KEYLEN), 64u);
  // Lengths are in bytes: the 256-bit curve gives 32, as the 512-bit RSA key gives 64.
  EXPECT_EQ(GetU32(ec_, DKP_KEYLEN), 32u);
  EXPECT_EQ(GetU32(pub_, DKP_ALGID), ALG_PUBLIC(ALG_RSA_512));
  EXPECT_EQ(GetU32(pub_, DKP_KEYLEN), 64u);
  EXPECT_EQ(GetU32(aes_, DKP_PADDING), static_cast<uint32_t>(D_PKCS5_PADDING));
  EXPECT_EQ(GetU32(aes_, DKP_MODE), static_cast<uint32_t>(D_MODE_CBC));
  EXPECT_EQ(GetU32(arc4_, DKP_PADDING), static_cast<uint32_t>(D_NO_PADDING));
  // ARC4 is a stream cipher without a chaining mode; the get still succeeds and answers 0.
  EXPECT_EQ(GetU32(arc4_, DKP_MODE), 0u);
  // HMAC handles report a padding, yet SettingPaddingModeAndIv shows that it cannot be set.
  EXPECT_EQ(GetU32(hmac_, DKP_PADDING), static_cast<uint32_t>(D_PKCS5_PADDING));
  EXPECT_EQ(GetU32(rsa_, DKP_READ_LOCK), 0u);
  EXPECT_EQ(GetU32(ec_, DKP_READ_LOCK), 1u);
  EXPECT_EQ(GetU32(aes_, DKP_ENCRYPTED), 0u);
  EXPECT_EQ(GetU32(ec_, DKP_ENCRYPTED), 1u);
  uint8_t iv[16];
  uint32_t len = sizeof(iv);
  // A new symmetric handle starts with an all-zero IV.
  ASSERT_EQ(DGetKeyParam(aes_, DKP_IV, iv, &len, 0), 0);
  EXPECT_EQ(std::vector<uint8_t>(iv, iv + 16), std::vector<uint8_t>(16, 0));
}

TEST_F(ParamTest, SettingPaddingModeAndIv) {
  // The length is separate from the value so that the calls below can pass a wrong one.
  auto set_u32 = [](HKEYCTX key, uint32_t param, uint32_t value, uint32_t len = 4) {
    return DSetKeyParam(key, param, &value, len, 0);
  };
  // Padding: symmetric 0/1/2, RSA 0/4/5/6; an RSA key's padding can be set but not read back.
  for (uint32_t p : {0u, 4u, 5u, 6u}) EXPECT_EQ(set_u32(rsa_, DKP_PADDING, p), 0) << p;
  // Read from the context directly, since the getter refuses this parameter for RSA. The loop's
  // last value, 6, is the one that stays.
  EXPECT_EQ(rsa_->padding, D_X931_PADDING);
  int32_t rv = 0;
  // Passing &rv makes GetU32 hand back the code instead of failing the test on it.
  GetU32(rsa_, DKP_PADDING, &rv);
  EXPECT_EQ(rv, D_INVALID_KEY_ALG);
  EXPECT_EQ(set_u32(rsa_, DKP_PADDING, 1), D_INVALID_PADDING);
  EXPECT_EQ(set_u32(pub_, DKP_PADDING, 5), 0);
  for (uint32_t p : {0u, 1u, 2u}) EXPECT_EQ(set_u32(aes_, DKP_PADDING, p), 0) << p;
  EXPECT_EQ(GetU32(aes_, DKP_PADDING), 2u);
  // 4 was accepted for RSA above: the permitted values depend on the key family.
  EXPECT_EQ(set_u32(aes_, DKP_PADDING, 4), D_INVALID_PADDING);
  // 1 is a valid padding, so only the length of 2 can cause the refusal.
  EXPECT_EQ(set_u32(aes_, DKP_PADDING, 1, 2), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(GetU32(aes_, DKP_PADDING), 2u);  // a failed set changes nothing
  EXPECT_EQ(set_u32(ec_, DKP_PADDING, 0), D_INVALID_PADDING);
  EXPECT_EQ(set_u32(hmac_, DKP_PADDING, 0), D_INVALID_PADDING);

  // Mode: only the low byte counts.
  EXPECT_EQ(set_u32(aes_, DKP_MODE, 0x0101), 0);
  // 0x0101 was reduced to its low byte, 0x01, which is ECB.
  EXPECT_EQ(GetU32(aes_, DKP_MODE), static_cast<uint32_t>(D_MODE_ECB));
  EXPECT_EQ(set_u32(aes_, DKP_MODE, 3), D_INVALID_MODE);
  EXPECT_EQ(set_u32(aes_, DKP_MODE, 0), D_INVALID_MODE);
  EXPECT_EQ(set_u32(aes_, DKP_MODE, 2, 8), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(GetU32(aes_, DKP_MODE), static_cast<uint32_t>(D_MODE_ECB));
  EXPECT_EQ(set_u32(rsa_, DKP_MODE, 1), D_INVALID_KEY_ALG);

  // IV: exactly the block (or digest) length.
  uint8_t iv[32];
  // Bytes 1 to 32 contain no zero, so this IV differs everywhere from the initial one and from the
  // zero-filled buffer used below.
  for (int i = 0; i < 32; ++i) iv[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(DSetKeyParam(aes_, DKP_IV, iv, 16, 0), 0);
  uint8_t back[16];
  uint32_t len = sizeof(back);
  ASSERT_EQ(DGetKeyParam(aes_, DKP_IV, back, &len, 0), 0);
  EXPECT_EQ(memcmp(back, iv, 16), 0);
  uint8_t other[16] = {};
  // If the 8 bytes were copied before the length was refused, the first half of the IV would turn
  // to zeros and the next comparison would fail.
  EXPECT_EQ(DSetKeyParam(aes_, DKP_IV, other, 8, 0), D_INVALID_DATA_LENGTH);
  ASSERT_EQ(DGetKeyParam(aes_, DKP_IV, back, &len, 0), 0);
  EXPECT_EQ(memcmp(back, iv, 16), 0);  // unchanged
  EXPECT_EQ(DSetKeyParam(hmac_, DKP_IV, iv, 32, 0), 0);
  EXPECT_EQ(DSetKeyParam(arc4_, DKP_IV, iv, 8, 0), D_INVALID_KEY_ALG);
  EXPECT_EQ(DSetKeyParam(rsa_, DKP_IV, iv, 16, 0), D_INVALID_KEY_ALG);

  // Accepted without effect, read-only, unknown.
  EXPECT_EQ(set_u32(aes_, DKP_READ_LOCK, 0), 0);
  // The set reported success, but the lock keeps the value it got when the key was made without
  // EXPORTABLE_KEY.
  EXPECT_EQ(GetU32(aes_, DKP_READ_LOCK), 1u);
  // Read-only parameters and unknown numbers give the same code on a set, so a caller cannot tell
  // them apart.
  for (int param : {DKP_ALGID, DKP_ENCRYPTED, DKP_KEYLEN, DKP_TEMPORARY_KEY, DKP_MAP_VALUE, DKP_CERT_X509_INFO,
                    DKP_KEY_ID, DKP_PUB_KEY_EXP, DKP_SP80057_INFO, DKP_KEY_INFO, 0, 5, 6, 19}) {
    EXPECT_EQ(set_u32(aes_, param, 1), D_INVALID_TYPE) << param;
  }
  for (uint32_t param : {0u, 5u, 6u, 19u, 0xFFFFFFFFu}) {
    uint32_t value = 0;
    len = sizeof(value);
    EXPECT_EQ(DGetKeyParam(aes_, param, &value, &len, 0), D_INVALID_TYPE) << param;
  }
}

// Follows one key through block and unblock. While blocked, its key bytes are refused, even the
// public ones, but the block state and the SP 800-57 record can still be read.
TEST_F(ParamTest, BlockedKeysAreRefusedUntilUnblocked) {
  EXPECT_EQ(GetU32(rsa_, DKP_BLOCKED), 0u);
  // 514 is the opcode of the block-state requests; counting starts after the read above, which
  // sends one itself.
  const int64_t block_requests = Requests(514);
  uint32_t value = 2;
  EXPECT_EQ(DSetKeyParam(rsa_, DKP_BLOCKED, &value, 4, 0), D_INVALID_FLAG);
  // Both the value 2 and the length 5 are wrong here; the length error wins, so the length is
  // checked first.
  EXPECT_EQ(DSetKeyParam(rsa_, DKP_BLOCKED, &value, 5, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(Requests(514), block_requests);  // nothing sent

  value = 1;
  ASSERT_EQ(DSetKeyParam(rsa_, DKP_BLOCKED, &value, 4, 0), 0);
  EXPECT_EQ(GetU32(rsa_, DKP_BLOCKED), 1u);
  uint32_t len = 0;
  EXPECT_EQ(qelvo::ExportPlainTextKey(rsa_, nullptr, &len, false, true), 0);  // the estimate needs no HSM
  std::vector<uint8_t> der(len);
  EXPECT_EQ(qelvo::ExportPlainTextKey(rsa_, der.data(), &len, false, true), D_ERR_ACCESS_DENIED_OBJ_BLOCKED);
  uint8_t *bytes = nullptr;
  // This read goes by object name, not through the handle, which shows that the HSM itself
  // enforces the block.
  EXPECT_EQ(qelvo::Mod_Core_Obj_Exp(session_, qelvo::Op::kObjectRead, "rsa", &bytes, &len, false),
            D_ERR_ACCESS_DENIED_OBJ_BLOCKED);
  SP80057_INFO info{};
  len = sizeof(info);
  ASSERT_EQ(DGetKeyParam(rsa_, DKP_SP80057_INFO, &info, &len, 0), 0);
  EXPECT_EQ(info.key_state, 2);  // suspended

  uint8_t one_byte = 0;  // a value shorter than 4 bytes is read as it is
  ASSERT_EQ(DSetKeyParam(rsa_, DKP_BLOCKED, &one_byte, 1, 0), 0);
  EXPECT_EQ(GetU32(rsa_, DKP_BLOCKED), 0u);
  EXPECT_EQ(ExportPublic(rsa_, true).empty(), false);
}

TEST_F(ParamTest, Sp80057InformationOfANewKey) {
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  SP80057_INFO info{};
  uint32_t len = sizeof(info);
  ASSERT_EQ(DGetKeyParam(aes_, DKP_SP80057_INFO, &info, &len, 0), 0);
  EXPECT_EQ(len, 89u);
  const uint64_t created = info.key_orig_creation;
  EXPECT_LE(created, now + 1);
  // The key was made in SetUp, shortly before now was taken; 60 seconds allow for a slow set-up
  // and the extra second above for rounding.
  EXPECT_GE(created + 60, now);
  EXPECT_EQ(static_cast<uint64_t>(info.key_init), created);
  // A new key is active from its creation on, matching state 1 below.
  EXPECT_EQ(static_cast<uint64_t>(info.key_active), created);
  EXPECT_EQ(static_cast<uint64_t>(info.key_compromised), 0u);
  EXPECT_EQ(static_cast<uint64_t>(info.key_mask), 0x303u);
  EXPECT_EQ(info.key_state, 1);
  // The size query for this handle succeeds with 89, as the table in FixedSizeParametersByFamily
  // shows; only fetching the record fails.
  EXPECT_EQ(DGetKeyParam(pub_, DKP_SP80057_INFO, &info, &len, 0), D_ERR_INVALID_OBJ_NAME);  // no HSM object
}

TEST_F(ParamTest, SessionOfAHandleCanBeMoved) {
  // Logged in as the same user, so the key stays reachable after the move; the fixture's TearDown
  // closes this session too.
  HSESSIONCTX other = Open("alice", "alice-pw");
  ASSERT_NE(other, nullptr);
  HSESSIONCTX got = nullptr;
  uint32_t len = sizeof(got);
  ASSERT_EQ(DGetKeyParam(aes_, DKP_SESSION, &got, &len, 0), 0);
  EXPECT_EQ(got, session_);
  // The value is the session handle itself, a pointer, so the length must be its full size of 8.
  EXPECT_EQ(DSetKeyParam(aes_, DKP_SESSION, &other, 4, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DSetKeyParam(aes_, DKP_SESSION, nullptr, sizeof(other), 0), D_INVALID_PARAM);
  HSESSIONCTX none = nullptr;
  EXPECT_EQ(DSetKeyParam(aes_, DKP_SESSION, &none, sizeof(none), 0), D_INVALID_PARAM);
  ASSERT_EQ(DSetKeyParam(aes_, DKP_SESSION, &other, sizeof(other), 0), 0);
  ASSERT_EQ(DGetKeyParam(aes_, DKP_SESSION, &got, &len, 0), 0);
  EXPECT_EQ(got, other);
  EXPECT_EQ(GetU32(aes_, DKP_BLOCKED), 0u);  // requests now travel on the other session
}

TEST_F(ParamTest, KeyInfoDescribesTheHandle) {
  GET_USR_KEY_OFFLINE info{};
  uint32_t len = sizeof(info);
  ASSERT_EQ(DGetKeyParam(ec_, DKP_KEY_INFO, &info, &len, 0), 0);
  EXPECT_STREQ(info.key_id, "ec");
  EXPECT_EQ(info.alg_id, static_cast<int32_t>(ALG_ECC_SECP256R1));
  EXPECT_EQ(info.attributes, 0);
  EXPECT_EQ(info.temporary, 0);
  // A key held in the HSM yields no key bytes, so there is nothing to free after this call.
  EXPECT_EQ(info.key_data, nullptr);

  ASSERT_EQ(DGetKeyParam(pub_, DKP_KEY_INFO, &info, &len, 0), 0);
  EXPECT_STREQ(info.key_id, "");
  ASSERT_EQ(info.key_data_len, rsa_der_.size());
  EXPECT_EQ(memcmp(info.key_data, rsa_der_.data(), rsa_der_.size()), 0);
  EXPECT_NE(info.key_data, pub_->local_key);  // a copy of its own

  // The record makes an equal handle offline.
  HKEYCTX again = nullptr;
  // DKP_KEY_INFO fills the same record that DGetUserKey takes, so the output goes back in
  // unchanged. Its key_data must live until this call is done and is released below.
  ASSERT_EQ(DGetUserKey(session_, reinterpret_cast<const char *>(&info), GET_USR_KEY_OFFLINE_FLAG, &again), 0);
  EXPECT_EQ(GetU32(again, DKP_ALGID), ALG_PUBLIC(ALG_RSA_512));
  EXPECT_EQ(again->local_key_len, rsa_der_.size());
  EXPECT_EQ(DDestroyKey(&again, 0), 0);
  DFree(info.key_data);

  // A record whose name does not fit an object name is refused.
  GET_USR_KEY_OFFLINE bad{};
  // Fills the whole field and leaves no terminating zero, so the name has no end inside it.
  memset(bad.key_id, 'n', sizeof(bad.key_id));
  bad.alg_id = static_cast<int32_t>(ALG_AES_128);
  EXPECT_EQ(DGetUserKey(session_, reinterpret_cast<const char *>(&bad), GET_USR_KEY_OFFLINE_FLAG, &again),
            D_INVALID_KEY_ID);
  EXPECT_EQ(again, nullptr);
}

TEST_F(ParamTest, PublicExponentAndPublicKeyHandles) {
  RSA_PUB_KEY_EXP exp{};
  uint32_t len = sizeof(exp);
  ASSERT_EQ(DGetKeyParam(rsa_, DKP_PUB_KEY_EXP, &exp, &len, 0), 0);
  ASSERT_EQ(exp.exponent_len, 3u);
  // The extra parentheses keep the commas in the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(std::vector<uint8_t>(exp.exponent, exp.exponent + 3), (std::vector<uint8_t>{0x01, 0x00, 0x01}));
  // Each successful get allocates a new exponent buffer that the caller must release with DFree.
  DFree(exp.exponent);
  len = 8;
  // Unlike the parameters in the size table, a short length gives D_INVALID_TYPE here, not
  // D_MORE_DATA.
  EXPECT_EQ(DGetKeyParam(rsa_, DKP_PUB_KEY_EXP, &exp, &len, 0), D_INVALID_TYPE);
  len = sizeof(exp);
  EXPECT_EQ(DGetKeyParam(ec_, DKP_PUB_KEY_EXP, &exp, &len, 0), D_INVALID_KEY_ALG);
  // There is no size query for this parameter: a null buffer is an error.
  EXPECT_EQ(DGetKeyParam(rsa_, DKP_PUB_KEY_EXP, nullptr, &len, 0), D_INVALID_PARAM);

  // An offline public key answers from its own DER, without the HSM.
  const int64_t requests = emu_->Counter("requests");
  ASSERT_EQ(DGetKeyParam(pub_, DKP_PUB_KEY_EXP, &exp, &len, 0), 0);
  EXPECT_EQ(exp.exponent_len, 3u);
  DFree(exp.exponent);
  EXPECT_EQ(emu_->Counter("requests"), requests);

  // A public-key object in the HSM: the handle carries its DER and the public id read from it.
  std::vector<uint8_t> spki = ExportPublic(rsa_, true);
  // Stores the object directly in the emulator, under the kind for RSA public keys, without going
  // through the library.
  emu_->Command("obj-put owner=alice name=pubobj alg=351 hex=" + Hex(spki));
  HKEYCTX pubobj = nullptr;
  ASSERT_EQ(DGetUserKey(session_, "pubobj", 0, &pubobj), 0);
  // The handle reports the algorithm of the key inside the DER, not the object kind 351.
  EXPECT_EQ(GetU32(pubobj, DKP_ALGID), ALG_PUBLIC(ALG_RSA_512));
  EXPECT_EQ(GetU32(pubobj, DKP_KEYLEN), 64u);
  EXPECT_EQ(pubobj->local_key_len, spki.size());
  EXPECT_EQ(pubobj->rsa, 1);
  ASSERT_EQ(DGetKeyParam(pubobj, DKP_PUB_KEY_EXP, &exp, &len, 0), 0);
  EXPECT_EQ(exp.exponent_len, 3u);
  DFree(exp.exponent);
  std::vector<uint8_t> der;
  uint8_t *out = nullptr;
  uint32_t out_len = 0;
  ASSERT_EQ(qelvo::GetPubKey(pubobj, &out, &out_len), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + out_len), spki);
  DFree(out);
  EXPECT_EQ(DDestroyKey(&pubobj, 0), 0);
}

// Replies whose length does not fit the request's answer are refused, never read past or half used.
TEST_F(ParamTest, RepliesOfTheWrongSizeGiveInvalidResponse) {
  struct Case {
    int opcode;
    int length;  // the length word of the next reply of that opcode (shorter than its body)
  };
  // Opcode 4 is sent when a key is looked up by name, 514 for the block state and 64 for the SP
  // 800-57 record, where 88 is one byte short of 89.
  for (const Case &c : {Case{4, 11}, Case{4, 0}, Case{514, 0}, Case{64, 88}}) {
    SCOPED_TRACE(std::to_string(c.opcode) + " " + std::to_string(c.length));
    HSESSIONCTX fresh = Open("alice", "alice-pw");  // the stream is out of step after such a reply
    ASSERT_NE(fresh, nullptr);
    HKEYCTX key = nullptr;
    // The session is changed on a duplicate, so rsa_ stays on the working session_ for the next
    // rounds and for TearDown.
    ASSERT_EQ(DDuplicateKey(rsa_, 0, &key), 0);
    ASSERT_EQ(DSetKeyParam(key, DKP_SESSION, &fresh, sizeof(fresh), 0), 0);
    // Armed only after the session is open and the duplicate is ready; uses=1 and the opcode
    // confine it to the one reply tested below.
    emu_->Command("fault reply-length " + std::to_string(c.length) + " uses=1 opcode=" + std::to_string(c.opcode));
    int32_t rv = 0;
    if (c.opcode == 4) {
      HKEYCTX found = nullptr;
      rv = DGetUserKey(fresh, "rsa", 0, &found);
      // A refused reply must not leave a partly built handle behind.
      EXPECT_EQ(found, nullptr);
    } else if (c.opcode == 514) {
      GetU32(key, DKP_BLOCKED, &rv);
    } else {
      SP80057_INFO info{};
      uint32_t len = sizeof(info);
      rv = DGetKeyParam(key, DKP_SP80057_INFO, &info, &len, 0);
    }
    EXPECT_EQ(rv, D_INVALID_RESPONSE);
    EXPECT_EQ(DDestroyKey(&key, 0), 0);
  }
}

TEST_F(ParamTest, CertificateInformationNeedsACertificateObject) {
  CERT_X509_INFO record{};
  uint32_t len = sizeof(record);
  EXPECT_EQ(DGetKeyParam(aes_, DKP_CERT_X509_INFO, &record, &len, 0), D_INVALID_KEY_ALG);
  // The same key gave D_INVALID_KEY_ALG with a buffer, so the null check comes before the
  // algorithm check.
  EXPECT_EQ(DGetKeyParam(aes_, DKP_CERT_X509_INFO, nullptr, &len, 0), D_INVALID_PARAM);
}

}  // namespace
}  // namespace keys_test
