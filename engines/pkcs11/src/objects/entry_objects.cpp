// The object functions: create, copy, destroy, size, read and change attributes.
#include "attributes.h"
#include "computed.h"
#include "entry.h"
#include "mofn.h"
#include "named.h"
#include "object.h"
#include "objects_internal.h"
#include "templates.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstdio>

#include "qelvo_common/alg.h"
#include "qelvo_common/ossl_ptr.h"

using namespace qelvop11;

namespace {

// Error codes that blame the key bytes or the algorithm become CKR_ATTRIBUTE_VALUE_INVALID here,
// so the application learns that its template is at fault. Other codes keep the general mapping.
// Only the write or import step of CreateObject uses this; its later metadata step calls
// RvFromLibraryCode directly.
CK_RV RvOfCreation(int32_t code) {
  switch (code) {
    case 0: return CKR_OK;
    case D_BAD_DATA:
    case D_INVALID_KEY:
    case D_INVALID_DATA_LENGTH:
    case D_INVALID_KEY_ALG:
      return CKR_ATTRIBUTE_VALUE_INVALID;
    default:
      return RvFromLibraryCode(code);
  }
}

// The SubjectPublicKeyInfo of an EC public key given by its curve (DER parameters) and point (a DER
// OCTET STRING, or the bare point some applications send).
std::vector<uint8_t> EcPublicKeyInfo(std::span<const uint8_t> params, std::span<const uint8_t> point) {
  // The point is taken as bare until the DER parse below proves that it is wrapped.
  std::vector<uint8_t> bare(point.begin(), point.end());
  const unsigned char *p = point.data();
  if (ASN1_OCTET_STRING *octets = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point.size()));
      octets != nullptr) {
    // An uncompressed bare point starts with byte 04, which is also the OCTET STRING tag, so a
    // successful parse alone proves nothing. The content is taken only when the parse used up the
    // whole input. A wrapped P-256 point is 04 41 followed by 65 bytes, 67 in all, and is
    // unwrapped. A bare 65-byte point whose second byte is 20 parses as 34 bytes, leaves a rest,
    // and stays as it came.
    if (p == point.data() + point.size()) bare.assign(octets->data, octets->data + octets->length);
    ASN1_OCTET_STRING_free(octets);
  }
  const unsigned char *q = params.data();
  // Only a curve named by its object identifier gets through. Parameters spelled out as a SEQUENCE
  // fail this parse and give an empty result, which CreateObject reports as
  // CKR_ATTRIBUTE_VALUE_INVALID.
  ASN1_OBJECT *oid = d2i_ASN1_OBJECT(nullptr, &q, static_cast<long>(params.size()));
  if (oid == nullptr) return {};
  char curve[80];
  const int nid = OBJ_obj2nid(oid);
  ASN1_OBJECT_free(oid);
  if (nid == NID_undef || OBJ_nid2sn(nid) == nullptr) return {};
  // OpenSSL takes the group by name, so the identifier goes through its short name: the P-256
  // identifier gives "prime256v1".
  std::snprintf(curve, sizeof curve, "%s", OBJ_nid2sn(nid));
  qelvo::ossl::Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to curve and bare and copies them only in OSSL_PARAM_BLD_to_param,
  // so both must stay alive and unchanged until then. The length 0 for the name makes OpenSSL
  // measure the string itself.
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, bare.data(), bare.size()) != 1) {
    return {};
  }
  qelvo::ossl::Ptr<OSSL_PARAM, OSSL_PARAM_free> params_list(OSSL_PARAM_BLD_to_param(build.get()));
  qelvo::ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY *made = nullptr;
  if (!params_list || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params_list.get()) != 1) {
    return {};
  }
  qelvo::ossl::PkeyPtr key(made);
  unsigned char *der = nullptr;
  // With der null on entry, i2d_PUBKEY allocates the buffer itself; it is copied into the vector
  // and must be released with OPENSSL_free.
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return {};
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The span borrows the application's memory and is valid only during the call. A missing
// attribute, a null pointer and a zero length all come out empty, so a caller that must tell them
// apart has to look at the attribute itself.
std::span<const uint8_t> ValueOf(const CK_ATTRIBUTE *a) {
  if (a == nullptr || a->pValue == nullptr) return {};
  return {static_cast<const uint8_t *>(a->pValue), a->ulValueLen};
}

// Removes an object that was made but could not be given its metadata or a handle.
void RemoveMade(P11Session &session, const std::string &name, HKEYCTX *key) {
  // An open key handle is used to remove the object and close the handle in one step; without one,
  // as for data and certificates, the object is removed by name. A failure is only logged, because
  // the caller is already returning the error that led here.
  int32_t code = *key != nullptr ? DDestroyKey(key, REMOVE_FROM_HSM) : DRemoveObj(session.hsm, name.c_str());
  if (code != 0) LogLibError("C_CreateObject", code, "Failed to remove object %s.", name.c_str());
}

// The order is: parse the template, check it, make the object on the HSM, write its metadata, then
// give it a handle. Failures before the object is made leave nothing behind; failures after it go
// through RemoveMade. *phObject is written only on success, and the caller has already checked
// that phObject is not null.
CK_RV CreateObject(const char *tag, SessionGuard &s, CK_SESSION_HANDLE hSession, std::span<const CK_ATTRIBUTE> attributes,
                   CK_OBJECT_HANDLE_PTR phObject) {
  MetaPtr meta = NewMetadata();
  if (!meta) {
    Log(kLogError, tag, "Failed to create key metadata handle.");
    return CKR_GENERAL_ERROR;
  }
  KeyTemplate t;
  // One pass fills both results: meta, which is later written to the HSM, and t, which steers the
  // checks and the import below.
  if (CK_RV rv = ParseKeyTemplate(attributes, meta.get(), {.mechanism = std::nullopt, .want_value = true, .want_mechanism = true}, t);
      rv != CKR_OK) {
    Log(kLogError, tag, "Failed to parse key attribute list.");
    return rv;
  }
  if (!t.object_class) return CKR_TEMPLATE_INCOMPLETE;
  if (!IsSupportedObjectClass(*t.object_class)) {
    Log(kLogError, tag, "Invalid key object class. Class: %lu", *t.object_class);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // This comes before the mechanism branch, so a private key class is refused even when the
  // template also names a mechanism.
  if (*t.object_class == CKO_PRIVATE_KEY) {
    Log(kLogError, tag, "Invalid CKA_CLASS value or not supported(0x%08x)", static_cast<unsigned>(*t.object_class));
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // A template that names a key generation mechanism asks for a new key, not an import. The
  // original attributes are handed on, and the metadata parsed above is dropped on return.
  if (t.mechanism != nullptr) {
    CK_ULONG mechanism = 0;
    if (TemplateUlong(*t.mechanism, &mechanism) != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!IsKeyGenMechanism(mechanism)) {
      Log(kLogError, tag, "Invalid mechanism. Mechanism: %lu", mechanism);
      return CKR_MECHANISM_INVALID;
    }
    Log(kLogTrace, tag, "Mechanism received. Calling C_GenerateKey.");
    return GenerateSecretKey(s, hSession, mechanism, attributes, phObject);
  }
  // The test stands before the split by class, so data and certificate templates also need a
  // nonzero algorithm from the parser.
  if (t.alg_id == 0) {
    Log(kLogError, tag, "Invalid key algorithm. nAlgId: %d", 0);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // A read-only session may still create session objects; only token objects are refused.
  if (t.token && !s->read_write) return CKR_SESSION_READ_ONLY;

  const CK_OBJECT_CLASS object_class = *t.object_class;
  std::span<const uint8_t> value = ValueOf(t.value);
  // ValueOf turns a null pointer with a nonzero length into an empty span, so that mistake has to
  // be caught here. A null pointer with length 0 passes as an empty value: data and certificates
  // accept it, keys refuse it below.
  if (t.value != nullptr && t.value->pValue == nullptr && t.value->ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (t.value != nullptr && !FitsLibraryLength(t.value->ulValueLen)) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::string name;
  HKEYCTX key = nullptr;
  int32_t code = 0;
  // These are stored as plain bytes and key stays null, so the handle steps below are skipped and
  // any cleanup goes by name.
  if (object_class == CKO_DATA || object_class == CKO_CERTIFICATE) {
    if (t.value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    code = WriteNamedFile(*s, value, &name);
  } else if (object_class == CKO_PUBLIC_KEY) {
    std::vector<uint8_t> der;
    RSA_PUB_KEY_PARTS parts{};
    uint32_t blob_type = PUBLICKEY_BLOB_HSM;
    std::span<const uint8_t> blob = value;
    // A value in the template wins over key parts: both part branches need CKA_VALUE to be absent.
    // An empty CKA_VALUE next to a modulus and exponent therefore ends as CKR_TEMPLATE_INCOMPLETE.
    if (t.value == nullptr && !t.modulus.empty() && !t.exponent.empty()) {
      parts.modulus = const_cast<uint8_t *>(t.modulus.data());
      parts.modulus_len = static_cast<uint32_t>(t.modulus.size());
      parts.exponent = const_cast<uint8_t *>(t.exponent.data());
      parts.exponent_len = static_cast<uint32_t>(t.exponent.size());
      blob_type = PUBLICKEY_RSA_PARTS_HSM;
      // The blob is the structure itself, which holds pointers into t's modulus and exponent. That
      // is why parts and der are declared outside these branches: they must outlive the import
      // call.
      blob = {reinterpret_cast<const uint8_t *>(&parts), sizeof parts};
    } else if (t.value == nullptr && !t.ec_params.empty() && !t.ec_point.empty()) {
      der = EcPublicKeyInfo(t.ec_params, t.ec_point);
      if (der.empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
      blob = der;
    } else if (t.value == nullptr || value.empty()) {
      return CKR_TEMPLATE_INCOMPLETE;
    }
    code = ImportNamedKey(*s, nullptr, blob_type, t.alg_id, t.key_flags, blob, &key, &name);
  } else {  // CKO_SECRET_KEY
    if (t.value == nullptr || value.empty()) return CKR_TEMPLATE_INCOMPLETE;
    // The sum serves as a choice between the families, which relies on at most one term being
    // nonzero. For a 32-byte AES key it is 0 + 32 + 0 = 32, and a 16-byte value is refused. A sum
    // of 0 means no fixed length, and any value that is not empty goes on to the import.
    const uint32_t fixed = qelvo::GetDesKeyLength(t.alg_id) + qelvo::GetAesKeyLength(t.alg_id) +
                           qelvo::GetArc4KeyLength(t.alg_id);
    if (fixed != 0 && fixed != value.size()) {
      Log(kLogError, tag, "Key value of %zu bytes for a key of %u bytes.", value.size(), fixed);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    code = ImportNamedKey(*s, nullptr, PLAINTEXTKEY_BLOB, t.alg_id, t.key_flags, value, &key, &name);
  }
  if (code != 0) return LogLibErrorRv(tag, code, RvOfCreation(code), "Create object failed.");
  // The handle of a token object is let go at once (the object stays); a session object's is kept with
  // it when it owns the object.
  if (key != nullptr && t.token) DDestroyKey(&key, 0);

  // The metadata can be written only now, because it is addressed by the name that the write or
  // import returned. If it fails, the object is removed, so that none stays behind without its
  // attributes.
  code = UpdateKeyMetadata(*s, name, meta);
  if (code != 0) {
    RemoveMade(*s, name, &key);
    return LogLibErrorRv(tag, code, RvFromLibraryCode(code), "Failed to define key metadata.");
  }
  CK_OBJECT_HANDLE handle = 0;
  // This must follow the metadata update, since meta is moved away here. The token flag is passed
  // explicitly because the HSM's metadata does not tell the provider's session objects from token
  // objects; a search passes none.
  if (CK_RV rv = HandleForMetadata(hSession, std::move(meta), false, t.token, &handle); rv != CKR_OK) {
    RemoveMade(*s, name, &key);
    return rv;
  }
  // Handing the key over comes last, so that both failure paths above can still use it to remove
  // the object.
  if (!t.token) KeepOwnedObject(*s, name, &key);
  *phObject = handle;
  Log(kLogTrace, tag, "Object handle: %lu", handle);
  return CKR_OK;
}

// The object of a handle for a function of `tag`; CKR_OBJECT_HANDLE_INVALID when there is none.
CK_RV LookUp(const char *tag, CK_OBJECT_HANDLE handle, std::shared_ptr<P11Object> &out,
             const char *missing = "Could not retrieve object metadata.") {
  // The shared pointer keeps the object alive for the caller even if its handle is released
  // meanwhile.
  out = FindObject(handle);
  if (out) return CKR_OK;
  Log(kLogError, tag, "%s", missing);
  return CKR_OBJECT_HANDLE_INVALID;
}

}  // namespace

extern "C" CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE_PTR phObject) {
  constexpr const char *kTag = "C_CreateObject";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu Template: %p Count: %lu Object: %p", hSession, static_cast<void *>(pTemplate),
             ulCount, static_cast<void *>(phObject));
    MxNUnauthorize(Provider::Get().config.mofn_folder);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    if ((pTemplate == nullptr && ulCount != 0) || phObject == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    return LogReturn(kTag, CreateObject(kTag, s, hSession, {pTemplate, ulCount}, phObject));
  });
}

extern "C" CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  constexpr const char *kTag = "C_CopyObject";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "Session: %lu Object: %lu Template: %p Count: %lu NewObject: %p", hSession, hObject,
             static_cast<void *>(pTemplate), ulCount, static_cast<void *>(phNewObject));
    SessionGuard s;
    // The session is checked first, so a bad session is reported as such before the answer that
    // copying is not supported.
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kAny, s); rv != CKR_OK) return rv;
    return LogReturn(kTag, CKR_FUNCTION_NOT_SUPPORTED);
  });
}

extern "C" CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  constexpr const char *kTag = "C_DestroyObject";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  hObject: %lu", hSession, hObject);
    MxNUnauthorize(Provider::Get().config.mofn_folder);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    std::shared_ptr<P11Object> object;
    if (CK_RV rv = LookUp(kTag, hObject, object, "Key not found!"); rv != CKR_OK) return LogReturn(kTag, rv);
    if (object->token && !s->read_write) return LogReturn(kTag, CKR_SESSION_READ_ONLY);
    if (object->public_view) {
      // The public half is the private key's own HSM object: removing it would remove the private key.
      Log(kLogError, kTag, "The public half of a key pair cannot be destroyed on its own.");
      return LogReturn(kTag, CKR_ACTION_PROHIBITED);
    }
    int32_t code = 0;
    // Objects this session owns are matched by name, not by handle. The iterator is used again for
    // the erase below, so s->owned must not change in between.
    auto owned = std::find_if(s->owned.begin(), s->owned.end(),
                              [&](const OwnedObject &o) { return o.name == object->name; });
    if (owned != s->owned.end()) {
      code = RemoveOwnedObject(*s, *owned);
    } else {
      code = DRemoveObj(s->hsm, object->name.c_str());
      // Only a negative code, treated as a network error, is tried again, and only once, after
      // CheckHsmSession reports a working session. The owned branch above has no second try.
      if (code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSession(*s) == 0) {
        code = DRemoveObj(s->hsm, object->name.c_str());
      }
    }
    // An object that is gone already (another session, another application) is destroyed all the same.
    if (code != 0 && code != D_ERR_CANNOT_OPEN_OBJ) {
      LogLibError(kTag, code, code < 0 ? "Failed to remove key. Network error." : "Failed to remove key.");
      return LogReturn(kTag, RvFromLibraryCode(code));
    }
    // The entry is dropped only after the removal succeeded or the object proved to be gone; after
    // any other failure it stays, and a later call can try again.
    if (owned != s->owned.end()) s->owned.erase(owned);
    ForgetSessionKey(*s, hObject);
    ReleaseObjectHandle(hObject);
    // A private key takes its public half with it.
    if (CK_OBJECT_HANDLE view = Provider::Get().handles.FindIdentity(ObjectIdentity(object->name, true))) {
      ReleaseObjectHandle(view);
    }
    return LogReturn(kTag, CKR_OK);
  });
}

extern "C" CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  constexpr const char *kTag = "C_GetObjectSize";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "Session: %lu Object: %lu Size: %lu", hSession, hObject, pulSize != nullptr ? *pulSize : 0);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    std::shared_ptr<P11Object> object;
    if (CK_RV rv = LookUp(kTag, hObject, object); rv != CKR_OK) return LogReturn(kTag, rv);
    if (pulSize == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    // C_SetAttributeValue replaces object->meta under this same mutex, so reading without it could
    // meet metadata that is being freed.
    std::lock_guard lock(object->mutex);
    // The size comes from the metadata held with the object, not from a new request to the HSM.
    std::optional<uint32_t> size = MetaNumber(object->meta.get(), OBJ_META_HSM_OBJ_LEN);
    if (!size) return LogReturn(kTag, CKR_GENERAL_ERROR);
    *pulSize = *size;
    return LogReturn(kTag, CKR_OK, "Size: %lu", *pulSize);
  });
}

extern "C" CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount) {
  constexpr const char *kTag = "C_GetAttributeValue";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu hObject: %lu   pTemplate: %p   Attribute count: %lu", hSession, hObject,
             static_cast<void *>(pTemplate), ulCount);
    // Reading attributes authorizes here, while create, destroy and set call MxNUnauthorize at the
    // same point, before the session is entered.
    MxNAuthorize(Provider::Get().config.mofn_folder);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    std::shared_ptr<P11Object> object;
    if (CK_RV rv = LookUp(kTag, hObject, object); rv != CKR_OK) return LogReturn(kTag, rv);
    if (pTemplate == nullptr && ulCount != 0) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    // A failing entry does not stop the others, so the application may find usable answers in its
    // template even when the result is an error.
    return LogReturn(kTag, GetP11Attributes(hSession, *s, hObject, *object, {pTemplate, ulCount}));
  });
}

extern "C" CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount) {
  constexpr const char *kTag = "C_SetAttributeValue";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hObject: %lu   pTemplate: %p   Attribute count: %lu", hObject, static_cast<void *>(pTemplate),
             ulCount);
    MxNUnauthorize(Provider::Get().config.mofn_folder);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    std::shared_ptr<P11Object> object;
    if (CK_RV rv = LookUp(kTag, hObject, object); rv != CKR_OK) return LogReturn(kTag, rv);
    if (pTemplate == nullptr && ulCount != 0) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    if (object->token && !s->read_write) return LogReturn(kTag, CKR_SESSION_READ_ONLY);
    if (object->public_view) {
      // Its attributes are the private key's: a change would be made to the private key.
      Log(kLogError, kTag, "The public half of a key pair cannot be changed on its own.");
      return LogReturn(kTag, CKR_ACTION_PROHIBITED);
    }
    Log(kLogTrace, "SetP11Attributes", "Session: %lu hObject: %lu Type:%d pTemplate: %p   Attribute count: %lu",
        hSession, hObject, static_cast<int>(object->kind), static_cast<void *>(pTemplate), ulCount);
    // The changes are gathered in a fresh metadata handle and sent in one update. If the second of
    // three attributes is bad, the call returns before the HSM is asked, and the first is not
    // applied either.
    MetaPtr change = NewMetadata();
    if (!change) {
      Log(kLogError, kTag, "Failed to create temp object metadata handle.");
      return LogReturn(kTag, CKR_GENERAL_ERROR);
    }
    for (const CK_ATTRIBUTE &a : std::span<const CK_ATTRIBUTE>(pTemplate, ulCount)) {
      Log(kLogTrace, "SetP11Attributes", "Attribute [type: %lu  len: %lu  pointer: %p] ", a.type, a.ulValueLen, a.pValue);
      if (CK_RV rv = SetP11Attr2HSMObjMetadata(a, change.get()); rv != CKR_OK) {
        Log(kLogError, kTag, "Native PKCS#11 attributes failed. Template type: %s (%lu)  len: %lu  pointer: %p error: %lu",
            GetP11AttributeName(a.type), a.type, a.ulValueLen, a.pValue, rv);
        return LogReturn(kTag, rv);
      }
    }
    int32_t code = UpdateKeyMetadata(*s, object->name, change);
    if (code != 0) {
      // The HSM's refusal to change this metadata is reported as a read-only attribute; other
      // codes take the general mapping.
      const CK_RV rv = code == D_ERR_CANNOT_CHANGE_OEM_JSON ? CKR_ATTRIBUTE_READ_ONLY : RvFromLibraryCode(code);
      if (rv == CKR_ATTRIBUTE_READ_ONLY) {
        Log(kLogError, "SetP11Attributes", "Failed set object metadata attribute(type is read only).");
      }
      LogLibErrorRv("SetP11Attributes", code, rv, "Failed to define key metadata.");
      Log(kLogError, kTag, "Failed to set PKCS#11 metadata attributes.");
      return LogReturn(kTag, rv);
    }
    // The lock covers only the swap and is not held during the HSM update. The object's metadata
    // is replaced only after the HSM has accepted the change, so a failed call leaves it as it
    // was.
    std::lock_guard lock(object->mutex);
    object->meta = std::move(change);
    return LogReturn(kTag, CKR_OK);
  });
}
