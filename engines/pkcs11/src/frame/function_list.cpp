// The function list handed out by C_GetFunctionList: the 68 entry points in Cryptoki 2.40 order (the
// designated initialisers fail to compile if the order ever drifts from the standard header's).
#include "entry.h"

using namespace qelvop11;

namespace {

// Expands F(C_Login) to .C_Login = C_Login, tying each member to the function of the same name, so
// a function cannot land in another's place.
#define F(name) .name = name
// Has static storage, since applications keep the pointer they are given and call through it for
// as long as the library is loaded. It is not const because Cryptoki's pointer type for the list
// is not.
CK_FUNCTION_LIST kFunctionList = {
    .version = kCryptokiVersion,
    F(C_Initialize), F(C_Finalize), F(C_GetInfo), F(C_GetFunctionList), F(C_GetSlotList), F(C_GetSlotInfo),
    F(C_GetTokenInfo), F(C_GetMechanismList), F(C_GetMechanismInfo), F(C_InitToken), F(C_InitPIN), F(C_SetPIN),
    F(C_OpenSession), F(C_CloseSession), F(C_CloseAllSessions), F(C_GetSessionInfo), F(C_GetOperationState),
    F(C_SetOperationState), F(C_Login), F(C_Logout), F(C_CreateObject), F(C_CopyObject), F(C_DestroyObject),
    F(C_GetObjectSize), F(C_GetAttributeValue), F(C_SetAttributeValue), F(C_FindObjectsInit), F(C_FindObjects),
    F(C_FindObjectsFinal), F(C_EncryptInit), F(C_Encrypt), F(C_EncryptUpdate), F(C_EncryptFinal), F(C_DecryptInit),
    F(C_Decrypt), F(C_DecryptUpdate), F(C_DecryptFinal), F(C_DigestInit), F(C_Digest), F(C_DigestUpdate),
    F(C_DigestKey), F(C_DigestFinal), F(C_SignInit), F(C_Sign), F(C_SignUpdate), F(C_SignFinal),
    F(C_SignRecoverInit), F(C_SignRecover), F(C_VerifyInit), F(C_Verify), F(C_VerifyUpdate), F(C_VerifyFinal),
    F(C_VerifyRecoverInit), F(C_VerifyRecover), F(C_DigestEncryptUpdate), F(C_DecryptDigestUpdate),
    F(C_SignEncryptUpdate), F(C_DecryptVerifyUpdate), F(C_GenerateKey), F(C_GenerateKeyPair), F(C_WrapKey),
    F(C_UnwrapKey), F(C_DeriveKey), F(C_SeedRandom), F(C_GenerateRandom), F(C_GetFunctionStatus),
    F(C_CancelFunction), F(C_WaitForSlotEvent),
};
#undef F

}  // namespace

// Does not call EnterProvider: an application fetches the list first and finds C_Initialize in it,
// so this must work on an uninitialised provider.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  constexpr const char *kTag = "C_GetFunctionList";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "FunctionList: %p", static_cast<void *>(ppFunctionList));
    // Refused before the write below, which would otherwise go through a null pointer.
    if (ppFunctionList == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    *ppFunctionList = &kFunctionList;
    return LogReturn(kTag, CKR_OK);
  });
}
