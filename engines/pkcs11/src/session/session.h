// A PKCS #11 session: the HSM session that carries it (none until connected) and what lives on it.
//
// Every client-library key handle the provider holds belongs to one session record and acts on that
// record's HSM session: the keys opened for its operations (a cache, one per object), and the handles
// that made its session objects. The library keeps a session pointer inside each key handle, so no key
// may outlive the HSM session it points to: before a record's HSM session is closed or replaced, every
// key it holds is destroyed or moved onto the new one (ReleaseHsmLink, ReconnectHsmSession). All of it is
// touched only under the record's lock.
#pragma once

#include "config.h"
#include "cryptoki.h"
#include "meta.h"
#include "operation.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qelvop11 {

// A session object made by this session (CKA_TOKEN false): removed from the HSM when the session ends.
// `key` is the handle that made it when that handle owns the object (a temporary handle, which removes
// the object when destroyed and so cannot be let go before); otherwise there is none.
struct OwnedObject {
  std::string name;
  HKEYCTX key = nullptr;
};

// One query of an object search: the metadata it sends, and whether its results are shown as the public
// halves of the key pairs found.
struct FindQuery {
  MetaPtr meta;
  bool public_views = false;
};

// The object search of a session (C_FindObjects*).
struct FindState {
  bool active = false;
  // Results not handed out yet (default mode: everything was fetched at C_FindObjectsInit).
  std::vector<CK_OBJECT_HANDLE> results;
  size_t next = 0;
  // Large-list mode: the queries still to run, the one running, and the HSM session of its own that
  // carries the result stream (closed at the final).
  std::vector<FindQuery> queries;
  bool views = false;  // the running query's results are public halves
  HSESSIONCTX hsm = nullptr;
  HMETASEARCHCTX search = nullptr;
  // Filters the provider applies to results itself: CKA_TOKEN (session objects the provider made are
  // token objects to the HSM), and what ties a real public key to its private key: its CKA_ID, the private
  // key it names, its RSA modulus (so a pair's public key is not listed twice).
  std::optional<bool> token;
  std::vector<std::string> public_ties;
};

struct P11Session {
  std::mutex mutex;
  HSESSIONCTX hsm = nullptr;
  bool closed = false;      // released by C_CloseSession: nothing may reconnect it
  bool read_write = false;  // opened with CKF_RW_SESSION
  std::map<CK_OBJECT_HANDLE, HKEYCTX> keys;  // keys opened on `hsm` (DGetUserKey, never owning the object)
  std::vector<OwnedObject> owned;
  FindState find;
  Operation digest, encrypt, decrypt, sign, verify;

  template <class Fn>
  void ForEachOperation(Fn fn) {
    for (Operation *op : {&digest, &encrypt, &decrypt, &sign, &verify}) fn(*op);
  }
};

// Records a session object made on the record's HSM session, with the handle that made it (taken from
// *key; one that does not own the object is destroyed at once).
void KeepOwnedObject(P11Session &session, const std::string &name, HKEYCTX *key);
// Removes a session object from the HSM (one already gone counts as removed) and lets its handle go;
// the library's code.
int32_t RemoveOwnedObject(P11Session &session, OwnedObject &object);

// The session record of a handle, or null.
std::shared_ptr<P11Session> FindSession(CK_SESSION_HANDLE handle);

// DOpenSession with user and password. A password that the HSM reports expired is closed at once and
// returns D_ERR_PWD_EXPIRED with *session null. `extra_flags` are added to the session flags (a login
// proves its PIN on a new connection: CACHE_BYPASS).
int32_t OpenHsmSession(const Credentials &credentials, HSESSIONCTX *session, uint32_t extra_flags = 0);

// Ends a search: drains what the HSM still sends and closes the search's own HSM session.
void EndFind(FindState &find);

// Ends the record's use of its HSM session: ends its search, destroys the keys it holds, removes the
// session objects it made (they end with the session), and closes the HSM session (DCloseSession with
// `close_flags`: the provider hands no connection to the library's cache, so a later login always
// reaches the HSM). The caller holds the record's lock.
void ReleaseHsmLink(P11Session &session, uint32_t close_flags = CLOSE_PHYSICALLY);
// Puts the record on `fresh`: every key it holds moves onto it, then the old HSM session is closed.
void ReplaceHsmSession(P11Session &session, HSESSIONCTX fresh);

// Session liveness. The caller holds the record's lock.
// CheckHsmSession: 0 when the record has no HSM session or its HSM session answers the keep-alive;
// otherwise the HSM session is replaced by a new one opened with the stored credentials (the code of that
// open). ReconnectHsmSession: the same replacement without the probe (D_INVALID_STATE, nothing opened,
// when no password is stored: the token was logged out). A replacement that cannot be opened leaves the
// record without an HSM session.
int32_t ProbeHsmSession(P11Session &session);
int32_t CheckHsmSession(P11Session &session);
int32_t ReconnectHsmSession(P11Session &session);
// Makes a key act on the record's current HSM session (DKP_SESSION): BindKeyToSession when the record has
// one (0 otherwise), CheckHsmSessionAndBindKey after CheckHsmSession succeeded.
int32_t BindKeyToSession(P11Session &session, HKEYCTX key);
int32_t CheckHsmSessionAndBindKey(P11Session &session, HKEYCTX key);

// The key of an object on the record's HSM session, opened once (DGetUserKey) and kept in the record's
// cache; null with the library's code in *code when it cannot be opened. The caller holds the lock.
HKEYCTX SessionKey(P11Session &session, CK_OBJECT_HANDLE object, const std::string &name, int32_t *code);
// Forgets the cached key of an object (it was destroyed).
void ForgetSessionKey(P11Session &session, CK_OBJECT_HANDLE object);

// Closes every session record (C_Finalize).
void CloseAllSessionRecords();

// Number of session records that have an HSM session.
size_t ConnectedSessionCount();

}  // namespace qelvop11
