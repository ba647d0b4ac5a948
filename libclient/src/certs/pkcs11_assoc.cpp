// DAssociatePKCS11Key: makes a private key, its certificate object and an optional public-key copy one
// PKCS #11 credential by giving them matching attributes in their object metadata.
#include <openssl/evp.h>

#include <cstring>

#include "export_helpers.h"
#include "log.h"
#include "qelvo_common/hex.h"

namespace qelvo {
namespace {

// The longest public key, subject or modulus text the association reads.
constexpr uint32_t kMaxAttrLen = 2048;
// RSA public-key object: the copy made for the PKCS #11 view.
constexpr uint32_t kPublicCopyAttributes = EXPORTABLE_KEY;

// The handles and metadata sets of one association, released on every path.
struct AssocState {
  // The members stay null until their step has run, so Associate can return at any point and leave
  // the release to the destructor.
  HKEYCTX private_key = nullptr;
  HKEYCTX public_key = nullptr;
  HOBJMETACTX meta = nullptr;
  HOBJMETACTX cert_meta = nullptr;
  HOBJMETACTX key_meta = nullptr;
  ~AssocState() {
    if (private_key) DDestroyKey(&private_key, 0);
    if (public_key) DDestroyKey(&public_key, 0);
    DDestroyObjMetadata(&meta, 0);
    DDestroyObjMetadata(&cert_meta, 0);
    DDestroyObjMetadata(&key_meta, 0);
  }
};

// Logs the failed step and then the operation as a whole, and hands `rv` back so that callers can
// log and return in one statement.
int32_t Failed(SESSION_CTX *session, int32_t rv, const char *step) {
  QLOG_ERROR(session, step, rv, nullptr);
  QLOG_ERROR(session, "Error generating PKCS#11 metadata.", rv, nullptr);
  return rv;
}

// A string attribute of `meta`, at most kMaxAttrLen bytes, NUL-terminated in `out`.
int32_t GetText(HOBJMETACTX meta, uint32_t option, char (&out)[kMaxAttrLen + 1]) {
  // Goes in as the room available and comes back as the length read. The buffer has one byte more
  // than is offered, so a text of the full 2048 bytes still has index 2048 free for its
  // terminator.
  uint32_t len = kMaxAttrLen;
  const int32_t rv = DGetObjMetadata(meta, option, out, &len, 0);
  if (rv != 0) return rv;
  out[len] = '\0';
  return 0;
}

// Upper-case hex of the SHA-1 of the bytes that `modulus_hex` spells.
int32_t ModulusId(const char *modulus_hex, char (&id)[41]) {
  // Half the text limit, as two digits make a byte: 1024 bytes, enough for an 8192-bit modulus.
  uint8_t modulus[kMaxAttrLen / 2];
  const size_t n = strlen(modulus_hex);
  // The converter is not told the size of its output, so the length has to be checked before it is
  // called. An odd number of digits cannot spell whole bytes.
  if (n == 0 || n % 2 != 0 || n > 2 * sizeof(modulus) || !HexStringToBytes(modulus_hex, modulus)) return D_BAD_DATA;
  uint8_t digest[20];
  unsigned int digest_len = 0;
  // The digest is taken over the bytes, not over the hex text. For a 2048-bit modulus, 512 digits
  // become 256 bytes, the digest has 20, and the id is 40 digits plus the terminator, which fills
  // its 41 characters.
  if (EVP_Digest(modulus, n / 2, digest, &digest_len, EVP_sha1(), nullptr) != 1) return D_INTERNAL_ERROR;
  BytesToHex(digest, sizeof(digest), id);
  return 0;
}

// The public key of the private key, stored as an RSA public-key object under `name`. An object of
// that name that exists already is taken as the copy.
int32_t MakePublicCopy(SESSION_CTX *session, AssocState &st, const char *name) {
  uint8_t der[kMaxAttrLen];
  uint32_t der_len = sizeof(der);
  // `der_len` holds the buffer size before the call and the exported length after it.
  int32_t rv = DExportKey(st.private_key, nullptr, PUBLICKEY_BLOB, 0, der, &der_len);
  if (rv != 0) return Failed(session, rv, "Failed to export public key.");
  rv = DImportKey(session, name, nullptr, PUBLICKEY_BLOB_HSM, ALG_OBJ_RSA_PUBKEY, kPublicCopyAttributes, der, der_len,
                  &st.public_key);
  // Counting this as success lets an association be repeated: the second run goes on to the
  // metadata steps instead of stopping here.
  if (rv == D_ERR_OBJ_ALREADY_EXISTS) {
    QLOG_DEBUG(session, "Public key object exists already.", "pub_key_id=\"%s\"", name);
    return 0;
  }
  if (rv != 0) return Failed(session, rv, "Failed to import public key.");
  return 0;
}

// One metadata set, `st.meta`, grows while it is written out three times, so the order of the
// steps decides what each object gets: the public copy only the id, the certificate the id and
// label, the private key the id, label and subject. Moving a set or an update changes that result.
// The id, derived from the modulus, is what ties the three together.
int32_t Associate(SESSION_CTX *session, const char *pri_key_id, const char *pub_key_id, const char *cert_id) {
  if (pri_key_id == nullptr) {
    QLOG_ERROR(session, "Private key cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  if (cert_id == nullptr) {
    QLOG_ERROR(session, "Certificate cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  AssocState st;
  int32_t rv = DCreateObjMetadata(&st.meta, 0);
  if (rv != 0) return Failed(session, rv, "Failed to create object metadata.");
  rv = DGetUserKey(session, pri_key_id, 0, &st.private_key);
  if (rv != 0) return Failed(session, rv, "Failed access private key.");
  // An empty name means the same as null: no public copy is made and its metadata step is skipped.
  const bool public_copy = pub_key_id != nullptr && pub_key_id[0] != '\0';
  if (public_copy && (rv = MakePublicCopy(session, st, pub_key_id)) != 0) return rv;

  rv = DManageObjMetadata(session, MNG_OBJ_META_READ, cert_id, nullptr, &st.cert_meta, 0);
  if (rv != 0) return Failed(session, rv, "Failed to recover certificate metadata.");
  rv = DManageObjMetadata(session, MNG_OBJ_META_READ, pri_key_id, nullptr, &st.key_meta, 0);
  if (rv != 0) return Failed(session, rv, "Failed to recover private key metadata.");
  char subject[kMaxAttrLen + 1];
  char modulus[kMaxAttrLen + 1];
  // The subject comes from the certificate and the modulus from the private key. Both are read
  // before the first metadata update, so a missing attribute ends the call with no metadata
  // changed.
  if ((rv = GetText(st.cert_meta, OBJ_META_CKA_SUBJECT, subject)) != 0)
    return Failed(session, rv, "Failed to recover certificate subject.");
  if ((rv = GetText(st.key_meta, OBJ_META_CKA_MODULUS, modulus)) != 0)
    return Failed(session, rv, "Failed to recover key modulus.");

  char id[41];
  if ((rv = ModulusId(modulus, id)) != 0) return Failed(session, rv, "Failed to recover key modulus.");
  // The size includes the terminator, as it does for the label below, whereas the subject is
  // stored without one.
  if ((rv = DSetObjMetadata(st.meta, OBJ_META_CKA_ID, id, sizeof(id), 0)) != 0)
    return Failed(session, rv, "Failed to set CKA_ID.");
  if (public_copy && (rv = DManageObjMetadata(session, MNG_OBJ_META_UPDATE, pub_key_id, st.meta, nullptr, 0)) != 0)
    return Failed(session, rv, "Failed to set public key's CKA_ID.");
  // The label is the certificate's object name, and the private key receives the same one because
  // it stays in the set.
  if ((rv = DSetObjMetadata(st.meta, OBJ_META_CKA_LABEL, cert_id, static_cast<uint32_t>(strlen(cert_id) + 1), 0)) != 0)
    return Failed(session, rv, "Failed to set CKA_LABEL.");
  if ((rv = DManageObjMetadata(session, MNG_OBJ_META_UPDATE, cert_id, st.meta, nullptr, 0)) != 0)
    return Failed(session, rv, "Failed to set certificate's metadata.");
  // Added only after the certificate's update, so this value goes to the private key alone.
  if ((rv = DSetObjMetadata(st.meta, OBJ_META_CKA_SUBJECT, subject, static_cast<uint32_t>(strlen(subject)), 0)) != 0)
    return Failed(session, rv, "Failed to set CKA_SUBJECT.");
  if ((rv = DManageObjMetadata(session, MNG_OBJ_META_UPDATE, pri_key_id, st.meta, nullptr, 0)) != 0)
    return Failed(session, rv, "Failed to set private key's metadata.");
  return 0;
}

}  // namespace

// The session is checked before any object is touched. Both reserved parameters are only logged.
extern "C" DAPI int32_t DAssociatePKCS11Key(HSESSIONCTX session, const char *pri_key_id, const char *pub_key_id,
                                            const char *cert_id, void *reserved, uint32_t reserved_num) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p pri_key_id=\"%.49s\" pub_key_id=\"%.49s\" cert_id=\"%.49s\" reserved_ptr=%p "
                    "reserved=%u",
                    static_cast<void *>(session), Printable(pri_key_id), Printable(pub_key_id), Printable(cert_id),
                    reserved, reserved_num);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(Associate(session, pri_key_id, pub_key_id, cert_id));
}

}  // namespace qelvo
