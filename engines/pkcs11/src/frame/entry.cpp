// The common prologue of the entry points.
#include "entry.h"

namespace qelvop11 {

// Checks only that the provider is initialised, so it works for entry points that name neither a
// slot nor a session.
CK_RV EnterProvider(const char *tag, const char *not_initialised) {
  if (CK_RV rv = Provider::Get().CheckInit(); rv != CKR_OK) {
    Log(kLogError, tag, "%s", not_initialised);
    return LogReturn(tag, rv);
  }
  return CKR_OK;
}

// Initialisation is tested first, so a wrong slot ID on an uninitialised provider answers
// CKR_CRYPTOKI_NOT_INITIALIZED.
CK_RV EnterSlot(const char *tag, CK_SLOT_ID slot) {
  if (CK_RV rv = EnterProvider(tag); rv != CKR_OK) return rv;
  if (slot != kSlotId) {
    Log(kLogError, tag, "Invalid slot ID.");
    return LogReturn(tag, CKR_SLOT_ID_INVALID);
  }
  return CKR_OK;
}

CK_RV EnterSession(const char *tag, CK_SESSION_HANDLE handle, SessionNeed need, SessionGuard &out,
                   const char *not_initialised, const char *no_session) {
  if (CK_RV rv = EnterProvider(tag, not_initialised); rv != CKR_OK) return rv;
  auto record = FindSession(handle);
  if (!record) {
    Log(kLogError, tag, "%s", no_session);
    return LogReturn(tag, CKR_SESSION_HANDLE_INVALID);
  }
  // Waits while another thread works on the same session; the shared pointer keeps the mutex alive
  // meanwhile.
  std::unique_lock lock(record->mutex);
  // A session released by another thread between the lookup and the lock is gone.
  if (record->closed) return LogReturn(tag, CKR_SESSION_HANDLE_INVALID);
  // `hsm` is read only under the record's lock.
  if (need == SessionNeed::kConnected && record->hsm == nullptr) {
    Log(kLogError, tag, "Session is not logged in.");
    return LogReturn(tag, CKR_USER_NOT_LOGGED_IN);
  }
  // Every failure above leaves `out` untouched.
  out.record = std::move(record);
  out.lock = std::move(lock);
  return CKR_OK;
}

}  // namespace qelvop11
