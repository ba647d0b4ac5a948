// Process-wide provider state and the HSM-session helpers shared by the session functions.
#include "provider.h"

#include "log.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace qelvop11 {

Provider::Provider() : load_pid_(getpid()) {}

Provider &Provider::Get() {
  // The first call builds the provider, so load_pid_ holds the process that made that call, not
  // necessarily the one that later initialises it.
  static Provider *provider = new Provider;  // never destroyed: entry points may run during exit
  return *provider;
}

// A forked child inherits initialised_ as true but has another pid, so it counts as uninitialised
// until it marks itself.
bool Provider::IsInitialised() const { return initialised_.load() && init_pid_.load() == getpid(); }

CK_RV Provider::CheckInit() const { return IsInitialised() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED; }

void Provider::MarkInitialised(bool initialised) {
  // The pid is stored before the flag, so a thread that sees the flag turn true also finds the
  // matching pid.
  init_pid_.store(initialised ? getpid() : 0);
  initialised_.store(initialised);
}

namespace {

// XOR undoes itself, so one routine both masks and unmasks: 0x41 with mask byte 0x5A gives 0x1B,
// and 0x1B with 0x5A gives 0x41 again.
void ApplyMask(char *field, const uint8_t *mask, size_t n) {
  for (size_t i = 0; i < n; ++i) field[i] = static_cast<char>(static_cast<uint8_t>(field[i]) ^ mask[i]);
}

}  // namespace

// The copy carries the password unmasked, so the caller has to wipe it after use. The lock keeps
// password and mask a matching pair.
Credentials Provider::CopyCredentials() {
  std::lock_guard lock(login_mutex_);
  Credentials out = credentials_;
  ApplyMask(out.auth.password, password_mask_, sizeof password_mask_);
  return out;
}

void Provider::SetCredentials(const Credentials &credentials) {
  std::lock_guard lock(login_mutex_);
  credentials_ = credentials;
  if (RAND_bytes(password_mask_, sizeof password_mask_) != 1) {
    // No randomness: a mask that changes nothing still keeps the credentials usable.
    OPENSSL_cleanse(password_mask_, sizeof password_mask_);
  }
  ApplyMask(credentials_.auth.password, password_mask_, sizeof password_mask_);
}

bool Provider::LoggedIn() {
  std::lock_guard lock(login_mutex_);
  return logged_in_;
}

void Provider::SetLoggedIn(bool logged_in) {
  std::lock_guard lock(login_mutex_);
  logged_in_ = logged_in;
}

void Provider::Logout() {
  std::lock_guard lock(login_mutex_);
  logged_in_ = false;
  if (!credentials_.password_from_env) {
    credentials_.WipePassword();
    // The mask goes together with the password: applied to a cleared field, the old mask would
    // come out as a password.
    OPENSSL_cleanse(password_mask_, sizeof password_mask_);
  }
}

uint32_t Provider::SessionFlags(const Credentials &credentials) const {
  uint32_t flags = credentials.session_flags;
  // A child forked after construction bypasses the connection cache, so it does not pick up
  // connections its parent opened.
  if (getpid() != load_pid_) flags |= CACHE_BYPASS;
  return flags;
}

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
  // On failure the caller's handle keeps its earlier value.
  if (code == 0) *session = opened;
  return code;
}

void CloseHsmSession(P11Session &session) {
  if (session.hsm != nullptr) DCloseSession(&session.hsm, 0);
  session.hsm = nullptr;
}

int32_t ProbeHsmSession(P11Session &session) {
  // A record without a connection counts as healthy, so CheckHsmSession does not try to connect
  // it.
  if (session.hsm == nullptr) return 0;
  return DAdmOperation(session.hsm, AO_KEEPALIVE, nullptr, 0, 0);
}

int32_t ReconnectHsmSession(P11Session &session) {
  // A closed record has lost its handle, and a connection opened on it now would have nobody to
  // close it.
  if (session.closed) return 0;
  CloseHsmSession(session);
  Credentials credentials = Provider::Get().CopyCredentials();
  // The old connection is already gone here, so a failure leaves session.hsm null.
  int32_t code = credentials.HasPassword() ? OpenHsmSession(credentials, &session.hsm) : D_INVALID_STATE;
  credentials.Wipe();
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
  // The check comes first because a reconnect replaces session.hsm; a key bound earlier would
  // still point at the closed connection.
  if (int32_t code = CheckHsmSession(session); code != 0) return code;
  return BindKeyToSession(session, key);
}

void CloseAllSessionRecords() {
  Provider &p = Provider::Get();
  for (CK_ULONG handle : p.handles.List(HandleKind::kSession)) {
    auto record = std::static_pointer_cast<P11Session>(p.handles.Release(handle, HandleKind::kSession));
    if (!record) continue;
    // The handle is already released, so this waits only for threads that found the record before;
    // closed then stops them from reconnecting it.
    std::lock_guard lock(record->mutex);
    CloseHsmSession(*record);
    record->closed = true;
  }
}

// Locks each record in turn, so the caller must not hold a record's mutex. Three open sessions
// with one unconnected give 2.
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
