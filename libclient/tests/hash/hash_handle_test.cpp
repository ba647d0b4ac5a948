// Hash handle rules: size answers, states, argument refusals, duplicates, destroy, malformed HSM answers
// and DHashSessionKey.
#include <openssl/evp.h>

#include <string>

#include "crypto_test_support.h"

using namespace crypto_test;

namespace {

const uint8_t kData[] = "some data to hash";

class HashHandle : public HsmSession {
 protected:
  std::string Value(HHASHCTX h) {
    uint8_t v[64];
    uint32_t len = sizeof v;
    int32_t rv = DGetHashParam(h, DHP_HASH_VALUE, v, &len, 0);
    return rv ? "rv=" + std::to_string(rv) : ToHex(v, len);
  }
};

TEST_F(HashHandle, SizeAnswersDifferByParameter) {
  Hash h;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_384, nullptr, 0, &h.h), 0);
  uint32_t len = 0;
  EXPECT_EQ(DGetHashParam(h.h, DHP_HASH_SIZE, nullptr, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 4u);
  len = 3;
  uint8_t small[4];
  EXPECT_EQ(DGetHashParam(h.h, DHP_ALGID, small, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 4u);
  uint32_t alg = 0;
  len = 4;
  EXPECT_EQ(DGetHashParam(h.h, DHP_ALGID, reinterpret_cast<uint8_t *>(&alg), &len, 0), 0);
  EXPECT_EQ(alg, ALG_SHA2_384);
  // The value's size is answered with 0 and asks nothing of the HSM, not even on a hash with data.
  ASSERT_EQ(DHashData(h.h, kData, sizeof kData, 0), 0);
  emu_->ResetCounters();
  len = 0;
  EXPECT_EQ(DGetHashParam(h.h, DHP_HASH_VALUE, nullptr, &len, 0), 0);
  EXPECT_EQ(len, 48u);
  EXPECT_EQ(emu_->Counter("requests"), 0);
  uint8_t short_buf[47];
  len = sizeof short_buf;
  EXPECT_EQ(DGetHashParam(h.h, DHP_HASH_VALUE, short_buf, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 48u);
  EXPECT_EQ(emu_->Counter("requests"), 0);
  EXPECT_EQ(DGetHashParam(h.h, 3, short_buf, &len, 0), D_INVALID_TYPE);
  EXPECT_EQ(DSetHashParam(h.h, DHP_ALGID, short_buf, 4, 0), D_INVALID_TYPE);
}

TEST_F(HashHandle, StatesOfAHash) {
  Hash h;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h.h), 0);
  EXPECT_EQ(Value(h.h), "rv=" + std::to_string(D_INVALID_HASH_STATE));  // no data yet
  ASSERT_EQ(DHashData(h.h, kData, 4, 0), 0);
  const uint8_t value[32] = {1, 2, 3};
  EXPECT_EQ(DSetHashParam(h.h, DHP_HASH_VALUE, value, 32, 0), D_INVALID_HASH_STATE);
  const std::string v = Value(h.h);
  EXPECT_EQ(v.size(), 64u);
  EXPECT_EQ(Value(h.h), v);  // read again: the same value, no new request
  EXPECT_EQ(DHashData(h.h, kData, 4, 0), D_INVALID_HASH_STATE);

  // A value computed elsewhere finishes a fresh hash.
  Hash set;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &set.h), 0);
  EXPECT_EQ(DSetHashParam(set.h, DHP_HASH_VALUE, value, 31, 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DSetHashParam(set.h, DHP_HASH_VALUE, value, 33, 0), D_INVALID_DATA_LENGTH);
  emu_->ResetCounters();
  ASSERT_EQ(DSetHashParam(set.h, DHP_HASH_VALUE, value, 32, 0), 0);
  EXPECT_EQ(Value(set.h), ToHex(value, 32));
  EXPECT_EQ(DHashData(set.h, kData, 4, 0), D_INVALID_HASH_STATE);
  EXPECT_EQ(DSetHashParam(set.h, DHP_HASH_VALUE, value, 32, 0), D_INVALID_HASH_STATE);
  EXPECT_EQ(emu_->Counter("requests"), 0);
}

TEST_F(HashHandle, IdentityHashCollectsTheData) {
  Hash h;
  ASSERT_EQ(DCreateHash(session_, ALG_IDENTITY_FUNC, nullptr, 0, &h.h), 0);
  emu_->ResetCounters();
  std::string all;
  for (int i = 0; i < 300; ++i) {  // past the 2048 bytes reserved at creation
    std::string piece = "piece " + std::to_string(i) + ";";
    all += piece;
    ASSERT_EQ(DHashData(h.h, reinterpret_cast<const uint8_t *>(piece.data()), static_cast<uint32_t>(piece.size()), 0), 0);
    uint32_t size = 0, len = 4;
    ASSERT_EQ(DGetHashParam(h.h, DHP_HASH_SIZE, reinterpret_cast<uint8_t *>(&size), &len, 0), 0);
    ASSERT_EQ(size, all.size());
  }
  Bytes value(all.size());
  uint32_t len = static_cast<uint32_t>(value.size());
  ASSERT_EQ(DGetHashParam(h.h, DHP_HASH_VALUE, value.data(), &len, 0), 0);
  EXPECT_EQ(std::string(value.begin(), value.end()), all);
  EXPECT_EQ(emu_->Counter("requests"), 0);
}

TEST_F(HashHandle, CreateRefusals) {
  Hash h;
  EXPECT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, D_OFFLINE_HASH, &h.h), D_INVALID_PARAM);
  EXPECT_EQ(h.h, nullptr);
  EXPECT_EQ(DCreateHash(nullptr, ALG_SHA2_256, nullptr, 0, &h.h), D_INVALID_CONTEXT);
  EXPECT_EQ(DCreateHash(session_, 12, nullptr, 0, &h.h), D_INVALID_ALG_ID);
  EXPECT_EQ(DCreateHash(session_, 300, nullptr, 0, &h.h), D_INVALID_ALG_ID);
  EXPECT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, nullptr), D_INVALID_PARAM);
  EXPECT_EQ(DCreateHash(session_, ALG_HMAC_SHA2_256, nullptr, 0, &h.h), D_INVALID_PARAM);

  PutKey("hmac256", ALG_HMAC_SHA2_256, Bytes(32, 7));
  PutKey("aes", ALG_AES_128, Bytes(16, 7));
  PutKey("des", ALG_DES, Bytes(8, 7));
  PutKey(std::string(40, 'k'), ALG_HMAC_SHA1, Bytes(20, 7));
  Key hmac, aes, des, long_name;
  hmac.k = UserKey("hmac256");
  aes.k = UserKey("aes");
  des.k = UserKey("des");
  long_name.k = UserKey(std::string(40, 'k'));
  EXPECT_EQ(DCreateHash(session_, ALG_HMAC_SHA1, hmac.k, 0, &h.h), D_INVALID_TYPE);  // another digest
  EXPECT_EQ(DCreateHash(session_, ALG_CMAC_AES, hmac.k, 0, &h.h), D_INVALID_TYPE);   // not a cipher key
  EXPECT_EQ(DCreateHash(session_, ALG_CMAC_DES, des.k, 0, &h.h), D_INVALID_TYPE);    // single DES
  // The start request has a 33-byte name field: a longer name is refused, never cut.
  EXPECT_EQ(DCreateHash(session_, ALG_HMAC_SHA1, long_name.k, 0, &h.h), D_INVALID_KEY_ID);
  EXPECT_EQ(h.h, nullptr);

  // CMAC sizes come from the key: 16 for AES.
  ASSERT_EQ(DCreateHash(session_, ALG_CMAC_AES, aes.k, 0, &h.h), 0);
  uint32_t size = 0, len = 4;
  ASSERT_EQ(DGetHashParam(h.h, DHP_HASH_SIZE, reinterpret_cast<uint8_t *>(&size), &len, 0), 0);
  EXPECT_EQ(size, 16u);

  EXPECT_EQ(DHashData(nullptr, kData, 1, 0), D_INVALID_HASH);
  EXPECT_EQ(DHashData(h.h, nullptr, 1, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGetHashParam(nullptr, DHP_ALGID, nullptr, &len, 0), D_INVALID_HASH);
  EXPECT_EQ(DSetHashParam(nullptr, DHP_HASH_VALUE, kData, 16, 0), D_INVALID_HASH);
  HHASHCTX copy = nullptr;
  EXPECT_EQ(DDuplicateHash(nullptr, 0, &copy), D_INVALID_HASH);
}

TEST_F(HashHandle, HsmRefusalsOfTheKeyComeBack) {
  PutKey("no_crypto", ALG_HMAC_SHA2_256, Bytes(32, 1), 0x2);
  Key key;
  key.k = UserKey("no_crypto");
  Hash h;
  ASSERT_EQ(DCreateHash(session_, ALG_HMAC_SHA2_256, key.k, 0, &h.h), 0);
  EXPECT_EQ(DHashData(h.h, kData, 4, 0), D_ERR_ACCESS_DENIED);
  // Nothing was started: the handle is released without a request.
  emu_->ResetCounters();
  EXPECT_EQ(DDestroyHash(&h.h), 0);
  EXPECT_EQ(h.h, nullptr);
  EXPECT_EQ(Requests(12), 0);
}

TEST_F(HashHandle, ARefusedMiddlePieceBreaksTheHashAndLeavesTheSessionInStep) {
  // 300 pieces: more than two windows (128 for hash data), so pieces after the refused one are already
  // on their way, and others are never sent.
  std::string data(300 * 2048 + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Hash h;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h.h), 0);
  emu_->RefuseAfter(D_ERR_INVALID_PAYLOAD, 11, 5);
  emu_->ResetCounters();
  EXPECT_EQ(DHashData(h.h, reinterpret_cast<const uint8_t *>(data.data()), static_cast<uint32_t>(data.size()), 0),
            D_ERR_INVALID_PAYLOAD);
  EXPECT_EQ(emu_->Counter("injected_refusals"), 1);
  EXPECT_LT(Requests(11), 300);  // the sending stopped at the refusal
  // The HSM's context holds pieces from after the refused one: no value comes out of it.
  EXPECT_EQ(Value(h.h), "rv=" + std::to_string(D_INVALID_HASH_STATE));
  EXPECT_EQ(DHashData(h.h, kData, 4, 0), D_INVALID_HASH_STATE);
  // Every owed reply was read: the next hash on the session gives OpenSSL's value.
  Hash again;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &again.h), 0);
  ASSERT_EQ(DHashData(again.h, reinterpret_cast<const uint8_t *>(data.data()), static_cast<uint32_t>(data.size()), 0),
            0);
  uint8_t want[32];
  unsigned int want_len = 0;
  ASSERT_EQ(EVP_Digest(data.data(), data.size(), want, &want_len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(Value(again.h), ToHex(want, want_len));
}

TEST_F(HashHandle, DuplicatesShareTheHsmContextButNotLocalState) {
  // Identity and offline copies go their own ways.
  Hash id, id_copy;
  ASSERT_EQ(DCreateHash(session_, ALG_IDENTITY_FUNC, nullptr, 0, &id.h), 0);
  ASSERT_EQ(DHashData(id.h, kData, 4, 0), 0);
  ASSERT_EQ(DDuplicateHash(id.h, 0, &id_copy.h), 0);
  ASSERT_EQ(DHashData(id_copy.h, kData + 4, 4, 0), 0);
  uint32_t a = 0, b = 0, len = 4;
  DGetHashParam(id.h, DHP_HASH_SIZE, reinterpret_cast<uint8_t *>(&a), &len, 0);
  DGetHashParam(id_copy.h, DHP_HASH_SIZE, reinterpret_cast<uint8_t *>(&b), &len, 0);
  EXPECT_EQ(a, 4u);
  EXPECT_EQ(b, 8u);

  Hash off, off_copy;
  ASSERT_EQ(DCreateHash(nullptr, ALG_SHA1, nullptr, D_OFFLINE_HASH, &off.h), 0);
  ASSERT_EQ(DHashData(off.h, kData, 4, 0), 0);
  ASSERT_EQ(DDuplicateHash(off.h, 0, &off_copy.h), 0);
  ASSERT_EQ(DHashData(off_copy.h, kData + 4, 4, 0), 0);
  EXPECT_EQ(Value(off.h), "eb875812858d27b22cb2b75f992dffadc1b05c66");       // sha1("some")
  EXPECT_EQ(Value(off_copy.h), "403ecfc7fcda376e089c851b8cef63c310593ff5");  // sha1("some dat")

  // Two copies of an HSM hash drive one HSM context: the first end closes it for both.
  Hash hsm, hsm_copy;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA1, nullptr, 0, &hsm.h), 0);
  ASSERT_EQ(DHashData(hsm.h, kData, 4, 0), 0);
  ASSERT_EQ(DDuplicateHash(hsm.h, 0, &hsm_copy.h), 0);
  ASSERT_EQ(DHashData(hsm_copy.h, kData + 4, 4, 0), 0);
  EXPECT_EQ(Value(hsm.h), "403ecfc7fcda376e089c851b8cef63c310593ff5");  // both pieces went in
  EXPECT_EQ(Value(hsm_copy.h), "rv=" + std::to_string(D_ERR_INVALID_CTX));
  // The HSM no longer knows the context: a retry could never succeed, so the handle is released.
  EXPECT_EQ(DDestroyHash(&hsm_copy.h), D_ERR_INVALID_CTX);
  EXPECT_EQ(hsm_copy.h, nullptr);
}

TEST_F(HashHandle, DestroyEndsAnOpenHashAndSurvivesAFailure) {
  HHASHCTX h = nullptr;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h), 0);
  ASSERT_EQ(DHashData(h, kData, 4, 0), 0);
  emu_->ResetCounters();
  emu_->RefuseNext(D_ERR_UNKNOWN, 12);
  EXPECT_EQ(DDestroyHash(&h), D_ERR_UNKNOWN);
  ASSERT_NE(h, nullptr);  // kept for a retry
  EXPECT_EQ(DDestroyHash(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(Requests(12), 2);
  EXPECT_EQ(DDestroyHash(&h), 0);  // twice: nothing
  EXPECT_EQ(DDestroyHash(nullptr), 0);

  // After a connection failure the HSM's context is gone: the handle is released all the same.
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h), 0);
  ASSERT_EQ(DHashData(h, kData, 4, 0), 0);
  emu_->SetFault("drop-mid-reply", 1, 1, 12);
  EXPECT_LT(DDestroyHash(&h), 0);
  EXPECT_EQ(h, nullptr);
}

TEST_F(HashHandle, AValueOfTheWrongSizeIsRefusedWithoutOverflow) {
  Hash h;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA2_256, nullptr, 0, &h.h), 0);
  ASSERT_EQ(DHashData(h.h, kData, 4, 0), 0);
  emu_->SetFault("reply-length", 20, 1, 12);  // 20 of the 32 bytes announced
  uint8_t value[33];
  memset(value, 0xAB, sizeof value);
  uint32_t len = 32;
  EXPECT_EQ(DGetHashParam(h.h, DHP_HASH_VALUE, value, &len, 0), D_INVALID_RESPONSE);
  EXPECT_EQ(value[32], 0xAB);
  EXPECT_EQ(DHashData(h.h, kData, 4, 0), D_INVALID_HASH_STATE);
  emu_->ResetCounters();
  EXPECT_EQ(DDestroyHash(&h.h), 0);  // the HSM's context was ended by that reply
  EXPECT_EQ(Requests(12), 0);
}

TEST_F(HashHandle, HashSessionKeyFeedsTheKeyBytes) {
  const Bytes key_bytes = FromHex("0123456789abcdeffedcba987654321089abcdef01234567");
  PutKey("tdes", ALG_3DES_168, key_bytes, EXPORTABLE_KEY);
  PutKey("locked", ALG_3DES_168, key_bytes, 0);
  PutKey("aes", ALG_AES_256, Bytes(32, 3), EXPORTABLE_KEY);
  Key tdes, locked, aes;
  tdes.k = UserKey("tdes");
  locked.k = UserKey("locked");
  aes.k = UserKey("aes");

  auto sha1 = [](Bytes b) {
    uint8_t out[20];
    unsigned n = 0;
    EVP_Digest(b.data(), b.size(), out, &n, EVP_sha1(), nullptr);
    return ToHex(out, n);
  };
  for (uint32_t flags : {0u, static_cast<uint32_t>(DHS_LITTLE_ENDIAN)}) {
    Hash h;
    ASSERT_EQ(DCreateHash(session_, ALG_SHA1, nullptr, 0, &h.h), 0);
    ASSERT_EQ(DHashSessionKey(tdes.k, h.h, flags), 0);
    Bytes expected = key_bytes;
    if (flags) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(Value(h.h), sha1(expected));
  }
  Hash h;
  ASSERT_EQ(DCreateHash(session_, ALG_SHA1, nullptr, 0, &h.h), 0);
  EXPECT_EQ(DHashSessionKey(tdes.k, h.h, 2), D_INVALID_FLAG);
  EXPECT_EQ(DHashSessionKey(locked.k, h.h, 0), D_KEY_NOT_EXPORTABLE_ERROR);
  EXPECT_EQ(DHashSessionKey(aes.k, h.h, 0), D_INVALID_ALG_ID);
  EXPECT_EQ(DHashSessionKey(nullptr, h.h, 0), D_INVALID_KEY);
  EXPECT_EQ(DHashSessionKey(tdes.k, nullptr, 0), D_INVALID_HASH);
}

}  // namespace
