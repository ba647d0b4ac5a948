// Object contexts: what an object handle names. An object of the provider is an HSM object (key,
// certificate, file) known by its name, with its attributes in the object's metadata. The same HSM object
// always gets the same handle while the handle lives (its identity is its name); the public half of a
// key pair, shown over the private key's HSM object, has an identity of its own.
#pragma once

#include "cryptoki.h"
#include "handles.h"
#include "meta.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qelvop11 {

struct P11Object {
  HandleKind kind = HandleKind::kFree;
  std::string name;          // HSM_OBJ_ID: the HSM object's name as the user addresses it
  bool public_view = false;  // the public half of a key pair, over the private key's HSM object
  bool token = true;         // CKA_TOKEN as applications see it
  mutable std::mutex mutex;  // guards what follows
  MetaPtr meta;
  std::optional<std::vector<uint8_t>> value;  // the object's bytes once read (they never change)
};

// How an object is known in the handle table.
std::string ObjectIdentity(const std::string &name, bool public_view);

// A handle for the object described by `meta` (a metadata set as the HSM keeps it), found by search or
// just made: the handle the object has already, or a new one owned by `session` for session objects and
// by no session for token objects. `token` overrides the set's CKA_TOKEN (session objects that the HSM
// keeps as token objects). A set without HSM_OBJ_ID or CKA_TOKEN, or with a class the provider does not
// show, gives no handle (CKR_GENERAL_ERROR); a full table CKR_GENERAL_ERROR too.
CK_RV HandleForMetadata(CK_SESSION_HANDLE session, MetaPtr meta, bool public_view, std::optional<bool> token,
                        CK_OBJECT_HANDLE *out);

// The context of an object handle, or null (no handle, a session handle, a released one).
std::shared_ptr<P11Object> FindObject(CK_OBJECT_HANDLE handle);

// Releases one object handle, those a session owns, or every object handle (logout).
void ReleaseObjectHandle(CK_OBJECT_HANDLE handle);
void ReleaseObjectHandles(CK_SESSION_HANDLE owner);
void ReleaseAllObjectHandles();

// Metadata members by option.
std::optional<std::string> MetaText(HOBJMETACTX meta, uint32_t option);
std::optional<uint32_t> MetaNumber(HOBJMETACTX meta, uint32_t option);

}  // namespace qelvop11
