// Objects through the function list against the emulator: creation, attributes, search, destruction and
// the handles that name them.
#include "object_support.h"
#include "qelvolib.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using p11test::Bytes;
using p11test::LoggedInProvider;

// These values are not const because CK_ATTRIBUTE holds its value through a plain void pointer.
// They sit at namespace scope so that a template can keep their addresses for as long as the
// program runs, which the parameter table below depends on.
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
CK_OBJECT_CLASS kDataClass = CKO_DATA, kCertClass = CKO_CERTIFICATE, kSecretClass = CKO_SECRET_KEY,
                kPrivateClass = CKO_PRIVATE_KEY, kPublicClass = CKO_PUBLIC_KEY;
CK_KEY_TYPE kAes = CKK_AES;

// Byte i is seed + 7 * i, cut to eight bits: Pattern(4, 1) gives 1, 8, 15, 22. The same arguments
// give the same bytes, and two seeds that differ modulo 256 give arrays that differ at every
// position, so a comparison cannot match by chance.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// Start is left to the test body, because SetUp only launches the emulator and sets the address
// and user. A test can therefore put objects into the HSM or set further environment variables
// before C_Initialize reads them. Every test gets a fresh emulator, so object counts begin at
// zero.
class Objects : public LoggedInProvider {};

// Both objects are read back in full and compared with the bytes that went in, so a piece that is
// lost, repeated or cut short in either direction shows up as a difference.
TEST_F(Objects, DataAndCertificateLargerThanOnePieceRoundTrip) {
  Start();
  Bytes data = Pattern(10 * 1024, 3);
  std::string label = "ten kilobytes";
  CK_OBJECT_HANDLE data_object = 0;
  ASSERT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass},
                    {CKA_TOKEN, &kTrue, 1},
                    {CKA_LABEL, label.data(), label.size()},
                    {CKA_VALUE, data.data(), data.size()}},
                   &data_object),
            CKR_OK);
  EXPECT_EQ(Attr(data_object, CKA_VALUE), data);
  EXPECT_EQ(Attr(data_object, CKA_LABEL), Bytes(label.begin(), label.end()));
  EXPECT_EQ(Number(data_object, CKA_CLASS), CKO_DATA);
  CK_ULONG size = 0;
  // The size reported for a data object is the length of its value alone, 10240 here; the label
  // and other attributes add nothing to it.
  EXPECT_EQ(f()->C_GetObjectSize(session_, data_object, &size), CKR_OK);
  EXPECT_EQ(size, data.size());

  EVP_PKEY *key = p11test::NewRsaKey();
  // The 80 alternative names supply the bulk: ten of 56 characters and seventy of 57 make 4550,
  // and two bytes of DER header for each bring that to 4710. Subject, key and signature carry it
  // past 5000, which the assertion below checks before the size is relied on.
  Bytes cert = p11test::SelfSignedDer(key, "five kilobytes", 80);
  // The certificate is already a DER copy of its own, so the key can go before the object is made.
  EVP_PKEY_free(key);
  ASSERT_GT(cert.size(), 5000u);
  CK_OBJECT_HANDLE cert_object = 0;
  ASSERT_EQ(Create({{CKA_CLASS, &kCertClass, sizeof kCertClass}, {CKA_VALUE, cert.data(), cert.size()}}, &cert_object),
            CKR_OK);
  EXPECT_EQ(Attr(cert_object, CKA_VALUE), cert);
  EXPECT_EQ(Number(cert_object, CKA_CLASS), CKO_CERTIFICATE);
  // The template gave neither a certificate type nor a subject, so both answers have to be derived
  // from the certificate itself.
  EXPECT_EQ(Number(cert_object, CKA_CERTIFICATE_TYPE), CKC_X_509);
  EXPECT_EQ(Attr(cert_object, CKA_SUBJECT), p11test::SubjectDer(cert));  // the HSM's, from the certificate
  EXPECT_EQ(ObjectCount(), 2);
}

// One bad entry must not stop the rest of the template from being answered. The caller tells good
// entries from bad by ulValueLen, since the return value can report just one of several problems.
TEST_F(Objects, TemplatesAnswerEveryEntry) {
  Start();
  Bytes value = Pattern(20, 1);
  Bytes id = {1, 2, 3, 4, 5};
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass},
                    {CKA_ID, id.data(), id.size()},
                    {CKA_VALUE, value.data(), value.size()}},
                   &object),
            CKR_OK);
  // The start value 99 is not the class expected below, so the check on it proves that the
  // provider wrote to the variable.
  CK_ULONG object_class = 99;
  uint8_t short_id[4] = {};
  uint8_t label[16] = {};
  CK_BBOOL token = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_LABEL, label, sizeof label},  // never set: not there
                      {CKA_CLASS, &object_class, sizeof object_class},
                      {CKA_ID, short_id, sizeof short_id},  // one byte short
                      {CKA_TOKEN, &token, sizeof token},
                      {CKA_VALUE_LEN, nullptr, 0}};          // not an attribute of data objects
  // Three entries fail here for two different reasons, and the missing attributes win over the
  // short buffer in the return value. The second call below leaves the short buffer as the sole
  // problem and gets the other code.
  EXPECT_EQ(f()->C_GetAttributeValue(session_, object, t, 5), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(object_class, CKO_DATA);
  EXPECT_EQ(t[1].ulValueLen, sizeof(CK_ULONG));
  // Five bytes do not fit in four, and the length is set to the unavailable mark instead of the
  // size needed. A caller that wants the size has to ask with a null pointer.
  EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(token, CK_FALSE);  // made without CKA_TOKEN: a session object
  EXPECT_EQ(t[4].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  // Only a short buffer: the buffer answer.
  CK_ATTRIBUTE short_only[] = {{CKA_CLASS, &object_class, sizeof object_class}, {CKA_ID, short_id, sizeof short_id}};
  EXPECT_EQ(f()->C_GetAttributeValue(session_, object, short_only, 2), CKR_BUFFER_TOO_SMALL);
  // The value of a key never leaves the HSM.
  Bytes aes = Pattern(32, 9);
  CK_OBJECT_HANDLE secret = 0;
  ASSERT_EQ(Create({{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                    {CKA_KEY_TYPE, &kAes, sizeof kAes},
                    {CKA_VALUE, aes.data(), aes.size()}},
                   &secret),
            CKR_OK);
  // A null pointer makes this a size query, and even that is refused: the length of the value is
  // available through CKA_VALUE_LEN, not through CKA_VALUE.
  CK_ATTRIBUTE secret_value{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(f()->C_GetAttributeValue(session_, secret, &secret_value, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(secret_value.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(Number(secret, CKA_VALUE_LEN), 32u);
  CK_ULONG size = 0;
  EXPECT_EQ(f()->C_GetObjectSize(session_, secret, &size), CKR_OK);
  // For a secret key the object size is the key length in bytes, the same number that
  // CKA_VALUE_LEN gives.
  EXPECT_EQ(size, 32u);
}

// The label can be changed after creation, while class and value cannot, and the two refusals
// carry different codes that callers may tell apart.
TEST_F(Objects, ChangesStoredInTheHsmAndRefusals) {
  Start();
  Bytes value = Pattern(8, 2);
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass}, {CKA_VALUE, value.data(), value.size()}}, &object),
            CKR_OK);
  std::string label = "renamed";
  CK_ATTRIBUTE change{CKA_LABEL, label.data(), label.size()};
  ASSERT_EQ(f()->C_SetAttributeValue(session_, object, &change, 1), CKR_OK);
  EXPECT_EQ(Attr(object, CKA_LABEL), Bytes(label.begin(), label.end()));
  // Seen again by a search (a fresh read of the HSM's set), the label is there.
  CK_ATTRIBUTE by_label{CKA_LABEL, label.data(), label.size()};
  // Comparing the whole vector checks two things at once: the new label matches exactly one
  // object, and the search gives back the handle already known instead of a second one for the
  // same object.
  EXPECT_EQ(Find({by_label}), std::vector<CK_OBJECT_HANDLE>{object});

  CK_OBJECT_CLASS other = CKO_SECRET_KEY;
  CK_ATTRIBUTE class_change{CKA_CLASS, &other, sizeof other};
  EXPECT_EQ(f()->C_SetAttributeValue(session_, object, &class_change, 1), CKR_ATTRIBUTE_READ_ONLY);
  // The bytes are the ones the object already holds, so the refusal concerns the attribute and not
  // its content.
  CK_ATTRIBUTE value_change{CKA_VALUE, value.data(), value.size()};
  EXPECT_EQ(f()->C_SetAttributeValue(session_, object, &value_change, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  // A refused change must leave the object as it was.
  EXPECT_EQ(Number(object, CKA_CLASS), CKO_DATA);
}

// The attributes hold raw pointers, and the table is built long before its tests run. Whatever an
// entry points to must therefore have static storage; a local variable would be gone by then.
struct CreateCase {
  const char *name;
  std::vector<CK_ATTRIBUTE> attributes;
  CK_RV rv;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// CreateCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.name; }

// One buffer serves several cases, which pass different lengths of it; no case may claim more than
// 16 bytes.
uint8_t kBytes[16] = {1};
CK_OBJECT_CLASS kHwFeature = CKO_HW_FEATURE;

class CreateRefusals : public LoggedInProvider, public ::testing::WithParamInterface<CreateCase> {};

// A refusal has to be complete: the expected code, a handle still at 0, and no object in the HSM.
// The count is asked of the emulator itself, so an object that the provider made and then forgot
// would still be seen.
TEST_P(CreateRefusals, NothingIsLeftInTheHsm) {
  Start();
  const CreateCase &c = GetParam();
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(Create(c.attributes, &h), c.rv);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(ObjectCount(), 0);
}

// The codes fall into three groups: something required is absent (CKR_TEMPLATE_INCOMPLETE), the
// class is not one the provider handles (CKR_TEMPLATE_INCONSISTENT), or a value given is not
// acceptable (CKR_ATTRIBUTE_VALUE_INVALID). The flag case belongs to the last group because a
// CK_BBOOL is one byte long.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateRefusals,
    ::testing::Values(
        CreateCase{"private key", {{CKA_CLASS, &kPrivateClass, sizeof kPrivateClass}, {CKA_VALUE, kBytes, 16}},
                   CKR_ATTRIBUTE_VALUE_INVALID},
        CreateCase{"secret key without a value",
                   {{CKA_CLASS, &kSecretClass, sizeof kSecretClass}, {CKA_KEY_TYPE, &kAes, sizeof kAes}},
                   CKR_TEMPLATE_INCOMPLETE},
        CreateCase{"no class", {{CKA_VALUE, kBytes, 16}}, CKR_TEMPLATE_INCOMPLETE},
        CreateCase{"a class the provider does not keep", {{CKA_CLASS, &kHwFeature, sizeof kHwFeature}},
                   CKR_TEMPLATE_INCONSISTENT},
        CreateCase{"public key without its key", {{CKA_CLASS, &kPublicClass, sizeof kPublicClass}},
                   CKR_TEMPLATE_INCOMPLETE},
        CreateCase{"a flag of eight bytes",
                   {{CKA_CLASS, &kDataClass, sizeof kDataClass}, {CKA_TOKEN, kBytes, 8}, {CKA_VALUE, kBytes, 16}},
                   CKR_ATTRIBUTE_VALUE_INVALID},
        CreateCase{"AES key of 20 bytes",
                   {{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                    {CKA_KEY_TYPE, &kAes, sizeof kAes},
                    {CKA_VALUE, kBytes, 15}},
                   CKR_ATTRIBUTE_VALUE_INVALID}));

// Besides the single codes, this fixes which complaint comes first when more than one would apply,
// and that handles are not reused once their object or session is gone.
TEST_F(Objects, BadHandlesAndArguments) {
  Start();
  CK_OBJECT_HANDLE h = 0;
  CK_ATTRIBUTE a{CKA_CLASS, &kDataClass, sizeof kDataClass};
  EXPECT_EQ(f()->C_CreateObject(session_, nullptr, 1, &h), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f()->C_CreateObject(session_, &a, 1, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f()->C_CreateObject(session_ + 99, &a, 1, &h), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f()->C_CopyObject(session_, 1, &a, 1, &h), CKR_FUNCTION_NOT_SUPPORTED);
  // The session is checked before the call is turned down as unsupported, so the same call with a
  // bad session gets a different answer from the one above.
  EXPECT_EQ(f()->C_CopyObject(session_ + 99, 1, &a, 1, &h), CKR_SESSION_HANDLE_INVALID);

  Bytes value = Pattern(4, 1);
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass}, {CKA_VALUE, value.data(), value.size()}}, &object),
            CKR_OK);
  CK_ULONG size = 0;
  EXPECT_EQ(f()->C_GetObjectSize(session_, object, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f()->C_GetAttributeValue(session_, object, nullptr, 1), CKR_ARGUMENTS_BAD);
  // A session handle is no object; neither is 0 or a number never given.
  for (CK_OBJECT_HANDLE bad : {session_, CK_OBJECT_HANDLE{0}, object + 4096, ~CK_OBJECT_HANDLE{0}}) {
    // The session is valid and the size pointer is good, so the object handle is the one thing
    // left to complain about.
    EXPECT_EQ(f()->C_GetObjectSize(session_, bad, &size), CKR_OBJECT_HANDLE_INVALID) << bad;
    EXPECT_EQ(f()->C_DestroyObject(session_, bad), CKR_OBJECT_HANDLE_INVALID) << bad;
  }
  ASSERT_EQ(f()->C_DestroyObject(session_, object), CKR_OK);
  EXPECT_EQ(f()->C_DestroyObject(session_, object), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(ObjectCount(), 0);
  // The number of a destroyed object is not handed out again soon.
  CK_OBJECT_HANDLE next = 0;
  // This one is a token object because the read-only checks at the end need it: a session object
  // could be made from such a session.
  ASSERT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass}, {CKA_TOKEN, &kTrue, 1},
                    {CKA_VALUE, value.data(), value.size()}},
                   &next),
            CKR_OK);
  EXPECT_NE(next, object);
  // A stale handle must go on failing now that a newer object exists; if numbers were reused at
  // once, an application could read or destroy the wrong object.
  EXPECT_EQ(f()->C_GetObjectSize(session_, object, &size), CKR_OBJECT_HANDLE_INVALID);

  // Nor is a closed session's.
  CK_SESSION_HANDLE other = Open();
  ASSERT_EQ(f()->C_CloseSession(other), CKR_OK);
  CK_SESSION_HANDLE reopened = Open();
  EXPECT_NE(reopened, other);
  // The object handle is live, so the error can come only from the closed session.
  EXPECT_EQ(f()->C_GetObjectSize(other, next, &size), CKR_SESSION_HANDLE_INVALID);

  // Token objects are not made, changed or destroyed from a read-only session.
  CK_SESSION_HANDLE read_only = Open(CKF_SERIAL_SESSION);
  CK_OBJECT_HANDLE h2 = 0;
  EXPECT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass}, {CKA_TOKEN, &kTrue, 1},
                    {CKA_VALUE, value.data(), value.size()}},
                   &h2, read_only),
            CKR_SESSION_READ_ONLY);
  EXPECT_EQ(f()->C_DestroyObject(read_only, next), CKR_SESSION_READ_ONLY);
  // Reading is still allowed from the read-only session, and the success also shows that the
  // refused destroy left the object in place.
  EXPECT_EQ(f()->C_GetObjectSize(read_only, next, &size), CKR_OK);
}

TEST_F(Objects, SessionKeyLivesWithItsSession) {
  Start();
  Bytes aes = Pattern(32, 5);
  // No second C_Login is needed: in PKCS #11 the login state belongs to the application's sessions
  // with the token as a whole, so this session is logged in as soon as it opens.
  CK_SESSION_HANDLE maker = Open();
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(Create({{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                    {CKA_KEY_TYPE, &kAes, sizeof kAes},
                    {CKA_TOKEN, &kFalse, 1},
                    {CKA_VALUE, aes.data(), aes.size()}},
                   &key, maker),
            CKR_OK);
  ASSERT_EQ(ObjectCount(), 1);
  // Used again and again, from its own session and another, it stays.
  for (int i = 0; i < 3; ++i) {
    // Attr returns the raw CK_ULONG, so 32 appears as eight bytes with the lowest first.
    EXPECT_EQ(Attr(key, CKA_VALUE_LEN, maker), Bytes({32, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Number(key, CKA_TOKEN), CK_FALSE);
  }
  EXPECT_EQ(ObjectCount(), 1);
  // The search runs on session_, not on the session that made the key: a session object is visible
  // to the application's other sessions, and only its lifetime is tied to its maker.
  EXPECT_EQ(Find({{CKA_TOKEN, &kFalse, 1}}), std::vector<CK_OBJECT_HANDLE>{key});
  EXPECT_TRUE(Find({{CKA_TOKEN, &kTrue, 1}}).empty());
  // It ends with the session that made it.
  ASSERT_EQ(f()->C_CloseSession(maker), CKR_OK);
  EXPECT_EQ(ObjectCount(), 0);
  CK_ULONG size = 0;
  // The question is put through session_, which is still open, so the error is about the key and
  // not about the session.
  EXPECT_EQ(f()->C_GetObjectSize(session_, key, &size), CKR_OBJECT_HANDLE_INVALID);

  // A session data object too (the HSM keeps it as a file; the provider knows it is a session's), made
  // the way most applications make one: without saying CKA_TOKEN at all.
  CK_SESSION_HANDLE second = Open(CKF_SERIAL_SESSION);
  CK_OBJECT_HANDLE data = 0;
  // A read-only session may make this object because, without CKA_TOKEN, it counts as a session
  // object. With CKA_TOKEN true the same call would be refused.
  ASSERT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass}, {CKA_VALUE, aes.data(), 4}}, &data, second), CKR_OK);
  EXPECT_EQ(Number(data, CKA_TOKEN), CK_FALSE);
  // Logging out ends the object although its session stays open. Logout applies to all the
  // application's sessions, so session_ is no longer logged in either, and the remaining check
  // asks the emulator directly.
  ASSERT_EQ(f()->C_Logout(second), CKR_OK);
  EXPECT_EQ(ObjectCount(), 0);
}

// The HSM holds one object for the pair, and the provider shows it under two handles. The public
// one has nothing of its own behind it, so destroying or changing it is refused; otherwise the
// private key would be hit as well.
TEST_F(Objects, PublicHalfOfAKeyPairCannotBeDestroyed) {
  EVP_PKEY *pair = p11test::NewRsaKey();
  // The pair goes in through the emulator's command channel before Start, so the provider meets it
  // as an object it did not create.
  hsm_->Command("obj-put owner=alice name=pair alg=5 attr=1 hex=" + p11test::HexOf(p11test::PrivateDer(pair)));
  EVP_PKEY_free(pair);
  Start();
  std::vector<CK_OBJECT_HANDLE> publics = Find({{CKA_CLASS, &kPublicClass, sizeof kPublicClass}});
  ASSERT_EQ(publics.size(), 1u);
  std::vector<CK_OBJECT_HANDLE> privates = Find({{CKA_CLASS, &kPrivateClass, sizeof kPrivateClass}});
  ASSERT_EQ(privates.size(), 1u);
  EXPECT_NE(publics[0], privates[0]);
  EXPECT_EQ(Number(publics[0], CKA_CLASS), CKO_PUBLIC_KEY);
  EXPECT_EQ(Attr(publics[0], CKA_MODULUS), Attr(privates[0], CKA_MODULUS));
  EXPECT_EQ(f()->C_DestroyObject(session_, publics[0]), CKR_ACTION_PROHIBITED);
  // The emulator is asked by name, which proves that the refused destroy did not remove the pair
  // underneath.
  EXPECT_NE(hsm_->Command("obj-get owner=alice name=pair").find("alice/pair"), std::string::npos);
  std::string label = "x";
  CK_ATTRIBUTE change{CKA_LABEL, label.data(), label.size()};
  EXPECT_EQ(f()->C_SetAttributeValue(session_, publics[0], &change, 1), CKR_ACTION_PROHIBITED);

  // A public key object of its own with the pair's CKA_ID is shown instead of the half.
  Bytes id = {7, 7, 7};
  CK_ATTRIBUTE set_id{CKA_ID, id.data(), id.size()};
  // The ID is set on the private handle, since the public half refuses changes. The public key
  // object made next carries the same three bytes, and that is what links the two.
  ASSERT_EQ(f()->C_SetAttributeValue(session_, privates[0], &set_id, 1), CKR_OK);
  Bytes modulus = *Attr(privates[0], CKA_MODULUS);
  // The bytes 1, 0, 1 are 65537, the exponent EVP_RSA_gen uses, so the new object really is the
  // public key of this pair.
  uint8_t exponent[] = {1, 0, 1};
  CK_OBJECT_HANDLE own = 0;
  ASSERT_EQ(Create({{CKA_CLASS, &kPublicClass, sizeof kPublicClass},
                    {CKA_ID, id.data(), id.size()},
                    {CKA_MODULUS, modulus.data(), modulus.size()},
                    {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}},
                   &own),
            CKR_OK);
  // Two candidates carry this ID, the half and the object of its own. An application should not
  // see the same public key twice, so the real object stands in for both.
  EXPECT_EQ(Find({{CKA_CLASS, &kPublicClass, sizeof kPublicClass}, {CKA_ID, id.data(), id.size()}}),
            std::vector<CK_OBJECT_HANDLE>{own});

  // Destroying the private key takes its half with it.
  ASSERT_EQ(f()->C_DestroyObject(session_, privates[0]), CKR_OK);
  CK_ULONG size = 0;
  // The half's handle dies with the private key, even though a separate public key with the same
  // modulus and ID still exists.
  EXPECT_EQ(f()->C_GetObjectSize(session_, publics[0], &size), CKR_OBJECT_HANDLE_INVALID);
}

// A key pair and its public key put in by other means (the console, an older provider), tied by nothing but
// the key itself: a search for public keys shows the public key object once.
TEST_F(Objects, PublicKeyOfAPairMadeElsewhereIsFoundOnce) {
  EVP_PKEY *pair = p11test::NewRsaKey();
  unsigned char *der = nullptr;
  int len = i2d_PublicKey(pair, &der);
  ASSERT_GT(len, 0);
  // The bytes are copied before OPENSSL_free releases the buffer that i2d_PublicKey allocated.
  const Bytes public_der(der, der + len);
  OPENSSL_free(der);
  hsm_->Command("obj-put owner=alice name=older alg=5 attr=1 hex=" + p11test::HexOf(p11test::PrivateDer(pair)));
  hsm_->Command("obj-put owner=alice name=older_pub alg=351 attr=3 hex=" + p11test::HexOf(public_der));
  EVP_PKEY_free(pair);
  Start();
  std::vector<CK_OBJECT_HANDLE> publics = Find({{CKA_CLASS, &kPublicClass, sizeof kPublicClass}});
  // Neither object was given a shared ID, so the provider has to recognise the match from the key
  // material. Without that the search would return two handles, the half and the object.
  ASSERT_EQ(publics.size(), 1u);
  EXPECT_EQ(Attr(publics[0], CKA_MODULUS), Attr(Find({{CKA_CLASS, &kPrivateClass, sizeof kPrivateClass}})[0], CKA_MODULUS));
  // It is the public key object: it can be destroyed, which a public half of the private key cannot.
  EXPECT_EQ(f()->C_DestroyObject(session_, publics[0]), CKR_OK);
}

// Both certificates come from one key and have the same serial number, so it is the full value in
// the template that separates them.
TEST_F(Objects, SearchByValueAndClass) {
  Start();
  EVP_PKEY *key = p11test::NewRsaKey();
  Bytes first = p11test::SelfSignedDer(key, "first");
  Bytes second = p11test::SelfSignedDer(key, "second");
  EVP_PKEY_free(key);
  CK_OBJECT_HANDLE a = 0, b = 0;
  ASSERT_EQ(Create({{CKA_CLASS, &kCertClass, sizeof kCertClass}, {CKA_VALUE, first.data(), first.size()}}, &a), CKR_OK);
  ASSERT_EQ(Create({{CKA_CLASS, &kCertClass, sizeof kCertClass}, {CKA_VALUE, second.data(), second.size()}}, &b),
            CKR_OK);
  EXPECT_EQ(Find({{CKA_CLASS, &kCertClass, sizeof kCertClass}, {CKA_VALUE, second.data(), second.size()}}),
            std::vector<CK_OBJECT_HANDLE>{b});
  EXPECT_TRUE(Find({{CKA_CLASS, &kDataClass, sizeof kDataClass}}).empty());
  // An empty template sets no condition and matches everything, here the two certificates.
  EXPECT_EQ(Find({}).size(), 2u);
  // An attribute no object keeps matches nothing.
  EXPECT_TRUE(Find({{CKA_VALUE_BITS, kBytes, 8}}).empty());
  // A search stays the session's until its final; a new one takes its place.
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 0;
  ASSERT_EQ(f()->C_FindObjectsInit(session_, nullptr, 0), CKR_OK);
  // The second start succeeds without a final in between and discards the first search. The two
  // handles returned below show that the new search begins from the start.
  ASSERT_EQ(f()->C_FindObjectsInit(session_, nullptr, 0), CKR_OK);
  EXPECT_EQ(f()->C_FindObjects(session_, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(f()->C_FindObjectsFinal(session_), CKR_OK);
  EXPECT_EQ(f()->C_FindObjects(session_, found, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(f()->C_FindObjectsFinal(session_), CKR_OK);  // as the provider always answered it
}

// The option must be in the environment before Start, because C_Initialize reads it. With it set,
// a search for non-private objects ignores CKA_VALUE in the template and matches on the rest.
TEST_F(Objects, SearchWithTheNonPrivateOptionDropsTheValue) {
  setenv("HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT", "1", 1);
  Start();
  Bytes value = Pattern(6, 4);
  CK_OBJECT_HANDLE a = 0;
  ASSERT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass}, {CKA_PRIVATE, &kFalse, 1}, {CKA_VALUE, value.data(), 6}},
                   &a),
            CKR_OK);
  // Seeds 4 and 5 give values that differ in all six bytes (4, 11, 18 against 5, 12, 19 and so
  // on), so the object could not be found if the value were still compared.
  Bytes other = Pattern(6, 5);
  EXPECT_EQ(Find({{CKA_CLASS, &kDataClass, sizeof kDataClass}, {CKA_PRIVATE, &kFalse, 1}, {CKA_VALUE, other.data(), 6}}),
            std::vector<CK_OBJECT_HANDLE>{a});
}

class ManyObjects : public LoggedInProvider {
 protected:
  // 600 is more than the 512 handles a default search gives and is no multiple of 250, so both
  // modes have a boundary to show. The cast wraps the seed after 255, so d0, d256 and d512 hold
  // equal bytes and are told apart by name alone.
  void Seed() {
    for (int i = 0; i < 600; ++i) {
      hsm_->Command("obj-put owner=alice name=d" + std::to_string(i) + " alg=12 hex=" +
                    p11test::HexOf(Pattern(4, static_cast<uint8_t>(i))));
    }
  }
  // C_FindObjectsInit must have been called, and the final is left to the caller. The result lists
  // the size of every batch including the closing 0, for example 250, 250, 100, 0. The checks are
  // EXPECT because a function that returns a value cannot use ASSERT.
  std::vector<CK_ULONG> Counts(CK_ULONG max, bool read_between) {
    std::vector<CK_ULONG> counts;
    std::vector<CK_OBJECT_HANDLE> found(max);
    CK_ULONG n = 0;
    do {
      EXPECT_EQ(f()->C_FindObjects(session_, found.data(), max, &n), CKR_OK);
      counts.push_back(n);
      // The application reads a value on its session between the calls.
      if (read_between && n > 0) {
        // The read uses the session that owns the search and must neither end it nor move its
        // position. An attribute that is not given becomes an empty vector, which fails the
        // comparison instead of dereferencing nothing.
        EXPECT_EQ(Attr(found[0], CKA_VALUE).value_or(Bytes{}).size(), 4u);
      }
    } while (n > 0 && counts.size() < 10);
    return counts;
  }
};

TEST_F(ManyObjects, DefaultModeGivesTheFirst512) {
  Seed();
  Start();
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_ATTRIBUTE by_class{CKA_CLASS, &data, sizeof data};
  ASSERT_EQ(f()->C_FindObjectsInit(session_, &by_class, 1), CKR_OK);
  // The caller has room for 1000, so the stop at 512 is the provider's own; the other 88 objects
  // are not delivered, and the next call answers 0.
  EXPECT_EQ(Counts(1000, true), (std::vector<CK_ULONG>{512, 0}));
  EXPECT_EQ(f()->C_FindObjectsFinal(session_), CKR_OK);
}

TEST_F(ManyObjects, LargeListModeReadsCallByCallOnItsOwnConnection) {
  setenv("KORVAL_PKCS11_LARGE_FIND_LIST", "1", 1);
  Seed();
  Start();
  ASSERT_EQ(f()->C_FindObjectsInit(session_, nullptr, 0), CKR_OK);
  // One connection belongs to the logged-in session and the second to the search, which is how
  // values can be read between batches without disturbing the listing.
  EXPECT_EQ(hsm_->Counter("sessions_open"), 2);
  // 600 objects in batches of 250 give two full batches, a remainder of 100 and the 0 that marks
  // the end.
  EXPECT_EQ(Counts(250, true), (std::vector<CK_ULONG>{250, 250, 100, 0}));
  EXPECT_EQ(f()->C_FindObjectsFinal(session_), CKR_OK);
  // The emulator may notice the closed connection slightly after the final returns, so the test
  // waits for the count instead of reading it once.
  hsm_->WaitCounter("sessions_open", 1, "eq");
}

}  // namespace

namespace {

// The objects the library's PKCS #12 import and association leave (key K, certificate K_cer, tied by
// one CKA_ID, the SHA-1 of the modulus) are one credential to the provider.
TEST_F(Objects, AssociatedKeyAndCertificateShareOneId) {
  EVP_PKEY *key = p11test::NewRsaKey(2048);
  Bytes cert_der = p11test::SelfSignedDer(key, "associated");
  // The seeding opens and closes its own library session, and it has to finish before Start so
  // that the provider finds the objects already there. An empty result means that a step failed,
  // which the size check catches.
  Bytes id = p11test::SeedAssociatedCredential(hsm_->host(), "K", key, cert_der);
  EVP_PKEY_free(key);
  ASSERT_EQ(id.size(), 20u);

  Start();
  std::vector<CK_OBJECT_HANDLE> found = Find({{CKA_ID, id.data(), id.size()}});
  // A search by ID alone gives the certificate and the private key, but not the public half. The
  // half appears when the template asks for public keys by class, as the last check does.
  ASSERT_EQ(found.size(), 2u);
  std::vector<CK_ULONG> classes;
  for (CK_OBJECT_HANDLE h : found) classes.push_back(*Number(h, CKA_CLASS));
  // Sorting removes any dependence on the order in which the search returns its handles.
  std::sort(classes.begin(), classes.end());
  EXPECT_EQ(classes, (std::vector<CK_ULONG>{CKO_CERTIFICATE, CKO_PRIVATE_KEY}));
  // The key is stored as K, yet it too answers with the certificate's label, so an application
  // that pairs objects by label finds both.
  for (CK_OBJECT_HANDLE h : found) EXPECT_EQ(Attr(h, CKA_LABEL), Bytes({'K', '_', 'c', 'e', 'r'}));
  CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
  std::vector<CK_OBJECT_HANDLE> certs = Find({{CKA_CLASS, &cert_class, sizeof cert_class}, {CKA_ID, id.data(), 20}});
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(Attr(certs[0], CKA_VALUE), cert_der);
  // Its public half, for applications that look for one.
  EXPECT_EQ(Find({{CKA_CLASS, &kPublicClass, sizeof kPublicClass}, {CKA_ID, id.data(), 20}}).size(), 1u);
}

}  // namespace
