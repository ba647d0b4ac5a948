// The object model without an HSM: the handle table, object handles from metadata sets, the attribute
// mapping and creation templates.
#include "attributes.h"
#include "handles.h"
#include "object.h"
#include "provider.h"
#include "templates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qelvop11;

// Get, Release and Alloc share one number space that starts at 1, which leaves 0 free to mean "no
// handle". The first loop fills all kCapacity slots, so one more Alloc must return 0 rather than
// push out a live handle.
TEST(HandleTable, FullTableStaleNumbersAndSlotsTakenInTurn) {
  HandleTable table;
  auto payload = std::make_shared<int>(7);
  std::vector<CK_ULONG> handles;
  for (size_t i = 0; i < HandleTable::kCapacity; ++i) handles.push_back(table.Alloc(HandleKind::kSession, 0, payload));
  EXPECT_EQ(handles.front(), 1u);
  EXPECT_EQ(handles.back(), HandleTable::kCapacity);
  EXPECT_EQ(table.Alloc(HandleKind::kSession, 0, payload), 0u);  // the 4097th

  // A freed slot is taken again, under a new number: the old one names nothing.
  ASSERT_NE(table.Release(100, HandleKind::kSession), nullptr);
  // With the table otherwise full, this Alloc can succeed only by reusing the slot that number 100
  // just gave up. Owner 3 is there for the ListOwnedBy check below.
  const CK_ULONG again = table.Alloc(HandleKind::kData, 3, payload);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, 100u);
  // The lookup asks for kData, the kind of the slot's new occupant, so the null result comes from
  // the stale number and not from a kind mismatch.
  EXPECT_EQ(table.Get(100, HandleKind::kData), nullptr);
  EXPECT_EQ(table.GetAs<int>(again, HandleKind::kData), payload);
  EXPECT_EQ(table.Release(again, HandleKind::kSession), nullptr);  // wrong kind: nothing released
  // Shows that the refused Release left the entry in place, still listed under its owner.
  EXPECT_EQ(table.ListOwnedBy(3), std::vector<CK_ULONG>{again});

  // Slots are taken in turn: the one freed first is not the next one handed out.
  HandleTable fresh;
  // The numbers run a = 1, then 2; after 1 is released the next Alloc gives 3, not a second use of
  // the first slot. A stale copy of a handle therefore does not soon meet a new object in its
  // slot.
  const CK_ULONG a = fresh.Alloc(HandleKind::kSession, 0, payload);
  fresh.Alloc(HandleKind::kSession, 0, payload);
  fresh.Release(a, HandleKind::kSession);
  EXPECT_EQ(fresh.Alloc(HandleKind::kSession, 0, payload), 3u);
  // Four ways to name nothing: the failure value 0, one past the capacity, a number already
  // released, and the largest CK_ULONG, which would expose an index computed without a range
  // check.
  for (CK_ULONG bad : {CK_ULONG{0}, CK_ULONG{4097}, a, ~CK_ULONG{0}}) {
    EXPECT_EQ(fresh.Get(bad, HandleKind::kSession), nullptr) << bad;
  }
}

// FindOrAlloc ties a handle to an identity string and calls the factory only when that identity
// has no handle yet. Callers rely on this to see one number per object, however often it is found.
TEST(HandleTable, OneHandlePerIdentity) {
  HandleTable table;
  int made = 0;
  // Counts its own calls, so the test can tell a reused payload from one built and then thrown
  // away.
  auto make = [&] {
    ++made;
    return std::make_shared<int>(made);
  };
  bool was_made = false;
  const CK_ULONG first = table.FindOrAlloc("obj:k", HandleKind::kPrivateKey, 0, make, &was_made);
  EXPECT_TRUE(was_made);
  // was_made is still true from the first call, so the false checked next proves that a hit writes
  // the flag too.
  EXPECT_EQ(table.FindOrAlloc("obj:k", HandleKind::kPrivateKey, 0, make, &was_made), first);
  EXPECT_FALSE(was_made);
  EXPECT_EQ(made, 1);
  EXPECT_NE(table.FindOrAlloc("pub:k", HandleKind::kPublicKey, 0, make), first);
  // Released, the identity is free again: the object gets a new number.
  table.ReleaseObject(first);
  // ReleaseObject has to drop the identity along with the slot; otherwise the next FindOrAlloc
  // would hand back a dead number.
  EXPECT_EQ(table.FindIdentity("obj:k"), 0u);
  EXPECT_NE(table.FindOrAlloc("obj:k", HandleKind::kPrivateKey, 0, make), first);
}

// A metadata set as the HSM answers it.
MetaPtr Set(const std::string &json) {
  // A parse failure is reported with EXPECT because the ASSERT macros return void and cannot be
  // used in a function that returns a value. The test then goes on with whatever the set holds.
  MetaPtr meta = NewMetadata();
  EXPECT_EQ(DSetObjMetadataJson(meta.get(), json.data(), static_cast<uint32_t>(json.size()), 0), 0) << json;
  return meta;
}

// HandleForMetadata and FindObject work on the handle table of the process-wide Provider, so
// handles left by one test would be visible to the next. TearDown also runs after a failed ASSERT.
class ObjectHandles : public ::testing::Test {
 protected:
  void TearDown() override { Provider::Get().handles.Clear(); }
};

TEST_F(ObjectHandles, FromMetadataSets) {
  CK_OBJECT_HANDLE key = 0, again = 0, view = 0, session_object = 0, none = 0;
  // The first argument is the session that saw the object. It becomes the owner only of session
  // objects: with CKA_TOKEN 1 the owner is 0, as checked further down.
  ASSERT_EQ(HandleForMetadata(5, Set(R"({"HSM_OBJ_ID":"k1","CKA_CLASS":3,"CKA_TOKEN":1})"), false, std::nullopt, &key),
            CKR_OK);
  // Same HSM_OBJ_ID but a changed label: the handle must stay the same while the metadata behind
  // it is replaced.
  ASSERT_EQ(HandleForMetadata(5, Set(R"({"HSM_OBJ_ID":"k1","CKA_CLASS":3,"CKA_TOKEN":1,"CKA_LABEL":"new"})"), false,
                              std::nullopt, &again),
            CKR_OK);
  EXPECT_EQ(again, key);
  // The true argument asks for the public view of the same private key. It gets a handle of its
  // own, so k1 now has two.
  ASSERT_EQ(HandleForMetadata(5, Set(R"({"HSM_OBJ_ID":"k1","CKA_CLASS":3,"CKA_TOKEN":1})"), true, std::nullopt, &view),
            CKR_OK);
  EXPECT_NE(view, key);
  ASSERT_EQ(HandleForMetadata(5, Set(R"({"HSM_OBJ_ID":"s1","CKA_CLASS":0,"CKA_TOKEN":0})"), false, std::nullopt,
                              &session_object),
            CKR_OK);
  EXPECT_EQ(HandleForMetadata(5, Set(R"({"HSM_OBJ_ID":"n1","CKA_CLASS":0})"), false, std::nullopt, &none),
            CKR_GENERAL_ERROR);  // no CKA_TOKEN: no handle
  // On failure the output handle keeps the 0 it started with.
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(HandleForMetadata(5, Set(R"({"HSM_OBJ_ID":"n2","CKA_CLASS":9,"CKA_TOKEN":1})"), false, std::nullopt, &none),
            CKR_GENERAL_ERROR);  // a class the provider does not show

  auto k = FindObject(key);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->kind, HandleKind::kPrivateKey);
  EXPECT_EQ(MetaText(k->meta.get(), OBJ_META_CKA_LABEL), "new");  // refreshed by the second sighting
  auto v = FindObject(view);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->public_view);
  // The set said class 3, a private key; the view reports the public class instead, so the stored
  // metadata is adjusted and not just flagged.
  EXPECT_EQ(MetaNumber(v->meta.get(), OBJ_META_CKA_CLASS), CKO_PUBLIC_KEY);
  EXPECT_EQ(Provider::Get().handles.Lookup(session_object).owner, 5u);
  EXPECT_EQ(Provider::Get().handles.Lookup(key).owner, 0u);

  // A session's objects go with it; logging out releases every object handle but no session.
  const CK_ULONG session = Provider::Get().handles.Alloc(HandleKind::kSession, 0, std::make_shared<P11Session>());
  // Releases what session 5 owns, here s1 alone. The key was found through the same session but
  // has owner 0, so it survives.
  ReleaseObjectHandles(5);
  EXPECT_FALSE(FindObject(session_object));
  EXPECT_TRUE(FindObject(key));
  ReleaseAllObjectHandles();
  EXPECT_FALSE(FindObject(key));
  EXPECT_FALSE(FindObject(view));
  // Sessions share the table with objects, so the release has to go by kind; clearing the whole
  // table would close sessions at logout.
  EXPECT_TRUE(FindSession(session));
}

TEST(Attributes, HexAndValueDigest) {
  EXPECT_EQ(P11Buff2HexString(std::vector<uint8_t>{0x00, 0xAB, 0x7f}), "00AB7F");
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // Decoding takes both letter cases, while encoding writes upper case. Empty text is valid and
  // gives no bytes; an odd number of digits or a non-hex character is refused. The explicit length
  // 3 keeps the leading zero byte in the expected string.
  for (const Case &c : {Case{"00ab7F", true, std::string("\x00\xab\x7f", 3)}, Case{"", true, ""},
                        Case{"ABC", false, ""}, Case{"0G", false, ""}, Case{std::string("0A\0", 3).c_str(), true, "\x0a"}}) {
    std::string bytes;
    EXPECT_EQ(HexString2P11Buff(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
  // sha1(sha1("abc")), as `printf abc | openssl dgst -sha1 -binary | openssl dgst -sha1` gives it.
  const std::string abc = "abc";
  // The digest is applied twice and written as 40 upper-case hex digits, so it can be compared as
  // text.
  EXPECT_EQ(GenHSM_OBJ_PVALUE({reinterpret_cast<const uint8_t *>(abc.data()), abc.size()}),
            "0D3CED9BEC10A777AEC23CCC353A8C08A633045E");
}

// Follows the C_GetAttributeValue convention: a null pValue asks for the length, a short buffer
// fails with the length set to CK_UNAVAILABLE_INFORMATION, and a large enough one is filled with
// the length set to the bytes written.
TEST(Attributes, TemplateEntriesFromMetadata) {
  MetaPtr meta = Set(R"({"CKA_ID":"0102030405","CKA_LABEL":"lbl\u0000","CKA_CLASS":4,"CKA_TOKEN":1,)"
                     R"("CKA_KEY_GEN_MECHANISM":4294967295})");
  uint8_t buffer[16] = {};
  // The ten hex digits of CKA_ID count as five bytes, so 5 is the length reported, 4 is one too
  // few and 5 fits exactly.
  CK_ATTRIBUTE id{CKA_ID, nullptr, 0};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(meta.get(), id), CKR_OK);
  EXPECT_EQ(id.ulValueLen, 5u);
  id = {CKA_ID, buffer, 4};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(meta.get(), id), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(id.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  id = {CKA_ID, buffer, 5};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(meta.get(), id), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 5), "\x01\x02\x03\x04\x05");

  CK_ATTRIBUTE label{CKA_LABEL, buffer, sizeof buffer};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(meta.get(), label), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), label.ulValueLen), "lbl");  // one trailing NUL dropped

  CK_ULONG number = 0;
  CK_ATTRIBUTE object_class{CKA_CLASS, &number, sizeof number};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(meta.get(), object_class), CKR_OK);
  EXPECT_EQ(object_class.ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(number, CKO_SECRET_KEY);
  // number still holds CKO_SECRET_KEY here. The metadata's 4294967295 is the 32-bit all-ones value
  // and must widen to CK_UNAVAILABLE_INFORMATION, which is all ones in a CK_ULONG; a plain copy
  // would differ where CK_ULONG has 64 bits.
  CK_ATTRIBUTE mechanism{CKA_KEY_GEN_MECHANISM, &number, sizeof number};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(meta.get(), mechanism), CKR_OK);
  EXPECT_EQ(number, CK_UNAVAILABLE_INFORMATION);

  // Booleans are stored as numbers in the set but leave as a single CK_BBOOL byte.
  CK_BBOOL flag = CK_FALSE;
  CK_ATTRIBUTE token{CKA_TOKEN, &flag, sizeof flag};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(meta.get(), token), CKR_OK);
  EXPECT_EQ(flag, CK_TRUE);
  // CKA_SUBJECT is missing from this set, while CKA_VALUE_BITS below has no metadata field at all.
  // The caller gets the same error for both.
  CK_ATTRIBUTE absent{CKA_SUBJECT, buffer, sizeof buffer};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(meta.get(), absent), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(absent.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  CK_ATTRIBUTE unknown{CKA_VALUE_BITS, buffer, sizeof buffer};
  EXPECT_EQ(GetHSMObjMetadata2P11Attr(meta.get(), unknown), CKR_ATTRIBUTE_TYPE_INVALID);
}

// One row of the table below. A mechanism marks key generation, and nullopt an import or a plain
// object. alg_id and flags count only when rv is CKR_OK, so failing rows leave them 0.
struct TemplateCase {
  const char *name;
  std::vector<CK_ATTRIBUTE> attributes;
  std::optional<CK_MECHANISM_TYPE> mechanism;
  CK_RV rv;
  uint32_t alg_id;
  uint32_t flags;
};

// GoogleTest finds this through the argument's namespace and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const TemplateCase &c, std::ostream *os) { *os << c.name; }

// CK_ATTRIBUTE stores pointers, so these values need static storage to outlive the rows that point
// at them. They are not const because pValue is a plain void pointer.
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
CK_OBJECT_CLASS kSecret = CKO_SECRET_KEY, kData = CKO_DATA, kPublic = CKO_PUBLIC_KEY;
CK_KEY_TYPE kAes = CKK_AES, kDes3 = CKK_DES3;
CK_ULONG k24 = 24, k16 = 16;
// kExp4 is the same big-endian number as kExp3 with a leading zero byte, so its row fails on
// length and not on value.
uint8_t kExp4[] = {0, 1, 0, 1}, kExp3[] = {1, 0, 1}, kBytes24[24] = {}, kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                                                                  0xCE, 0x3D, 0x03, 0x01, 0x07};

class CreationTemplates : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(CreationTemplates, KeyParametersAndFlags) {
  const TemplateCase &c = GetParam();
  MetaPtr meta = NewMetadata();
  KeyTemplate t;
  TemplateRequest request{.mechanism = c.mechanism, .want_value = true, .want_mechanism = true};
  EXPECT_EQ(ParseKeyTemplate(c.attributes, meta.get(), request, t), c.rv);
  // A refused template promises nothing about t, so the checks stop here.
  if (c.rv != CKR_OK) return;
  EXPECT_EQ(t.alg_id, c.alg_id);
  EXPECT_EQ(t.key_flags, c.flags);
}

// Reading the rows: a 24-byte CKA_VALUE is 192 bits, hence ALG_AES_192, and AES generation without
// a length gives ALG_AES_256. For DES3, a CKA_VALUE_LEN of 16 selects the two-key ALG_3DES_112.
// Flags start from the defaults: TEMPORARY_KEY unless CKA_TOKEN is true, and EXPORTABLE_KEY for
// imports that say nothing about secrecy but not for generated keys. CKA_SENSITIVE true or
// CKA_EXTRACTABLE false takes EXPORTABLE_KEY away, even when CKA_SENSITIVE false stands beside it.
INSTANTIATE_TEST_SUITE_P(
    Table, CreationTemplates,
    ::testing::Values(
        TemplateCase{"aes192 import, exportable by default",
                     {{CKA_CLASS, &kSecret, sizeof kSecret}, {CKA_KEY_TYPE, &kAes, sizeof kAes},
                      {CKA_VALUE, kBytes24, sizeof kBytes24}, {CKA_TOKEN, &kTrue, 1}},
                     std::nullopt, CKR_OK, ALG_AES_192, EXPORTABLE_KEY},
        TemplateCase{"secret key kept in: extractable false",
                     {{CKA_CLASS, &kSecret, sizeof kSecret}, {CKA_KEY_TYPE, &kAes, sizeof kAes},
                      {CKA_VALUE, kBytes24, sizeof kBytes24}, {CKA_EXTRACTABLE, &kFalse, 1}, {CKA_TOKEN, &kTrue, 1}},
                     std::nullopt, CKR_OK, ALG_AES_192, 0},
        TemplateCase{"kept in though not sensitive: extractable false wins",
                     {{CKA_CLASS, &kSecret, sizeof kSecret}, {CKA_KEY_TYPE, &kAes, sizeof kAes},
                      {CKA_VALUE, kBytes24, sizeof kBytes24}, {CKA_SENSITIVE, &kFalse, 1},
                      {CKA_EXTRACTABLE, &kFalse, 1}, {CKA_TOKEN, &kTrue, 1}},
                     std::nullopt, CKR_OK, ALG_AES_192, 0},
        TemplateCase{"generated kept in though not sensitive",
                     {{CKA_SENSITIVE, &kFalse, 1}, {CKA_EXTRACTABLE, &kFalse, 1}, {CKA_TOKEN, &kTrue, 1}},
                     CKM_AES_KEY_GEN, CKR_OK, ALG_AES_256, 0},
        TemplateCase{"secret key kept in: sensitive, session object",
                     {{CKA_CLASS, &kSecret, sizeof kSecret}, {CKA_KEY_TYPE, &kAes, sizeof kAes},
                      {CKA_VALUE, kBytes24, sizeof kBytes24}, {CKA_SENSITIVE, &kTrue, 1}, {CKA_TOKEN, &kFalse, 1}},
                     std::nullopt, CKR_OK, ALG_AES_192, TEMPORARY_KEY},
        // Without CKA_TOKEN an object is a session object: temporary in the HSM.
        TemplateCase{"data object is a file", {{CKA_CLASS, &kData, sizeof kData}, {CKA_VALUE, kBytes24, 3}},
                     std::nullopt, CKR_OK, ALG_OBJ_FILE, EXPORTABLE_KEY | TEMPORARY_KEY},
        TemplateCase{"EC public key is a public-key object",
                     {{CKA_CLASS, &kPublic, sizeof kPublic}, {CKA_EC_PARAMS, kP256, sizeof kP256}}, std::nullopt,
                     CKR_OK, ALG_OBJ_PUBKEY, EXPORTABLE_KEY | TEMPORARY_KEY},
        TemplateCase{"generation length", {{CKA_VALUE_LEN, &k16, sizeof k16}, {CKA_KEY_TYPE, &kDes3, sizeof kDes3}},
                     CKM_DES3_KEY_GEN, CKR_OK, ALG_3DES_112, TEMPORARY_KEY},
        TemplateCase{"a 4-byte number is read too", {{CKA_VALUE_LEN, &k24, 4}, {CKA_TOKEN, &kTrue, 1}},
                     CKM_AES_KEY_GEN, CKR_OK, ALG_AES_192, 0},
        TemplateCase{"private false", {{CKA_PRIVATE, &kFalse, 1}}, std::nullopt, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
        TemplateCase{"modifiable false", {{CKA_MODIFIABLE, &kFalse, 1}}, std::nullopt, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
        TemplateCase{"exponent of four bytes", {{CKA_PUBLIC_EXPONENT, kExp4, sizeof kExp4}}, std::nullopt,
                     CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
        TemplateCase{"exponent 65537", {{CKA_PUBLIC_EXPONENT, kExp3, sizeof kExp3}}, std::nullopt, CKR_OK, 0,
                     TEMPORARY_KEY},
        TemplateCase{"sensitive and extractable", {{CKA_SENSITIVE, &kTrue, 1}, {CKA_EXTRACTABLE, &kTrue, 1}},
                     std::nullopt, CKR_TEMPLATE_INCONSISTENT, 0, 0},
        TemplateCase{"key type and mechanism differ", {{CKA_KEY_TYPE, &kAes, sizeof kAes}}, CKM_DES3_KEY_GEN,
                     CKR_TEMPLATE_INCONSISTENT, 0, 0},
        TemplateCase{"a flag of the wrong size", {{CKA_TOKEN, &k16, sizeof k16}}, std::nullopt,
                     CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
        TemplateCase{"an attribute the metadata does not keep", {{CKA_VALUE_BITS, &k16, sizeof k16}}, std::nullopt,
                     CKR_ATTRIBUTE_TYPE_INVALID, 0, 0}));

// The same pair of attributes is CKR_TEMPLATE_INCONSISTENT in the table above; the setting alone
// turns it into CKR_OK. The setting belongs to the shared Provider, so it affects whichever test
// runs next.
TEST(CreationTemplates, ConflictingAttributesAllowedByTheSetting) {
  Provider::Get().config.disable_conflicting_attributes = true;
  MetaPtr meta = NewMetadata();
  KeyTemplate t;
  std::vector<CK_ATTRIBUTE> both = {{CKA_SENSITIVE, &kTrue, 1}, {CKA_EXTRACTABLE, &kTrue, 1}};
  // EXPECT rather than ASSERT lets the test go on after a failure and reach the line that restores
  // the setting.
  EXPECT_EQ(ParseKeyTemplate(both, meta.get(), {}, t), CKR_OK);
  Provider::Get().config.disable_conflicting_attributes = false;
}

}  // namespace
