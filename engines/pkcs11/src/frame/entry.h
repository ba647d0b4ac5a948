// Where Cryptoki meets C++: every C_* function runs its body through Guarded, so no exception ever
// crosses into the application (out of memory becomes CKR_HOST_MEMORY, anything else CKR_GENERAL_ERROR),
// and the functions that act on a session start with EnterSession.
#pragma once

#include "cryptoki.h"
#include "log.h"
#include "provider.h"
#include "rv.h"

#include <memory>
#include <mutex>
#include <new>

namespace qelvop11 {

template <class Body>
CK_RV Guarded(const char *tag, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return LogReturn(tag, CKR_HOST_MEMORY);
  } catch (...) {
    return LogReturn(tag, CKR_GENERAL_ERROR);
  }
}

// What a function needs of its session beyond a valid handle.
enum class SessionNeed {
  kAny,        // a session record (logged in or not)
  kConnected,  // a session with its HSM session: the token is logged in
};

// A session record held for one entry point: the record and its lock.
struct SessionGuard {
  std::shared_ptr<P11Session> record;
  std::unique_lock<std::mutex> lock;
  P11Session *operator->() const { return record.get(); }
  P11Session &operator*() const { return *record; }
};

// The checks at the top of every function that acts on a session, in the order standard clients rely
// on: the provider is initialised (CKR_CRYPTOKI_NOT_INITIALIZED), the handle names a session
// (CKR_SESSION_HANDLE_INVALID), and, for kConnected, the session has its HSM session
// (CKR_USER_NOT_LOGGED_IN). On success the record is held locked in `out`; a failure is logged as the
// function's result and returned.
// The failure lines are the function's own when it gives them.
CK_RV EnterSession(const char *tag, CK_SESSION_HANDLE handle, SessionNeed need, SessionGuard &out,
                   const char *not_initialised = "CryptoKi not initialized.",
                   const char *no_session = "Session handle is invalid.");

// The same for functions that name a slot: the provider is initialised and the slot is the one it shows
// (CKR_SLOT_ID_INVALID). And for the functions that name neither: the provider is initialised. A failure
// is logged as the function's result and returned.
CK_RV EnterSlot(const char *tag, CK_SLOT_ID slot);
CK_RV EnterProvider(const char *tag, const char *not_initialised = "CryptoKi not initialized.");

}  // namespace qelvop11
