// PKCS #11 maps and access tokens end to end: maps round-trip and take an update of each field alone;
// tokens issued through the library log in until they are revoked or their expiration passes on the
// HSM's clock; the argument rules send nothing.
#include <cstddef>

#include "objects_fixture.h"

namespace objects_test {
namespace {

// A record whose every byte depends on `seed`, so that any field copied from another record shows.
struct P11_BLOB Record(uint8_t seed) {
  struct P11_BLOB r;
  auto *p = reinterpret_cast<uint8_t *>(&r);
  // Bytes wrap modulo 256, so Record(1) and Record(100) differ by 99 at each offset: byte 0 is 1
  // against 100, byte 1 is 14 against 113. A field that was not replaced therefore cannot match by
  // chance. The loop covers padding too, which keeps whole-record comparisons defined.
  for (size_t i = 0; i < sizeof(r); ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
  return r;
}

// Offset and size of the field of each update-mask bit, from the public record.
struct FieldSpan {
  uint32_t bit;
  size_t offset, size;
};
// Sizes are full field widths, not string lengths, because the test records fill text fields with
// bytes that need not end in a NUL. The ID row starts at id_len, so the length and the bytes after
// it are replaced as one span of 129. The 12 rows match the 12 bits of the 0xFFF mask used below.
const FieldSpan kFields[] = {
    {D_P11_UPDATE_TARGET, offsetof(struct P11_BLOB, target), 50},
    {D_P11_UPDATE_ASSOCIATE, offsetof(struct P11_BLOB, associate), 50},
    {D_P11_UPDATE_CLASS, offsetof(struct P11_BLOB, obj_class), 4},
    {D_P11_UPDATE_APPLICATION, offsetof(struct P11_BLOB, application), 129},
    {D_P11_UPDATE_ID, offsetof(struct P11_BLOB, id_len), 129},
    {D_P11_UPDATE_LABEL, offsetof(struct P11_BLOB, label), 129},
    {D_P11_UPDATE_TRUSTED, offsetof(struct P11_BLOB, trusted), 1},
    {D_P11_UPDATE_WRAP_WITH_TRUSTED, offsetof(struct P11_BLOB, wrap_with_trusted), 1},
    {D_P11_UPDATE_LOCAL, offsetof(struct P11_BLOB, local), 1},
    {D_P11_UPDATE_CERTIFICATE_CATEGORY, offsetof(struct P11_BLOB, certificate_category), 4},
    {D_P11_UPDATE_JAVA_MIDP_SECURITY_DOMAIN, offsetof(struct P11_BLOB, java_midp_security_domain), 4},
    {D_P11_UPDATE_KEY_GEN_MECHANISM, offsetof(struct P11_BLOB, key_gen_mechanism), 4},
};

using MapsTest = ObjectsTest;

// Copies the returned record by its length, so zero bytes inside it survive, then hands the
// library's buffer back through DFree. If the call leaves data null the result is an empty string,
// which cannot equal a full record; callers that need the code pass rv_out.
std::string GetMap(HSESSIONCTX s, const char *name, int32_t *rv_out = nullptr) {
  uint8_t *data = nullptr;
  uint32_t len = 0;
  int32_t rv = DGetPkcs11Map(s, name, P11_BLOB, 0, &data, &len);
  if (rv_out) *rv_out = rv;
  std::string out(reinterpret_cast<char *>(data), data ? len : 0);
  DFree(data);
  return out;
}

TEST_F(MapsTest, EachMaskBitReplacesItsFieldAlone) {
  const struct P11_BLOB first = Record(1), second = Record(100);
  for (const FieldSpan &f : kFields) {
    SCOPED_TRACE(f.bit);
    // A separate map per bit makes each row start from an unmodified first record. The name for
    // bit 1, "map1", is used again after the loop.
    const std::string name = "map" + std::to_string(f.bit);
    ASSERT_EQ(DGeneratePkcs11Map(session_, name.c_str(), 0, P11_BLOB, 0, &first, sizeof(first)), 0);
    ASSERT_EQ(GetMap(session_, name.c_str()), std::string(reinterpret_cast<const char *>(&first), sizeof(first)));
    ASSERT_EQ(DUpdatePkcs11Map(session_, name.c_str(), P11_BLOB, 0, f.bit, &second, sizeof(second)), 0);
    std::string want(reinterpret_cast<const char *>(&first), sizeof(first));
    // Only this span of the expected record changes, so the comparison fails both when the field
    // was not updated and when a neighbouring byte was touched.
    want.replace(f.offset, f.size, reinterpret_cast<const char *>(&second) + f.offset, f.size);
    EXPECT_EQ(GetMap(session_, name.c_str()), want);
  }
  // Every bit at once gives the second record.
  ASSERT_EQ(DUpdatePkcs11Map(session_, "map1", P11_BLOB, 0, 0xFFF, &second, sizeof(second)), 0);
  EXPECT_EQ(GetMap(session_, "map1"), std::string(reinterpret_cast<const char *>(&second), sizeof(second)));
}

TEST_F(MapsTest, ListingShowsMapsOnlyAndATemporaryNameIsMade) {
  const struct P11_BLOB r = Record(7);
  emu_->Command("obj-put owner=alice name=file alg=12 hex=00");
  ASSERT_EQ(DGeneratePkcs11Map(session_, "named", 1, P11_BLOB, 4, &r, sizeof(r)), 0);
  // With no name given, the map is stored under a generated one, found below through the listing.
  ASSERT_EQ(DGeneratePkcs11Map(session_, nullptr, 0, P11_BLOB, 0, &r, sizeof(r)), 0);
  NameList list;
  ASSERT_EQ(DListPkcs11Maps(session_, NameList::Collect, &list), 0);
  ASSERT_EQ(list.names.size(), 2u);
  EXPECT_EQ(list.final_calls, 1);
  // The listing order of the two maps is not assumed. The size assertion above must stay ahead of
  // this line, which indexes both entries.
  const std::string temp = list.names[0] == "named" ? list.names[1] : list.names[0];
  EXPECT_EQ(temp.size(), 32u);
  EXPECT_EQ(GetMap(session_, temp.c_str()).size(), sizeof(struct P11_BLOB));
  int32_t rv = 0;
  // The object exists but was stored as a plain file, so the code differs from the 5004 of a
  // missing name.
  GetMap(session_, "file", &rv);
  EXPECT_EQ(rv, 5008);  // not a PKCS #11 map
}

TEST_F(MapsTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  const struct P11_BLOB r = Record(3);
  const std::string long_name(33, 'm');
  uint8_t *data = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(DGeneratePkcs11Map(session_, "m", 0, 2, 0, &r, sizeof(r)), D_INVALID_ALG_ID);
  EXPECT_EQ(DUpdatePkcs11Map(session_, "m", 2, 0, 1, &r, sizeof(r)), D_INVALID_ALG_ID);
  EXPECT_EQ(DGetPkcs11Map(session_, "m", 2, 0, &data, &len), D_INVALID_TYPE);
  EXPECT_EQ(DUpdatePkcs11Map(session_, nullptr, P11_BLOB, 0, 1, &r, sizeof(r)), D_INVALID_KEY_ID);
  EXPECT_EQ(DGeneratePkcs11Map(session_, long_name.c_str(), 0, P11_BLOB, 0, &r, sizeof(r)), D_INVALID_KEY_ID);
  EXPECT_EQ(DGeneratePkcs11Map(session_, "m", 0, P11_BLOB, 0, &r, sizeof(r) - 1), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DGeneratePkcs11Map(session_, "m", 0, P11_BLOB, 0, nullptr, sizeof(r)), D_INVALID_PARAM);
  EXPECT_EQ(DGetPkcs11Map(session_, "m", P11_BLOB, 0, nullptr, &len), D_INVALID_PARAM);
  EXPECT_EQ(DListPkcs11Maps(session_, nullptr, nullptr), D_INVALID_CALLBACK);
  // The counters must be read before the next call, which has valid arguments, does reach the HSM
  // and brings back its refusal.
  for (int op : {38, 39, 40, 41}) EXPECT_EQ(Requests(op), 0) << op;
  EXPECT_EQ(DUpdatePkcs11Map(session_, "missing", P11_BLOB, 0, 1, &r, sizeof(r)), 5004);
}

// ----- access tokens

struct TokenList {
  std::vector<ATOKEN_FULL> tokens;
  int final_calls = 0;
  // The token pointer is null on the final call, so is_final has to be tested before it is
  // dereferenced. Tokens are stored by value and stay usable after the callback returns.
  static int32_t Collect(const ATOKEN_FULL *token, void *context, int32_t is_final) {
    auto *list = static_cast<TokenList *>(context);
    if (is_final) {
      EXPECT_EQ(token, nullptr);
      ++list->final_calls;
    } else {
      list->tokens.push_back(*token);
    }
    return 0;
  }
};

// Writes the time big-endian: 3600 is 0x0E10, so bytes 6 and 7 become 0x0E and 0x10 and the rest
// stay 0. The value -1 gives eight 0xFF bytes, which the tests use for a token that does not
// expire. Owner and key stay zero until an issue call fills them.
ATOKEN_FULL TokenExpiring(int64_t when) {
  ATOKEN_FULL t;
  memset(&t, 0, sizeof(t));
  for (int i = 0; i < 8; ++i) t.expiration[i] = static_cast<uint8_t>(static_cast<uint64_t>(when) >> (56 - 8 * i));
  return t;
}

bool SameToken(const ATOKEN_FULL &a, const ATOKEN_FULL &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

using TokensTest = ObjectsTest;

TEST_F(TokensTest, AnIssuedTokenLogsInUntilItIsRevoked) {
  ATOKEN_FULL token = TokenExpiring(-1);
  ASSERT_EQ(DManageAToken(session_, D_ATOKEN_ISSUE, &token, nullptr, nullptr, 0), 0);
  // "alice" is padded with 11 zero bytes to the 16-byte field; without the explicit length both
  // strings would stop at the first NUL.
  EXPECT_EQ(std::string(token.owner, 16), std::string("alice\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(token.expiration), 8), std::string(8, '\xFF'));
  EXPECT_EQ(OpenWithToken(token), 0);
  EXPECT_EQ(emu_->Counter("logins.token"), 1);

  // The list gives the same 40 bytes; the console shows the first 32 as 44 base64 characters.
  TokenList list;
  ASSERT_EQ(DManageAToken(session_, D_ATOKEN_LIST, nullptr, TokenList::Collect, &list, 0), 0);
  ASSERT_EQ(list.tokens.size(), 1u);
  EXPECT_TRUE(SameToken(list.tokens[0], token));
  EXPECT_EQ(list.final_calls, 1);
  char text[64];
  uint32_t text_len = sizeof(text);
  ASSERT_NE(DByteArray2Base64(reinterpret_cast<uint8_t *>(&token), 32, text, &text_len, 1), nullptr);
  // 32 bytes make 11 groups of four characters, 44 in all, and the NUL is counted as well. The
  // decode below passes 44 because the NUL is not part of the text.
  EXPECT_EQ(text_len, 45u);
  ATOKEN_FULL decoded = TokenExpiring(0);
  uint32_t decoded_len = 32;
  ASSERT_NE(DBase642ByteArray(text, 44, reinterpret_cast<uint8_t *>(&decoded), &decoded_len), nullptr);
  EXPECT_EQ(memcmp(&decoded, &token, 32), 0);

  // Revoking takes the key (operation 5 is sent as 2); the token no longer logs in.
  ATOKEN_FULL revoke = token;
  ASSERT_EQ(DManageAToken(session_, 5, &revoke, nullptr, nullptr, 0), 0);
  // The login uses the original record, since the revoke call was given a copy.
  EXPECT_EQ(OpenWithToken(token), 5002);
  TokenList after;
  ASSERT_EQ(DManageAToken(session_, D_ATOKEN_LIST, nullptr, TokenList::Collect, &after, 0), 0);
  EXPECT_TRUE(after.tokens.empty());
  EXPECT_EQ(after.final_calls, 1);
  EXPECT_EQ(DManageAToken(session_, D_ATOKEN_REVOKE, &revoke, nullptr, nullptr, 0), 5004);
}

TEST_F(TokensTest, ATokenStopsAtItsExpirationOnTheHsmClockAndTheCollectionDropsIt) {
  // Expirations are set from the emulator's clock, so the host's time plays no part.
  const int64_t now = std::stoll(emu_->Command("clock"));
  ATOKEN_FULL hour = TokenExpiring(now + 3600), forever = TokenExpiring(-1);
  ASSERT_EQ(DManageAToken(session_, D_ATOKEN_ISSUE, &hour, nullptr, nullptr, 0), 0);
  ASSERT_EQ(DManageAToken(session_, 4, &forever, nullptr, nullptr, 0), 0);  // 4 is sent as 1
  EXPECT_EQ(memcmp(hour.expiration, TokenExpiring(now + 3600).expiration, 8), 0);
  EXPECT_EQ(OpenWithToken(hour), 0);

  emu_->Command("clock advance=3600");
  // The clock now stands at or past now + 3600, the stored expiration, while the token without an
  // end still logs in.
  EXPECT_EQ(OpenWithToken(hour), D_ERR_PWD_EXPIRED);
  EXPECT_EQ(OpenWithToken(forever), 0);
  uint32_t count = 0;
  ASSERT_EQ(DManageATokenCache(session_, QX_ATOKEN_CACHE_GET_COUNT, &count, 0), 0);
  // An expired token is still counted until the collection runs; afterwards only the unlimited one
  // remains.
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(DManageATokenCache(session_, QX_ATOKEN_CACHE_GC, nullptr, 0), 0);
  ASSERT_EQ(DManageATokenCache(session_, QX_ATOKEN_CACHE_GET_COUNT, &count, 0), 0);
  EXPECT_EQ(count, 1u);
}

TEST_F(TokensTest, BadArgumentsSendNothingAndMalformedRepliesAreRefused) {
  ATOKEN_FULL token = TokenExpiring(-1);
  TokenList list;
  uint32_t count = 0;
  EXPECT_EQ(DManageAToken(session_, 0, &token, nullptr, nullptr, 0), D_INVALID_PARAM);
  EXPECT_EQ(DManageAToken(session_, 6, &token, nullptr, nullptr, 0), D_INVALID_PARAM);
  EXPECT_EQ(DManageAToken(session_, D_ATOKEN_LIST, &token, nullptr, nullptr, 0), D_INVALID_PARAM);
  // Listing needs a callback and issuing needs a record; supplying the other operation's argument
  // does not make up for it.
  EXPECT_EQ(DManageAToken(session_, D_ATOKEN_ISSUE, nullptr, TokenList::Collect, &list, 0), D_INVALID_PARAM);
  EXPECT_EQ(DManageAToken(nullptr, D_ATOKEN_ISSUE, &token, nullptr, nullptr, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DManageATokenCache(session_, 2, &count, 0), D_INVALID_PARAM);
  EXPECT_EQ(DManageATokenCache(session_, QX_ATOKEN_CACHE_GET_COUNT, nullptr, 0), D_INVALID_PARAM);
  // Counts cannot be negative, so a zero sum means that neither opcode was sent. This has to
  // precede the calls below, which do send.
  EXPECT_EQ(Requests(61) + Requests(521), 0);
  EXPECT_EQ(list.final_calls, 0);

  // A reply shorter than the 24 bytes of a token is not taken for one: the record stays as it was, and a
  // list entry of that size ends the list.
  emu_->SetFault("reply-length", 20, 1, 61);
  const ATOKEN_FULL before = token;
  EXPECT_EQ(DManageAToken(session_, D_ATOKEN_ISSUE, &token, nullptr, nullptr, 0), D_INVALID_RESPONSE);
  EXPECT_TRUE(SameToken(token, before));
  // A new session issues a token normally, so the listing below has an entry for the shortened
  // reply to affect.
  ASSERT_EQ(DManageAToken(Open("alice", "alice-pw"), D_ATOKEN_ISSUE, &token, nullptr, nullptr, 0), 0);
  HSESSIONCTX other = Open("alice", "alice-pw");
  // Set again after the session is open, because the issue above has already gone through with a
  // normal reply.
  emu_->SetFault("reply-length", 20, 1, 61);
  EXPECT_EQ(DManageAToken(other, D_ATOKEN_LIST, nullptr, TokenList::Collect, &list, 0), D_INVALID_RESPONSE);
  EXPECT_TRUE(list.tokens.empty());
  // The list has been shared since the argument checks and stood at 0 there, so this one final
  // call comes from the malformed listing.
  EXPECT_EQ(list.final_calls, 1);
}

}  // namespace
}  // namespace objects_test
