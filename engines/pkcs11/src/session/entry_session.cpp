// Sessions and login.
#include "entry.h"
#include "login.h"
#include "object.h"
#include "provider.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <string_view>

using namespace qelvop11;

namespace {

// Closes one session record (its handle is released first, so no other thread can find it).
CK_RV ReleaseSession(CK_SESSION_HANDLE handle) {
  auto record = std::static_pointer_cast<P11Session>(Provider::Get().handles.Release(handle, HandleKind::kSession));
  if (!record) return CKR_SESSION_HANDLE_INVALID;
  {
    std::lock_guard lock(record->mutex);
    ReleaseHsmLink(*record);
    record->closed = true;
  }
  ReleaseObjectHandles(handle);
  return CKR_OK;
}

// ulDeviceError of C_GetSessionInfo: 0, a positive library code as it is, a negative one as 10000 minus
// the code (so -14 gives 10014).
CK_ULONG DeviceError(int32_t code) {
  if (code >= 0) return static_cast<CK_ULONG>(code);
  return static_cast<CK_ULONG>(10000 - static_cast<int64_t>(code));
}

// After the last connected session is gone the token is logged out.
void LogoutWhenNoneConnected() {
  if (ConnectedSessionCount() != 0) return;
  ReleaseAllObjectHandles();
  Provider::Get().Logout();
}

CK_RV CloseSession(const char *tag, CK_SESSION_HANDLE hSession) {
  LogEntry(tag, "hSession : %lu", hSession);
  if (CK_RV rv = Provider::Get().CheckInit(); rv != CKR_OK) return LogReturn(tag, rv);
  std::lock_guard state(Provider::Get().login_state_mutex);
  CK_RV rv = ReleaseSession(hSession);
  if (rv == CKR_OK) LogoutWhenNoneConnected();
  return LogReturn(tag, rv);
}

bool ReadOnlySessionExists() {
  for (CK_ULONG handle : Provider::Get().handles.List(HandleKind::kSession)) {
    auto record = FindSession(handle);
    if (!record) continue;
    std::lock_guard lock(record->mutex);
    if (!record->read_write) return true;
  }
  return false;
}

// Gives every other session a new HSM session with the credentials just proven. One record lock at a
// time, so two logins on different sessions cannot deadlock.
void ReconnectOtherSessions(const char *tag, CK_SESSION_HANDLE self, const Credentials &credentials) {
  Provider &p = Provider::Get();
  for (CK_ULONG handle : p.handles.List(HandleKind::kSession)) {
    if (handle == self) continue;
    auto record = FindSession(handle);
    if (!record) continue;
    std::lock_guard lock(record->mutex);
    if (record->closed) continue;
    HSESSIONCTX fresh = nullptr;
    int32_t code = OpenHsmSession(credentials, &fresh);
    if (code == 0) {
      ReplaceHsmSession(*record, fresh);
    } else {
      LogLibError(tag, code, "Failed DOpenSession");
      ReleaseHsmLink(*record, CLOSE_PHYSICALLY);
    }
  }
}

}  // namespace

extern "C" CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                               CK_SESSION_HANDLE_PTR phSession) {
  constexpr const char *kTag = "C_OpenSession";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "slotID:%lu  flags:%lu  pApplication:%p  Notify:%p", slotID, flags, pApplication,
             reinterpret_cast<void *>(Notify));
    Log(kLogTrace, kTag, "Flag CKF_SERIAL_SESSION: %lu (this flag always must be set)", flags & CKF_SERIAL_SESSION);
    Log(kLogTrace, kTag, "Flag CKF_RW_SESSION    : %lu", flags & CKF_RW_SESSION);
    Provider &p = Provider::Get();
    if (CK_RV rv = p.CheckInit(); rv != CKR_OK) return LogReturn(kTag, rv);
    if (slotID != kSlotId) return LogReturn(kTag, CKR_SLOT_ID_INVALID);
    if (phSession == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    if ((flags & CKF_SERIAL_SESSION) == 0) return LogReturn(kTag, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    // The security officer works in read-write sessions only.
    if ((flags & CKF_RW_SESSION) == 0 && p.LoggedIn() && p.LoginType() == CKU_SO) {
      return LogReturn(kTag, CKR_SESSION_READ_WRITE_SO_EXISTS);
    }

    auto record = std::make_shared<P11Session>();
    record->read_write = (flags & CKF_RW_SESSION) != 0;
    Credentials credentials = p.CopyCredentials();
    if (credentials.HasPassword()) {
      int32_t code = OpenHsmSession(credentials, &record->hsm);
      credentials.Wipe();
      if (code != 0) {
        LogLibError(kTag, code, "Failed DOpenSession");
        // Unreachable HSM: no session for the application. Any other refusal leaves a session that
        // C_Login connects later.
        if (code < 0) return LogReturn(kTag, CKR_DEVICE_REMOVED);
      }
    }
    std::unique_lock lock(record->mutex);
    CK_ULONG handle = p.handles.Alloc(HandleKind::kSession, 0, record);
    if (handle == 0) {
      ReleaseHsmLink(*record);
      return LogReturn(kTag, CKR_SESSION_COUNT);
    }
    *phSession = handle;
    return LogReturn(kTag, CKR_OK, "hSession: %lu", handle);
  });
}

extern "C" CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return Guarded("C_CloseSession", [&] { return CloseSession("C_CloseSession", hSession); });
}

extern "C" CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  constexpr const char *kTag = "C_CloseAllSessions";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "slotID: %lu", slotID);
    Provider &p = Provider::Get();
    if (CK_RV rv = p.CheckInit(); rv != CKR_OK) return LogReturn(kTag, rv);
    if (slotID != kSlotId) return LogReturn(kTag, CKR_SLOT_ID_INVALID);
    for (CK_ULONG handle : p.handles.List(HandleKind::kSession)) CloseSession("C_CloseSession", handle);
    return LogReturn(kTag, CKR_OK);
  });
}

extern "C" CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  constexpr const char *kTag = "C_GetSessionInfo";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  pInfo: %p", hSession, static_cast<void *>(pInfo));
    Provider &p = Provider::Get();
    if (CK_RV rv = p.CheckInit(); rv != CKR_OK) return LogReturn(kTag, rv);
    auto record = FindSession(hSession);
    if (!record) return LogReturn(kTag, CKR_SESSION_HANDLE_INVALID);
    if (pInfo == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    std::lock_guard lock(record->mutex);
    // The HSM session is probed with the keep-alive; one that does not answer is connected again when
    // auto-reconnect is on (and probed on its new connection), else its failure is reported. A session in
    // the middle of an operation or a search is not probed: a new connection would lose what it holds.
    int32_t code = 0;
    bool in_use = record->find.active;
    record->ForEachOperation([&](Operation &op) { in_use = in_use || op.active; });
    if (record->hsm != nullptr && in_use) {
      Log(kLogTrace, kTag, "hSession: %lu - Session is in use", hSession);
    } else {
      code = ProbeHsmSession(*record);
      if (code < 0 && p.config.auto_reconnect) {
        code = CheckHsmSession(*record);
        if (code == 0) code = ProbeHsmSession(*record);
      }
    }
    const bool logged_in = p.LoggedIn() && record->hsm != nullptr;
    pInfo->slotID = kSlotId;
    // The standard's table: read-only or read-write, public, user or security officer.
    if (!logged_in) {
      pInfo->state = record->read_write ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    } else if (p.LoginType() == CKU_SO) {
      pInfo->state = CKS_RW_SO_FUNCTIONS;
    } else {
      pInfo->state = record->read_write ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    }
    Log(kLogTrace, kTag, logged_in ? "hSession: %lu - Authenticated session" : "hSession: %lu - Session NOT authenticated",
        hSession);
    pInfo->ulDeviceError = DeviceError(code);
    pInfo->flags = CKF_SERIAL_SESSION | (record->read_write ? CKF_RW_SESSION : 0);
    Log(kLogTrace, kTag, "ulDeviceError: %lu", pInfo->ulDeviceError);
    Log(kLogTrace, kTag, "state : %lu", pInfo->state);
    Log(kLogTrace, kTag, "slotID: %lu", pInfo->slotID);
    Log(kLogTrace, kTag, "flags : %lu", pInfo->flags);
    Log(kLogTrace, kTag, "CKF_SERIAL_SESSION: %lu", pInfo->flags & CKF_SERIAL_SESSION);
    Log(kLogTrace, kTag, "CKF_RW_SESSION: %lu", pInfo->flags & CKF_RW_SESSION);
    return LogReturn(kTag, CKR_OK);
  });
}

extern "C" CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  constexpr const char *kTag = "C_Login";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu userType: %lu", hSession, userType);
    Log(kLogTrace, kTag, "%s",
        userType == CKU_SO                 ? "User type: CKU_SO (Security Officer)"
        : userType == CKU_USER             ? "User type: CKU_USER"
        : userType == CKU_CONTEXT_SPECIFIC ? "User type: CKU_CONTEXT_SPECIFIC"
                                           : "User type: Not recognized!");
    Provider &p = Provider::Get();
    if (CK_RV rv = p.CheckInit(); rv != CKR_OK) return LogReturn(kTag, rv);
    auto record = FindSession(hSession);
    if (!record) return LogReturn(kTag, CKR_SESSION_HANDLE_INVALID);
    if (pPin == nullptr && ulPinLen != 0) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    std::string_view pin(reinterpret_cast<const char *>(pPin), pPin == nullptr ? 0 : ulPinLen);

    if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC) {
      return LogReturn(kTag, CKR_USER_TYPE_INVALID);
    }
    std::lock_guard state(p.login_state_mutex);
    if (userType == CKU_SO && ReadOnlySessionExists()) return LogReturn(kTag, CKR_SESSION_READ_ONLY_EXISTS);
    // The token has one login at a time: the user or the security officer.
    if (p.LoggedIn() && userType != CKU_CONTEXT_SPECIFIC && p.LoginType() != userType) {
      return LogReturn(kTag, CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    }
    bool connected = false;
    {
      std::lock_guard lock(record->mutex);
      connected = record->hsm != nullptr;
    }
    // A context-specific login confirms the user already logged in; any other comes twice. A session
    // whose connection was lost and could not be restored logs in again.
    if (p.LoggedIn() && connected) {
      return LogReturn(kTag, userType == CKU_CONTEXT_SPECIFIC ? CKR_OK : CKR_USER_ALREADY_LOGGED_IN);
    }
    if (userType == CKU_CONTEXT_SPECIFIC) return LogReturn(kTag, CKR_USER_NOT_LOGGED_IN);
    Credentials proven;
    {
      std::lock_guard lock(record->mutex);
      if (record->hsm != nullptr || (userType == CKU_SO && pin.empty())) {
        // The session already runs on the configured credentials: they are the gate, not the PIN.
        Log(kLogTrace, kTag, "Accepting Security Officer with no password (probably fist token usage). No real login in HSM.");
        p.SetLoggedIn(true, userType);
        return LogReturn(kTag, CKR_OK);
      }
      // Work on a copy: a failed login leaves the credentials in force as they were.
      Credentials attempt = p.CopyCredentials();
      if (p.config.special_pin) {
        if (!ParseSpecialPin(pin, attempt)) {
          attempt.Wipe();
          Log(kLogError, kTag, "Failed to parse special password.");
          return LogReturn(kTag, CKR_PIN_INCORRECT);
        }
      } else if (!ApplyPlainPin(pin, attempt)) {
        attempt.Wipe();
        return LogReturn(kTag, CKR_PIN_LEN_RANGE);
      }
      // The PIN is proven by the HSM on a new connection, never by one the library's cache kept.
      int32_t code = OpenHsmSession(attempt, &record->hsm, CACHE_BYPASS);
      // A PIN whose length counted its terminating NUL: try once more without it.
      if (code == D_ERR_ACCESS_DENIED && !p.config.special_pin && !attempt.password_from_env && pin.size() >= 2 &&
          pin.back() == '\0') {
        ApplyPlainPin(pin.substr(0, pin.size() - 1), attempt);
        code = OpenHsmSession(attempt, &record->hsm, CACHE_BYPASS);
      }
      if (code != 0) {
        attempt.Wipe();
        LogLibError(kTag, code, code == D_AUTH_FAILED ? "Failed DOpenSession authentication" : "Failed DOpenSession");
        return LogReturn(kTag, LoginFailureRv(code));
      }
      p.SetCredentials(attempt);
      proven = attempt;
      attempt.Wipe();
    }
    ReconnectOtherSessions(kTag, hSession, proven);
    proven.Wipe();
    p.SetLoggedIn(true, userType);
    return LogReturn(kTag, CKR_OK);
  });
}

extern "C" CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  constexpr const char *kTag = "C_Logout";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu", hSession);
    Provider &p = Provider::Get();
    if (CK_RV rv = p.CheckInit(); rv != CKR_OK) {
      Log(kLogError, kTag, "CryptoKi not initialized.");
      return LogReturn(kTag, rv);
    }
    std::lock_guard state(p.login_state_mutex);
    if (!FindSession(hSession)) {
      Log(kLogError, kTag, "Session handle is invalid.");
      return LogReturn(kTag, CKR_SESSION_HANDLE_INVALID);
    }
    if (!p.LoggedIn()) return LogReturn(kTag, CKR_USER_NOT_LOGGED_IN);
    for (CK_ULONG handle : p.handles.List(HandleKind::kSession)) {
      auto other = FindSession(handle);
      if (!other) continue;
      std::lock_guard lock(other->mutex);
      ReleaseHsmLink(*other, CLOSE_PHYSICALLY);
    }
    ReleaseAllObjectHandles();
    p.Logout();
    return LogReturn(kTag, CKR_OK);
  });
}

namespace {

// The credentials a C_SetPIN proves (the old PIN) and the password it sets (the new one). In the special
// PIN form both PINs name the user and the HSM, and they must name the same ones.
CK_RV PinChange(std::string_view old_pin, std::string_view new_pin, Credentials &proven, std::string &password) {
  Provider &p = Provider::Get();
  if (p.config.special_pin) {
    Credentials fresh = proven;
    if (!ParseSpecialPin(old_pin, proven)) return CKR_PIN_INCORRECT;
    if (!ParseSpecialPin(new_pin, fresh)) {
      fresh.Wipe();
      return CKR_PIN_INVALID;
    }
    const bool same = std::memcmp(fresh.auth.user, proven.auth.user, sizeof fresh.auth.user) == 0 &&
                      std::memcmp(fresh.auth.host, proven.auth.host, sizeof fresh.auth.host) == 0;
    password.assign(fresh.auth.password, strnlen(fresh.auth.password, sizeof fresh.auth.password));
    fresh.Wipe();
    return same ? CKR_OK : CKR_PIN_INVALID;
  }
  // A PIN longer than a password cannot be the password.
  if (!SetPinAsPassword(old_pin, proven)) return CKR_PIN_INCORRECT;
  if (new_pin.empty() || new_pin.size() > sizeof proven.auth.password) return CKR_PIN_LEN_RANGE;
  password.assign(new_pin);
  return CKR_OK;
}

CK_RV PinChangeFailure(int32_t code) {
  if (code == D_ERR_PWD_BLOCKED_BY_POLICY) return CKR_PIN_INVALID;
  return code < 0 ? CKR_DEVICE_REMOVED : CKR_GENERAL_ERROR;
}

}  // namespace

// A PIN is the HSM user's password: C_SetPIN proves the old one with a login of its own and changes it
// with the library's password change, and the provider then goes on with the new one.
extern "C" CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                          CK_ULONG ulNewLen) {
  constexpr const char *kTag = "C_SetPIN";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu pOldPin: %p ulOldLen: %lu pNewPin: %p ulNewLen: %lu", hSession,
             static_cast<void *>(pOldPin), ulOldLen, static_cast<void *>(pNewPin), ulNewLen);
    Provider &p = Provider::Get();
    if (CK_RV rv = p.CheckInit(); rv != CKR_OK) return LogReturn(kTag, rv);
    auto record = FindSession(hSession);
    if (!record) return LogReturn(kTag, CKR_SESSION_HANDLE_INVALID);
    if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0)) {
      return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    }
    std::lock_guard state(p.login_state_mutex);
    bool read_write = false;
    {
      std::lock_guard lock(record->mutex);
      read_write = record->read_write;
    }
    // A logged-in user changes the PIN from a read-write session; a public session may change it too.
    if (p.LoggedIn() && !read_write) return LogReturn(kTag, CKR_SESSION_READ_ONLY);
    std::string_view old_pin(reinterpret_cast<const char *>(pOldPin), pOldPin == nullptr ? 0 : ulOldLen);
    std::string_view new_pin(reinterpret_cast<const char *>(pNewPin), pNewPin == nullptr ? 0 : ulNewLen);

    Credentials proven = p.CopyCredentials();
    std::string password;
    CK_RV rv = PinChange(old_pin, new_pin, proven, password);
    HSESSIONCTX verified = nullptr;
    int32_t code = 0;
    if (rv == CKR_OK) {
      // The old PIN is proven by the HSM on a connection of its own; an expired password is what the
      // change is for, so that session serves it.
      code = DOpenSession(&verified, AUTH_USER_PWD, &proven.auth, AUTH_DATA_BASE_LEN,
                          p.SessionFlags(proven) | CACHE_BYPASS);
      if (code != 0 && !(code == D_ERR_PWD_EXPIRED && verified != nullptr)) {
        LogLibError(kTag, code, code == D_AUTH_FAILED ? "Failed DOpenSession authentication" : "Failed DOpenSession");
        rv = LoginFailureRv(code == D_ERR_PWD_EXPIRED ? D_AUTH_FAILED : code);
      }
    }
    // A password ends at its first NUL: a new PIN holding one would not be the password set.
    if (rv == CKR_OK && password.find('\0') != std::string::npos) rv = CKR_PIN_INVALID;
    if (rv == CKR_OK) {
      code = DSetUserParam(verified, UP_PASSWORD, password.data(), static_cast<uint32_t>(password.size()), 0);
      if (code != 0) {
        LogLibError(kTag, code, "Failed to change the user's password.");
        rv = PinChangeFailure(code);
      }
    }
    if (verified != nullptr) DCloseSession(&verified, CLOSE_PHYSICALLY);
    if (rv == CKR_OK) {
      // Sessions opened or reconnected from now on log in with the new password.
      Credentials kept = p.CopyCredentials();
      const bool same_user = std::memcmp(kept.auth.user, proven.auth.user, sizeof kept.auth.user) == 0 &&
                             std::memcmp(kept.auth.host, proven.auth.host, sizeof kept.auth.host) == 0;
      if (kept.HasPassword() && same_user) {
        SetPinAsPassword(password, kept);
        p.SetCredentials(kept);
      }
      kept.Wipe();
    }
    proven.Wipe();
    OPENSSL_cleanse(password.data(), password.size());
    return LogReturn(kTag, rv);
  });
}
