// Object contexts and their handles.
#include "object.h"

#include "log.h"
#include "provider.h"

#include <cstring>

namespace qelvop11 {

// Ties HSM metadata sets to handles in the provider's table. HandleForMetadata reads the name,
// class and token flag from a set through MetaText and MetaNumber, then files the set in a
// P11Object under the key ObjectIdentity builds; FindObject leads from the handle back to that
// object until a release function drops it. The table's lock and an object's mutex are not held
// together here: the mutex is taken after the table calls have returned. The metadata readers ask
// the library for a size with a null buffer first, then fetch the value.
MetaPtr CopyMetadata(HOBJMETACTX source) {
  uint32_t len = 0;
  if (DGetObjMetadataJson(source, nullptr, &len, 0) != 0) return nullptr;
  std::string text(len, '\0');
  if (DGetObjMetadataJson(source, text.data(), &len, 0) != 0) return nullptr;
  MetaPtr copy = NewMetadata();
  if (copy && DSetObjMetadataJson(copy.get(), text.data(), len, 0) != 0) return nullptr;
  return copy;
}

// A value that is present but empty comes back as an empty string, without a second call; nullopt
// means the library refused. Callers that need content must test for both, as HandleForMetadata
// does for the name.
std::optional<std::string> MetaText(HOBJMETACTX meta, uint32_t option) {
  uint32_t len = 0;
  if (DGetObjMetadata(meta, option, nullptr, &len, 0) != 0) return std::nullopt;
  std::string text(len, '\0');
  if (len != 0 && DGetObjMetadata(meta, option, text.data(), &len, 0) != 0) return std::nullopt;
  text.resize(len);
  return text;
}

std::optional<uint32_t> MetaNumber(HOBJMETACTX meta, uint32_t option) {
  // Numbers are read in 4 bytes, flags in one: the size query tells which.
  uint32_t len = 0;
  // Other sizes are refused because the fetch below writes into a fixed 4-byte variable. One-byte
  // flags are brought to 0 or 1, so a stored 0xFF reads as 1.
  if (DGetObjMetadata(meta, option, nullptr, &len, 0) != 0 || (len != 1 && len != 4)) return std::nullopt;
  if (len == 1) {
    uint8_t flag = 0;
    if (DGetObjMetadata(meta, option, &flag, &len, 0) != 0) return std::nullopt;
    return flag != 0 ? 1u : 0u;
  }
  uint32_t value = 0;
  if (DGetObjMetadata(meta, option, &value, &len, 0) != 0) return std::nullopt;
  return value;
}

// Name "k1" gives "obj:k1" or "pub:k1", so both halves of a pair can hold handles at the same
// time. The prefix also keeps the identity from being empty, which AllocLocked would leave out of
// its map.
std::string ObjectIdentity(const std::string &name, bool public_view) {
  return (public_view ? "pub:" : "obj:") + name;
}

CK_RV HandleForMetadata(CK_SESSION_HANDLE session, MetaPtr meta, bool public_view, std::optional<bool> token,
                        CK_OBJECT_HANDLE *out) {
  constexpr const char *kTag = "ObjMetadata2P11Handle";
  constexpr const char *kHandleTag = "HM_GenerateUniqueHandle";
  LogEntry(kTag, "hSession: %lu phHandle: %p hObjMetaData: %p", session, static_cast<void *>(out),
           static_cast<void *>(meta.get()));
  *out = 0;
  std::optional<std::string> name = MetaText(meta.get(), OBJ_META_HSM_OBJ_ID);
  if (!name || name->empty()) {
    Log(kLogError, kHandleTag, "Failed get object metadata attribute(obj id). HSMErr: %d", D_JSON_VALUE_NOT_FOUND);
    Log(kLogError, kTag, "Failed generate object handle.");
    return CKR_GENERAL_ERROR;
  }
  std::optional<uint32_t> object_class = MetaNumber(meta.get(), OBJ_META_CKA_CLASS);
  if (!object_class) {
    Log(kLogError, kTag, "Failed to retrieve object's CLASS.");
    return CKR_GENERAL_ERROR;
  }
  // The class must be readable for a public view too, although its value is then not used.
  HandleKind kind = public_view ? HandleKind::kPublicKey : KindOfClass(*object_class);
  if (kind == HandleKind::kFree) {
    Log(kLogError, kTag, "Object Class not reconized(0x%08x)", static_cast<unsigned>(*object_class));
    return CKR_GENERAL_ERROR;
  }
  if (!token) {
    std::optional<uint32_t> stored = MetaNumber(meta.get(), OBJ_META_CKA_TOKEN);
    if (!stored) {
      Log(kLogError, kHandleTag, "Failed get object metadata attribute(token). HSMErr: %d", D_JSON_VALUE_NOT_FOUND);
      Log(kLogError, kTag, "Failed generate object handle.");
      return CKR_GENERAL_ERROR;
    }
    token = *stored != 0;
  }
  if (public_view) {
    // The public half answers as a public key; its set is a copy, never stored.
    const CK_ULONG public_class = CKO_PUBLIC_KEY;
    // Done before the table is asked, so the changed class is in the set whether it goes into a
    // new object or replaces the set of a known one.
    if (DSetObjMetadata(meta.get(), OBJ_META_CKA_CLASS, &public_class, sizeof public_class, 0) != 0) {
      return CKR_GENERAL_ERROR;
    }
  }
  bool made = false;
  // Owner 0 keeps token objects out of ListOwnedBy, so they outlast the session that found them.
  // The lambda runs under the table's lock and moves `meta` away only when the object is new; a
  // `meta` still set afterwards therefore marks a known object.
  CK_OBJECT_HANDLE handle = Provider::Get().handles.FindOrAlloc(
      ObjectIdentity(*name, public_view), kind, *token ? 0 : session,
      [&]() -> std::shared_ptr<void> {
        auto object = std::make_shared<P11Object>();
        object->kind = kind;
        object->name = *name;
        object->public_view = public_view;
        object->token = *token;
        object->meta = std::move(meta);
        return object;
      },
      &made);
  if (handle == 0) {
    Log(kLogError, kTag, "Failed generate object handle.");
    return CKR_GENERAL_ERROR;
  }
  if (made) {
    Log(kLogTrace, kHandleTag, "Generate new handle. Handle: %lu Token: %d", handle, *token ? 1 : 0);
  } else if (auto known = FindObject(handle); known && meta) {
    // An object seen again: its attributes as the HSM has them now.
    std::lock_guard lock(known->mutex);
    // Just the metadata is renewed; kind, name and token flag stay as first recorded. If another
    // thread has released the handle meanwhile, FindObject gives null and this step is skipped.
    known->meta = std::move(meta);
  }
  *out = handle;
  LogReturn(kTag, CKR_OK, "Returned handle: %lu Generated handle: %lu", *out, handle);
  return CKR_OK;
}

std::shared_ptr<P11Object> FindObject(CK_OBJECT_HANDLE handle) {
  HandleTable::Entry entry = Provider::Get().handles.Lookup(handle);
  // The payload carries no type, so the kind has to be tested before the cast: a session's record
  // must not be read as a P11Object.
  if (!IsObjectKind(entry.kind)) return nullptr;
  return std::static_pointer_cast<P11Object>(entry.payload);
}

void ReleaseObjectHandle(CK_OBJECT_HANDLE handle) {
  Log(kLogTrace, "ReleaseObjectHandle", "Release handle: %lu", handle);
  // Drops the table's reference; a thread that got the object from FindObject keeps it alive until
  // it lets go.
  Provider::Get().handles.ReleaseObject(handle);
}

void ReleaseObjectHandles(CK_SESSION_HANDLE owner) {
  LogEntry("ReleaseSessionHandles", "Session: %lu", owner);
  // Works from a snapshot and locks the table anew for each handle, so one released in between is
  // passed over. Owner 0 releases nothing.
  for (CK_OBJECT_HANDLE h : Provider::Get().handles.ListOwnedBy(owner)) ReleaseObjectHandle(h);
}

void ReleaseAllObjectHandles() {
  LogEntry("ReleaseAllObjectHandles", "void");
  for (CK_OBJECT_HANDLE h : Provider::Get().handles.ListObjects()) ReleaseObjectHandle(h);
}

}  // namespace qelvop11
