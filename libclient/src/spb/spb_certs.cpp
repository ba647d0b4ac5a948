// SPB keys, certificates and maps: key generation and certificate requests for a participant,
// certificate and PKCS #12 import, activation (the participant's map), and reading certificates and maps
// back.
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "certs/pkcs12_reader.h"
#include "certs/certs_internal.h"
#include "conn/call.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "spb/spb_id.h"
#include "spb/spb_internal.h"

namespace qelvo {
namespace {

constexpr uint32_t kSpbKeyAttribute = 0x1000;  // marks a key as a participant's SPB key
// Width of a name on the wire and in the local buffers here: 49 characters and the terminating
// NUL.
constexpr size_t kNameField = 50;
// 4 * 50 = 200 bytes, the least an import reply must hold before the four names are copied out of
// it.
constexpr size_t kImportReplyNames = 4 * kNameField;

// Logs the text that failed next to the reason ParseSPBId has logged itself, and hands its code on
// unchanged. On failure `parsed` may be partly filled, so callers return at once.
int32_t ParseOrLog(const char *id, SPB_ID_PARSE *parsed) {
  int32_t rv = ParseSPBId(id, parsed);
  if (rv != 0) QLOG_ERROR(nullptr, "Invalid ID.", rv, "id=\"%s\"", Printable(id));
  return rv;
}

// The identifier's map value, read from the map under the name the HSM keeps it by.
int32_t ReadMap(SESSION_CTX *session, const SPB_ID_PARSE &parsed, MAP_VALUE_EX *map) {
  // The lookup name is not always the parsed map name: SpbLookupName changes the '@' of the ISPB
  // form before the HSM is asked.
  char name[kNameField];
  SpbLookupName(parsed, name);
  // Cleared before the request, so that a failed read leaves no stack contents in the fields that
  // are terminated below or handed to the caller of DSPBMapInfo.
  memset(map, 0, sizeof(*map));
  uint32_t len = sizeof(*map);
  int32_t rv = DGetObjInfo(session, name, ALG_OBJ_MAP_E, map, &len);
  if (rv != 0) QLOG_ERROR(session, "Error recovering Ext MAP.", rv, "map_name=\"%s\"", name);
  // Both ids are used as C strings by the callers, and a value that fills its field would arrive
  // without a terminator. This runs on failure too, which is harmless on the cleared map.
  map->id1[sizeof(map->id1) - 1] = '\0';
  map->id2[sizeof(map->id2) - 1] = '\0';
  return rv;
}

// Lets a unique_ptr own a decoded certificate, so that the early returns of the exports below
// release it.
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};

// Returns a certificate that the caller must free, or null when the bytes are not exactly one DER
// certificate.
X509 *DecodeDer(const uint8_t *der, uint32_t len) {
  const unsigned char *p = der;
  X509 *cert = d2i_X509(nullptr, &p, len);
  // d2i_X509 moves `p` past what it consumed. With a 900-byte certificate in a 904-byte buffer it
  // stops 4 bytes short of the end, and the input is refused rather than its tail ignored.
  if (cert != nullptr && p != der + len) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// Sends the certificate to the HSM and returns the four names it replies with. Each output must
// have room for kNameField bytes, and they are written only when the result is 0, so a caller must
// not read them after a failure.
int32_t Mod_Spb_Import_Cert(SESSION_CTX *session, int32_t flags, uint8_t activate, const char *user, const char *domain,
                            const uint8_t *der, uint32_t der_len, char *cert_id, char *canonical_id, char *standard_id,
                            char *key_id) {
  QLOG_ENTRY(session,
             "session_ptr=%p aap_code=%u activate=%u user_id=\"%s\" domain=\"%s\" cert_der_ptr=%p cert_der_len=%u "
             "out_cert_id_ptr=%p out_canonical_id_ptr=%p out_standard_id_ptr=%p out_key_id_ptr=%p",
             static_cast<void *>(session), static_cast<uint32_t>(flags), activate, Printable(user), Printable(domain),
             static_cast<const void *>(der), der_len, static_cast<void *>(cert_id), static_cast<void *>(canonical_id),
             static_cast<void *>(standard_id), static_cast<void *>(key_id));
  // `flags` picks which of the three operation codes of the import goes out; the body is the same
  // for each of them.
  Request req(SpbFamilyOp(flags, Op::kSpbImportCert, Op::kSpbImportCertCip, Op::kSpbImportCertAlt));
  // The order and the widths are the message layout: the activate byte, the user in 17 bytes, the
  // domain in 50, then the DER. DSPBImportCertificate checks both text lengths before it gets
  // here.
  req.body.U8(activate).TextField(user, 17).TextField(domain, kNameField).Bytes(der, der_len);
  req.fail_msg = "Can't execute operation.";
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  // The reply size decides the result: 27 bytes is an invalid response, 28 to 199 bytes gives
  // D_NOT_IMPLEMENTED, and from 200 bytes on the names are read. The smaller limit has to be
  // tested first, or a 27-byte reply would fall into the second case.
  if (rv == 0 && reply.size() < 28) {
    rv = D_INVALID_RESPONSE;
    QLOG_ERROR(session, "Can't execute operation. Invalid size.", rv, "reply_len=%u", reply.size());
  } else if (rv == 0 && reply.size() < kImportReplyNames) {
    rv = D_NOT_IMPLEMENTED;
    QLOG_ERROR(session, "Can't execute operation.", rv, "reply_len=%u", reply.size());
  } else if (rv == 0) {
    ByteReader in = reply.Reader();
    // The names lie one after another in 50-byte fields, so the order of this list is the order of
    // the reply.
    for (char *out : {cert_id, canonical_id, standard_id, key_id}) {
      in.CopyTo(out, kNameField);
      // A field with no NUL among its 50 bytes loses its last character here instead of running on
      // when it is printed.
      out[kNameField - 1] = '\0';
    }
  }
  QLOG_EXIT(session, rv);
  return rv;
}

// Asks the HSM to tie the map named `ispb` to a key and a certificate. `key_id` may be null, as
// DSPBSetISPBMap lets it through; the other two have been checked there for null and length.
int32_t Mod_Spb_New_Search_Map(SESSION_CTX *session, int32_t flags, const char *ispb, const char *key_id,
                               const char *cert_id) {
  QLOG_ENTRY(session, "session_ptr=%p aap_code=%u ispb=\"%s\" key_id=\"%s\" cert_id=\"%s\"",
             static_cast<void *>(session), static_cast<uint32_t>(flags), Printable(ispb), Printable(key_id),
             Printable(cert_id));
  Request req(SpbFamilyOp(flags, Op::kSpbMap, Op::kSpbMapCip, Op::kSpbMapAlt));
  req.body.TextField(ispb, kNameField).TextField(key_id, kNameField).TextField(cert_id, kNameField);
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  // The reply carries no data to return, so a call that went through is still checked for the
  // HSM's own OK.
  if (rv == 0) rv = CheckOkReply(session, reply);
  QLOG_EXIT(session, rv);
  return rv;
}

// A name of at most 49 characters: D_INVALID_DATA_LENGTH (logged with `what`) otherwise.
int32_t CheckNameLen(const SESSION_CTX *session, const char *name, const char *what, const char *field) {
  // The scan stops after 50 characters, so a much longer or unterminated name is not read to its
  // end. A 60-character name is therefore logged with a length of 50.
  const size_t n = strnlen(name, kSpbMaxNameLen + 1);
  if (n <= kSpbMaxNameLen) return 0;
  QLOG_ERROR(session, what, D_INVALID_DATA_LENGTH, "%s_len=%zu max_%s_len=%zu", field, n, field, kSpbMaxNameLen);
  return D_INVALID_DATA_LENGTH;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

// Generates an RSA 2048 key in the HSM under a name built from the participant's identifier and
// the current time. The name goes back through `private_key_name`, which needs room for up to 50
// bytes.
extern "C" DAPI int32_t DSPBGenerateKey(HSESSIONCTX session, const char *id, char *private_key_name, uint32_t key_param,
                                        uint32_t param) {
  // `private_key_name` is an output that holds nothing yet, so the entry line shows only whether
  // it was given.
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p id=\"%s\" private_key_name=\"%s\" key_param=%u param=%u",
                    static_cast<void *>(session), Printable(id), private_key_name ? "..." : "NULL", key_param, param);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, id && private_key_name); rv != 0) return scope.Exit(rv);
  SPB_ID_PARSE parsed;
  if (int32_t rv = ParseOrLog(id, &parsed); rv != 0) return scope.Exit(rv);
  // The name is built from the ISPB code, which a CA@SN identifier leaves empty.
  if (parsed.kind != kSpbKindIspb) {
    QLOG_ERROR(session, "Error. Only accept IDs in the format ISPB@DOMAIN.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  char name[kNameField];
  // Type 1 gives the 'k' names of private keys.
  BuildSpbObjectName(parsed.user, parsed.ispb, parsed.domain, 1, name);
  // The caller gets the name before the key is generated, so a filled buffer does not mean that
  // the key exists; only a result of 0 does.
  memcpy(private_key_name, name, strlen(name) + 1);
  HKEYCTX key = nullptr;
  int32_t rv = DGenerateKey(session, name, ALG_RSA_2048, key_param | kSpbKeyAttribute, &key);
  if (rv == 0) DDestroyKey(&key, 0);  // the key stays in the HSM; only the handle goes
  return scope.Exit(rv);
}

// A plain pass-through: session checks, parameter checks and logging are left to
// DGeneratePKCS10CSR, and its result is returned as it is.
extern "C" DAPI int32_t DSPBGenerateCSR(HSESSIONCTX session, const char *key_id, uint8_t version, const char *dn,
                                        uint32_t out_type, uint32_t *out_len, uint8_t **out, uint32_t param) {
  return DGeneratePKCS10CSR(session, key_id, version, dn, out_type, out_len, out, param);
}

// Imports a certificate for a participant in two steps, conversion to DER and then the HSM
// request. `user_id` and `domain` may be null; the names that the HSM assigns are only logged, not
// returned.
extern "C" DAPI int32_t DSPBImportCertificate(HSESSIONCTX session, uint8_t activate, const char *user_id,
                                              const uint8_t *certificate, uint32_t certificate_len, const char *domain,
                                              int32_t param) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p activate=%u user_id=\"%s\" certificate_ptr=%p certificate_len=%u domain=\"%s\" "
                    "param=%u",
                    static_cast<void *>(session), activate, Printable(user_id), static_cast<const void *>(certificate),
                    certificate_len, Printable(domain), static_cast<uint32_t>(param));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, certificate != nullptr); rv != 0) return scope.Exit(rv);
  // The request has fixed-width fields for both texts, so longer ones are refused here. Each
  // strnlen looks one character past its limit, just enough to tell too long from exactly full.
  if ((user_id && strnlen(user_id, kSpbMaxUserLen + 1) > kSpbMaxUserLen) ||
      (domain && strnlen(domain, kSpbMaxNameLen + 1) > kSpbMaxNameLen)) {
    QLOG_ERROR(session, "Invalid user or domain length.", D_INVALID_DATA_LENGTH, nullptr);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  uint8_t *der = nullptr;
  uint32_t der_len = 0;
  // The HSM request takes DER, so the caller's encoding is converted first. The new buffer is this
  // function's to free.
  int32_t rv = DCertEncodingConvert(certificate, certificate_len, CERT_OUT_DER, &der, &der_len, 0);
  if (rv != 0) {
    QLOG_ERROR(session, "Error converting certificate.", rv, nullptr);
    return scope.Exit(rv);
  }
  char cert_id[kNameField], canonical_id[kNameField], standard_id[kNameField], key_id[kNameField];
  rv = Mod_Spb_Import_Cert(session, param, activate, user_id, domain, der, der_len, cert_id, canonical_id, standard_id,
                           key_id);
  // The four names are uninitialised unless the import succeeded, which is why they are logged in
  // the success branch alone.
  if (rv != 0) QLOG_ERROR(session, "Error importing certificate.", rv, nullptr);
  else QLOG_DEBUG(session, "Certificate imported.", "cert_id=\"%s\" canonical_id=\"%s\" standard_id=\"%s\" key_id=\"%s\"",
                  cert_id, canonical_id, standard_id, key_id);
  // Reached after a failed import as well, so the converted copy is released on both paths.
  DFree(der);
  return scope.Exit(rv);
}

// Points a participant's map at a key and a certificate. The key is optional, and a null `key_id`
// skips its length check and is passed on as null.
extern "C" DAPI int32_t DSPBSetISPBMap(HSESSIONCTX session, const char *ispb, const char *key_id, const char *cert_id,
                                       int32_t param) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p ispb=\"%s\" key_id=\"%s\" cert_id=\"%s\" param=%u",
                    static_cast<void *>(session), Printable(ispb), Printable(key_id), Printable(cert_id),
                    static_cast<uint32_t>(param));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, ispb && cert_id); rv != 0) return scope.Exit(rv);
  if (key_id) {
    if (int32_t rv = CheckNameLen(session, key_id, "Invalid KeyId name length.", "key_id"); rv != 0) return scope.Exit(rv);
  }
  if (int32_t rv = CheckNameLen(session, ispb, "Invalid ISPB id length.", "ispb_id"); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNameLen(session, cert_id, "Invalid cert id name length.", "cert_id"); rv != 0) {
    return scope.Exit(rv);
  }
  return scope.Exit(Mod_Spb_New_Search_Map(session, param, ispb, key_id, cert_id));
}

// Makes the certificate named by a CA@SN identifier the active one of its participant. The
// identifier leads to the certificate's own map, the map to the key and certificate names, and the
// certificate read from the HSM to the ISPB code; a second map under that code is then set to the
// same two names.
extern "C" DAPI int32_t DSPBActivateCertificate(HSESSIONCTX session, const char *cert_id, const char *domain,
                                                int32_t param) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p cert_id=\"%s\" domain=\"%s\" param=%u",
                    static_cast<void *>(session), Printable(cert_id), Printable(domain), static_cast<uint32_t>(param));
  // There is no separate null check for `cert_id`, because ParseSPBId rejects a null identifier.
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  SPB_ID_PARSE parsed;
  if (int32_t rv = ParseOrLog(cert_id, &parsed); rv != 0) return scope.Exit(rv);
  // An ISPB identifier names the map that this call is about to set, not a certificate to start
  // from.
  if (parsed.kind != kSpbKindCaSn) {
    QLOG_ERROR(session, "Error. Only accept IDs in the format CA@SN.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  if (domain && strnlen(domain, kSpbMaxNameLen + 1) > kSpbMaxNameLen) {
    QLOG_ERROR(session, "Invalid domain length.", D_INVALID_DATA_LENGTH, nullptr);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  MAP_VALUE_EX map;
  if (int32_t rv = ReadMap(session, parsed, &map); rv != 0) return scope.Exit(rv);
  // An empty user becomes null, which the name helpers below take as no prefix.
  const char *user = parsed.user[0] ? parsed.user : nullptr;
  char cert_name[kNameField], key_name[kNameField];
  // In the map, id2 names the certificate and id1 the key. With user "op1", a stored "c_x" becomes
  // "op1/c_x", while a stored "op1/c_x" stays as it is.
  JoinUserPrefix(user, map.id2, cert_name);
  JoinUserPrefix(user, map.id1, key_name);
  uint8_t *bytes = nullptr;
  uint32_t len = 0;
  int32_t rv = Mod_Core_Obj_Exp(session, Op::kObjectRead, cert_name, &bytes, &len, false);
  if (rv != 0) {
    QLOG_ERROR(session, "Error recovering Certificate.", rv, nullptr);
    return scope.Exit(rv);
  }
  // The decoded certificate keeps nothing of `bytes`, so the buffer can go on the next line,
  // before the result is tested.
  std::unique_ptr<X509, X509Free> cert(DecodeDer(bytes, len));
  DFree(bytes);
  if (!cert) {
    QLOG_ERROR(session, "Error decoding certificate.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  // GetCertSPBId sets this together with the code. It alone decides on SPB_FLAG_CIP below: the
  // mask first drops the top two bits of the caller's `param`.
  int32_t kind = 0;
  const std::string ispb = GetCertSPBId(cert.get(), &kind);
  if (ispb.empty()) {
    QLOG_ERROR(session, "Error recovering certificate ISPB.", D_CERTIFICATE_PARSE_FAILED, nullptr);
    return scope.Exit(D_CERTIFICATE_PARSE_FAILED);
  }
  // SetActivationFlag: certificates of the eight-digit form use the CIP family.
  const int32_t flags = static_cast<int32_t>((static_cast<uint32_t>(param) & 0x3FFFFFFFu) |
                                             (kind == kSpbKindCaSn ? SPB_FLAG_CIP : 0u));
  // With user "op1", code 12345678 and domain "SPB" the map is "op1/12345678@SPB"; with neither
  // user nor domain it is just "12345678".
  char map_id[kNameField];
  BuildSpbObjectId(user, ispb.c_str(), domain, map_id);
  // A map without a key leaves `key_name` empty, and that is passed as null, the form in which
  // DSPBSetISPBMap takes a missing key.
  rv = DSPBSetISPBMap(session, map_id, key_name[0] ? key_name : nullptr, cert_name, flags);
  if (rv != 0) QLOG_ERROR(session, "Error generating Active certificate MAP.", rv, "map_id=\"%s\"", map_id);
  return scope.Exit(rv);
}

// Reads the certificate that an identifier's map points at. On success the buffer belongs to the
// caller, to be released with DFree.
extern "C" DAPI int32_t DSPBGetCertificate(HSESSIONCTX session, const char *cert_id, uint8_t **certificate,
                                           uint32_t *certificate_len, uint32_t param) {
  // This entry line runs before the null check below, so the length is read only if its pointer is
  // set.
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p cert_id=\"%s\" certificate_ptr=%p certificate_len=%u param=%u",
                    static_cast<void *>(session), Printable(cert_id), static_cast<void *>(certificate),
                    certificate_len ? *certificate_len : 0, param);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, certificate && certificate_len); rv != 0) return scope.Exit(rv);
  SPB_ID_PARSE parsed;
  if (int32_t rv = ParseOrLog(cert_id, &parsed); rv != 0) return scope.Exit(rv);
  MAP_VALUE_EX map;
  if (int32_t rv = ReadMap(session, parsed, &map); rv != 0) return scope.Exit(rv);
  int32_t rv = Mod_Core_Obj_Exp(session, Op::kObjectRead, map.id2, certificate, certificate_len, false);
  // What came back is checked to be a certificate before the caller sees success. If it is not,
  // the buffer is freed and both outputs are reset, so the caller is not left with a pointer to
  // freed memory.
  if (rv == 0 && (rv = CheckReplyDer(session, DerKind::kCertificate, *certificate, *certificate_len)) != 0) {
    DFree(*certificate);
    *certificate = nullptr;
    *certificate_len = 0;
  }
  if (rv != 0) QLOG_ERROR(session, "Error recovering Certificate.", rv, nullptr);
  return scope.Exit(rv);
}

// Returns the map itself. `ext_map` is cleared once the identifier has parsed, so a null session
// or a bad identifier leaves it untouched, while a failed read does not.
extern "C" DAPI int32_t DSPBMapInfo(HSESSIONCTX session, const char *cert_id, MAP_VALUE_EX *ext_map, uint32_t param) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p cert_id=\"%s\" ext_map_ptr=%p param=%u",
                    static_cast<void *>(session), Printable(cert_id), static_cast<void *>(ext_map), param);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, ext_map != nullptr); rv != 0) return scope.Exit(rv);
  SPB_ID_PARSE parsed;
  if (int32_t rv = ParseOrLog(cert_id, &parsed); rv != 0) return scope.Exit(rv);
  return scope.Exit(ReadMap(session, parsed, ext_map));
}

// Imports the key and the certificate of a PKCS #12 file. The ISPB code is taken from the
// certificate, not from the caller, and names the key; the key goes in first, then the certificate
// through DSPBImportCertificate.
extern "C" DAPI int32_t DSPBImportPKCS12(HSESSIONCTX session, uint8_t activate, const char *user_id,
                                         const char *pkcs12_file_path, const char *password, const char *domain,
                                         uint32_t key_attributes) {
  // The password is left out of the entry line on purpose: nothing here may write it to the log.
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p activate=%d user_id=\"%s\" pkcs12_file_path=\"%s\" domain=\"%s\" key_attributes=%u",
                    static_cast<void *>(session), activate, Printable(user_id), Printable(pkcs12_file_path),
                    Printable(domain), key_attributes);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, pkcs12_file_path != nullptr); rv != 0) return scope.Exit(rv);
  uint8_t *key = nullptr, *cert = nullptr;
  uint32_t key_len = 0, key_alg = 0, cert_len = 0;
  int32_t rv = Pkcs12ToHSM(pkcs12_file_path, password, &key, &key_len, &key_alg, &cert, &cert_len);
  if (rv != 0) {
    QLOG_ERROR(session, "Error decoding PKCS#12 file.", rv, nullptr);
    return scope.Exit(rv);
  }
  // A certificate that does not decode gives a null pointer and then an empty code, so it ends in
  // the same error as one that names no participant. Both are caught before the HSM is changed.
  std::unique_ptr<X509, X509Free> x509(DecodeDer(cert, cert_len));
  int32_t kind = 0;
  const std::string ispb = x509 ? GetCertSPBId(x509.get(), &kind) : std::string();
  if (ispb.empty()) {
    rv = D_CERTIFICATE_PARSE_FAILED;
    QLOG_ERROR(session, "Error decoding PKCS#12 file.", rv, nullptr);
  }
  if (rv == 0) {
    char name[kNameField];
    BuildSpbObjectName(user_id, ispb.c_str(), domain, 1, name);
    HKEYCTX handle = nullptr;
    // The SPB attribute is added to whatever the caller asked for, as in DSPBGenerateKey.
    rv = DImportKey(session, name, nullptr, PRIVATEKEY_BLOB, key_alg, key_attributes | kSpbKeyAttribute, key, key_len,
                    &handle);
    if (rv != 0) {
      QLOG_ERROR(session, "Failed to import key.", rv, nullptr);
    } else {
      // Only the handle is dropped, and before the next request; the key stays in the HSM.
      DDestroyKey(&handle, 0);
      // The certificate's kind selects the CIP family, as in DSPBActivateCertificate. If this step
      // fails its code is returned, but the key imported above is not removed.
      rv = DSPBImportCertificate(session, activate, user_id, cert, cert_len, domain,
                                 kind == kSpbKindCaSn ? static_cast<int32_t>(SPB_FLAG_CIP) : 0);
      if (rv != 0) QLOG_ERROR(session, "Failed to import certificate.", rv, nullptr);
    }
  }
  // Failures after the file was decoded set `rv` and fall through instead of returning, so that
  // both buffers are released here.
  DFree(key);
  DFree(cert);
  return scope.Exit(rv);
}

// Looks up the identifier's map and lets DExportPKCS12 build the file from the key (id1) and the
// certificate (id2) it names. The password and the output pointers are passed on unchecked by this
// function, and the password is not logged.
extern "C" DAPI int32_t DSPBExportPKCS12(HSESSIONCTX session, const char *password, const char *ispb,
                                         const char *reserved, uint8_t **pkcs12, uint32_t *pkcs12_len,
                                         uint32_t reserved_num) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p ispb=\"%s\" reserved=\"%s\" pkcs12_ptr=%p pkcs12_len_ptr=%p reserved_num=%u",
                    static_cast<void *>(session), Printable(ispb), Printable(reserved), static_cast<void *>(pkcs12),
                    static_cast<void *>(pkcs12_len), reserved_num);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  SPB_ID_PARSE parsed;
  if (int32_t rv = ParseOrLog(ispb, &parsed); rv != 0) return scope.Exit(rv);
  MAP_VALUE_EX map;
  if (int32_t rv = ReadMap(session, parsed, &map); rv != 0) return scope.Exit(rv);
  int32_t rv = DExportPKCS12(session, password, map.id1, map.id2, reserved, pkcs12, pkcs12_len, reserved_num);
  if (rv != 0) QLOG_ERROR(session, "Error exporting PKCS#12 cert/privkey.", rv, nullptr);
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DSPBGetCertificateList(HSESSIONCTX session, const char *id, void *callback, void *context,
                                               uint32_t reserved, uint32_t param) {
  (void)session, (void)id, (void)callback, (void)context, (void)reserved, (void)param;
  return 0;
}
