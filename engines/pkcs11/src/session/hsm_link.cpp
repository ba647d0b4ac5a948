// A session record's HSM session: opening, probing, replacing and releasing it with everything bound to it.
#include "log.h"
#include "provider.h"
#include "session.h"

namespace qelvop11 {
namespace {

void MoveKey(HKEYCTX key, HSESSIONCTX *fresh) {
  if (key != nullptr) DSetKeyParam(key, DKP_SESSION, fresh, sizeof *fresh, 0);
}

// Session objects end with their session. An object someone already removed is not an error.
void RemoveOwnedObjects(P11Session &session) {
  for (OwnedObject &o : session.owned) {
    if (int32_t code = RemoveOwnedObject(session, o); code != 0) {
      LogLibError("ReleaseSessionAttributes", code, "Failed to remove session object %s.", o.name.c_str());
    }
  }
  session.owned.clear();
}

}  // namespace

void KeepOwnedObject(P11Session &session, const std::string &name, HKEYCTX *key) {
  uint32_t permanent = 1;
  uint32_t len = sizeof permanent;
  if (*key != nullptr && DGetKeyParam(*key, DKP_TEMPORARY_KEY, &permanent, &len, 0) == 0 && permanent != 0) {
    DDestroyKey(key, 0);  // a handle that does not own its object: let go
  }
  session.owned.push_back({name, *key});
  *key = nullptr;
}

int32_t RemoveOwnedObject(P11Session &session, OwnedObject &object) {
  int32_t code = session.hsm != nullptr ? DRemoveObj(session.hsm, object.name.c_str()) : D_INVALID_CONTEXT;
  if (code == D_ERR_CANNOT_OPEN_OBJ) code = 0;
  // The handle that made a temporary key tries the removal itself; it finds nothing left and lets go.
  // When the object could not be removed, it cannot let go: it is left with its object.
  if (code == 0 && object.key != nullptr) code = DDestroyKey(&object.key, 0);
  return code;
}

std::shared_ptr<P11Session> FindSession(CK_SESSION_HANDLE handle) {
  return Provider::Get().handles.GetAs<P11Session>(handle, HandleKind::kSession);
}

int32_t OpenHsmSession(const Credentials &credentials, HSESSIONCTX *session, uint32_t extra_flags) {
  HSESSIONCTX opened = nullptr;
  int32_t code = DOpenSession(&opened, AUTH_USER_PWD, &credentials.auth, AUTH_DATA_BASE_LEN,
                              Provider::Get().SessionFlags(credentials) | extra_flags);
  if (code == D_ERR_PWD_EXPIRED && opened != nullptr) {
    // The HSM only serves a password change on it: a PKCS #11 session cannot use it.
    DCloseSession(&opened, CLOSE_PHYSICALLY);
  }
  if (code == 0) *session = opened;
  return code;
}

void EndFind(FindState &find) {
  if (find.search != nullptr) DFindObjMetadataEnd(&find.search, 0);
  // The search's own connection is never handed to anyone else: it goes with the search.
  if (find.hsm != nullptr) DCloseSession(&find.hsm, CLOSE_PHYSICALLY);
  find = FindState{};
}

void ReleaseHsmLink(P11Session &session, uint32_t close_flags) {
  LogEntry("ReleaseSessionAttributes", "pSession: %p", static_cast<void *>(&session));
  EndFind(session.find);
  session.ForEachOperation([](Operation &op) { EndOperation(op); });
  for (auto &[object, key] : session.keys) DDestroyKey(&key, 0);
  session.keys.clear();
  RemoveOwnedObjects(session);
  if (session.hsm != nullptr) DCloseSession(&session.hsm, close_flags);
  session.hsm = nullptr;
  LogResult("ReleaseSessionAttributes", "void");
}

void ReplaceHsmSession(P11Session &session, HSESSIONCTX fresh) {
  // An operation that sent nothing yet goes on over the new connection; one whose state the old
  // connection holds cannot.
  session.ForEachOperation([&](Operation &op) {
    if (!op.active) return;
    if (op.hash != nullptr) DDestroyHash(&op.hash);
    if (op.sent) op.lost = true;
    MoveKey(op.key, &fresh);
  });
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
  Log(kLogTrace, "GetNumberOfConnectedSessions", "Sessions: %d", static_cast<int>(n));
  return n;
}

}  // namespace qelvop11
