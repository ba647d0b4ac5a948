// Wrapping (a key leaves the HSM as a blob under a key-encryption key), unwrapping (such a blob comes in
// as a new key under a random name) and the one derivation, CKM_DES3_ECB_ENCRYPT_DATA.
#include "attributes.h"
#include "entry.h"
#include "mofn.h"
#include "named.h"
#include "object.h"
#include "op_support.h"
#include "qelvo_common/alg.h"
#include "templates.h"

#include <cstring>
#include <vector>

using namespace qelvop11;

namespace {

// Stands for "leave the key's padding as it is": SetKeyProperties skips DKP_PADDING when it sees
// this number, so it must stay different from every padding constant KekSettingOf uses.
constexpr uint32_t kPaddingNotSet = 99999;

// What a mechanism asks of the key-encryption key. Mode 0 works like kPaddingNotSet, so a
// default-built setting changes nothing on the key. log_text is null until KekSettingOf succeeds,
// so print it only after that.
struct KekSetting {
  uint32_t padding = kPaddingNotSet;
  uint32_t mode = 0;
  bool oaep = false;
  const char *log_text = nullptr;
};

// How a mechanism sets up the key-encryption key; false for a mechanism that does not wrap.
bool KekSettingOf(CK_MECHANISM_TYPE mechanism, KekSetting *out) {
  switch (mechanism) {
    // The ciphers share one row because only padding and mode are taken from the mechanism; the
    // cipher itself comes with the key handle.
    case CKM_DES_ECB:
    case CKM_DES3_ECB:
    case CKM_AES_ECB:
      *out = {D_ZERO_PADDING, D_MODE_ECB, false, "Input format: CKM_*_ECB"};
      return true;
    case CKM_DES_CBC:
    case CKM_DES3_CBC:
    case CKM_AES_CBC:
      *out = {D_ZERO_PADDING, D_MODE_CBC, false, "Input format: CKM_*_CBC"};
      return true;
    // Differs from plain CBC in the padding alone. Both use D_MODE_CBC, so both make
    // SetKeyProperties demand an IV.
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC_PAD:
    case CKM_AES_CBC_PAD:
      *out = {D_PKCS5_PADDING, D_MODE_CBC, false, "Input format: CKM_*_CBC_PAD"};
      return true;
    // With no padding and mode 0, SetKeyProperties leaves an RSA key untouched. PKCS#1 and OAEP
    // are told apart later by blob type, not by key parameters.
    case CKM_RSA_PKCS:
      *out = {kPaddingNotSet, 0, false, "Input format: CKM_RSA_PKCS"};
      return true;
    case CKM_RSA_PKCS_OAEP:
      *out = {kPaddingNotSet, 0, true, "Input format: SIMPLE_BLOB_OAEP"};
      return true;
    // The output is not written here, so a caller that goes on after false must supply its own
    // defaults, as UnwrapKey does.
    default:
      return false;
  }
}

// OAEP as the HSM does it: SHA-1 and MGF1 with SHA-1, no label.
bool OaepParamsFit(const CK_MECHANISM &mechanism) {
  // Missing parameters are accepted and mean the fixed SHA-1 choice. When parameters are given,
  // they must name exactly that choice.
  if (mechanism.pParameter == nullptr) return true;
  if (mechanism.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) return false;
  const auto *p = static_cast<const CK_RSA_PKCS_OAEP_PARAMS *>(mechanism.pParameter);
  return p->hashAlg == CKM_SHA_1 && p->mgf == CKG_MGF1_SHA1 && p->ulSourceDataLen == 0;
}

// Applies a setting to a key handle in the order padding, mode, IV, stopping at the first library
// error. It returns a library code, which each caller turns into its own Cryptoki error; in
// WrapKey, for example, a CBC mechanism without an IV ends as CKR_WRAPPING_KEY_TYPE_INCONSISTENT.
int32_t SetKeyProperties(HKEYCTX key, const KekSetting &setting, const CK_MECHANISM &mechanism) {
  LogEntry("SetKeyProperties", "hKey: %p Padding: %lu Mode: %lu IV: %p IVLen: %lu", static_cast<void *>(key),
           static_cast<unsigned long>(setting.padding), static_cast<unsigned long>(setting.mode), mechanism.pParameter,
           mechanism.ulParameterLen);
  // No key-encryption key counts as success, since both wrapping and unwrapping may be called with
  // handle 0.
  if (key == nullptr) return 0;
  if (setting.padding != kPaddingNotSet) {
    if (int32_t code = DSetKeyParam(key, DKP_PADDING, &setting.padding, sizeof setting.padding, 0); code != 0) {
      LogLibError("SetKeyProperties", code, "Failed to set padding type.");
      return code;
    }
  }
  if (setting.mode != 0) {
    if (int32_t code = DSetKeyParam(key, DKP_MODE, &setting.mode, sizeof setting.mode, 0); code != 0) {
      LogLibError("SetKeyProperties", code, "Failed to set mode type.");
      return code;
    }
  }
  // The IV is the mechanism's whole parameter. Its length is checked before the cast to 32 bits,
  // so a larger CK_ULONG cannot be cut to a smaller value.
  if (setting.mode == D_MODE_CBC) {
    if (mechanism.pParameter == nullptr || !FitsLibraryLength(mechanism.ulParameterLen)) return D_INVALID_PARAM;
    int32_t code = DSetKeyParam(key, DKP_IV, mechanism.pParameter, static_cast<uint32_t>(mechanism.ulParameterLen), 0);
    if (code != 0) {
      LogLibError("SetKeyProperties", code, "Failed to set IV.");
      return code;
    }
  }
  return 0;
}

// Owns the key handles of one operation and closes them on every return path, which is why the
// functions below return early without cleanup. DeriveKey keeps its base key in the key member.
// Don't copy an instance: both copies would destroy the same handles.
struct KeyCopies {
  HKEYCTX key = nullptr;
  HKEYCTX kek = nullptr;
  ~KeyCopies() {
    if (key != nullptr) DDestroyKey(&key, 0);
    if (kek != nullptr) DDestroyKey(&kek, 0);
  }
};

// Finds both keys, picks the blob type from their kinds, refuses locked keys, prepares the
// key-encryption key from the mechanism and then exports. The length in out_len is the buffer size
// on entry and the blob size once an export has been tried; returns before that leave it alone.
CK_RV WrapKey(const char *tag, P11Session &s, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping,
              CK_OBJECT_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  KeyCopies copies;
  std::shared_ptr<P11Object> key_object;
  if (CK_RV rv = OperationKey(s, handle, &key_object, &copies.key); rv != CKR_OK) {
    Log(kLogError, tag, "Failed to get key handle.");
    return rv;
  }
  std::shared_ptr<P11Object> kek_object;
  // Handle 0 means no key-encryption key and leaves copies.kek null. For any other handle, a
  // lookup failure is reported as a bad wrapping key, while a failure on the key being wrapped
  // passes its own code through.
  if (wrapping != 0 && OperationKey(s, wrapping, &kek_object, &copies.kek) != CKR_OK) {
    Log(kLogError, tag, "Invalid hWrappingKey handle: %lu", wrapping);
    return CKR_WRAPPING_KEY_HANDLE_INVALID;
  }
  uint32_t blob = 0;
  switch (key_object->kind) {
    case HandleKind::kSecretKey:
      // A secret key under another secret key gets the symmetric format. Any other case, such as a
      // secret key under an RSA public key, starts as PKCS#1 and may still become OAEP below.
      if (kek_object && kek_object->kind == HandleKind::kSecretKey) {
        blob = SYM_WRAPPED_KEY_BLOB;
        Log(kLogTrace, tag, "Output format: SYM WRAPPED KEY BLOB");
      } else {
        blob = SIMPLE_BLOB_PKCS1;
        Log(kLogTrace, tag, "Output format: SIMPLE BLOB PKCS#1");
      }
      break;
    case HandleKind::kPrivateKey:
      blob = PRIVATEKEY_BLOB_P8;
      Log(kLogTrace, tag, "Output format: PRIVATEKEY BLOB P8");
      break;
    case HandleKind::kPublicKey:
      blob = PUBLICKEY_BLOB;
      Log(kLogTrace, tag, "Output format: PUBLICKEY BLOB");
      break;
    default:
      Log(kLogError, tag, "Invalid key type: %d", static_cast<int>(key_object->kind));
      return CKR_TEMPLATE_INCOMPLETE;
  }
  // Public keys skip the lock test, as there is nothing secret to hold back.
  if (blob != PUBLICKEY_BLOB) {
    // A key the HSM keeps inside is refused here, before the HSM refuses it.
    uint32_t locked = 0;
    uint32_t len = sizeof locked;
    // Only a lock that was read successfully refuses the key. If the parameter cannot be read, the
    // decision is left to DExportKey, whose not-exportable codes are mapped to the same result
    // below.
    if (DGetKeyParam(copies.key, DKP_READ_LOCK, &locked, &len, 0) == 0 && locked != 0) {
      Log(kLogError, tag, "Key is not extractable.");
      return CKR_KEY_UNEXTRACTABLE;
    }
  }
  KekSetting setting;
  // Checked after the lock, so a locked key is reported as unextractable even when the mechanism
  // is unknown too.
  if (!KekSettingOf(mechanism->mechanism, &setting)) {
    Log(kLogError, tag, "Mechanism is not supported. Mechanism: %lu", mechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  Log(kLogTrace, tag, "%s", setting.log_text);
  // OAEP has its own blob type, which replaces the one chosen from the key kinds: a secret key
  // under RSA moves from SIMPLE_BLOB_PKCS1 to SIMPLE_BLOB_OAEP.
  if (setting.oaep) {
    if (!OaepParamsFit(*mechanism)) return CKR_MECHANISM_PARAM_INVALID;
    blob = SIMPLE_BLOB_OAEP;
  }
  if (SetKeyProperties(copies.kek, setting, *mechanism) != 0) {
    Log(kLogError, tag, "Failed to set KEK key properties.");
    return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
  }
  // The library takes a 32-bit length but CK_ULONG has 64 bits. Clamping keeps a huge buffer huge:
  // 0x100000010 becomes 0xFFFFFFFF, where a bare cast would give 16.
  uint32_t len = static_cast<uint32_t>(std::min<CK_ULONG>(*out_len, 0xFFFFFFFFul));
  int32_t code = DExportKey(copies.key, copies.kek, blob, 0, out, &len);
  // A negative code is treated as a lost connection, and the export is tried once more on a fresh
  // session. That session must know both keys, so the key-encryption key is bound as well, and len
  // is set again because the first call may have changed it.
  if (code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSessionAndBindKey(s, copies.key) == 0) {
    if (copies.kek != nullptr) BindKeyToSession(s, copies.kek);
    len = static_cast<uint32_t>(std::min<CK_ULONG>(*out_len, 0xFFFFFFFFul));
    code = DExportKey(copies.key, copies.kek, blob, 0, out, &len);
  }
  *out_len = len;
  // With a null buffer this is the normal answer to a size query, so it returns CKR_OK with the
  // needed size already in *out_len. With a real buffer the same code means the caller's buffer is
  // too small.
  if (code == D_MORE_DATA) {
    Log(kLogError, tag, "Buffer too small. Must be at least %lu.", static_cast<unsigned long>(len));
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  if (code == 0) return CKR_OK;
  const CK_RV rv = code == D_ERR_OBJ_NOT_EXPORTABLE || code == D_KEY_NOT_EXPORTABLE_ERROR ? CKR_KEY_UNEXTRACTABLE
                                                                                          : RvFromLibraryCode(code);
  return LogLibErrorRv(tag, code, rv, code < 0 ? "Connection errror. " : "Failed to export key.");
}

// RSA-wrapped secret key with M-of-N on: deciphered with the KEK while authorised, then imported as plain
// bytes while not; the key's clear bytes are wiped once imported.
int32_t ImportMofNSimpleBlob(P11Session &s, HKEYCTX kek, const CK_MECHANISM &mechanism, const KekSetting &setting,
                             uint32_t alg, uint32_t flags, std::span<const uint8_t> wrapped, HKEYCTX *key,
                             std::string *name) {
  constexpr const char *kTag = "ImportMofNSimpleBlob";
  // DDecrypt works in place, so it gets a copy. The caller's blob stays intact and can be used
  // again for the retry.
  std::vector<uint8_t> work(wrapped.begin(), wrapped.end());
  LogEntry(kTag,
           "pSession: %p  hKEKKey: %p pMechanism: %p[%lu] dwPadding: %lu dwMode: %lu dwKeyFlags: %lu nAlgId: %d "
           "pWrappedKey: %p ulWrappedKeyLen: %lu Key: %p ppszKeyName: %p ",
           static_cast<void *>(&s), static_cast<void *>(kek), static_cast<const void *>(&mechanism),
           mechanism.mechanism, static_cast<unsigned long>(setting.padding), static_cast<unsigned long>(setting.mode),
           static_cast<unsigned long>(flags), static_cast<int>(alg), static_cast<const void *>(wrapped.data()),
           static_cast<unsigned long>(wrapped.size()), static_cast<void *>(key), static_cast<void *>(name));
  // The padding, mode and IV must be on the key before DDecrypt uses it.
  if (int32_t code = SetKeyProperties(kek, setting, mechanism); code != 0) {
    LogLibErrorRv(kTag, code, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "Failed to set KEK key properties.");
    return code;
  }
  MxNAuthorize(Provider::Get().config.mofn_folder);
  uint32_t n = static_cast<uint32_t>(work.size());
  int32_t code = DDecrypt(kek, nullptr, 1, 0, work.data(), &n);
  if (code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSessionAndBindKey(s, kek) == 0) {
    // The failed attempt may have overwritten the buffer and n, so both are restored from the
    // original blob before the second try.
    work.assign(wrapped.begin(), wrapped.end());
    n = static_cast<uint32_t>(work.size());
    code = DDecrypt(kek, nullptr, 1, 0, work.data(), &n);
  }
  if (code != 0) {
    LogLibErrorRv(kTag, code, RvFromLibraryCode(code), "Failed to decrypt wrapped key.");
    Wipe(work);
    return code;
  }
  MxNUnauthorize(Provider::Get().config.mofn_folder);
  // The length is n, which DDecrypt has set to the clear size, not the size of the buffer: a
  // 256-byte RSA block holding a 32-byte key gives n = 32. No key-encryption key is passed because
  // the bytes are already in the clear.
  code = ImportNamedKey(s, nullptr, PLAINTEXTKEY_BLOB, alg, flags, {work.data(), n}, key, name);
  // Wiped before the result is looked at, so the clear key is cleared on success and on failure
  // alike.
  Wipe(work);
  if (code != 0) LogLibErrorRv(kTag, code, RvFromLibraryCode(code), "Failed to import named key.");
  return code;
}

// The template of a key made without a generation mechanism (unwrapped or derived), split into its key
// parameters and a new metadata set.
CK_RV ParseNewKeyTemplate(const char *tag, std::span<const CK_ATTRIBUTE> attributes, MetaPtr &meta, KeyTemplate &t) {
  // The metadata set must exist before parsing, since ParseKeyTemplate receives it along with the
  // key parameters in t.
  meta = NewMetadata();
  if (!meta) {
    Log(kLogError, tag, "Failed to create key metadata handle.");
    return CKR_GENERAL_ERROR;
  }
  CK_RV rv = ParseKeyTemplate(attributes, meta.get(), {}, t);
  if (rv != CKR_OK) Log(kLogError, tag, "Failed to parse key attribute list.");
  return rv;
}

// A key just made from a blob: its metadata stored and read back, its handle made, the session object
// kept with its session. On failure the key is removed again.
CK_RV HandOut(const char *tag, SessionGuard &s, CK_SESSION_HANDLE session, const std::string &name, HKEYCTX *key,
              MetaPtr &meta, bool token, CK_OBJECT_HANDLE *handle) {
  // The metadata is stored under the object's name first, and only then moved into
  // HandleForMetadata. A failure in either step leads to the same removal below, so no object is
  // left behind without a handle.
  int32_t code = UpdateKeyMetadata(*s, name, meta);
  CK_RV rv = code == 0 ? HandleForMetadata(session, std::move(meta), false, token, handle) : RvFromLibraryCode(code);
  if (rv != CKR_OK) {
    Log(kLogError, tag, "Failed to define key metadata. %s", name.c_str());
    // DeriveKey's data objects have a name but no key handle, so they are removed by name. For
    // keys, REMOVE_FROM_HSM makes DDestroyKey delete the object as well as close the handle.
    if (*key != nullptr) {
      DDestroyKey(key, REMOVE_FROM_HSM);
    } else {
      DRemoveObj(s->hsm, name.c_str());
    }
    return rv;
  }
  // A token object outlives the session, so only its handle is closed, with no removal flag. A
  // session object's handle and name go to KeepOwnedObject instead.
  if (token) {
    if (*key != nullptr) DDestroyKey(key, 0);
  } else {
    KeepOwnedObject(*s, name, key);
  }
  Log(kLogTrace, tag, std::strcmp(tag, "C_DeriveKey") == 0 ? "Object handle: %lu" : "Key handle: %lu", *handle);
  return CKR_OK;
}

// Works from the template to the key: parse it, settle class and algorithm, find the
// key-encryption key, choose the blob type, import, then let HandOut store metadata and produce
// the handle. No new key exists before the import, so the earlier returns have nothing to remove.
CK_RV UnwrapKey(const char *tag, SessionGuard &s, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                CK_OBJECT_HANDLE unwrapping, std::span<const uint8_t> wrapped, std::span<const CK_ATTRIBUTE> attributes,
                CK_OBJECT_HANDLE_PTR phKey) {
  MetaPtr meta;
  KeyTemplate t;
  if (CK_RV rv = ParseNewKeyTemplate(tag, attributes, meta, t); rv != CKR_OK) return rv;
  // A missing class passes this test, as does CKO_DATA. Neither selects a blob type below, so they
  // get past the later check only with OAEP.
  if (t.object_class && *t.object_class != CKO_DATA && *t.object_class != CKO_PRIVATE_KEY &&
      *t.object_class != CKO_SECRET_KEY) {
    Log(kLogError, tag, "Invalid key object class. Class: %lu", *t.object_class);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  uint32_t alg = t.alg_id;
  // Only an RSA private key may come without a definite algorithm; it is imported as
  // ALG_RSA_ANY_PRIVATE. Every other template must lead to one, because the import needs it.
  if (alg == 0) {
    if (t.object_class == CKO_PRIVATE_KEY && t.key_type == CKK_RSA) {
      alg = static_cast<uint32_t>(ALG_RSA_ANY_PRIVATE);
    } else {
      Log(kLogError, tag, "Invalid key algorithm. nAlgId: %d", 0);
      return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  // A token object needs a read-write session. This is tested before the key lookup and the
  // import, so a read-only session is turned down early.
  if (t.token && !s->read_write) return CKR_SESSION_READ_ONLY;
  KeyCopies copies;
  std::shared_ptr<P11Object> kek_object;
  if (unwrapping != 0 && OperationKey(*s, unwrapping, &kek_object, &copies.kek) != CKR_OK) {
    Log(kLogError, tag, "Invalid unwrapping key handle: %lu", unwrapping);
    return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  }
  KekSetting setting;
  const bool known = KekSettingOf(mechanism->mechanism, &setting);
  // Unlike WrapKey, an unknown mechanism is not refused here. It continues with the default
  // setting, so the key-encryption key keeps its own padding, mode and IV.
  if (!known) setting = {};
  uint32_t blob = 0;
  if (t.object_class == CKO_PRIVATE_KEY) {
    blob = PRIVATEKEY_BLOB;
    Log(kLogTrace, tag, "Input format: PRIVATEKEY BLOB");
  } else if (t.object_class == CKO_SECRET_KEY) {
    // With a key present, 0 means its algorithm could not be read. Without a key, 0 simply falls
    // through to the algorithm tests.
    const uint32_t kek_alg = copies.kek != nullptr ? KeyAlgId(copies.kek) : 0;
    if (copies.kek != nullptr && kek_alg == 0) {
      Log(kLogError, tag, "Failed to recover KEK algorithm.");
      return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    }
    // Mirrors the choice WrapKey makes by key kind: asymmetric keys go with simple blobs,
    // symmetric keys with the symmetric wrapped format.
    if (qelvo::IsRsaAlg(kek_alg) || qelvo::IsEcAlg(kek_alg) || qelvo::IsXdhAlg(kek_alg)) {
      blob = SIMPLE_BLOB_PKCS1;
      Log(kLogTrace, tag, "Input format: SIMPLE_BLOB_PKCS1");
    } else if (qelvo::IsSymmetricAlg(kek_alg)) {
      blob = SYM_WRAPPED_KEY_BLOB;
      Log(kLogTrace, tag, "Input format: SYM_WRAPPED_KEY_BLOB");
    } else {
      Log(kLogError, tag, "Invalid KEK algorithm(%d).", static_cast<int>(kek_alg));
      return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    }
  } else {
    Log(kLogTrace, tag, "Input format: Not informed in template CKA_CLASS");
  }
  // Comes after the class-based choice so that it can replace it, as in WrapKey.
  if (setting.oaep) {
    if (!OaepParamsFit(*mechanism)) return CKR_MECHANISM_PARAM_INVALID;
    blob = SIMPLE_BLOB_OAEP;
  }
  // Still 0 when the template gave no class, or CKO_DATA, and the mechanism is not OAEP.
  if (blob == 0) {
    Log(kLogError, tag, "Could not calculate blob type.");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  HKEYCTX key = nullptr;
  std::string name;
  int32_t code = 0;
  // M-of-N takes the separate decrypt-then-import path for PKCS#1 blobs alone. OAEP, symmetric and
  // private key blobs are imported directly under the key-encryption key even when M-of-N is on.
  if (Provider::Get().config.mofn_folder && blob == SIMPLE_BLOB_PKCS1) {
    code = ImportMofNSimpleBlob(*s, copies.kek, *mechanism, setting, alg, t.key_flags, wrapped, &key, &name);
    if (code != 0) Log(kLogError, tag, "Failed to unwrap key in M of N fashion.");
  } else {
    if (SetKeyProperties(copies.kek, setting, *mechanism) != 0) {
      Log(kLogError, tag, "Failed to set KEK key properties.");
      return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    }
    code = ImportNamedKey(*s, copies.kek, blob, alg, t.key_flags, wrapped, &key, &name);
    // One retry after a lost connection, as in WrapKey. Reconnecting works through a key handle
    // that is bound to the new session, so without a key-encryption key there is no retry.
    if (code < 0 && Provider::Get().config.auto_reconnect && copies.kek != nullptr &&
        CheckHsmSessionAndBindKey(*s, copies.kek) == 0) {
      code = ImportNamedKey(*s, copies.kek, blob, alg, t.key_flags, wrapped, &key, &name);
    }
  }
  if (code != 0) {
    // These two codes point at the blob's content or length, so they are reported as an invalid
    // wrapped key and not as a general failure.
    const CK_RV rv = code == D_BAD_DATA || code == D_INVALID_DATA_LENGTH ? CKR_WRAPPED_KEY_INVALID : RvFromLibraryCode(code);
    return LogLibErrorRv(tag, code, rv, "Failed to import named key.");
  }
  return HandOut(tag, s, session, name, &key, meta, t.token, phKey);
}

// Encrypts the caller's data with the base key in 3DES ECB and uses the leading bytes of the
// result as the new value. That value is either imported as a secret key or written as a data
// object, and HandOut finishes both in the same way.
CK_RV DeriveKey(const char *tag, SessionGuard &s, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                CK_OBJECT_HANDLE base, std::span<const CK_ATTRIBUTE> attributes, CK_OBJECT_HANDLE_PTR phKey) {
  MetaPtr meta;
  KeyTemplate t;
  if (CK_RV rv = ParseNewKeyTemplate(tag, attributes, meta, t); rv != CKR_OK) return rv;
  // Without a class, a secret key is made.
  const CK_OBJECT_CLASS object_class = t.object_class.value_or(CKO_SECRET_KEY);
  if (object_class != CKO_DATA && object_class != CKO_SECRET_KEY) {
    Log(kLogError, tag, "Invalid key object class. Class: %lu", object_class);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // A data object is written as plain bytes and needs no algorithm; a secret key cannot be
  // imported without one.
  if (object_class == CKO_SECRET_KEY && t.alg_id == 0) {
    Log(kLogError, tag, "Invalid key algorithm. AlgId: %d", 0);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (t.token && !s->read_write) return CKR_SESSION_READ_ONLY;
  if (mechanism->mechanism != CKM_DES3_ECB_ENCRYPT_DATA) {
    Log(kLogError, tag, "Not supported mechanism. Mech: %lu", mechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != sizeof(CK_KEY_DERIVATION_STRING_DATA)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const auto *param = static_cast<const CK_KEY_DERIVATION_STRING_DATA *>(mechanism->pParameter);
  // Null data is fine when its length is 0. The 16 spare bytes are counted because the size of the
  // whole buffer is later passed to DEncrypt as 32 bits.
  if ((param->pData == nullptr && param->ulLen != 0) || !FitsLibraryLength(param->ulLen + 16)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  KeyCopies copies;
  std::shared_ptr<P11Object> base_object;
  if (CK_RV rv = OperationKey(*s, base, &base_object, &copies.key); rv != CKR_OK) {
    Log(kLogError, tag, "Invalid base key. Cannot be NULL.");
    return rv;
  }
  // The mechanism is defined for 3DES alone, so another kind of base key is turned away before its
  // parameters are touched.
  if (!qelvo::Is3DesAlg(KeyAlgId(copies.key))) return CKR_KEY_TYPE_INCONSISTENT;
  // Without padding the result is as long as the input, so 24 bytes of data give 24 bytes to cut
  // the key from. Padding and mode must both be set before DEncrypt runs.
  const uint32_t no_padding = D_NO_PADDING;
  const uint32_t ecb = D_MODE_ECB;
  if (int32_t code = DSetKeyParam(copies.key, DKP_PADDING, &no_padding, sizeof no_padding, 0); code != 0) {
    return LogLibErrorRv(tag, code, CKR_DEVICE_ERROR, "Failed to set key handle padding.");
  }
  if (int32_t code = DSetKeyParam(copies.key, DKP_MODE, &ecb, sizeof ecb, 0); code != 0) {
    return LogLibErrorRv(tag, code, CKR_DEVICE_ERROR, "Failed to set padding into key handle.");
  }
  // The derived value is in the clear here: wiped once imported.
  std::vector<uint8_t> data(param->ulLen + 16);
  if (param->ulLen != 0) std::memcpy(data.data(), param->pData, param->ulLen);
  uint32_t n = static_cast<uint32_t>(param->ulLen);
  // n goes in as the data length and comes back as the ciphertext length; the last argument is the
  // capacity, spare bytes included.
  int32_t code = DEncrypt(copies.key, nullptr, 1, 0, data.data(), &n, static_cast<uint32_t>(data.size()));
  if (code != 0) {
    Wipe(data);
    return LogLibErrorRv(tag, code, code < 0 ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR, "Failed to encrypt data.");
  }
  // The key takes the length its template asks for, or its type's fixed length, from the front.
  size_t take = n;
  // An explicit length wins over the type. With 24 bytes of ciphertext, no length and CKK_DES2,
  // take is 16 and the last 8 bytes are dropped; for types not listed, the whole ciphertext is
  // used.
  if (t.key_length != 0) {
    take = t.key_length;
  } else if (t.key_type == CKK_DES || t.key_type == CKK_DES2 || t.key_type == CKK_DES3) {
    take = *t.key_type == CKK_DES ? 8 : *t.key_type == CKK_DES2 ? 16 : 24;
  }
  // Too little data is refused and never stretched: CKK_DES3 needs 24 bytes, so 16 bytes of
  // ciphertext end here.
  if (take > n) {
    Wipe(data);
    Log(kLogError, tag, "Invalid data size(%lu). Should be at least(%d).", static_cast<unsigned long>(n),
        static_cast<int>(take));
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  HKEYCTX key = nullptr;
  std::string name;
  // Writing a file fills in the name but leaves key null, and HandOut relies on that null to tell
  // data objects from keys.
  if (object_class == CKO_DATA) {
    code = WriteNamedFile(*s, {data.data(), take}, &name);
  } else {
    code = ImportNamedKey(*s, nullptr, PLAINTEXTKEY_BLOB, t.alg_id, t.key_flags, {data.data(), take}, &key, &name);
  }
  Wipe(data);
  if (code != 0) return LogLibErrorRv(tag, code, RvFromLibraryCode(code), "Failed to import derived key.");
  return HandOut(tag, s, session, name, &key, meta, t.token, phKey);
}

}  // namespace

// Checks the session before the pointers, so a bad session is reported ahead of bad arguments. The
// log line runs before either check and therefore prints 0 for a null length pointer. Reading
// *pulWrappedKeyLen in the final log line depends on the null test above it.
extern "C" CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                           CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  constexpr const char *kTag = "C_WrapKey";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  hWrappingKey: %lu  hKey: %lu  pWrappedKey: %p *pulWrappedKeyLen: %lu", hSession,
             hWrappingKey, hKey, static_cast<void *>(pWrappedKey), pulWrappedKeyLen != nullptr ? *pulWrappedKeyLen : 0);
    MxNAuthorize(Provider::Get().config.mofn_folder);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    CK_RV rv = WrapKey(kTag, *s, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
    return LogReturn(kTag, rv, "WrappedKeyLen: %lu", *pulWrappedKeyLen);
  });
}

extern "C" CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                             CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  constexpr const char *kTag = "C_UnwrapKey";
  return Guarded(kTag, [&] {
    LogEntry(kTag,
             "hSession: %lu  pMechanism: %p[%lu] hUnwrappingKey: %lu  pWrappedKey: %p ulWrappedKeyLen: %lu Template: %p "
             "AttribCount: %lu Key: %p",
             hSession, static_cast<void *>(pMechanism), pMechanism != nullptr ? pMechanism->mechanism : 0,
             hUnwrappingKey, static_cast<void *>(pWrappedKey), ulWrappedKeyLen, static_cast<void *>(pTemplate),
             ulAttributeCount, static_cast<void *>(phKey));
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    // A null pointer is accepted only together with a zero count, which gives UnwrapKey an empty
    // span.
    if (pMechanism == nullptr || phKey == nullptr || (pWrappedKey == nullptr && ulWrappedKeyLen != 0) ||
        (pTemplate == nullptr && ulAttributeCount != 0)) {
      return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    }
    // The blob length is later cast to 32 bits, so one that does not fit is refused here instead
    // of being cut short.
    if (!FitsLibraryLength(ulWrappedKeyLen)) return LogReturn(kTag, CKR_WRAPPED_KEY_LEN_RANGE);
    return LogReturn(kTag, UnwrapKey(kTag, s, hSession, pMechanism, hUnwrappingKey, {pWrappedKey, ulWrappedKeyLen},
                                     {pTemplate, ulAttributeCount}, phKey));
  });
}

extern "C" CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  constexpr const char *kTag = "C_DeriveKey";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "Session: %lu Mechanism: %p BaseKey: %lu Template: %p AttributeCount: %lu Key: %p", hSession,
             static_cast<void *>(pMechanism), hBaseKey, static_cast<void *>(pTemplate), ulAttributeCount,
             static_cast<void *>(phKey));
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    // phKey is required because HandOut writes the new handle through it without a test of its
    // own.
    if (pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulAttributeCount != 0)) {
      return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    }
    return LogReturn(kTag, DeriveKey(kTag, s, hSession, pMechanism, hBaseKey, {pTemplate, ulAttributeCount}, phKey));
  });
}
