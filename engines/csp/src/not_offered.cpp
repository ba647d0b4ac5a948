// Entry points of keys, blobs, hashes, signatures, encryption and random numbers: not offered yet. Each
// answers FALSE with NTE_FAIL, after the context check every entry point makes.
#include "context.h"
#include "entry.h"

namespace qelvocsp {
namespace {

// Gives a whole set of provider entry points one shared refusal. The macro below turns a name and
// a parameter list into an exported function, which runs NotOffered inside Guarded. A null or
// unknown provider handle is answered with NTE_BAD_UID, a live context with NTE_FAIL. No other
// argument is looked at, and output parameters are left as they were.
BOOL NotOffered(const char *function, HCRYPTPROV hProv) {
  if (!check_context(function, hProv, 0)) return FALSE;
  // A non-null handle proves nothing yet; the lookup decides whether it names a context.
  if (find_context(hProv) == nullptr) return fail_with(function, NTE_BAD_UID);
  return fail_with(function, NTE_FAIL);
}

}  // namespace
}  // namespace qelvocsp

// The variable part holds parameter types without names, as hProv is the only argument used. The
// name is also turned into the string for the log.
#define QELVOCSP_NOT_OFFERED(name, ...)                                                               \
  extern "C" BOOL name(HCRYPTPROV hProv, __VA_ARGS__) {                                               \
    return qelvocsp::Guarded(#name, [&] { return qelvocsp::NotOffered(#name, hProv); });             \
  }

// The types must follow the CryptoAPI order after hProv. With C linkage the linker would not
// notice a wrong list.
QELVOCSP_NOT_OFFERED(CPGenKey, ALG_ID, DWORD, HCRYPTKEY *)
QELVOCSP_NOT_OFFERED(CPDeriveKey, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY *)
QELVOCSP_NOT_OFFERED(CPDestroyKey, HCRYPTKEY)
QELVOCSP_NOT_OFFERED(CPDuplicateKey, HCRYPTKEY, DWORD *, DWORD, HCRYPTKEY *)
QELVOCSP_NOT_OFFERED(CPGetUserKey, DWORD, HCRYPTKEY *)
QELVOCSP_NOT_OFFERED(CPSetKeyParam, HCRYPTKEY, DWORD, const BYTE *, DWORD)
QELVOCSP_NOT_OFFERED(CPGetKeyParam, HCRYPTKEY, DWORD, BYTE *, DWORD *, DWORD)
QELVOCSP_NOT_OFFERED(CPExportKey, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE *, DWORD *)
QELVOCSP_NOT_OFFERED(CPImportKey, const BYTE *, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY *)
QELVOCSP_NOT_OFFERED(CPCreateHash, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH *)
QELVOCSP_NOT_OFFERED(CPHashData, HCRYPTHASH, const BYTE *, DWORD, DWORD)
QELVOCSP_NOT_OFFERED(CPHashSessionKey, HCRYPTHASH, HCRYPTKEY, DWORD)
QELVOCSP_NOT_OFFERED(CPDestroyHash, HCRYPTHASH)
QELVOCSP_NOT_OFFERED(CPDuplicateHash, HCRYPTHASH, DWORD *, DWORD, HCRYPTHASH *)
QELVOCSP_NOT_OFFERED(CPGetHashParam, HCRYPTHASH, DWORD, BYTE *, DWORD *, DWORD)
QELVOCSP_NOT_OFFERED(CPSetHashParam, HCRYPTHASH, DWORD, const BYTE *, DWORD)
QELVOCSP_NOT_OFFERED(CPSignHash, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE *, DWORD *)
QELVOCSP_NOT_OFFERED(CPVerifySignature, HCRYPTHASH, const BYTE *, DWORD, HCRYPTKEY, LPCWSTR, DWORD)
QELVOCSP_NOT_OFFERED(CPEncrypt, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE *, DWORD *, DWORD)
QELVOCSP_NOT_OFFERED(CPDecrypt, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE *, DWORD *)
QELVOCSP_NOT_OFFERED(CPGenRandom, DWORD, BYTE *)
