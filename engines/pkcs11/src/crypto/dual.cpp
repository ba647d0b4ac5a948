// The dual functions: two operations of a session fed with one call. Each is the two single updates in
// turn; when the second gives output, its size is settled first, so a size query or a buffer too small
// feeds nothing.
#include "entry.h"

using namespace qelvop11;

namespace {

// An encryption update whose output size is checked before anything is fed.
template <class First>
CK_RV FirstThenEncrypt(const char *tag, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen, First first) {
  LogEntry(tag, "Session: %lu Part: %p PartLen: %lu EncryptedPart: %p EncryptedPartLen: %lu ", hSession,
           static_cast<void *>(pPart), ulPartLen, static_cast<void *>(pEncryptedPart),
           pulEncryptedPartLen != nullptr ? *pulEncryptedPartLen : 0);
  // Checked here because the length is read and written below, before C_EncryptUpdate is ever
  // given this pointer.
  if (pulEncryptedPartLen == nullptr) return LogReturn(tag, CKR_ARGUMENTS_BAD);
  CK_ULONG needed = 0;
  // The null output makes this a size query. It writes to needed, so the caller's length stays
  // intact for the comparison, and an encryption that cannot go on is reported before first() has
  // taken the part.
  CK_RV rv = C_EncryptUpdate(hSession, pPart, ulPartLen, nullptr, &needed);
  // If 32 bytes are needed and the buffer holds 16, the caller gets CKR_BUFFER_TOO_SMALL and the
  // length 32; with a null buffer it gets CKR_OK and 32.
  if (rv != CKR_OK || pEncryptedPart == nullptr || *pulEncryptedPartLen < needed) {
    if (rv == CKR_OK && pEncryptedPart != nullptr) rv = CKR_BUFFER_TOO_SMALL;
    *pulEncryptedPartLen = needed;
    return LogReturn(tag, rv);
  }
  // Runs before the encryption so that it reads the plaintext even when both pointers name the
  // same buffer. If it fails, nothing is encrypted; if the encryption then fails, this operation
  // has already taken the part.
  rv = first();
  if (rv == CKR_OK) rv = C_EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  return LogReturn(tag, rv);
}

// A decryption update, then the second operation fed with what it gave.
template <class Second>
CK_RV DecryptThen(const char *tag, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                  CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen, Second second) {
  LogEntry(tag, "Session: %lu EncryptedPart: %p EncryptedPartLen: %lu Part: %p PartLen: %lu", hSession,
           static_cast<void *>(pEncryptedPart), ulEncryptedPartLen, static_cast<void *>(pPart),
           pulPartLen != nullptr ? *pulPartLen : 0);
  CK_RV rv = C_DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  // A size query gives no plaintext, so second() is skipped, as it is after any decryption error.
  // The length is read only now, because C_DecryptUpdate may give fewer bytes than it took: with
  // 16-byte blocks, 20 bytes in may give 16 out. If second() fails, the decryption has already
  // advanced.
  if (rv == CKR_OK && pPart != nullptr) rv = second(*pulPartLen);
  return LogReturn(tag, rv);
}

}  // namespace

// No SessionGuard is held here, since C_DigestUpdate enters the session itself. The digest covers
// the plaintext, not the encrypted part.
extern "C" CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  constexpr const char *kTag = "C_DigestEncryptUpdate";
  return Guarded(kTag, [&] {
    return FirstThenEncrypt(kTag, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen,
                            [&] { return C_DigestUpdate(hSession, pPart, ulPartLen); });
  });
}

// The same order with C_SignUpdate in front, so the signature is made over the plaintext.
extern "C" CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                     CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  constexpr const char *kTag = "C_SignEncryptUpdate";
  return Guarded(kTag, [&] {
    return FirstThenEncrypt(kTag, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen,
                            [&] { return C_SignUpdate(hSession, pPart, ulPartLen); });
  });
}

extern "C" CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  constexpr const char *kTag = "C_DecryptDigestUpdate";
  return Guarded(kTag, [&] {
    // The digest reads the plaintext back from the caller's own buffer, and only the n bytes just
    // written there.
    return DecryptThen(kTag, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen,
                       [&](CK_ULONG n) { return C_DigestUpdate(hSession, pPart, n); });
  });
}

extern "C" CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  constexpr const char *kTag = "C_DecryptVerifyUpdate";
  return Guarded(kTag, [&] {
    // The plaintext is in the caller's hands before the signature is judged; that verdict comes
    // only with C_VerifyFinal.
    return DecryptThen(kTag, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen,
                       [&](CK_ULONG n) { return C_VerifyUpdate(hSession, pPart, n); });
  });
}
