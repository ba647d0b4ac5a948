// Computed attributes and whole-template reads.
#include "computed.h"

#include "attributes.h"
#include "log.h"
#include "provider.h"
#include "qelvo_common/ossl_ptr.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

namespace qelvop11 {
namespace {

constexpr const char *kTag = "GetNonNativeP11Attributes";

int32_t AppendPiece(const uint8_t *data, int32_t count, void *context, int32_t) {
  auto *out = static_cast<std::vector<uint8_t> *>(context);
  if (count > 0) out->insert(out->end(), data, data + count);
  return 0;
}

// Orders the failures of a template's entries: the one C_GetAttributeValue answers.
int Weight(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return 0;
    case CKR_BUFFER_TOO_SMALL: return 1;
    case CKR_ATTRIBUTE_TYPE_INVALID: return 2;
    case CKR_ATTRIBUTE_SENSITIVE: return 3;
    default: return 4;
  }
}

bool IsCertificate(const P11Object &o) { return o.kind == HandleKind::kCertificate; }

// The private parts of a key pair: they never leave the HSM.
bool IsPrivateComponent(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

std::optional<CK_KEY_TYPE> KeyType(const P11Object &o) {
  std::lock_guard lock(o.mutex);
  std::optional<uint32_t> type = MetaNumber(o.meta.get(), OBJ_META_CKA_KEY_TYPE);
  if (!type) return std::nullopt;
  return *type;
}

// The DER of a certificate object, parsed.
qelvo::ossl::X509Ptr Certificate(const std::vector<uint8_t> &der) {
  const unsigned char *p = der.data();
  qelvo::ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return cert;
}

CK_RV DateOf(const ASN1_TIME *time, CK_ATTRIBUTE &attribute) {
  struct tm tm {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return Unavailable(attribute, CKR_GENERAL_ERROR);
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return PutAttributeValue(attribute, text, 8);
}

// The EC point of a key pair or public key as a DER OCTET STRING, from its public key: a key pair's own
// bytes, which hold the private key, never leave the HSM for it.
CK_RV EcPoint(P11Session &session, CK_OBJECT_HANDLE handle, P11Object &object, CK_ATTRIBUTE &attribute) {
  std::vector<uint8_t> der;
  if (int32_t code = PublicKeyDer(session, handle, object, &der); code != 0) {
    LogLibError(kTag, code, "Failed to export public key.");
    return Unavailable(attribute, code < 0 ? CKR_DEVICE_REMOVED : CKR_GENERAL_ERROR);
  }
  const uint32_t len = static_cast<uint32_t>(der.size());
  const unsigned char *p = der.data();
  qelvo::ossl::PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(len)));
  size_t point_len = 0;
  if (!pkey || EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                               &point_len) != 1) {
    return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  std::vector<uint8_t> point(point_len);
  EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                  &point_len);
  ASN1_OCTET_STRING *octets = ASN1_OCTET_STRING_new();
  unsigned char *encoded = nullptr;
  int encoded_len = -1;
  if (octets != nullptr && ASN1_OCTET_STRING_set(octets, point.data(), static_cast<int>(point_len)) == 1) {
    encoded_len = i2d_ASN1_OCTET_STRING(octets, &encoded);
  }
  ASN1_OCTET_STRING_free(octets);
  if (encoded_len < 0) return Unavailable(attribute, CKR_HOST_MEMORY);
  CK_RV rv = PutAttributeValue(attribute, encoded, static_cast<size_t>(encoded_len));
  OPENSSL_free(encoded);
  return rv;
}

}  // namespace

bool IsComputedAttribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_VALUE_LEN:
    case CKA_VALUE:
    case CKA_EC_POINT:
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_CHECK_VALUE:
    case CKA_URL:
    case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
    case CKA_HASH_OF_ISSUER_PUBLIC_KEY:
      return true;
    default:
      return false;
  }
}

int32_t PublicKeyDer(P11Session &session, CK_OBJECT_HANDLE handle, P11Object &object, std::vector<uint8_t> *der) {
  if (object.kind == HandleKind::kPublicKey && !object.public_view) return ReadObjectValue(session, object, der);
  int32_t code = 0;
  HKEYCTX key = SessionKey(session, handle, object.name, &code);
  if (key == nullptr) return code;
  der->resize(4096);
  uint32_t len = static_cast<uint32_t>(der->size());
  code = DExportKey(key, nullptr, PUBLICKEY_BLOB, 0, der->data(), &len);
  if (code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSessionAndBindKey(session, key) == 0) {
    len = static_cast<uint32_t>(der->size());
    code = DExportKey(key, nullptr, PUBLICKEY_BLOB, 0, der->data(), &len);
  }
  der->resize(code == 0 ? len : 0);
  return code;
}

int32_t ReadObjectValue(P11Session &session, P11Object &object, std::vector<uint8_t> *value) {
  {
    std::lock_guard lock(object.mutex);
    if (object.value) {
      *value = *object.value;
      return 0;
    }
  }
  if (session.hsm == nullptr) return D_INVALID_CONTEXT;
  std::vector<uint8_t> bytes;
  int32_t code = DReadFile(session.hsm, object.name.c_str(), AppendPiece, &bytes);
  if (code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSession(session) == 0) {
    bytes.clear();
    code = DReadFile(session.hsm, object.name.c_str(), AppendPiece, &bytes);
  }
  if (code != 0) return code;
  Log(kLogTrace, kTag, "key name: '%s' len: %d", object.name.c_str(), static_cast<int>(bytes.size()));
  std::lock_guard lock(object.mutex);
  object.value = bytes;
  *value = std::move(bytes);
  return 0;
}

namespace {

CK_RV Compute(CK_SESSION_HANDLE session_handle, P11Session &session, CK_OBJECT_HANDLE handle, P11Object &object,
              CK_ATTRIBUTE &attribute, const char *tag) {
  switch (attribute.type) {
    case CKA_ALWAYS_AUTHENTICATE: {
      const CK_BBOOL no = CK_FALSE;
      return PutAttributeValue(attribute, &no, sizeof no);
    }
    case CKA_VALUE_LEN: {
      if (!IsKeyKind(object.kind)) return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
      std::optional<uint32_t> length;
      {
        std::lock_guard lock(object.mutex);
        length = MetaNumber(object.meta.get(), OBJ_META_HSM_OBJ_LEN);
      }
      if (!length) return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
      const CK_ULONG value = *length;
      return PutAttributeValue(attribute, &value, sizeof value);
    }
    case CKA_VALUE: {
      // Key values never leave the HSM (an RSA private key has its values under other names); a public
      // half shares its HSM object with the private key.
      if (object.kind == HandleKind::kPrivateKey && KeyType(object) == CKK_RSA) {
        return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
      }
      if (object.kind == HandleKind::kSecretKey || object.kind == HandleKind::kPrivateKey) {
        return Unavailable(attribute, CKR_ATTRIBUTE_SENSITIVE);
      }
      if (object.public_view) return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
      std::vector<uint8_t> bytes;
      if (int32_t code = ReadObjectValue(session, object, &bytes); code != 0) {
        LogLibError(tag, code, "Failed to read object %s.", object.name.c_str());
        return Unavailable(attribute, code < 0 ? CKR_DEVICE_REMOVED : CKR_GENERAL_ERROR);
      }
      return PutAttributeValue(attribute, bytes.data(), bytes.size());
    }
    case CKA_EC_POINT: {
      if (object.kind != HandleKind::kPublicKey && object.kind != HandleKind::kPrivateKey) {
        return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
      }
      std::optional<CK_KEY_TYPE> type = KeyType(object);
      if (type != CKK_EC) return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
      return EcPoint(session, handle, object, attribute);
    }
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_CHECK_VALUE: {
      if (!IsCertificate(object)) {
        if (attribute.type == CKA_CHECK_VALUE) {
          Log(kLogTrace, tag, "Not a Certificate object len: %lu", CK_UNAVAILABLE_INFORMATION);
          return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
        }
        Log(kLogTrace, tag, "Not a Certificate object len: %d", 0);
        return PutAttributeValue(attribute, nullptr, 0);  // objects without dates: an empty date
      }
      if (attribute.pValue == nullptr) {
        attribute.ulValueLen = attribute.type == CKA_CHECK_VALUE ? 3 : 8;
        return CKR_OK;
      }
      std::vector<uint8_t> der;
      if (int32_t code = ReadObjectValue(session, object, &der); code != 0) {
        Log(kLogError, tag, "Failed to read certificate blob. Error: %d hSession: %lu  hObject: %lu target: %s",
            static_cast<int>(code), session_handle, handle, object.name.c_str());
        return Unavailable(attribute, code < 0 ? CKR_DEVICE_REMOVED : CKR_GENERAL_ERROR);
      }
      if (attribute.type == CKA_CHECK_VALUE) {
        uint8_t digest[20];
        EVP_Digest(der.data(), der.size(), digest, nullptr, EVP_sha1(), nullptr);
        return PutAttributeValue(attribute, digest, 3);
      }
      qelvo::ossl::X509Ptr cert = Certificate(der);
      if (!cert) return Unavailable(attribute, CKR_GENERAL_ERROR);
      return DateOf(attribute.type == CKA_START_DATE ? X509_get0_notBefore(cert.get()) : X509_get0_notAfter(cert.get()),
                    attribute);
    }
    case CKA_URL:
    case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
    case CKA_HASH_OF_ISSUER_PUBLIC_KEY:
      return PutAttributeValue(attribute, nullptr, 0);
    default:
      return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
  }
}

// The answers a template entry may get that are the standard's, not a fault.
bool StandardAnswer(CK_RV rv) {
  return rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_BUFFER_TOO_SMALL;
}

}  // namespace

CK_RV GetComputedAttribute(CK_SESSION_HANDLE session_handle, P11Session &session, CK_OBJECT_HANDLE handle,
                           P11Object &object, CK_ATTRIBUTE &attribute) {
  LogEntry(kTag, "Session: %lu Object:%lu Type: %d pTemplate: %p", session_handle, handle, static_cast<int>(object.kind),
           static_cast<void *>(&attribute));
  Log(kLogTrace, kTag, "Attribute [type: %lu  len: %lu  pointer: %p] ", attribute.type, attribute.ulValueLen,
      attribute.pValue);
  // Each computed attribute has a getter of its own name in the log.
  const std::string getter = std::string("GetAttributeValue_") + GetP11AttributeName(attribute.type);
  const bool fixed_empty = attribute.type == CKA_URL || attribute.type == CKA_HASH_OF_SUBJECT_PUBLIC_KEY ||
                           attribute.type == CKA_HASH_OF_ISSUER_PUBLIC_KEY;
  if (fixed_empty) {
    LogEntry(getter.c_str(), "hSession: %lu  hObject: %lu  Attribute len:%lu", session_handle, handle,
             attribute.ulValueLen);
  } else {
    LogEntry(getter.c_str(), "hSession: %lu  hObject: %lu", session_handle, handle);
  }
  const CK_RV rv = Compute(session_handle, session, handle, object, attribute, getter.c_str());
  LogResult(getter.c_str(), "%d", static_cast<int>(rv));
  Log(kLogTrace, kTag, "Return : %d (expected)", static_cast<int>(rv));
  return rv;
}

CK_RV GetP11Attributes(CK_SESSION_HANDLE session_handle, P11Session &session, CK_OBJECT_HANDLE handle,
                       P11Object &object, std::span<CK_ATTRIBUTE> attributes) {
  constexpr const char *kListTag = "GetP11Attributes";
  LogEntry(kListTag, "Template: %p Count: %lu object: %lu Type: %d", static_cast<void *>(attributes.data()),
           static_cast<unsigned long>(attributes.size()), handle, static_cast<int>(object.kind));
  CK_RV result = CKR_OK;
  for (CK_ATTRIBUTE &a : attributes) {
    Log(kLogTrace, kListTag, "Template type: %s (%lu)  len: %lu  pointer: %p", GetP11AttributeName(a.type), a.type,
        a.ulValueLen, a.pValue);
    CK_RV rv = CKR_OK;
    const bool computed = IsComputedAttribute(a.type);
    if (IsPrivateComponent(a.type)) {
      // A private key answers that it holds them and will not give them; other objects have none.
      const bool held = object.kind == HandleKind::kPrivateKey && !object.public_view;
      rv = Unavailable(a, held ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID);
    } else if (computed) {
      rv = GetComputedAttribute(session_handle, session, handle, object, a);
    } else if (a.type == CKA_TOKEN) {
      // Session objects the provider made are what the application asked for, whatever the HSM keeps.
      const CK_BBOOL token = object.token ? CK_TRUE : CK_FALSE;
      rv = PutAttributeValue(a, &token, sizeof token);
    } else {
      std::lock_guard lock(object.mutex);
      rv = GetHSMObjMetadata2P11Attr(object.meta.get(), a);
    }
    if (rv == CKR_OK) {
      LogDebugAttribute(a);
      Log(kLogTrace, kListTag, "Found Attribute (metadata). Template type: %s (%lu)  len: %lu  pointer: %p",
          GetP11AttributeName(a.type), a.type, a.ulValueLen, a.pValue);
    } else {
      // An attribute the object does not have (or will not give) is an answer; anything else a fault.
      Log(StandardAnswer(rv) ? kLogTrace : kLogError, kListTag,
          computed ? "Failed to recover attribute (non native). Template type: %s (%lu)  len: %lu  pointer: %p"
                   : "Failed to recover attribute (metadata). Template type: %s (%lu)  len: %lu  pointer: %p",
          GetP11AttributeName(a.type), a.type, a.ulValueLen, a.pValue);
    }
    if (Weight(rv) > Weight(result)) result = rv;
  }
  return result;
}

}  // namespace qelvop11
