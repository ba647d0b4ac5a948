// The provider's process-wide state: initialisation (with the fork check), configuration, credentials,
// the login state and the handle table.
//
// Locks: `init_mutex` serialises C_Initialize and C_Finalize; a session record's own lock is held by every
// operation on it and by whatever closes or reopens its HSM session; `login_mutex` guards the credentials
// and the logged-in flag and is held only for short copies, never across a client-library call; the handle
// table has its own short-held lock. No thread holds two session locks at once. `login_state_mutex`
// serialises what changes the token's login state (C_Login, C_Logout, and closing a session, which logs
// the token out when it was the last connected one) so that the count of connected sessions and the
// login it decides on cannot interleave; it is taken before any session lock.
#pragma once

#include "config.h"
#include "cryptoki.h"
#include "handles.h"
#include "session.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace qelvop11 {

class Provider {
 public:
  static Provider &Get();

  // CKR_OK when C_Initialize succeeded in this process; a child after fork sees the provider uninitialised.
  CK_RV CheckInit() const;
  bool IsInitialised() const;

  std::mutex init_mutex;
  std::mutex login_state_mutex;
  HandleTable handles;

  // Written by C_Initialize under init_mutex; read by any entry point.
  ProviderConfig config;

  // The credentials are kept with the password masked (a random mask drawn at every change), so the
  // password is in the clear only in the short-lived copies that open HSM sessions, which wipe them.
  Credentials CopyCredentials();
  void SetCredentials(const Credentials &credentials);
  bool LoggedIn();
  void SetLoggedIn(bool logged_in, CK_USER_TYPE user = CKU_USER);
  // The user type of the login (CKU_USER or CKU_SO); meaningful while logged in.
  CK_USER_TYPE LoginType();
  // The token is logged out: the flag clears and a password that came from a PIN is forgotten, so the
  // next C_Login must prove it again.
  void Logout();

  void MarkInitialised(bool initialised);

  // Session flags for DOpenSession: a process that the application forked from the one that loaded the
  // provider never takes the library's cached connections (they share their TLS state with the parent).
  uint32_t SessionFlags(const Credentials &credentials) const;

 private:
  Provider();
  std::atomic<bool> initialised_{false};
  std::atomic<pid_t> init_pid_{0};
  pid_t load_pid_ = 0;
  std::mutex login_mutex_;
  Credentials credentials_;  // password field masked with password_mask_
  uint8_t password_mask_[sizeof(AUTH_DATA::password)] = {};
  bool logged_in_ = false;
  CK_USER_TYPE login_type_ = CKU_USER;
};

}  // namespace qelvop11
