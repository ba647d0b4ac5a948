// Conformance: one table of standard calls and the answers PKCS #11 2.40 gives them (bad handles, wrong
// states, short buffers, wrong key types, unknown and read-only attributes, login states), run on the
// provider and on SoftHSM2. Where the provider keeps another answer on purpose, the row says so and why.
// A row without such a note is the standard's answer for both modules.
#include "module_pair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using p11test::Bytes;
using p11test::Module;

// What each module has for the table: sessions in each state and keys of each kind.
struct Context {
  CK_SESSION_HANDLE rw = 0;      // read-write, logged in
  CK_SESSION_HANDLE ro = 0;      // read-only, logged in
  CK_SESSION_HANDLE closed = 0;  // a session closed again
  // Handles stay 0, which PKCS #11 reserves as the invalid handle, until Prepare fills them. Rows
  // share these objects, so a row that needs to change or destroy a key makes one for itself.
  CK_OBJECT_HANDLE aes = 0, des3 = 0, unextractable = 0, rsa_pub = 0, rsa_priv = 0, data = 0;
};

// Rows are filled by position, and the last three fields have defaults. A row that needs only
// `softhsm` must therefore still write std::nullopt and "" for `ours` and `reason` before it, as
// the row for CBC without an IV does.
struct Row {
  const char *name;
  // Returns the code to compare. A row that checks more than a code returns CKR_GENERAL_ERROR when
  // one of its own checks fails; no row expects that code, so the mismatch shows up as a failed
  // row.
  std::function<CK_RV(Module &, Context &)> call;
  CK_RV standard;
  std::optional<CK_RV> ours = std::nullopt;  // the provider's answer where it keeps another
  const char *reason = "";
  std::optional<CK_RV> softhsm = std::nullopt;  // SoftHSM2's, where it departs from the standard
};

// These are variables, not constants, because CK_ATTRIBUTE holds a plain void pointer to its value
// and the templates need addresses to point at.
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
CK_OBJECT_CLASS kData = CKO_DATA, kSecret = CKO_SECRET_KEY;
CK_KEY_TYPE kAes = CKK_AES;
// Serves as data, key value, PIN and signature alike. The rows read up to 64 bytes of it, so it
// must not get shorter.
uint8_t kBytes[64] = {1, 2, 3};
uint8_t kIv[16] = {};

// Gives a mechanism with no parameter. Rows whose mechanism needs an IV build the CK_MECHANISM
// themselves; the rows for CBC without an IV and for CTR use this one so that the parameter is
// absent.
CK_MECHANISM Mech(CK_MECHANISM_TYPE type) { return {type, nullptr, 0}; }

// A whole operation's start for rows that test what follows it.
CK_RV SignInit(Module &m, Context &c, CK_MECHANISM_TYPE type) {
  CK_MECHANISM mech = Mech(type);
  // The signature is opened in the shared read-write session. A row that leaves it open makes the
  // next C_SignInit there answer CKR_OPERATION_ACTIVE.
  return m.f->C_SignInit(c.rw, &mech, c.rsa_priv);
}

// A key one row makes for itself: an AES key of 16 bytes with the template's extra attributes.
CK_RV AesKey(Module &m, CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> extra, CK_OBJECT_HANDLE *h) {
  static CK_ULONG len = 16;
  CK_MECHANISM mech = Mech(CKM_AES_KEY_GEN);
  // CKA_TOKEN is left out on purpose: the rows about session objects depend on the module's
  // default for it. A row that wants a token object, or another protection, passes that in
  // `extra`.
  std::vector<CK_ATTRIBUTE> t = {{CKA_VALUE_LEN, &len, sizeof len}, {CKA_ENCRYPT, &kTrue, 1}, {CKA_DECRYPT, &kTrue, 1}};
  t.insert(t.end(), extra.begin(), extra.end());
  return m.f->C_GenerateKey(session, &mech, t.data(), t.size(), h);
}

// Returns 0xEE, which is neither CK_TRUE nor CK_FALSE, when the attribute cannot be read or the
// module answers CKR_OK without writing it. A comparison with CK_FALSE therefore holds only if the
// module really reported false.
CK_BBOOL BoolOf(Module &m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL value = 0xEE;
  CK_ATTRIBUTE a{type, &value, 1};
  return m.f->C_GetAttributeValue(session, h, &a, 1) == CKR_OK ? value : 0xEE;
}

// The rows run in this order against one Context and mostly one session, so each has to hand on
// the state it found: the user logged in, `c.ro` open, and no operation left going that a later
// row would trip over. A search, digest, cipher or signature that a row starts is ended by its
// last call, either because that call succeeds or because it fails with an error that ends the
// operation.
std::vector<Row> Rows() {
  return {
      // Slots, token and mechanisms.
      {"C_GetSlotList without a count", [](Module &m, Context &) { return m.f->C_GetSlotList(CK_TRUE, nullptr, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"C_GetSlotInfo of an unknown slot",
       [](Module &m, Context &) {
         CK_SLOT_INFO info;
         return m.f->C_GetSlotInfo(999, &info);
       },
       CKR_SLOT_ID_INVALID},
      {"C_GetTokenInfo without a record", [](Module &m, Context &) { return m.f->C_GetTokenInfo(m.slot, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"C_GetMechanismList of an unknown slot",
       [](Module &m, Context &) {
         CK_ULONG n = 0;
         return m.f->C_GetMechanismList(999, nullptr, &n);
       },
       CKR_SLOT_ID_INVALID},
      {"C_GetMechanismList into a short list",
       [](Module &m, Context &) {
         CK_MECHANISM_TYPE one[1];
         CK_ULONG n = 1;
         // `n` goes in as the room in the list. With room for 1, a module that offers more than
         // one mechanism has to refuse and not cut its list short.
         return m.f->C_GetMechanismList(m.slot, one, &n);
       },
       CKR_BUFFER_TOO_SMALL},
      {"C_GetMechanismInfo of an unknown mechanism",
       [](Module &m, Context &) {
         CK_MECHANISM_INFO info;
         // An identifier in the vendor range that neither module is expected to define.
         return m.f->C_GetMechanismInfo(m.slot, CKM_VENDOR_DEFINED + 77, &info);
       },
       CKR_MECHANISM_INVALID},
      // Sessions.
      {"C_OpenSession without the serial flag",
       [](Module &m, Context &) {
         CK_SESSION_HANDLE h;
         // CKF_RW_SESSION is given alone. PKCS #11 requires CKF_SERIAL_SESSION in every open, so
         // its absence is the one thing wrong here.
         return m.f->C_OpenSession(m.slot, CKF_RW_SESSION, nullptr, nullptr, &h);
       },
       CKR_SESSION_PARALLEL_NOT_SUPPORTED},
      {"C_OpenSession without a handle",
       [](Module &m, Context &) { return m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"C_CloseSession of a closed session", [](Module &m, Context &c) { return m.f->C_CloseSession(c.closed); },
       CKR_SESSION_HANDLE_INVALID},
      {"C_GetSessionInfo of a closed session",
       [](Module &m, Context &c) {
         CK_SESSION_INFO info;
         return m.f->C_GetSessionInfo(c.closed, &info);
       },
       CKR_SESSION_HANDLE_INVALID},
      {"C_GetSessionInfo: read-only, logged in",
       [](Module &m, Context &c) {
         CK_SESSION_INFO info{};
         CK_RV rv = m.f->C_GetSessionInfo(c.ro, &info);
         // The flags are compared for equality, so a read-only session that also reported
         // CKF_RW_SESSION would fail the row.
         return rv == CKR_OK && info.state == CKS_RO_USER_FUNCTIONS && info.flags == CKF_SERIAL_SESSION
                    ? CKR_OK
                    : CKR_GENERAL_ERROR;
       },
       CKR_OK},
      {"C_GetSessionInfo: read-write, logged in",
       [](Module &m, Context &c) {
         CK_SESSION_INFO info{};
         CK_RV rv = m.f->C_GetSessionInfo(c.rw, &info);
         return rv == CKR_OK && info.state == CKS_RW_USER_FUNCTIONS &&
                        info.flags == (CKF_SERIAL_SESSION | CKF_RW_SESSION)
                    ? CKR_OK
                    : CKR_GENERAL_ERROR;
       },
       CKR_OK},
      {"C_Login of an unknown user type",
       [](Module &m, Context &c) { return m.f->C_Login(c.rw, 7, kBytes, 4); }, CKR_USER_TYPE_INVALID},
      {"C_Login twice", [](Module &m, Context &c) { return m.f->C_Login(c.rw, CKU_USER, kBytes, 4); },
       CKR_USER_ALREADY_LOGGED_IN},
      {"C_Login of the security officer with a read-only session open",
       [](Module &m, Context &c) { return m.f->C_Login(c.rw, CKU_SO, kBytes, 4); }, CKR_SESSION_READ_ONLY_EXISTS},
      {"C_Login of the security officer while the user is logged in",
       [](Module &m, Context &c) {
         // The read-only session has to go first; with it open, the answer would be
         // CKR_SESSION_READ_ONLY_EXISTS, as in the row above. The user stays logged in meanwhile
         // because `c.rw` is still open, and a login ends only with the application's last session
         // on the token.
         m.f->C_CloseSession(c.ro);
         CK_RV rv = m.f->C_Login(c.rw, CKU_SO, kBytes, 4);
         // Later rows need a read-only session again. The new handle is written into the shared
         // Context, and the session has the user's login at once, since login belongs to the token
         // and not to one session.
         m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &c.ro);
         return rv;
       },
       CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
      {"C_SetPIN with a wrong old PIN", [](Module &m, Context &c) { return m.f->C_SetPIN(c.rw, kBytes, 4, kBytes, 4); },
       CKR_PIN_INCORRECT},
      {"C_SetPIN in a read-only session of the user",
       [](Module &m, Context &c) { return m.f->C_SetPIN(c.ro, kBytes, 4, kBytes, 4); }, CKR_SESSION_READ_ONLY},
      {"C_GetOperationState", [](Module &m, Context &c) {
         CK_ULONG n = 0;
         return m.f->C_GetOperationState(c.rw, nullptr, &n);
       },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"C_SetOperationState",
       [](Module &m, Context &c) { return m.f->C_SetOperationState(c.rw, kBytes, 8, 0, 0); },
       CKR_FUNCTION_NOT_SUPPORTED, std::nullopt, "", CKR_FUNCTION_NOT_SUPPORTED},
      {"C_GetFunctionStatus", [](Module &m, Context &c) { return m.f->C_GetFunctionStatus(c.rw); },
       CKR_FUNCTION_NOT_PARALLEL},
      {"C_CancelFunction", [](Module &m, Context &c) { return m.f->C_CancelFunction(c.rw); },
       CKR_FUNCTION_NOT_PARALLEL},
      {"C_WaitForSlotEvent without blocking",
       [](Module &m, Context &) {
         CK_SLOT_ID slot;
         // CKF_DONT_BLOCK makes the call answer at once. Without it the call could wait for a slot
         // event that does not come, and the table would hang.
         return m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
       },
       CKR_NO_EVENT},
      {"C_InitToken with sessions open",
       [](Module &m, Context &) {
         CK_UTF8CHAR label[32];
         // A token label is 32 bytes filled up with blanks and has no terminating zero, so the
         // label is well formed and only the open sessions stand in the way.
         std::memset(label, ' ', sizeof label);
         return m.f->C_InitToken(m.slot, kBytes, 4, label);
       },
       CKR_SESSION_EXISTS, CKR_FUNCTION_NOT_SUPPORTED, "the HSM is set up by its administration"},
      {"C_InitPIN without the security officer",
       [](Module &m, Context &c) { return m.f->C_InitPIN(c.rw, kBytes, 4); }, CKR_USER_NOT_LOGGED_IN,
       CKR_FUNCTION_NOT_SUPPORTED, "the HSM's users are made by its administration"},
      // Objects.
      {"C_CreateObject of a token object in a read-only session",
       [](Module &m, Context &c) {
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, &kTrue, 1}, {CKA_VALUE, kBytes, 4}};
         CK_OBJECT_HANDLE h;
         // CKA_TOKEN true is what needs a read-write session. The row further down makes the same
         // data object without it, and there the read-only session is enough.
         return m.f->C_CreateObject(c.ro, t, 3, &h);
       },
       CKR_SESSION_READ_ONLY},
      // Session objects: a template without CKA_TOKEN makes one, usable and destroyable from a read-only
      // session, and it says so.
      {"C_GenerateKey without CKA_TOKEN in a read-only session",
       [](Module &m, Context &c) {
         CK_OBJECT_HANDLE h = 0;
         // A failure to make the key is returned as it is, so the test's message shows the
         // module's own code and not CKR_GENERAL_ERROR.
         if (CK_RV rv = AesKey(m, c.ro, {}, &h); rv != CKR_OK) return rv;
         CK_MECHANISM ecb = Mech(CKM_AES_ECB);
         uint8_t out[16];
         CK_ULONG n = sizeof out;
         // Three things must hold in turn: the key reports itself as a session object, it can
         // start an encryption in the read-only session, and it encrypts one 16-byte block.
         // C_Encrypt also ends the operation, which leaves `c.ro` clean.
         if (BoolOf(m, c.ro, h, CKA_TOKEN) != CK_FALSE || m.f->C_EncryptInit(c.ro, &ecb, h) != CKR_OK ||
             m.f->C_Encrypt(c.ro, kBytes, 16, out, &n) != CKR_OK) {
           return CKR_GENERAL_ERROR;
         }
         // The row's answer is that of the destroy call, so it also proves that a read-only
         // session may remove a session object. The key does not outlive the row.
         return m.f->C_DestroyObject(c.ro, h);
       },
       CKR_OK},
      {"C_GenerateKey with CKA_TOKEN true in a read-only session",
       [](Module &m, Context &c) {
         CK_OBJECT_HANDLE h = 0;
         return AesKey(m, c.ro, {{CKA_TOKEN, &kTrue, 1}}, &h);
       },
       CKR_SESSION_READ_ONLY},
      {"C_CreateObject of a data object without CKA_TOKEN in a read-only session",
       [](Module &m, Context &c) {
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_VALUE, kBytes, 4}};
         CK_OBJECT_HANDLE h = 0;
         if (CK_RV rv = m.f->C_CreateObject(c.ro, t, 2, &h); rv != CKR_OK) return rv;
         if (BoolOf(m, c.ro, h, CKA_TOKEN) != CK_FALSE) return CKR_GENERAL_ERROR;
         return m.f->C_DestroyObject(c.ro, h);
       },
       CKR_OK},
      // Key protection: a key asked to stay inside stays, whatever CKA_SENSITIVE says.
      {"C_WrapKey of a key made with CKA_EXTRACTABLE false and CKA_SENSITIVE false",
       [](Module &m, Context &c) {
         CK_OBJECT_HANDLE h = 0;
         if (CK_RV rv = AesKey(m, c.rw, {{CKA_EXTRACTABLE, &kFalse, 1}, {CKA_SENSITIVE, &kFalse, 1}}, &h); rv != CKR_OK) {
           return rv;
         }
         // Reading the flag back catches a module that accepts the template but drops
         // CKA_EXTRACTABLE. Only then does the wrap below test the protection itself.
         if (BoolOf(m, c.rw, h, CKA_EXTRACTABLE) != CK_FALSE) return CKR_GENERAL_ERROR;
         CK_MECHANISM mech = Mech(CKM_RSA_PKCS);
         // 256 bytes is the size of a 2048-bit RSA result, so a short buffer cannot be the reason
         // for a refusal.
         uint8_t out[256];
         CK_ULONG n = sizeof out;
         return m.f->C_WrapKey(c.rw, &mech, c.rsa_pub, h, out, &n);
       },
       CKR_KEY_UNEXTRACTABLE},
      {"C_SetAttributeValue of CKA_EXTRACTABLE back to true",
       [](Module &m, Context &c) {
         CK_ATTRIBUTE a{CKA_EXTRACTABLE, &kTrue, 1};
         CK_RV rv = m.f->C_SetAttributeValue(c.rw, c.unextractable, &a, 1);
         // The code alone is not enough: the flag is read again, so a module that reports the
         // attribute as read-only but changes it anyway fails the row.
         return BoolOf(m, c.rw, c.unextractable, CKA_EXTRACTABLE) == CK_FALSE ? rv : CKR_GENERAL_ERROR;
       },
       CKR_ATTRIBUTE_READ_ONLY},
      {"C_SetAttributeValue of CKA_SENSITIVE back to false",
       [](Module &m, Context &c) {
         // PKCS #11 lets CKA_SENSITIVE go from false to true but not back, and the key was made
         // with it true.
         CK_ATTRIBUTE a{CKA_SENSITIVE, &kFalse, 1};
         return m.f->C_SetAttributeValue(c.rw, c.unextractable, &a, 1);
       },
       CKR_ATTRIBUTE_READ_ONLY},
      {"C_SetAttributeValue of CKA_EXTRACTABLE from true to false",
       [](Module &m, Context &c) {
         CK_OBJECT_HANDLE h = 0;
         // The row makes its own key, because on a module that allows the change it is permanent
         // and would spoil a shared key for other rows.
         if (CK_RV rv = AesKey(m, c.rw, {{CKA_EXTRACTABLE, &kTrue, 1}}, &h); rv != CKR_OK) return rv;
         CK_ATTRIBUTE a{CKA_EXTRACTABLE, &kFalse, 1};
         return m.f->C_SetAttributeValue(c.rw, h, &a, 1);
       },
       CKR_OK, CKR_ATTRIBUTE_READ_ONLY,
       "whether a key may leave is fixed in the HSM when the key is made; no request changes it"},
      {"C_GetAttributeValue of a private key's components",
       [](Module &m, Context &c) {
         uint8_t buffer[512];
         // One component is asked for with plenty of room and two with a null buffer, which asks
         // for the length only. Both kinds must be refused, so even the length of a sensitive
         // value is not given.
         CK_ATTRIBUTE t[] = {{CKA_PRIVATE_EXPONENT, buffer, sizeof buffer}, {CKA_PRIME_1, nullptr, 0},
                             {CKA_COEFFICIENT, nullptr, 0}};
         CK_RV rv = m.f->C_GetAttributeValue(c.rw, c.rsa_priv, t, 3);
         // C_GetAttributeValue has to work through the whole template even after a refusal.
         // Checking all three lengths catches a module that stops at the first sensitive attribute
         // and leaves the others as they were.
         for (const CK_ATTRIBUTE &a : t) {
           if (a.ulValueLen != CK_UNAVAILABLE_INFORMATION) return CKR_GENERAL_ERROR;
         }
         return rv;
       },
       CKR_ATTRIBUTE_SENSITIVE},
      // A key pair's public key is found once, with or without CKA_ID.
      {"C_FindObjects of public keys after a key pair without CKA_ID",
       [](Module &m, Context &c) {
         static CK_ULONG bits = 2048;
         // The public exponent as a big-endian number: 1 * 65536 + 0 * 256 + 1 = 65537.
         static uint8_t exponent[] = {1, 0, 1};
         static char label[] = "pair without id";
         CK_MECHANISM mech = Mech(CKM_RSA_PKCS_KEY_PAIR_GEN);
         // `sizeof label - 1` leaves out the terminating zero, so the stored label is the 15
         // characters of the text. The search below must give the same length to match.
         CK_ATTRIBUTE pub_t[] = {{CKA_LABEL, label, sizeof label - 1}, {CKA_VERIFY, &kTrue, 1},
                                 {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
         CK_ATTRIBUTE priv_t[] = {{CKA_LABEL, label, sizeof label - 1}, {CKA_SIGN, &kTrue, 1}};
         CK_OBJECT_HANDLE pub = 0, priv = 0;
         if (CK_RV rv = m.f->C_GenerateKeyPair(c.rw, &mech, pub_t, 4, priv_t, 2, &pub, &priv); rv != CKR_OK) return rv;
         static CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
         // The class is part of the search because the private key carries the same label and
         // would otherwise be found too.
         CK_ATTRIBUTE query[] = {{CKA_CLASS, &public_class, sizeof public_class}, {CKA_LABEL, label, sizeof label - 1}};
         // There is room for more than the one expected handle, so a public key listed twice shows
         // as n == 2 and not as a full buffer.
         CK_OBJECT_HANDLE found[4];
         CK_ULONG n = 0;
         // The search is closed before its result is judged, so a wrong count does not leave it
         // open for the rows that test C_FindObjects without a search.
         if (m.f->C_FindObjectsInit(c.rw, query, 2) != CKR_OK || m.f->C_FindObjects(c.rw, found, 4, &n) != CKR_OK ||
             m.f->C_FindObjectsFinal(c.rw) != CKR_OK) {
           return CKR_GENERAL_ERROR;
         }
         return n == 1 && found[0] == pub ? CKR_OK : CKR_GENERAL_ERROR;
       },
       CKR_OK},
      {"C_CreateObject with an unknown attribute",
       [](Module &m, Context &c) {
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_VALUE, kBytes, 4}, {CKA_VENDOR_DEFINED + 9, kBytes, 4}};
         CK_OBJECT_HANDLE h;
         return m.f->C_CreateObject(c.rw, t, 3, &h);
       },
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"C_CreateObject without a class",
       [](Module &m, Context &c) {
         CK_ATTRIBUTE t[] = {{CKA_VALUE, kBytes, 4}};
         CK_OBJECT_HANDLE h;
         return m.f->C_CreateObject(c.rw, t, 1, &h);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"C_CopyObject",
       [](Module &m, Context &c) {
         CK_OBJECT_HANDLE h;
         CK_ATTRIBUTE t{CKA_LABEL, kBytes, 4};
         return m.f->C_CopyObject(c.rw, c.data, &t, 1, &h);
       },
       CKR_OK, CKR_FUNCTION_NOT_SUPPORTED, "objects are not copied"},
      {"C_DestroyObject of an unknown handle", [](Module &m, Context &c) { return m.f->C_DestroyObject(c.rw, 0x7777777); },
       CKR_OBJECT_HANDLE_INVALID},
      {"C_DestroyObject of a token object from a read-only session",
       [](Module &m, Context &c) { return m.f->C_DestroyObject(c.ro, c.data); }, CKR_SESSION_READ_ONLY},
      {"C_GetAttributeValue of an attribute the object does not have",
       [](Module &m, Context &c) {
         // A null buffer asks for the length, so no buffer size can cause the error. Both the code
         // and the length field are checked, as the standard marks a missing attribute in both
         // places.
         CK_ATTRIBUTE a{CKA_MODULUS, nullptr, 0};
         return m.f->C_GetAttributeValue(c.rw, c.data, &a, 1) == CKR_ATTRIBUTE_TYPE_INVALID &&
                        a.ulValueLen == CK_UNAVAILABLE_INFORMATION
                    ? CKR_ATTRIBUTE_TYPE_INVALID
                    : CKR_GENERAL_ERROR;
       },
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"C_GetAttributeValue into a short buffer",
       [](Module &m, Context &c) {
         CK_ULONG cls = 0;
         // The buffer is real but declared as 2 bytes, less than a CK_OBJECT_CLASS takes. The
         // module must refuse and mark the length unavailable, not write part of the value.
         CK_ATTRIBUTE a{CKA_CLASS, &cls, 2};
         return m.f->C_GetAttributeValue(c.rw, c.data, &a, 1) == CKR_BUFFER_TOO_SMALL &&
                        a.ulValueLen == CK_UNAVAILABLE_INFORMATION
                    ? CKR_BUFFER_TOO_SMALL
                    : CKR_GENERAL_ERROR;
       },
       CKR_BUFFER_TOO_SMALL},
      {"C_GetAttributeValue of a key's value",
       [](Module &m, Context &c) {
         CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
         return m.f->C_GetAttributeValue(c.rw, c.unextractable, &a, 1);
       },
       CKR_ATTRIBUTE_SENSITIVE},
      {"C_GetAttributeValue of a usage flag the key was made without",
       [](Module &m, Context &c) {
         // Starts as CK_TRUE, so a module that answers CKR_OK without writing the value is caught
         // by the check for CK_FALSE below. The key was made without CKA_DERIVE, for which the
         // standard's default is false.
         CK_BBOOL derive = CK_TRUE;
         CK_ATTRIBUTE a{CKA_DERIVE, &derive, 1};
         CK_RV rv = m.f->C_GetAttributeValue(c.rw, c.unextractable, &a, 1);
         return rv == CKR_OK && derive != CK_FALSE ? CKR_GENERAL_ERROR : rv;
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID,
       "a key's attributes are what its HSM metadata holds; a flag the template did not give is not there"},
      {"C_SetAttributeValue of a read-only attribute",
       [](Module &m, Context &c) {
         // Differs from the object's real class, CKO_DATA, so the call asks for a real change and
         // cannot pass as setting the value already there.
         CK_OBJECT_CLASS other = CKO_CERTIFICATE;
         CK_ATTRIBUTE a{CKA_CLASS, &other, sizeof other};
         return m.f->C_SetAttributeValue(c.rw, c.data, &a, 1);
       },
       CKR_ATTRIBUTE_READ_ONLY},
      {"C_FindObjects without a search",
       [](Module &m, Context &c) {
         CK_OBJECT_HANDLE h;
         CK_ULONG n;
         return m.f->C_FindObjects(c.rw, &h, 1, &n);
       },
       CKR_OPERATION_NOT_INITIALIZED},
      {"C_FindObjectsFinal without a search", [](Module &m, Context &c) { return m.f->C_FindObjectsFinal(c.rw); },
       CKR_OPERATION_NOT_INITIALIZED, CKR_OK, "a final without a search is harmless, callers end searches twice"},
      {"C_FindObjectsInit with a search open",
       [](Module &m, Context &c) {
         // The first start is only the setting; the second start's code is the answer. The final
         // call closes whichever search is open, the first where the second was refused and the
         // second where it replaced the first, so later rows find none.
         m.f->C_FindObjectsInit(c.rw, nullptr, 0);
         CK_RV rv = m.f->C_FindObjectsInit(c.rw, nullptr, 0);
         m.f->C_FindObjectsFinal(c.rw);
         return rv;
       },
       CKR_OPERATION_ACTIVE, CKR_OK, "a new search ends the one open; callers rely on it"},
      {"C_GetObjectSize of an unknown handle",
       [](Module &m, Context &c) {
         CK_ULONG n;
         return m.f->C_GetObjectSize(c.rw, 0x7777777, &n);
       },
       CKR_OBJECT_HANDLE_INVALID},
      {"C_FindObjectsInit on a closed session",
       [](Module &m, Context &c) { return m.f->C_FindObjectsInit(c.closed, nullptr, 0); }, CKR_SESSION_HANDLE_INVALID},
      // Digests and random numbers.
      {"C_DigestInit of a signature mechanism",
       [](Module &m, Context &c) {
         // The mechanism includes a digest but is a signature mechanism, so a module has to look
         // at what the mechanism is for and not just whether it knows it.
         CK_MECHANISM mech = Mech(CKM_SHA256_RSA_PKCS);
         return m.f->C_DigestInit(c.rw, &mech);
       },
       CKR_MECHANISM_INVALID},
      {"C_DigestUpdate without a digest", [](Module &m, Context &c) { return m.f->C_DigestUpdate(c.rw, kBytes, 4); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"C_DigestFinal into a short buffer, then into room",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_SHA256);
         m.f->C_DigestInit(c.rw, &mech);
         uint8_t out[32];
         // `n` is both input and output. With 16 the first call is too small for a SHA-256 digest,
         // sets `n` to 32 and keeps the digest going. The second call then has the right size
         // without `n` being set again, and ends the digest.
         CK_ULONG n = 16;
         CK_RV first = m.f->C_DigestFinal(c.rw, out, &n);
         CK_RV second = m.f->C_DigestFinal(c.rw, out, &n);
         return first == CKR_BUFFER_TOO_SMALL && n == 32 ? second : CKR_GENERAL_ERROR;
       },
       CKR_OK},
      {"C_DigestInit with a digest going",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_SHA256);
         m.f->C_DigestInit(c.rw, &mech);
         CK_RV rv = m.f->C_DigestInit(c.rw, &mech);
         uint8_t out[32];
         CK_ULONG n = 32;
         // Ends the digest, whichever of the two starts it belongs to, so that the later row for
         // C_DigestKey without a digest finds none. Its code is not part of the answer.
         m.f->C_Digest(c.rw, kBytes, 4, out, &n);
         return rv;
       },
       CKR_OPERATION_ACTIVE, CKR_OK, "a new digest takes the place of the one going"},
      {"C_GenerateRandom without a buffer", [](Module &m, Context &c) { return m.f->C_GenerateRandom(c.rw, nullptr, 4); },
       CKR_ARGUMENTS_BAD},
      {"C_SeedRandom", [](Module &m, Context &c) { return m.f->C_SeedRandom(c.rw, kBytes, 4); }, CKR_OK,
       CKR_RANDOM_SEED_NOT_SUPPORTED, "the HSM's generator takes no seed"},
      {"C_DigestKey without a digest", [](Module &m, Context &c) { return m.f->C_DigestKey(c.rw, c.aes); },
       CKR_OPERATION_NOT_INITIALIZED},
      // Encryption.
      {"C_EncryptInit with a key of another type",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_AES_ECB);
         // The handle is valid and the mechanism known; just the pairing of an AES mechanism with
         // a DES3 key is wrong.
         return m.f->C_EncryptInit(c.rw, &mech, c.des3);
       },
       CKR_KEY_TYPE_INCONSISTENT},
      {"C_EncryptInit with an unknown key handle",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_AES_ECB);
         return m.f->C_EncryptInit(c.rw, &mech, 0x7777777);
       },
       CKR_KEY_HANDLE_INVALID, std::nullopt, "", CKR_OBJECT_HANDLE_INVALID},
      {"C_EncryptInit with CBC and no IV",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_AES_CBC);
         // Mech gives a null parameter of length 0, where CBC needs a 16-byte IV. The start is
         // refused, so there is no encryption to end and the next row can count on none being
         // open.
         return m.f->C_EncryptInit(c.rw, &mech, c.aes);
       },
       CKR_MECHANISM_PARAM_INVALID, std::nullopt, "", CKR_ARGUMENTS_BAD},
      {"C_Encrypt without an encryption", [](Module &m, Context &c) {
         uint8_t out[16];
         CK_ULONG n = 16;
         return m.f->C_Encrypt(c.rw, kBytes, 16, out, &n);
       },
       CKR_OPERATION_NOT_INITIALIZED},
      {"C_Encrypt of data that is not whole blocks",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_AES_ECB);
         m.f->C_EncryptInit(c.rw, &mech, c.aes);
         uint8_t out[32];
         CK_ULONG n = 32;
         // 15 bytes is one short of an AES block, and ECB adds no padding. An error other than
         // CKR_BUFFER_TOO_SMALL ends the operation, so this call also closes the encryption
         // started above.
         return m.f->C_Encrypt(c.rw, kBytes, 15, out, &n);
       },
       CKR_DATA_LEN_RANGE},
      {"C_Encrypt into a short buffer keeps the operation",
       [](Module &m, Context &c) {
         CK_MECHANISM mech{CKM_AES_CBC_PAD, kIv, sizeof kIv};
         m.f->C_EncryptInit(c.rw, &mech, c.aes);
         uint8_t out[32];
         // Padding takes the 20 bytes up to the next whole block: 20 + 12 = 32. With room for 8
         // the first call must report 32 in `n` and keep the operation, and the second call, now
         // with that size, must finish it with the same data.
         CK_ULONG n = 8;
         CK_RV first = m.f->C_Encrypt(c.rw, kBytes, 20, out, &n);
         CK_RV second = m.f->C_Encrypt(c.rw, kBytes, 20, out, &n);
         return first == CKR_BUFFER_TOO_SMALL && n == 32 ? second : CKR_GENERAL_ERROR;
       },
       CKR_OK},
      {"C_EncryptInit with an encryption going",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_AES_ECB);
         m.f->C_EncryptInit(c.rw, &mech, c.aes);
         // The second start must be refused without harming the first. The encryption below shows
         // that the first is still usable, and ends it.
         CK_RV rv = m.f->C_EncryptInit(c.rw, &mech, c.aes);
         uint8_t out[16];
         CK_ULONG n = sizeof out;
         // The first one goes on.
         return m.f->C_Encrypt(c.rw, kBytes, 16, out, &n) == CKR_OK ? rv : CKR_GENERAL_ERROR;
       },
       CKR_OPERATION_ACTIVE},
      {"C_DecryptInit with a decryption going",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_AES_ECB);
         m.f->C_DecryptInit(c.rw, &mech, c.aes);
         CK_RV rv = m.f->C_DecryptInit(c.rw, &mech, c.aes);
         uint8_t out[16];
         CK_ULONG n = sizeof out;
         // Any 16 bytes decrypt under ECB, which has no padding to check, so a failure here means
         // that the refused second start broke the first.
         return m.f->C_Decrypt(c.rw, kBytes, 16, out, &n) == CKR_OK ? rv : CKR_GENERAL_ERROR;
       },
       CKR_OPERATION_ACTIVE},
      {"C_EncryptUpdate of two CBC blocks gives both",
       [](Module &m, Context &c) {
         CK_MECHANISM mech{CKM_AES_CBC, kIv, sizeof kIv};
         m.f->C_EncryptInit(c.rw, &mech, c.aes);
         uint8_t out[32];
         CK_ULONG first = sizeof out;
         CK_RV rv = m.f->C_EncryptUpdate(c.rw, kBytes, 32, out, &first);
         // The length has to be set again before the final call, since the update used the same
         // kind of in-and-out length. Two whole blocks went in and CBC without padding holds
         // nothing back, so the final call must report 0.
         CK_ULONG last = sizeof out;
         CK_RV end = m.f->C_EncryptFinal(c.rw, out, &last);
         return first == 32 && last == 0 && end == CKR_OK ? rv : CKR_GENERAL_ERROR;
       },
       CKR_OK},
      {"C_DecryptUpdate with padding keeps the last block only",
       [](Module &m, Context &c) {
         CK_MECHANISM mech{CKM_AES_CBC_PAD, kIv, sizeof kIv};
         uint8_t cipher[48];
         CK_ULONG len = sizeof cipher;
         // Makes the input for the decryption: 40 bytes and 8 of padding give 48, three blocks. A
         // module that gets this wrong stops here, before the part the row is about.
         if (m.f->C_EncryptInit(c.rw, &mech, c.aes) != CKR_OK || m.f->C_Encrypt(c.rw, kBytes, 40, cipher, &len) != CKR_OK ||
             len != 48) {
           return CKR_GENERAL_ERROR;
         }
         m.f->C_DecryptInit(c.rw, &mech, c.aes);
         uint8_t plain[48];
         CK_ULONG first = sizeof plain;
         // All three blocks go in, but the last may hold padding and cannot be released until the
         // end is known. So the update gives 48 - 16 = 32 bytes.
         CK_RV rv = m.f->C_DecryptUpdate(c.rw, cipher, 48, plain, &first);
         // Room left after the first 32 bytes: 48 - 32 = 16. The final call removes the 8 padding
         // bytes from the held block and gives the last 8 of the 40, written right behind the
         // others so that one comparison covers the whole text.
         CK_ULONG last = sizeof plain - 32;
         CK_RV end = m.f->C_DecryptFinal(c.rw, plain + 32, &last);
         return first == 32 && last == 8 && end == CKR_OK && std::memcmp(plain, kBytes, 40) == 0 ? rv
                                                                                                 : CKR_GENERAL_ERROR;
       },
       CKR_OK},
      {"C_DecryptInit of a mechanism the provider does not offer",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_AES_CTR);
         // CTR needs a parameter and Mech gives none, so a module that does offer the mechanism
         // still refuses the start, with another code. Either way no decryption is open for the
         // next row.
         return m.f->C_DecryptInit(c.rw, &mech, c.aes);
       },
       CKR_MECHANISM_INVALID, std::nullopt, "", CKR_ARGUMENTS_BAD},
      {"C_DecryptUpdate without a decryption",
       [](Module &m, Context &c) {
         uint8_t out[32];
         CK_ULONG n = sizeof out;
         return m.f->C_DecryptUpdate(c.rw, kBytes, 16, out, &n);
       },
       CKR_OPERATION_NOT_INITIALIZED},
      {"C_DigestEncryptUpdate without operations",
       [](Module &m, Context &c) {
         uint8_t out[32];
         CK_ULONG n = sizeof out;
         return m.f->C_DigestEncryptUpdate(c.rw, kBytes, 16, out, &n);
       },
       CKR_OPERATION_NOT_INITIALIZED, std::nullopt, "", CKR_FUNCTION_NOT_SUPPORTED},
      {"C_DecryptVerifyUpdate without operations",
       [](Module &m, Context &c) {
         uint8_t out[32];
         CK_ULONG n = sizeof out;
         return m.f->C_DecryptVerifyUpdate(c.rw, kBytes, 16, out, &n);
       },
       CKR_OPERATION_NOT_INITIALIZED, std::nullopt, "", CKR_FUNCTION_NOT_SUPPORTED},
      // Signatures.
      {"C_SignInit with a signature going",
       [](Module &m, Context &c) {
         SignInit(m, c, CKM_SHA256_RSA_PKCS);
         // The second start's code is the answer. The C_Sign that follows ends the first
         // signature, so the rows below can start their own; its result is not looked at.
         CK_RV rv = SignInit(m, c, CKM_SHA256_RSA_PKCS);
         uint8_t sig[256];
         CK_ULONG n = sizeof sig;
         m.f->C_Sign(c.rw, kBytes, 4, sig, &n);
         return rv;
       },
       CKR_OPERATION_ACTIVE},
      {"C_VerifyInit with a verification going",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_SHA256_RSA_PKCS);
         m.f->C_VerifyInit(c.rw, &mech, c.rsa_pub);
         CK_RV rv = m.f->C_VerifyInit(c.rw, &mech, c.rsa_pub);
         // The content of the signature does not matter. C_Verify ends the verification even when
         // the signature is wrong, which is all it is called for here.
         uint8_t sig[256] = {1};
         m.f->C_Verify(c.rw, kBytes, 4, sig, sizeof sig);
         return rv;
       },
       CKR_OPERATION_ACTIVE},
      {"C_SignInit with a public key",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_SHA256_RSA_PKCS);
         return m.f->C_SignInit(c.rw, &mech, c.rsa_pub);
       },
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"C_Sign into a short buffer, then into room",
       [](Module &m, Context &c) {
         SignInit(m, c, CKM_SHA256_RSA_PKCS);
         uint8_t sig[256];
         // Too small for the 256 bytes of a 2048-bit RSA signature. The first call must set `n` to
         // 256 and keep the signature going, so that the same call repeated succeeds and ends it.
         CK_ULONG n = 10;
         CK_RV first = m.f->C_Sign(c.rw, kBytes, 4, sig, &n);
         CK_RV second = m.f->C_Sign(c.rw, kBytes, 4, sig, &n);
         return first == CKR_BUFFER_TOO_SMALL && n == 256 ? second : CKR_GENERAL_ERROR;
       },
       CKR_OK},
      {"C_SignFinal without a signature",
       [](Module &m, Context &c) {
         uint8_t sig[256];
         CK_ULONG n = sizeof sig;
         return m.f->C_SignFinal(c.rw, sig, &n);
       },
       CKR_OPERATION_NOT_INITIALIZED},
      {"C_Verify of a signature of the wrong length",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_SHA256_RSA_PKCS);
         m.f->C_VerifyInit(c.rw, &mech, c.rsa_pub);
         // 64 bytes against the key's 256: the length alone decides, before any RSA work. The next
         // row gives the right length with wrong content and must get CKR_SIGNATURE_INVALID in its
         // place.
         return m.f->C_Verify(c.rw, kBytes, 4, kBytes, 64);
       },
       CKR_SIGNATURE_LEN_RANGE},
      {"C_Verify of a wrong signature",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_SHA256_RSA_PKCS);
         m.f->C_VerifyInit(c.rw, &mech, c.rsa_pub);
         uint8_t sig[256] = {1};
         return m.f->C_Verify(c.rw, kBytes, 4, sig, sizeof sig);
       },
       CKR_SIGNATURE_INVALID},
      {"C_SignUpdate of a single-part mechanism",
       [](Module &m, Context &c) {
         // CKM_RSA_PKCS signs the given bytes without hashing them, so it has no multi-part form.
         // The start itself must succeed; a failure there is returned and shows as the wrong code.
         if (CK_RV rv = SignInit(m, c, CKM_RSA_PKCS); rv != CKR_OK) return rv;
         return m.f->C_SignUpdate(c.rw, kBytes, 4);
       },
       CKR_FUNCTION_NOT_SUPPORTED, std::nullopt, "", CKR_OPERATION_NOT_INITIALIZED},
      {"C_VerifyFinal without a verification",
       [](Module &m, Context &c) { return m.f->C_VerifyFinal(c.rw, kBytes, 64); }, CKR_OPERATION_NOT_INITIALIZED},
      {"C_SignRecoverInit",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_RSA_X_509);
         return m.f->C_SignRecoverInit(c.rw, &mech, c.rsa_priv);
       },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"C_VerifyRecoverInit",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_RSA_X_509);
         return m.f->C_VerifyRecoverInit(c.rw, &mech, c.rsa_pub);
       },
       CKR_FUNCTION_NOT_SUPPORTED},
      // Keys.
      {"C_GenerateKey with an unknown mechanism",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_VENDOR_DEFINED + 5);
         CK_OBJECT_HANDLE h;
         // The template is empty as well, but the mechanism has to be the reason given: nothing
         // can be said about a template before it is known what is to be made.
         return m.f->C_GenerateKey(c.rw, &mech, nullptr, 0, &h);
       },
       CKR_MECHANISM_INVALID},
      {"C_GenerateKeyPair with a secret-key mechanism",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_AES_KEY_GEN);
         CK_OBJECT_HANDLE a, b;
         return m.f->C_GenerateKeyPair(c.rw, &mech, nullptr, 0, nullptr, 0, &a, &b);
       },
       CKR_MECHANISM_INVALID},
      {"C_WrapKey of a key that may not leave",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_RSA_PKCS);
         uint8_t out[256];
         CK_ULONG n = sizeof out;
         return m.f->C_WrapKey(c.rw, &mech, c.rsa_pub, c.unextractable, out, &n);
       },
       CKR_KEY_UNEXTRACTABLE},
      {"C_WrapKey with an unknown wrapping key",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_RSA_PKCS);
         // A null output with this length would be a plain question for the wrapped size. The
         // unknown wrapping key must be reported even then, under its own code and not the general
         // one for key handles.
         CK_ULONG n = 0;
         return m.f->C_WrapKey(c.rw, &mech, 0x7777777, c.aes, nullptr, &n);
       },
       CKR_WRAPPING_KEY_HANDLE_INVALID},
      {"C_UnwrapKey with an unknown unwrapping key",
       [](Module &m, Context &c) {
         CK_MECHANISM mech = Mech(CKM_AES_ECB);
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &kSecret, sizeof kSecret}, {CKA_KEY_TYPE, &kAes, sizeof kAes}};
         CK_OBJECT_HANDLE h;
         // The 32 bytes are two whole AES blocks, so their length is no reason for a refusal and
         // the unwrapping key is what the standard's answer names.
         return m.f->C_UnwrapKey(c.rw, &mech, 0x7777777, kBytes, 32, t, 2, &h);
       },
       CKR_UNWRAPPING_KEY_HANDLE_INVALID, std::nullopt, "", CKR_MECHANISM_INVALID},
      {"C_DeriveKey from an unknown base key",
       [](Module &m, Context &c) {
         // The parameter is the data to encrypt with the base key; 16 bytes are two DES blocks.
         // Parameter and template are well formed, which leaves the base key as the fault to
         // report.
         CK_KEY_DERIVATION_STRING_DATA param{kBytes, 16};
         CK_MECHANISM mech{CKM_DES3_ECB_ENCRYPT_DATA, &param, sizeof param};
         CK_KEY_TYPE des3 = CKK_DES3;
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &kSecret, sizeof kSecret}, {CKA_KEY_TYPE, &des3, sizeof des3}};
         CK_OBJECT_HANDLE h;
         return m.f->C_DeriveKey(c.rw, &mech, 0x7777777, t, 2, &h);
       },
       CKR_KEY_HANDLE_INVALID, std::nullopt, "", CKR_OBJECT_HANDLE_INVALID},
  };
}

// Each test below is run once per module. ModulePair brings up both modules, and the test's
// parameter picks the one under test: 0 is the provider, 1 is SoftHSM2.
class Conformance : public p11test::ModulePair, public ::testing::WithParamInterface<int> {
 protected:
  Module &m() { return GetParam() == 0 ? ours_ : peer_; }

  // Builds the state the rows assume. It returns void because gtest's ASSERT macros leave the
  // function with a bare return.
  void Prepare(Context &c) {
    Module &mod = m();
    // The fixture's own session is used and not a new one, so a row that disturbs it disturbs the
    // rest of the table.
    c.rw = mod.session;
    ASSERT_EQ(mod.f->C_OpenSession(mod.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &c.ro), CKR_OK);
    // The handle is taken from a real session that is then closed, so the rows test a handle that
    // has expired and not just a made-up number.
    ASSERT_EQ(mod.f->C_OpenSession(mod.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &c.closed), CKR_OK);
    ASSERT_EQ(mod.f->C_CloseSession(c.closed), CKR_OK);
    // 32 bytes make an AES-256 key and 24 bytes a three-key DES3 key, the full lengths for their
    // types.
    c.aes = mod.Secret(CKK_AES, Bytes(32, 7));
    c.des3 = mod.Secret(CKK_DES3, Bytes(24, 9));
    // Sensitive and not extractable, for the rows on wrapping, reading and loosening a protected
    // key. No usage flag is given; the row that reads CKA_DERIVE relies on that, so adding the
    // flag here would change its answer on the provider.
    CK_ATTRIBUTE kept[] = {{CKA_CLASS, &kSecret, sizeof kSecret}, {CKA_KEY_TYPE, &kAes, sizeof kAes},
                           {CKA_VALUE, kBytes, 32},          {CKA_SENSITIVE, &kTrue, 1},
                           {CKA_EXTRACTABLE, &kFalse, 1}};
    ASSERT_EQ(mod.f->C_CreateObject(c.rw, kept, 5, &c.unextractable), CKR_OK);
    mod.Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, &c.rsa_pub, &c.rsa_priv);
    // CKA_TOKEN true matters: the row that destroys this object from a read-only session expects
    // to be refused, which holds for token objects only. That refusal also keeps the object for
    // the rows after it.
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, &kTrue, 1}, {CKA_VALUE, kBytes, 4}};
    ASSERT_EQ(mod.f->C_CreateObject(c.rw, data, 3, &c.data), CKR_OK);
  }
};

TEST_P(Conformance, StandardCallsGetTheStandardsAnswers) {
  Context c;
  Prepare(c);
  for (const Row &row : Rows()) {
    // The standard's answer holds unless the row names another for the module under test. For
    // C_CopyObject the provider is held to CKR_FUNCTION_NOT_SUPPORTED and SoftHSM2 to CKR_OK; for
    // CBC without an IV the provider is held to CKR_MECHANISM_PARAM_INVALID and SoftHSM2 to
    // CKR_ARGUMENTS_BAD.
    CK_RV expected = row.standard;
    if (GetParam() == 0 && row.ours) expected = *row.ours;
    if (GetParam() == 1 && row.softhsm) expected = *row.softhsm;
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it. The row's name is
    // in the message because the line number is the same for the whole table.
    EXPECT_EQ(row.call(m(), c), expected) << "row: " << row.name << (row.ours ? std::string(" (") + row.reason + ")" : "");
  }
}

// Before C_Initialize and around it: nothing but the function list and the start answer.
TEST_P(Conformance, StartAndEnd) {
  Module &mod = m();
  // The fixture hands the module over initialized, so the test has to end it before it can look at
  // the state before a start.
  ASSERT_EQ(mod.f->C_Finalize(nullptr), CKR_OK);
  CK_INFO info;
  CK_ULONG n = 0;
  EXPECT_EQ(mod.f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(mod.f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(mod.f->C_GetMechanismList(mod.slot, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(mod.f->C_CloseSession(mod.session), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(mod.f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_C_INITIALIZE_ARGS reserved{};
  // The reserved pointer must be null by the standard; the address of `n` is merely something that
  // is not.
  reserved.pReserved = &n;
  EXPECT_EQ(mod.f->C_Initialize(&reserved), CKR_ARGUMENTS_BAD);
  CK_C_INITIALIZE_ARGS half{};
  // The standard wants all four mutex callbacks or none. The value 1 only has to differ from null,
  // since the call must be refused before a mutex is made.
  half.CreateMutex = reinterpret_cast<CK_CREATEMUTEX>(1);
  EXPECT_EQ(mod.f->C_Initialize(&half), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(mod.f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(mod.f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // A refused end must leave the library running; the calls below depend on it.
  EXPECT_EQ(mod.f->C_Finalize(&n), CKR_ARGUMENTS_BAD);
  // A session of before the end is gone; a new one starts public.
  CK_SLOT_ID slots[2];
  // Goes in as the room in `slots` and comes out as the number of slots. The slot is asked for
  // again and not taken from before the restart.
  n = 2;
  ASSERT_EQ(mod.f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  CK_SESSION_INFO session_info;
  EXPECT_EQ(mod.f->C_GetSessionInfo(mod.session, &session_info), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(mod.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  ASSERT_EQ(mod.f->C_GetSessionInfo(h, &session_info), CKR_OK);
  // Ending the library also ended the login, so the new session is public although the fixture had
  // logged the user in.
  EXPECT_EQ(session_info.state, CKS_RO_PUBLIC_SESSION);
  // The standard and the provider answer CKR_USER_NOT_LOGGED_IN; SoftHSM2 answers CKR_OK.
  EXPECT_EQ(mod.f->C_Logout(h), GetParam() == 0 ? CKR_USER_NOT_LOGGED_IN : CKR_OK);
  // Text fields are blank-padded.
  ASSERT_EQ(mod.f->C_GetInfo(&info), CKR_OK);
  // The fields are 32 bytes, so index 31 is the last one. A blank there shows padding to the full
  // width and not a terminating zero; it also means the texts must stay shorter than 32
  // characters.
  EXPECT_EQ(info.manufacturerID[31], ' ');
  EXPECT_EQ(info.libraryDescription[31], ' ');
  CK_TOKEN_INFO token;
  ASSERT_EQ(mod.f->C_GetTokenInfo(slots[0], &token), CKR_OK);
  // The string is built with an explicit size, so zeros inside the field are kept and found;
  // building it from the pointer alone would stop at the first one.
  for (char c : std::string(reinterpret_cast<char *>(token.model), sizeof token.model)) EXPECT_NE(c, '\0');
}

// One login at a time on the token: the security officer's shuts out the user's and read-only sessions.
TEST_P(Conformance, SecurityOfficerLogin) {
  Module &mod = m();
  // The provider is given one and the same PIN for both user types, while SoftHSM2 has a separate
  // one for each.
  std::string so_pin = GetParam() == 0 ? "secret" : "5678";
  std::string user_pin = GetParam() == 0 ? "secret" : "1234";
  auto pin = [](std::string &p) { return reinterpret_cast<CK_UTF8CHAR *>(p.data()); };
  // The fixture's user login has to end first, or the security officer would be refused with
  // CKR_USER_ANOTHER_ALREADY_LOGGED_IN. No read-only session is open at this point either, which
  // would also prevent the login.
  ASSERT_EQ(mod.f->C_Logout(mod.session), CKR_OK);
  ASSERT_EQ(mod.f->C_Login(mod.session, CKU_SO, pin(so_pin), so_pin.size()), CKR_OK);
  CK_SESSION_INFO info;
  ASSERT_EQ(mod.f->C_GetSessionInfo(mod.session, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE h = 0;
  // The reverse of the table's row on read-only sessions: there an open one keeps the security
  // officer out, here the officer's login keeps a new one out.
  EXPECT_EQ(mod.f->C_OpenSession(mod.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(mod.f->C_Login(mod.session, CKU_USER, pin(user_pin), user_pin.size()), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(mod.f->C_Login(mod.session, CKU_SO, pin(so_pin), so_pin.size()), CKR_USER_ALREADY_LOGGED_IN);
  // Only read-only sessions are shut out, so a read-write one must still open.
  ASSERT_EQ(mod.f->C_OpenSession(mod.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  ASSERT_EQ(mod.f->C_Logout(mod.session), CKR_OK);
  // Logged out, read-only sessions open again.
  EXPECT_EQ(mod.f->C_OpenSession(mod.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
}

// A PIN change proves the old PIN, refuses a new one out of range, and from then on only the new PIN logs in.
TEST_P(Conformance, SetPinChangesTheLogin) {
  Module &mod = m();
  std::string old_pin = GetParam() == 0 ? "secret" : "1234";
  std::string new_pin = "n3w-Pin-9";
  // The provider has to refuse 17 bytes as too long.
  std::string wrong = "not-it", too_long(17, 'x');
  auto pin = [](std::string &p) { return reinterpret_cast<CK_UTF8CHAR *>(p.data()); };
  CK_SESSION_HANDLE s = mod.session;
  // The failed change must leave the old PIN in force, as the successful change below starts from
  // it.
  EXPECT_EQ(mod.f->C_SetPIN(s, pin(wrong), wrong.size(), pin(new_pin), new_pin.size()), CKR_PIN_INCORRECT);
  // SoftHSM2 keeps PINs of up to 255 bytes.
  if (GetParam() == 0) {
    EXPECT_EQ(mod.f->C_SetPIN(s, pin(old_pin), old_pin.size(), pin(too_long), too_long.size()), CKR_PIN_LEN_RANGE);
  }
  ASSERT_EQ(mod.f->C_SetPIN(s, pin(old_pin), old_pin.size(), pin(new_pin), new_pin.size()), CKR_OK);
  // The sessions go on; a session opened now works with the new password.
  CK_SESSION_HANDLE later = 0;
  ASSERT_EQ(mod.f->C_OpenSession(mod.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &later), CKR_OK);
  uint8_t random[8];
  // The session was opened after the change and makes no login of its own. Drawing random bytes
  // puts it to use, so the row covers more than the handle being given out.
  EXPECT_EQ(mod.f->C_GenerateRandom(later, random, sizeof random), CKR_OK);
  ASSERT_EQ(mod.f->C_Logout(s), CKR_OK);
  // Logged out first, so the PIN is really checked and the answer is not
  // CKR_USER_ALREADY_LOGGED_IN. The refusal leaves the session usable for the login with the new
  // PIN.
  EXPECT_EQ(mod.f->C_Login(s, CKU_USER, pin(old_pin), old_pin.size()), CKR_PIN_INCORRECT);
  ASSERT_EQ(mod.f->C_Login(s, CKU_USER, pin(new_pin), new_pin.size()), CKR_OK);
  if (GetParam() == 0) {
    EXPECT_EQ(hsm_->Command("user-check alice n3w-Pin-9"), "match");
    // A new PIN the HSM's password policy refuses.
    hsm_->Command("fault refusal 5177 opcode=18 uses=1");
    // The fault is set for one use, which this call takes up, so the change back at the end gets
    // through. The refusal must also leave the new PIN valid, because that last call gives it as
    // the old one.
    EXPECT_EQ(mod.f->C_SetPIN(s, pin(new_pin), new_pin.size(), pin(old_pin), old_pin.size()), CKR_PIN_INVALID);
  }
  // Back to the PIN the other tests use.
  EXPECT_EQ(mod.f->C_SetPIN(s, pin(new_pin), new_pin.size(), pin(old_pin), old_pin.size()), CKR_OK);
}

// gtest allows only letters, digits and underscores in these names. They end the test's full name,
// as in Modules/Conformance.StartAndEnd/Provider.
std::string ModuleName(const ::testing::TestParamInfo<int> &info) { return info.param == 0 ? "Provider" : "SoftHsm2"; }

// The values must match the cases in m(), ModuleName and the tests' own checks of GetParam(),
// which treat 0 as the provider.
INSTANTIATE_TEST_SUITE_P(Modules, Conformance, ::testing::Values(0, 1), ModuleName);

}  // namespace
