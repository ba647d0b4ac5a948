// The slot list and the functions that give fixed answers.
#include "entry.h"
#include "provider.h"

using namespace qelvop11;

extern "C" CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  constexpr const char *kTag = "C_GetSlotList";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "pSlotList: %p   pulCount: %p Slot count: %lu", static_cast<void *>(pSlotList),
             static_cast<void *>(pulCount), pulCount != nullptr ? *pulCount : 0UL);
    if (CK_RV rv = Provider::Get().CheckInit(); rv != CKR_OK) return LogReturn(kTag, rv);
    if (pulCount == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    CK_RV rv = CKR_OK;
    if (pSlotList != nullptr) {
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

CK_RV Fixed(const char *tag, CK_RV rv) {
  LogEntry(tag, "void");
  return LogReturn(tag, rv);
}

}  // namespace

// Token and PIN initialisation belong to the HSM's own administration: these succeed without effect, for
// applications that run them on first use.
extern "C" CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  return Fixed("C_InitToken", CKR_OK);
}
extern "C" CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return Fixed("C_InitPIN", CKR_OK); }
// Changing a PIN cannot be done here: saying it was would leave a leaked PIN in force.
extern "C" CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
  return Fixed("C_SetPIN", CKR_FUNCTION_NOT_SUPPORTED);
}
extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  return Fixed("C_WaitForSlotEvent", CKR_NO_EVENT);
}
extern "C" CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
  return Fixed("C_GetFunctionStatus", CKR_FUNCTION_NOT_PARALLEL);
}
extern "C" CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return Fixed("C_CancelFunction", CKR_FUNCTION_NOT_PARALLEL); }
extern "C" CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Fixed("C_GetOperationState", CKR_FUNCTION_NOT_SUPPORTED);
}
extern "C" CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return Fixed("C_SetOperationState", CKR_FUNCTION_NOT_SUPPORTED);
}
extern "C" CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return Fixed("C_SignRecoverInit", CKR_FUNCTION_NOT_SUPPORTED);
}
extern "C" CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Fixed("C_SignRecover", CKR_FUNCTION_NOT_SUPPORTED);
}
extern "C" CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return Fixed("C_VerifyRecoverInit", CKR_FUNCTION_NOT_SUPPORTED);
}
extern "C" CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Fixed("C_VerifyRecover", CKR_FUNCTION_NOT_SUPPORTED);
}
