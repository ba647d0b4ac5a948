// A provider for the dispatcher's tests: it hands out handles of its own numbering and keeps what the last
// call received, so that a test sees which provider handles the dispatcher forwarded.
#include "capi/crypt_api.h"

#include <cstring>
#include <string>

extern "C" {

// Stands in for a CSP by exporting the CP* entry points, none of which does any cryptography. An
// entry point first calls Record, which wipes fake_last_call and stores the arguments chosen for
// that function, then ends in Give when it hands out a handle or in Ok when it does not. A test
// reads fake_last_call after one dispatcher call and before the next, since the next overwrites
// it. Failures come only from CPAcquireContext and CPReleaseContext, on inputs a test can choose.
struct FakeLastCall {
  char function[32];
  // What first and second mean depends on the function: a key or hash handle, a parameter number,
  // an algorithm or a plain 0 or 1.
  uintptr_t prov, first, second;
  char container[64];
  char provider_name[64];
  // Like the two names above, filled by CPAcquireContext alone; zero after any other call.
  DWORD provider_type;
  DWORD flags;
  uintptr_t given;  // the handle the call gave out
};

// Default visibility keeps the symbol exported even in a build that hides symbols, so a test can
// look it up in the loaded library.
__attribute__((visibility("default"))) FakeLastCall fake_last_call;

}  // extern "C"

namespace {

// One counter serves contexts, keys and hashes, so no two handles share a number: the first call
// gets 0x7000, the next 0x7001.
uintptr_t next_handle = 0x7000;

void Record(const char *fn, uintptr_t prov, uintptr_t first = 0, uintptr_t second = 0, DWORD flags = 0) {
  // Clearing everything first keeps values of an earlier call from passing for this one's, and
  // supplies the final zero that strncpy may leave out.
  std::memset(&fake_last_call, 0, sizeof fake_last_call);
  std::strncpy(fake_last_call.function, fn, sizeof fake_last_call.function - 1);
  fake_last_call.prov = prov;
  fake_last_call.first = first;
  fake_last_call.second = second;
  fake_last_call.flags = flags;
}

// Must run after Record, which would zero the handle noted in given.
BOOL Give(uintptr_t *out) {
  *out = fake_last_call.given = next_handle++;
  SetLastError(0);
  return TRUE;
}

BOOL Ok() {
  SetLastError(0);
  return TRUE;
}

}  // namespace

extern "C" {

BOOL CPAcquireContext(HCRYPTPROV *phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable) {
  Record("CPAcquireContext", 0, 0, 0, dwFlags);
  // A null container is noted as "(null)", so a test can tell it from an empty name.
  std::strncpy(fake_last_call.container, szContainer != nullptr ? szContainer : "(null)", 63);
  std::strncpy(fake_last_call.provider_name, pVTable->pszProvName, 63);
  fake_last_call.provider_type = pVTable->dwProvType;
  // The container name "refused" selects the failure path; the arguments are already recorded,
  // while *phProv is not written and given stays 0.
  if (szContainer != nullptr && std::string(szContainer) == "refused") {
    SetLastError(NTE_BAD_KEYSET);
    return FALSE;
  }
  // Deleting a key set opens no context, so no number is used up.
  if (dwFlags & CRYPT_DELETEKEYSET) {
    *phProv = 0;
    return Ok();
  }
  return Give(phProv);
}
BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  Record("CPReleaseContext", hProv, 0, 0, dwFlags);
  // Any nonzero flag makes the release fail, after it was recorded.
  if (dwFlags != 0) {
    SetLastError(NTE_BAD_FLAGS);
    return FALSE;
  }
  return Ok();
}
BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *, DWORD *, DWORD) {
  Record("CPGetProvParam", hProv, dwParam);
  return Ok();
}
BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *, DWORD) {
  Record("CPSetProvParam", hProv, dwParam);
  return Ok();
}
BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD, HCRYPTKEY *phKey) {
  Record("CPGenKey", hProv, Algid);
  return Give(phKey);
}
BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID, HCRYPTHASH hBaseData, DWORD, HCRYPTKEY *phKey) {
  Record("CPDeriveKey", hProv, hBaseData);
  return Give(phKey);
}
BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  Record("CPDestroyKey", hProv, hKey);
  return Ok();
}
BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD *, DWORD, HCRYPTKEY *phKey) {
  Record("CPDuplicateKey", hProv, hKey);
  return Give(phKey);
}
BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD, HCRYPTKEY *phUserKey) {
  Record("CPGetUserKey", hProv);
  return Give(phUserKey);
}
BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD, const BYTE *, DWORD) {
  Record("CPSetKeyParam", hProv, hKey);
  return Ok();
}
BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD, BYTE *, DWORD *, DWORD) {
  Record("CPGetKeyParam", hProv, hKey);
  return Ok();
}
BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD, DWORD, BYTE *, DWORD *) {
  Record("CPExportKey", hProv, hKey, hPubKey);
  return Ok();
}
BOOL CPImportKey(HCRYPTPROV hProv, const BYTE *, DWORD, HCRYPTKEY hPubKey, DWORD, HCRYPTKEY *phKey) {
  Record("CPImportKey", hProv, hPubKey);
  return Give(phKey);
}
BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID, HCRYPTKEY hKey, DWORD, HCRYPTHASH *phHash) {
  Record("CPCreateHash", hProv, hKey);
  return Give(phHash);
}
BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *, DWORD, DWORD) {
  Record("CPHashData", hProv, hHash);
  return Ok();
}
BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD) {
  Record("CPHashSessionKey", hProv, hHash, hKey);
  return Ok();
}
BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  Record("CPDestroyHash", hProv, hHash);
  return Ok();
}
BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD *, DWORD, HCRYPTHASH *phHash) {
  Record("CPDuplicateHash", hProv, hHash);
  return Give(phHash);
}
BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD, BYTE *, DWORD *, DWORD) {
  Record("CPGetHashParam", hProv, hHash);
  return Ok();
}
BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD, const BYTE *, DWORD) {
  Record("CPSetHashParam", hProv, hHash);
  return Ok();
}
BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD, LPCWSTR szDescription, DWORD, BYTE *, DWORD *) {
  // The comparison lands in second as 1 when the description begins with 'd', else 0; a null
  // description also gives 0.
  Record("CPSignHash", hProv, hHash, szDescription != nullptr && szDescription[0] == u'd');
  return Ok();
}
BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *, DWORD, HCRYPTKEY hPubKey, LPCWSTR, DWORD) {
  Record("CPVerifySignature", hProv, hHash, hPubKey);
  return Ok();
}
BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL, DWORD, BYTE *, DWORD *, DWORD) {
  Record("CPEncrypt", hProv, hKey, hHash);
  return Ok();
}
BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL, DWORD, BYTE *, DWORD *) {
  Record("CPDecrypt", hProv, hKey, hHash);
  return Ok();
}
BOOL CPGenRandom(HCRYPTPROV hProv, DWORD, BYTE *) {
  Record("CPGenRandom", hProv);
  return Ok();
}

}  // extern "C"
