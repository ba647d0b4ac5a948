// The slot list and the functions that give fixed answers.
#include "entry.h"
#include "provider.h"

using namespace qelvop11;

// Serves the usual two-call pattern: a null `pSlotList` only asks for the count, and a second call
// with a buffer receives the ID. There is one fixed slot, so `tokenPresent` makes no difference to
// the answer.
extern "C" CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  constexpr const char *kTag = "C_GetSlotList";
  return Guarded(kTag, [&] {
    // This runs before the argument checks, so the count is read only when its pointer is not
    // null.
    LogEntry(kTag, "pSlotList: %p   pulCount: %p Slot count: %lu", static_cast<void *>(pSlotList),
             static_cast<void *>(pulCount), pulCount != nullptr ? *pulCount : 0UL);
    if (CK_RV rv = Provider::Get().CheckInit(); rv != CKR_OK) return LogReturn(kTag, rv);
    if (pulCount == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    CK_RV rv = CKR_OK;
    if (pSlotList != nullptr) {
      // A buffer with no room gets an error but still falls through to the count below, so the
      // caller learns that it needs one entry. A larger buffer, say five entries, has only its
      // first one written and the count lowered to 1.
      if (*pulCount == 0) {
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        pSlotList[0] = kSlotId;
        Log(kLogTrace, kTag, "Slot: %lu", kSlotId);
      }
    }
    *pulCount = 1;
    return LogReturn(kTag, rv, "Slot count: %lu", *pulCount);
  });
}

namespace {

// A fixed answer after the standard checks of a function that names a slot, or a session.
CK_RV FixedForSlot(const char *tag, CK_SLOT_ID slot, CK_RV rv) {
  // A failed slot check wins over the fixed answer, so a caller with a wrong slot ID hears about
  // that first.
  LogEntry(tag, "slotID: %lu", slot);
  if (CK_RV checked = EnterSlot(tag, slot); checked != CKR_OK) return checked;
  return LogReturn(tag, rv);
}

CK_RV FixedForSession(const char *tag, CK_SESSION_HANDLE handle, CK_RV rv) {
  LogEntry(tag, "hSession: %lu", handle);
  // The guard is filled by EnterSession and lives until the return. kAny sets no further demand on
  // the session, since the fixed answer does not depend on its state.
  SessionGuard s;
  if (CK_RV checked = EnterSession(tag, handle, SessionNeed::kAny, s); checked != CKR_OK) return checked;
  return LogReturn(tag, rv);
}

}  // namespace

// Token and user set-up belong to the HSM's own administration: saying they were done would mislead.
extern "C" CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  // The PIN and label parameters are unnamed: they are neither read nor logged.
  return Guarded("C_InitToken", [&] { return FixedForSlot("C_InitToken", slotID, CKR_FUNCTION_NOT_SUPPORTED); });
}
extern "C" CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG) {
  // The PIN is left out of the log entry here too; only the session handle is written.
  return Guarded("C_InitPIN", [&] { return FixedForSession("C_InitPIN", hSession, CKR_FUNCTION_NOT_SUPPORTED); });
}
// Answers at once without waiting, whatever the flags. The slot pointer is not written, which fits
// CKR_NO_EVENT: there is no slot to report.
extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  return Guarded("C_WaitForSlotEvent", [&] {
    LogEntry("C_WaitForSlotEvent", "void");
    if (CK_RV rv = EnterProvider("C_WaitForSlotEvent"); rv != CKR_OK) return rv;
    return LogReturn("C_WaitForSlotEvent", CKR_NO_EVENT);
  });
}
// This and C_CancelFunction are leftovers of parallel function execution in Cryptoki, for which
// the standard answer is CKR_FUNCTION_NOT_PARALLEL. An invalid session handle still gets its own
// error first.
extern "C" CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  return Guarded("C_GetFunctionStatus",
                 [&] { return FixedForSession("C_GetFunctionStatus", hSession, CKR_FUNCTION_NOT_PARALLEL); });
}
extern "C" CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  return Guarded("C_CancelFunction",
                 [&] { return FixedForSession("C_CancelFunction", hSession, CKR_FUNCTION_NOT_PARALLEL); });
}
// Neither the state buffer nor its length is written, so a caller must not use the length after
// this answer.
extern "C" CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Guarded("C_GetOperationState",
                 [&] { return FixedForSession("C_GetOperationState", hSession, CKR_FUNCTION_NOT_SUPPORTED); });
}
extern "C" CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                     CK_OBJECT_HANDLE) {
  return Guarded("C_SetOperationState",
                 [&] { return FixedForSession("C_SetOperationState", hSession, CKR_FUNCTION_NOT_SUPPORTED); });
}
// No operation is started or recorded in the session, so an operation already running there is
// left as it was.
extern "C" CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return Guarded("C_SignRecoverInit",
                 [&] { return FixedForSession("C_SignRecoverInit", hSession, CKR_FUNCTION_NOT_SUPPORTED); });
}
// Gives the same answer as its Init function rather than a complaint about a missing Init, because
// no recover operation can ever be active.
extern "C" CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Guarded("C_SignRecover",
                 [&] { return FixedForSession("C_SignRecover", hSession, CKR_FUNCTION_NOT_SUPPORTED); });
}
extern "C" CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return Guarded("C_VerifyRecoverInit",
                 [&] { return FixedForSession("C_VerifyRecoverInit", hSession, CKR_FUNCTION_NOT_SUPPORTED); });
}
// As with C_SignRecover, the output buffer and its length stay as the caller passed them.
extern "C" CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Guarded("C_VerifyRecover",
                 [&] { return FixedForSession("C_VerifyRecover", hSession, CKR_FUNCTION_NOT_SUPPORTED); });
}
