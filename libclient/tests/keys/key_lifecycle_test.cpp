// Temporary keys, names at the field limits, the HSM's codes for taken and missing names, handles of
// other owners' objects, duplicates and the destroy rules.
#include <string>

#include "keys_fixture.h"
#include "session.h"

namespace keys_test {
namespace {

using LifecycleTest = KeysTest;

// The parameter returns the whole fixed-size field, whatever the name's length. strnlen ends the
// name at the first NUL but never reads beyond the field, even if no NUL is in it.
std::string KeyId(HKEYCTX key) {
  char id[D_KEY_ID_FIELD_LEN];
  uint32_t len = sizeof(id);
  EXPECT_EQ(DGetKeyParam(key, DKP_KEY_ID, id, &len, 0), 0);
  EXPECT_EQ(len, static_cast<uint32_t>(D_KEY_ID_FIELD_LEN));
  return std::string(id, strnlen(id, sizeof(id)));
}

TEST_F(LifecycleTest, KeyWithoutNameIsTemporaryAndVanishesWithItsHandle) {
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(session_, nullptr, ALG_AES_128, 0, &key), 0);
  // The caller gave no name, so the one made for the key has to be read from the handle before it
  // can be looked up in the emulator.
  const std::string name = KeyId(key);
  EXPECT_EQ(name.size(), 32u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_EQ(GetU32(key, DKP_TEMPORARY_KEY), 0u);
  EXPECT_NE(ObjGet("alice", name).find("attr=4"), std::string::npos);  // made with the temporary bit
  EXPECT_EQ(ObjCount(), 1);
  // Flag 0 is enough to remove the object, because the key is temporary. For a permanent key the
  // same call releases only the handle.
  ASSERT_EQ(DDestroyKey(&key, 0), 0);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(ObjCount(), 0);

  // A named key asked to be temporary goes the same way; without the bit it stays.
  ASSERT_EQ(DGenerateKey(session_, "tmp-named", ALG_DES, TEMPORARY_KEY, &key), 0);
  EXPECT_EQ(GetU32(key, DKP_TEMPORARY_KEY), 0u);
  ASSERT_EQ(DDestroyKey(&key, 0), 0);
  ASSERT_EQ(DGenerateKey(session_, "kept", ALG_DES, 0, &key), 0);
  ASSERT_EQ(DDestroyKey(&key, 0), 0);
  // Both named keys were destroyed with flag 0, and only the one made without TEMPORARY_KEY is
  // still listed.
  EXPECT_EQ(emu_->Command("obj-list"), "alice/kept");
}

TEST_F(LifecycleTest, DuplicateOfTemporaryKeyRemovesTheObjectOnceAndBothHandlesAreReleased) {
  HKEYCTX key = nullptr, copy = nullptr;
  ASSERT_EQ(DGenerateKey(session_, nullptr, ALG_RSA_512, 0, &key), 0);
  // The copy is a second handle to the same object, with the same id and the same temporary state;
  // no second object is made. Whichever handle is destroyed first takes the object with it.
  ASSERT_EQ(DDuplicateKey(key, 0, &copy), 0);
  ASSERT_NE(copy, key);
  EXPECT_EQ(KeyId(copy), KeyId(key));
  EXPECT_EQ(GetU32(copy, DKP_TEMPORARY_KEY), 0u);
  const int64_t removes = Requests(3);
  ASSERT_EQ(DDestroyKey(&copy, 0), 0);
  EXPECT_EQ(ObjCount(), 0);
  // The original names a missing object now; as a temporary key it is still released.
  EXPECT_EQ(DDestroyKey(&key, 0), 0);
  EXPECT_EQ(key, nullptr);
  // Each of the two destroys sends its own removal request. The second finds no object, but for a
  // temporary key that failure is not reported and does not keep the handle alive.
  EXPECT_EQ(Requests(3), removes + 2);
}

TEST_F(LifecycleTest, RemoveFromHsmOnMissingObjectKeepsTheHandle) {
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(session_, "gone", ALG_AES_128, 0, &key), 0);
  // Removes the object by name behind the handle's back, so that the destroy below has nothing
  // left to remove.
  ASSERT_EQ(DRemoveObj(session_, "gone"), 0);
  // When removal is asked for by flag, its failure is returned and the handle stays valid. A
  // caller must then destroy again with flag 0, or the handle leaks.
  EXPECT_EQ(DDestroyKey(&key, REMOVE_FROM_HSM), D_ERR_CANNOT_OPEN_OBJ);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(GetU32(key, DKP_ALGID), ALG_AES_128);  // still usable
  EXPECT_EQ(DDestroyKey(&key, 0), 0);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(DDestroyKey(&key, 0), 0);     // already null
  EXPECT_EQ(DDestroyKey(nullptr, 0), 0);  // no pointer
}

TEST_F(LifecycleTest, NamesUpTo49CharactersAreUsedWholeAndLongerOnesRefusedBeforeSending) {
  // 49 is the longest name accepted. 32 and 33 lie on either side of the length where names for
  // map objects are already refused, so a key name cut at that shorter limit would show up here.
  for (size_t n : {1u, 32u, 33u, 49u}) {
    SCOPED_TRACE(n);
    // The letter depends on the length, so each round has its own name: n = 33 gives 33 % 26 = 7,
    // an 'h', and n = 49 gives an 'x'.
    const std::string name(n, static_cast<char>('a' + n % 26));
    HKEYCTX key = nullptr;
    ASSERT_EQ(DGenerateKey(session_, name.c_str(), ALG_AES_128, 0, &key), 0);
    EXPECT_EQ(KeyId(key), name);
    EXPECT_NE(ObjGet("alice", name).find("alg=7"), std::string::npos);
    HKEYCTX found = nullptr;
    ASSERT_EQ(DGetUserKey(session_, name.c_str(), 0, &found), 0);
    EXPECT_EQ(DDestroyKey(&found, 0), 0);
    EXPECT_EQ(DDestroyKey(&key, REMOVE_FROM_HSM), 0);
  }
  const std::string too_long(50, 'z');
  // The count of all requests, taken before the refused calls. It must be the same after them,
  // which shows that the library checks the length itself.
  const int64_t requests = emu_->Counter("requests");
  HKEYCTX key = nullptr;
  EXPECT_EQ(DGenerateKey(session_, too_long.c_str(), ALG_AES_128, 0, &key), D_INVALID_KEY_ID);
  EXPECT_EQ(DGetUserKey(session_, too_long.c_str(), 0, &key), D_INVALID_KEY_ID);
  EXPECT_EQ(DRemoveObj(session_, too_long.c_str()), D_INVALID_KEY_ID);
  EXPECT_EQ(DRemoveMapObj(session_, too_long.c_str()), D_INVALID_KEY_ID);
  // Both names of a rename are checked, each here with a valid partner so that only the long one
  // can cause the refusal.
  EXPECT_EQ(DRenameObj(session_, "a", too_long.c_str(), 0), D_INVALID_KEY_ID);
  EXPECT_EQ(DRenameObj(session_, too_long.c_str(), "a", 0), D_INVALID_KEY_ID);
  // Names in a map have a shorter limit than key names: 33 characters are refused here, both for
  // the map and for the object it points to, while a key of that length was made above.
  EXPECT_EQ(DGenerateMapObj(session_, std::string(33, 'm').c_str(), "a", 7, nullptr, 0), D_INVALID_KEY_ID);
  EXPECT_EQ(DGenerateMapObj(session_, "m", std::string(33, 'o').c_str(), 7, nullptr, 0), D_INVALID_KEY_ID);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(emu_->Counter("requests"), requests);
}

TEST_F(LifecycleTest, TakenAndMissingNamesGiveTheHsmCodes) {
  HKEYCTX key = nullptr, other = nullptr;
  ASSERT_EQ(DGenerateKey(session_, "k1", ALG_AES_128, 0, &key), 0);
  EXPECT_EQ(DGenerateKey(session_, "k1", ALG_DES, 0, &other), D_ERR_OBJ_ALREADY_EXISTS);
  EXPECT_EQ(other, nullptr);
  EXPECT_NE(ObjGet("alice", "k1").find("alg=7"), std::string::npos);  // the first key is untouched
  ASSERT_EQ(DGenerateKey(session_, "k2", ALG_DES, 0, &other), 0);
  // A rename never replaces an existing object. Both keys keep their names, and so both can still
  // be removed through their handles at the end.
  EXPECT_EQ(DRenameObj(session_, "k1", "k2", 0), D_ERR_OBJ_ALREADY_EXISTS);
  EXPECT_EQ(DRenameObj(session_, "nope", "k3", 0), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(DRemoveObj(session_, "nope"), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(DRemoveKey(session_, "nope"), D_ERR_CANNOT_OPEN_OBJ);
  HKEYCTX missing = nullptr;
  EXPECT_EQ(DGetUserKey(session_, "nope", 0, &missing), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(DRenameObj(session_, "k1", "", 0), D_ERR_INVALID_OBJ_NAME);
  EXPECT_EQ(DDestroyKey(&key, REMOVE_FROM_HSM), 0);
  EXPECT_EQ(DDestroyKey(&other, REMOVE_FROM_HSM), 0);
  EXPECT_EQ(ObjCount(), 0);
}

TEST_F(LifecycleTest, ArgumentAndSessionChecks) {
  HKEYCTX key = nullptr;
  // The code tells which argument was wrong: D_INVALID_CONTEXT for a null session, D_INVALID_KEY
  // for a null key handle, and D_INVALID_PARAM for a null name or output pointer.
  EXPECT_EQ(DGenerateKey(nullptr, "x", ALG_AES_128, 0, &key), D_INVALID_CONTEXT);
  EXPECT_EQ(DGenerateKey(session_, "x", ALG_AES_128, 0, nullptr), D_INVALID_PARAM);
  EXPECT_EQ(DGetUserKey(nullptr, "x", 0, &key), D_INVALID_CONTEXT);
  EXPECT_EQ(DGetUserKey(session_, nullptr, 0, &key), D_INVALID_PARAM);
  EXPECT_EQ(DGetUserKey(session_, nullptr, GET_USR_KEY_OFFLINE_FLAG, &key), D_INVALID_PARAM);
  EXPECT_EQ(DRemoveObj(nullptr, "x"), D_INVALID_CONTEXT);
  EXPECT_EQ(DRemoveObj(session_, nullptr), D_INVALID_PARAM);
  EXPECT_EQ(DRenameObj(session_, nullptr, "y", 0), D_INVALID_PARAM);
  EXPECT_EQ(DDuplicateKey(nullptr, 0, &key), D_INVALID_KEY);
  EXPECT_EQ(DGetKeyParam(nullptr, DKP_ALGID, nullptr, nullptr, 0), D_INVALID_KEY);
  EXPECT_EQ(DSetKeyParam(nullptr, DKP_IV, nullptr, 0, 0), D_INVALID_KEY);
  // A session turned into a log stream makes no keys.
  session_->state = qelvo::kSessionLogStream;
  EXPECT_EQ(DGenerateKey(session_, "x", ALG_AES_128, 0, &key), D_INVALID_STATE);
  session_->state = qelvo::kSessionOpen;
  EXPECT_EQ(key, nullptr);
  // Compared with zero and not with an earlier count, so this test must not make a key
  // successfully before this point.
  EXPECT_EQ(emu_->Counter("requests.2"), 0);
}

TEST_F(LifecycleTest, OtherOwnersObjectsNeedTheirTrust) {
  HSESSIONCTX bob = Open("bob", "bob-pw");
  ASSERT_NE(bob, nullptr);
  HKEYCTX key = nullptr;
  // The key is permanent, so releasing bob's handle leaves the object in place for alice's
  // attempts below.
  ASSERT_EQ(DGenerateKey(bob, "bk", ALG_RSA_512, EXPORTABLE_KEY, &key), 0);
  ASSERT_EQ(DDestroyKey(&key, 0), 0);

  // Without trust alice cannot even see it; her own name space is separate.
  EXPECT_EQ(DGetUserKey(session_, "bob/bk", 0, &key), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(DGetUserKey(session_, "bk", 0, &key), D_ERR_CANNOT_OPEN_OBJ);
  // Alice can use a name that bob has already taken, because names are unique per owner. A name
  // without an owner in front refers to the session's own objects.
  ASSERT_EQ(DGenerateKey(session_, "bk", ALG_AES_128, 0, &key), 0);
  ASSERT_EQ(DDestroyKey(&key, 0), 0);
  // Creating in bob's space is refused openly with D_ERR_ACCESS_DENIED, whereas looking up his key
  // gave the same code as a missing object.
  EXPECT_EQ(DGenerateKey(session_, "bob/new", ALG_AES_128, 0, &key), D_ERR_ACCESS_DENIED);

  // Read trust: a handle by "owner/name" that reaches bob's key, but no removal.
  emu_->Command("obj-trust owner=bob grantee=alice bits=2");
  ASSERT_EQ(DGetUserKey(session_, "bob/bk", 0, &key), 0);
  EXPECT_EQ(GetU32(key, DKP_ALGID), ALG_RSA_512);
  int status = 0;
  std::string text = RunOpenssl(tmp_, ExportPublic(key, true), "openssl pkey -pubin -inform DER -in {in} -noout", &status);
  EXPECT_EQ(status, 0) << text;
  // Removal is refused by either route, through the handle here and by name below. Releasing the
  // handle with flag 0 needs no such right.
  EXPECT_EQ(DDestroyKey(&key, REMOVE_FROM_HSM), D_ERR_ACCESS_DENIED);
  EXPECT_EQ(DDestroyKey(&key, 0), 0);
  EXPECT_EQ(DRemoveObj(session_, "bob/bk"), D_ERR_ACCESS_DENIED);

  // Delete and create trust.
  emu_->Command("obj-trust owner=bob grantee=alice bits=5");
  ASSERT_EQ(DGenerateKey(session_, "bob/made-by-alice", ALG_AES_128, 0, &key), 0);
  EXPECT_NE(ObjGet("bob", "made-by-alice").find("alg=7"), std::string::npos);
  EXPECT_EQ(DDestroyKey(&key, REMOVE_FROM_HSM), 0);
  EXPECT_EQ(DRemoveObj(session_, "bob/bk"), 0);
  // Both of bob's objects are gone, including the one alice made there, while her own "bk" is
  // untouched by the removal of "bob/bk".
  EXPECT_EQ(emu_->Command("obj-list"), "alice/bk");
}

TEST_F(LifecycleTest, MapObjects) {
  // The 77 is given as the type of a second object whose name is null, so it must be dropped; the
  // type read back below is 0.
  ASSERT_EQ(DGenerateMapObj(session_, "map1", "key-one", ALG_RSA_2048, nullptr, 77), 0);
  MAP_VALUE value{};
  // One byte short of the full value: two halves of a 4-byte type and a 33-byte id make 2 * 37 =
  // 74. The failed call puts 74 into `len`, and the next call uses it as it stands.
  uint32_t len = sizeof(value) - 1;
  EXPECT_EQ(DGetObjInfo(session_, "map1", ALG_OBJ_MAP, &value, &len), D_MORE_DATA);
  EXPECT_EQ(len, 74u);
  ASSERT_EQ(DGetObjInfo(session_, "map1", ALG_OBJ_MAP, &value, &len), 0);
  EXPECT_EQ(static_cast<int32_t>(value.type1), static_cast<int32_t>(ALG_RSA_2048));
  EXPECT_STREQ(value.id1, "key-one");
  EXPECT_EQ(static_cast<int32_t>(value.type2), 0);  // a null second object: empty name and type 0
  EXPECT_STREQ(value.id2, "");
  const int64_t reads = Requests(35);
  EXPECT_EQ(DGetObjInfo(session_, "map1", ALG_DESX, &value, &len), D_INVALID_ALG_ID);
  EXPECT_EQ(Requests(35), reads + 1);  // refused after the read
  // The long map type is a valid thing to ask for, but it does not fit this object, hence
  // D_INVALID_TYPE. ALG_DESX above is no map type at all and gives D_INVALID_ALG_ID.
  EXPECT_EQ(DGetObjInfo(session_, "map1", ALG_OBJ_MAP_E, &value, &len), D_INVALID_TYPE);

  // The map as a key handle: DKP_MAP_VALUE.
  HKEYCTX map = nullptr;
  ASSERT_EQ(DGetUserKey(session_, "map1", 0, &map), 0);
  EXPECT_EQ(GetU32(map, DKP_ALGID), ALG_OBJ_MAP);
  MAP_VALUE via_param{};
  len = 73;
  EXPECT_EQ(DGetKeyParam(map, DKP_MAP_VALUE, &via_param, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 74u);
  ASSERT_EQ(DGetKeyParam(map, DKP_MAP_VALUE, &via_param, &len, 0), 0);
  EXPECT_EQ(memcmp(&via_param, &value, sizeof(value)), 0);
  // A null buffer is an error for this parameter and not a length query, unlike DGetObjInfo, which
  // answers one at the end of this test.
  EXPECT_EQ(DGetKeyParam(map, DKP_MAP_VALUE, nullptr, &len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DDestroyKey(&map, 0), 0);

  // Map removal is for maps only; maps of other kinds of object give the HSM's refusal.
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(session_, "k", ALG_AES_128, 0, &key), 0);
  EXPECT_EQ(DRemoveMapObj(session_, "k"), D_ERR_INVALID_OPERATION);
  EXPECT_EQ(DGetObjInfo(session_, "k", ALG_OBJ_MAP, &value, &len), D_ERR_INVALID_OPERATION);
  EXPECT_EQ(DDestroyKey(&key, REMOVE_FROM_HSM), 0);
  // Maps share the rule for keys: a taken name is refused, and the first map stays as it was.
  EXPECT_EQ(DGenerateMapObj(session_, "map1", "x", 1, "y", 2), D_ERR_OBJ_ALREADY_EXISTS);
  EXPECT_EQ(DRemoveMapObj(session_, "map1"), 0);
  EXPECT_EQ(ObjCount(), 0);

  // The long form (map-e, 50-byte ids). Ids that fill their field are cut to 49 characters and a NUL.
  std::vector<uint8_t> long_value(108, 0);
  // Two halves of 4 + 50 bytes make 108: the first type at 0, its id at 4 to 53, the second type
  // at 54, its id from 58. The types are little-endian, so setting the lowest byte to 6 is enough
  // to store the number 6.
  long_value[0] = 6;
  memset(&long_value[4], 'a', 50);
  long_value[54] = 9;
  memcpy(&long_value[58], "second", 6);
  // Put into the emulator directly, since the first id fills its field without a NUL and
  // DGenerateMapObj refuses ids this long.
  emu_->Command("obj-put owner=alice name=mape alg=125 hex=" + Hex(long_value));
  MAP_VALUE_EX ex{};
  len = sizeof(ex);
  EXPECT_EQ(DGetObjInfo(session_, "mape", ALG_OBJ_MAP, &ex, &len), D_INVALID_TYPE);
  ASSERT_EQ(DGetObjInfo(session_, "mape", ALG_OBJ_MAP_E, &ex, &len), 0);
  EXPECT_EQ(len, 108u);
  EXPECT_EQ(static_cast<int32_t>(ex.type1), 6);
  // The last of the 50 bytes gives way to the NUL, which leaves 49 letters and makes the field
  // safe to read as a C string.
  EXPECT_EQ(std::string(ex.id1), std::string(49, 'a'));
  EXPECT_EQ(static_cast<int32_t>(ex.type2), 9);
  EXPECT_STREQ(ex.id2, "second");
  len = 0;
  EXPECT_EQ(DGetObjInfo(session_, "mape", ALG_OBJ_MAP_E, nullptr, &len), 0);
  EXPECT_EQ(len, 108u);
}

}  // namespace
}  // namespace keys_test
