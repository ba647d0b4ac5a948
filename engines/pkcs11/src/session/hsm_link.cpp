// A session record's HSM session: opening, probing, replacing and releasing it with everything bound to it.
#include "log.h"
#include "provider.h"
#include "session.h"

namespace qelvop11 {
namespace {

void MoveKey(HKEYCTX key, HSESSIONCTX *fresh) {
  if (key != nullptr) DSetKeyParam(key, DKP_SESSION, fresh, sizeof *fresh, 0);
}

void EndSearch(FindState &find, uint32_t close_flags) {
  if (find.search != nullptr) DFindObjMetadataEnd(&find.search, 0);
  if (find.hsm != nullptr) DCloseSession(&find.hsm, close_flags);
  find = FindState{};
}

// Session objects end with their session. A key is removed through the (temporary) handle that made
// it; a file by its name. An object someone already removed is not an error.
void RemoveOwnedObjects(P11Session &session) {
  for (OwnedObject &o : session.owned) {
    int32_t code = 0;
    if (o.key != nullptr) {
      code = DDestroyKey(&o.key, 0);
    } else if (session.hsm != nullptr) {
      code = DRemoveObj(session.hsm, o.name.c_str());
      if (code == D_ERR_CANNOT_OPEN_OBJ) code = 0;
    }
    // The handle of a key that could not be removed cannot be released without removing it: it is
    // left behind with its object, which stays in the HSM as a temporary object.
    if (code != 0) LogLibError("ReleaseSessionAttributes", code, "Failed to remove session object %s.", o.name.c_str());
  }
  session.owned.clear();
}

}  // namespace

std::shared_ptr<P11Session> FindSession(CK_SESSION_HANDLE handle) {
  return Provider::Get().handles.GetAs<P11Session>(handle, HandleKind::kSession);
}

int32_t OpenHsmSession(const Credentials &credentials, HSESSIONCTX *session) {
  HSESSIONCTX opened = nullptr;
  int32_t code = DOpenSession(&opened, AUTH_USER_PWD, &credentials.auth, AUTH_DATA_BASE_LEN,
                              Provider::Get().SessionFlags(credentials));
  if (code == D_ERR_PWD_EXPIRED && opened != nullptr) {
    // The HSM only serves a password change on it: a PKCS #11 session cannot use it.
    DCloseSession(&opened, CLOSE_PHYSICALLY);
  }
  if (code == 0) *session = opened;
  return code;
}

void ReleaseHsmLink(P11Session &session, uint32_t close_flags) {
  EndSearch(session.find, close_flags);
  for (auto &[object, key] : session.keys) DDestroyKey(&key, 0);
  session.keys.clear();
  RemoveOwnedObjects(session);
  if (session.hsm != nullptr) DCloseSession(&session.hsm, close_flags);
  session.hsm = nullptr;
}

void ReplaceHsmSession(P11Session &session, HSESSIONCTX fresh) {
  for (auto &[object, key] : session.keys) MoveKey(key, &fresh);
  for (OwnedObject &o : session.owned) MoveKey(o.key, &fresh);
  if (session.hsm != nullptr) DCloseSession(&session.hsm, CLOSE_PHYSICALLY);
  session.hsm = fresh;
}

int32_t ProbeHsmSession(P11Session &session) {
  if (session.hsm == nullptr) return 0;
  return DAdmOperation(session.hsm, AO_KEEPALIVE, nullptr, 0, 0);
}

int32_t ReconnectHsmSession(P11Session &session) {
  if (session.closed) return 0;
  Credentials credentials = Provider::Get().CopyCredentials();
  HSESSIONCTX fresh = nullptr;
  int32_t code = credentials.HasPassword() ? OpenHsmSession(credentials, &fresh) : D_INVALID_STATE;
  credentials.Wipe();
  if (code == 0) {
    ReplaceHsmSession(session, fresh);
  } else {
    ReleaseHsmLink(session, CLOSE_PHYSICALLY);
  }
  return code;
}

int32_t CheckHsmSession(P11Session &session) {
  int32_t code = ProbeHsmSession(session);
  if (code == 0) return 0;
  Log(kLogError, "CheckHsmSession", "HSM session does not answer (%d): reconnecting.", static_cast<int>(code));
  code = ReconnectHsmSession(session);
  if (code != 0) LogLibError("CheckHsmSession", code, "Failed DOpenSession");
  return code;
}

int32_t BindKeyToSession(P11Session &session, HKEYCTX key) {
  if (session.hsm == nullptr) return 0;
  return DSetKeyParam(key, DKP_SESSION, &session.hsm, sizeof session.hsm, 0);
}

int32_t CheckHsmSessionAndBindKey(P11Session &session, HKEYCTX key) {
  if (int32_t code = CheckHsmSession(session); code != 0) return code;
  return BindKeyToSession(session, key);
}

HKEYCTX SessionKey(P11Session &session, CK_OBJECT_HANDLE object, const std::string &name, int32_t *code) {
  *code = 0;
  if (auto it = session.keys.find(object); it != session.keys.end()) return it->second;
  if (session.hsm == nullptr) {
    *code = D_INVALID_CONTEXT;
    return nullptr;
  }
  HKEYCTX key = nullptr;
  *code = DGetUserKey(session.hsm, name.c_str(), 0, &key);
  if (*code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSession(session) == 0) {
    *code = DGetUserKey(session.hsm, name.c_str(), 0, &key);
  }
  if (*code != 0) return nullptr;
  session.keys[object] = key;
  return key;
}

void ForgetSessionKey(P11Session &session, CK_OBJECT_HANDLE object) {
  auto it = session.keys.find(object);
  if (it == session.keys.end()) return;
  DDestroyKey(&it->second, 0);
  session.keys.erase(it);
}

void CloseAllSessionRecords() {
  Provider &p = Provider::Get();
  for (CK_ULONG handle : p.handles.List(HandleKind::kSession)) {
    auto record = std::static_pointer_cast<P11Session>(p.handles.Release(handle, HandleKind::kSession));
    if (!record) continue;
    std::lock_guard lock(record->mutex);
    ReleaseHsmLink(*record, CLOSE_PHYSICALLY);
    record->closed = true;
  }
}

size_t ConnectedSessionCount() {
  Provider &p = Provider::Get();
  size_t n = 0;
  for (CK_ULONG handle : p.handles.List(HandleKind::kSession)) {
    auto record = FindSession(handle);
    if (!record) continue;
    std::lock_guard lock(record->mutex);
    if (record->hsm != nullptr) ++n;
  }
  return n;
}

}  // namespace qelvop11
