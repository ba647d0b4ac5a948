// Key generation: secret keys (C_GenerateKey, and C_CreateObject with a generation mechanism) and key
// pairs, each an HSM key under a random name with its template's attributes in the metadata.
#include "attributes.h"
#include "entry.h"
#include "mechanisms.h"
#include "mofn.h"
#include "named.h"
#include "object.h"
#include "objects_internal.h"
#include "op_support.h"
#include "qelvo_common/alg.h"
#include "templates.h"

#include <vector>

using namespace qelvop11;

namespace {

// A key made and stored with its metadata, as a handle; on failure the key is removed again.
CK_RV Finish(const char *tag, SessionGuard &s, CK_SESSION_HANDLE session, const std::string &name, HKEYCTX *key,
             MetaPtr &meta, bool token, CK_OBJECT_HANDLE *handle, const char *failure = "Failed to define key metadata.") {
  // HandleForMetadata is given meta by std::move, so the metadata has to be written to the HSM
  // before that call and meta must not be read after it.
  int32_t code = UpdateKeyMetadata(*s, name, meta);
  CK_RV rv = CKR_OK;
  if (code != 0) {
    rv = LogLibErrorRv(tag, code, RvFromLibraryCode(code), "%s", failure);
  } else {
    rv = HandleForMetadata(session, std::move(meta), false, token, handle);
  }
  if (rv != CKR_OK) {
    // Reached when the metadata write fails and also when no handle could be made. REMOVE_FROM_HSM
    // deletes the stored key along with its context, so no key stays behind that the caller has no
    // handle for.
    DDestroyKey(key, REMOVE_FROM_HSM);
    return rv;
  }
  // The handle of a token key is let go at once (the key stays); a session key is kept with its session.
  if (token) {
    DDestroyKey(key, 0);
  } else {
    // From here the session holds the context and the caller must not destroy it. The rollback in
    // GenerateKeyPair searches s->owned by this name.
    KeepOwnedObject(*s, name, key);
  }
  return CKR_OK;
}

// The public key of a key pair as an HSM public-key object of its own, under a new name.
int32_t GenPubKeyFromPriKey(P11Session &session, HKEYCTX private_key, uint32_t flags, HKEYCTX *public_key,
                            std::string *public_name) {
  // Works in two steps: the public half is exported into a stack buffer, then imported as a
  // separate object. The private key is not destroyed here on failure; GenerateKeyPair does that.
  constexpr const char *kTag = "GenPubKeyFromPriKey";
  LogEntry(kTag, "P11 Session: %p PriKey: %p Flags: %lu PubKey: %p PubKeyName: %p", static_cast<void *>(&session),
           static_cast<void *>(private_key), static_cast<unsigned long>(flags), static_cast<void *>(public_key),
           static_cast<void *>(public_name));
  uint8_t der[4096];
  uint32_t der_len = sizeof der;
  int32_t code = DExportKey(private_key, nullptr, PUBLICKEY_BLOB, 0, der, &der_len);
  // A negative code is taken as a lost connection and earns one more try. The export works through
  // the private key's context, so that context has to be bound to the new connection as well; the
  // import below has no key context and needs just CheckHsmSession.
  if (code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSessionAndBindKey(session, private_key) == 0) {
    // der_len is the capacity going in and the length coming out, so the failed call may have
    // changed it and it is set back to 4096 first.
    der_len = sizeof der;
    code = DExportKey(private_key, nullptr, PUBLICKEY_BLOB, 0, der, &der_len);
  }
  if (code != 0) {
    LogLibError(kTag, code, "Failed to export public key from key pair.");
    return code;
  }
  // Only the der_len bytes filled by the export are passed on, not the whole buffer.
  code = ImportNamedKey(session, nullptr, PUBLICKEY_BLOB_HSM, ALG_OBJ_PUBKEY, flags, {der, der_len}, public_key,
                        public_name);
  // The exported bytes are still in der, so a dropped connection at this point repeats the import
  // alone.
  if (code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSession(session) == 0) {
    code = ImportNamedKey(session, nullptr, PUBLICKEY_BLOB_HSM, ALG_OBJ_PUBKEY, flags, {der, der_len}, public_key,
                          public_name);
  }
  if (code != 0) LogLibError(kTag, code, "Failed to import public key into HSM.");
  return code;
}

// Makes at most two attempts. A negative code with auto_reconnect on leads to a second one if the
// session check succeeds; a positive code, or a negative one with auto_reconnect off, goes
// straight back to the caller.
int32_t Generate(P11Session &session, uint32_t alg, uint32_t flags, HKEYCTX *key, std::string *name) {
  int32_t code = GenerateNamedKey(session, alg, flags, key, name);
  if (code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSession(session) == 0) {
    code = GenerateNamedKey(session, alg, flags, key, name);
  }
  return code;
}

}  // namespace

namespace qelvop11 {

// All checks come before Generate, so an early return leaves no key in the HSM to clean up. Once
// the key exists, Finish takes over both storing it and removing it on failure. phKey must not be
// null: it is read back for the trace line.
CK_RV GenerateSecretKey(SessionGuard &s, CK_SESSION_HANDLE handle, CK_MECHANISM_TYPE mechanism,
                        std::span<const CK_ATTRIBUTE> attributes, CK_OBJECT_HANDLE_PTR phKey) {
  constexpr const char *kTag = "C_GenerateKey";
  if (!IsKeyGenMechanism(mechanism)) {
    Log(kLogError, kTag, "Invalid mechanism. Mechanism: %lu", mechanism);
    return CKR_MECHANISM_INVALID;
  }
  MetaPtr meta = NewMetadata();
  if (!meta) {
    Log(kLogError, kTag, "Failed to create key metadata handle.");
    return CKR_GENERAL_ERROR;
  }
  KeyTemplate t;
  TemplateRequest request{.mechanism = mechanism, .want_value = false, .want_mechanism = true};
  // One pass fills two things: t steers the generation (algorithm, flags, token or session), while
  // meta waits until Finish stores it under the new key's name.
  if (CK_RV rv = ParseKeyTemplate(attributes, meta.get(), request, t); rv != CKR_OK) {
    Log(kLogError, kTag, "Failed to parse key attribute list.");
    return rv;
  }
  // A template that names no class is accepted; one that names a class must say CKO_SECRET_KEY.
  if (t.object_class && *t.object_class != CKO_SECRET_KEY) {
    Log(kLogError, kTag, "Invalid key object class. Class: %lu", *t.object_class);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (!qelvo::IsSymmetricAlg(t.alg_id) && !qelvo::IsHmacAlg(t.alg_id)) {
    Log(kLogError, kTag, "Invalid key algorithm. nAlgId: %d", static_cast<int>(t.alg_id));
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // A token key outlives the session, which needs a read/write session; a session key may be made
  // in a read-only one.
  if (t.token && !s->read_write) return CKR_SESSION_READ_ONLY;
  HKEYCTX key = nullptr;
  std::string name;
  if (int32_t code = Generate(*s, t.alg_id, t.key_flags, &key, &name); code != 0) {
    return LogLibErrorRv(kTag, code, RvFromLibraryCode(code), "Failed to generate key.");
  }
  CK_RV rv = Finish(kTag, s, handle, name, &key, meta, t.token, phKey);
  if (rv == CKR_OK) Log(kLogTrace, kTag, "Key handle: %lu", *phKey);
  return rv;
}

}  // namespace qelvop11

extern "C" CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  constexpr const char *kTag = "C_GenerateKey";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "Session:%lu Mechanism: %p Template: %p Count: %lu Key: %p", hSession,
             static_cast<void *>(pMechanism), static_cast<void *>(pTemplate), ulCount, static_cast<void *>(phKey));
    // Key management runs in the unauthorised state. The call can block until the outside agent
    // removes its marker, so it comes before EnterSession, while no session is held. The wait
    // therefore also happens for calls that are then refused for a bad handle or bad arguments.
    MxNUnauthorize(Provider::Get().config.mofn_folder);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    if (pMechanism == nullptr) Log(kLogError, kTag, "Mechanism cannot be NULL.");
    // A null template is valid with a count of 0 and becomes an empty span; a null template with a
    // count above 0 is refused before the span could be read.
    if (pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulCount != 0)) {
      return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    }
    // Just the mechanism type is passed on; the mechanism's parameter is not read.
    return LogReturn(kTag, GenerateSecretKey(s, hSession, pMechanism->mechanism, {pTemplate, ulCount}, phKey));
  });
}

namespace {

// The order is: generate the pair, make the public object from the private key, link the two, then
// give the private key its handle and last the public key. Each failure after generation undoes
// the steps before it, and what has to be undone changes as Finish takes over the contexts.
CK_RV GenerateKeyPair(const char *tag, SessionGuard &s, CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE mechanism,
                      std::span<const CK_ATTRIBUTE> public_template, std::span<const CK_ATTRIBUTE> private_template,
                      CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  if (mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && mechanism != CKM_EC_KEY_PAIR_GEN) {
    Log(kLogError, tag, "Invalid mechanism. Mechanism: %lu", mechanism);
    return CKR_MECHANISM_INVALID;
  }
  TemplateRequest request{.mechanism = mechanism, .want_value = false, .want_mechanism = false};
  MetaPtr public_meta = NewMetadata();
  if (!public_meta) {
    Log(kLogError, tag, "Failed to create public key metadata handle.");
    return CKR_GENERAL_ERROR;
  }
  MetaPtr private_meta = NewMetadata();  // stored even when the template gives nothing
  if (!private_meta) {
    Log(kLogError, tag, "Failed to create private key metadata handle.");
    return CKR_GENERAL_ERROR;
  }
  KeyTemplate pub;
  if (CK_RV rv = ParseKeyTemplate(public_template, public_meta.get(), request, pub); rv != CKR_OK) {
    Log(kLogError, tag, "Failed to parse public key attribute list.");
    return rv;
  }
  if (pub.object_class && *pub.object_class != CKO_PUBLIC_KEY) {
    Log(kLogError, tag, "Invalid public key object class. Class: %lu", *pub.object_class);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // With an empty private template the private key takes over the public settings: if the public
  // template asks for a token key, priv.token is true too and both halves are stored.
  KeyTemplate priv = pub;
  if (!private_template.empty()) {
    if (CK_RV rv = ParseKeyTemplate(private_template, private_meta.get(), request, priv); rv != CKR_OK) {
      Log(kLogError, tag, "Failed to parse private key attribute list.");
      return rv;
    }
    if (priv.object_class && *priv.object_class != CKO_PRIVATE_KEY) {
      Log(kLogError, tag, "Invalid private key object class. Class: %lu", *priv.object_class);
      return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  // The size, curve and exponent come from the public template.
  const uint32_t alg = pub.alg_id;
  // The second test compares two booleans. CKM_EC_KEY_PAIR_GEN with an RSA id gives true != false
  // and is refused; the RSA mechanism with an RSA id gives false != false and passes. A symmetric
  // id would pass that way as well, which is why IsAsymmetricAlgId is asked first.
  if (!IsAsymmetricAlgId(alg) || (mechanism == CKM_EC_KEY_PAIR_GEN) != qelvo::IsEcAlg(alg)) {
    Log(kLogError, tag, "Invalid key algorithm. nAlgId: %d", static_cast<int>(alg));
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // One persistent half is enough to need a read/write session.
  if ((pub.token || priv.token) && !s->read_write) return CKR_SESSION_READ_ONLY;
  // Both halves share one exponent, so the private template's RSA_PUB_EXP3 bit is cleared and the
  // public one put in its place. If only the private template sets it, it is dropped.
  const uint32_t private_flags = (priv.key_flags & ~RSA_PUB_EXP3) | (pub.key_flags & RSA_PUB_EXP3);
  HKEYCTX private_key = nullptr;
  std::string private_name;
  if (int32_t code = Generate(*s, alg, private_flags, &private_key, &private_name); code != 0) {
    return LogLibErrorRv(tag, code, RvFromLibraryCode(code), "Failed to generate key pair.");
  }
  // The public key as an HSM object of its own.
  HKEYCTX public_key = nullptr;
  std::string public_name;
  // TEMPORARY_KEY is the one flag handed on, so the public object's lifetime follows the public
  // template, independently of the private key's.
  if (int32_t code = GenPubKeyFromPriKey(*s, private_key, pub.key_flags & TEMPORARY_KEY, &public_key, &public_name);
      code != 0) {
    DDestroyKey(&private_key, REMOVE_FROM_HSM);
    return LogLibErrorRv(tag, code, code < 0 ? CKR_DEVICE_REMOVED : CKR_GENERAL_ERROR, "Failed to create public key in HSM.");
  }
  // The public key names its private key, so that a search shows the pair's public key once: as this
  // object, never also as the public half of the private key.
  if (DSetObjMetadata(public_meta.get(), OBJ_META_HSM_ASSOCIATE, private_name.data(),
                      static_cast<uint32_t>(private_name.size()), 0) != 0) {
    // Neither key has a handle yet and both contexts are still held here, so both can be removed
    // directly.
    DDestroyKey(&public_key, REMOVE_FROM_HSM);
    DDestroyKey(&private_key, REMOVE_FROM_HSM);
    return CKR_GENERAL_ERROR;
  }
  // After success private_key is no longer usable here: Finish has closed the context or handed it
  // to the session. Later steps reach the private key through *phPrivateKey.
  CK_RV rv = Finish(tag, s, hSession, private_name, &private_key, private_meta, priv.token, phPrivateKey,
                    "Failed to define private key metadata.");
  if (rv != CKR_OK) {
    // Finish has already removed the private key, which leaves the public one.
    DDestroyKey(&public_key, REMOVE_FROM_HSM);
    return rv;
  }
  rv = Finish(tag, s, hSession, public_name, &public_key, public_meta, pub.token, phPublicKey,
              "Failed to define public key metadata.");
  if (rv != CKR_OK) {
    // The private key goes too: a pair is made whole or not at all.
    if (std::shared_ptr<P11Object> made = FindObject(*phPrivateKey)) {
      // A session key is still open in s->owned, so it is removed through that entry, and the
      // entry is erased afterwards because RemoveOwnedObject works on it.
      auto owned = std::find_if(s->owned.begin(), s->owned.end(), [&](const OwnedObject &o) { return o.name == made->name; });
      if (owned != s->owned.end()) {
        RemoveOwnedObject(*s, *owned);
        s->owned.erase(owned);
      } else {
        // A token key had its context closed in Finish and is not in the owned list, so it is
        // removed by name.
        DRemoveObj(s->hsm, made->name.c_str());
      }
      // The handle goes last, so that it does not stay valid for a key that no longer exists.
      ReleaseObjectHandle(*phPrivateKey);
    }
    return rv;
  }
  Log(kLogTrace, tag, "Public key handle: %lu", *phPublicKey);
  Log(kLogTrace, tag, "Private key handle: %lu", *phPrivateKey);
  return CKR_OK;
}

}  // namespace

extern "C" CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  constexpr const char *kTag = "C_GenerateKeyPair";
  return Guarded(kTag, [&] {
    LogEntry(kTag,
             "Session:%lu Mechanism: %p PublicKeyTemplate: %p PublicKeyAttributeCount: %lu PrivateKeyTemplate: %p "
             "PrivateKeyAttributeCount: %lu PublicKey: %p PrivateKey: %p",
             hSession, static_cast<void *>(pMechanism), static_cast<void *>(pPublicKeyTemplate),
             ulPublicKeyAttributeCount, static_cast<void *>(pPrivateKeyTemplate), ulPrivateKeyAttributeCount,
             static_cast<void *>(phPublicKey), static_cast<void *>(phPrivateKey));
    MxNUnauthorize(Provider::Get().config.mofn_folder);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    // Both handle pointers are required because GenerateKeyPair reads them back, *phPrivateKey for
    // its rollback and both for the trace. Each template may be null if its own count is 0.
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
        (pPublicKeyTemplate == nullptr && ulPublicKeyAttributeCount != 0) ||
        (pPrivateKeyTemplate == nullptr && ulPrivateKeyAttributeCount != 0)) {
      return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    }
    return LogReturn(kTag, GenerateKeyPair(kTag, s, hSession, pMechanism->mechanism,
                                           {pPublicKeyTemplate, ulPublicKeyAttributeCount},
                                           {pPrivateKeyTemplate, ulPrivateKeyAttributeCount}, phPublicKey,
                                           phPrivateKey));
  });
}
