/* The CryptoAPI dispatcher, libqelvocapi.so: what a program calls to use a cryptographic service provider,
 * and the thread's last error that the provider sets.
 *
 *   #include "capi/crypt_api.h"
 *
 *   HCRYPTPROV prov = 0;
 *   if (!CryptAcquireContextA(&prov, "my-container", "Zubera HSM Cryptographic Provider", PROV_RSA_FULL, 0)) {
 *     printf("failed: 0x%08X\n", GetLastError());
 *   }
 *   HCRYPTHASH hash = 0;
 *   CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash);
 *   ...
 *   CryptDestroyHash(hash);
 *   CryptReleaseContext(prov, 0);
 *
 * Providers are registered in /etc/ZuberaNetworks/csp-providers.ini (or the file $HSM_CSP_PROVIDERS names):
 * one section per provider, named as callers name it, with its `type` and the absolute `path` of its
 * library:
 *
 *   [Zubera HSM Cryptographic Provider]
 *   type=1
 *   path=/usr/local/lib/libqelvocsp.so
 *
 * A null provider name takes the first provider of the type. Each Crypt* function forwards to the CP* entry
 * point of the provider the handle belongs to; handles given out here are numbers of the dispatcher's own,
 * never the provider's, and a released or destroyed handle is never given out again. Results: TRUE, or
 * FALSE with the reason in GetLastError() (the provider's own value, or NTE_BAD_UID, NTE_BAD_KEY,
 * NTE_BAD_HASH for a handle the dispatcher does not know, ERROR_INVALID_PARAMETER for a missing output,
 * NTE_KEYSET_NOT_DEF for a provider that is not registered, NTE_PROV_TYPE_NOT_DEF for a type no provider
 * has, NTE_PROV_TYPE_NO_MATCH for a provider of another type, NTE_PROV_DLL_NOT_FOUND and
 * NTE_PROVIDER_DLL_FAIL for a library that is missing or lacks an entry point).
 */
#ifndef QELVO_PLATFORM_CAPI_CRYPT_API_H
#define QELVO_PLATFORM_CAPI_CRYPT_API_H

#include "qelvocsp/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QELVO_CSP_PROVIDERS_FILE "/etc/ZuberaNetworks/csp-providers.ini"
#define QELVO_CSP_PROVIDERS_ENV "HSM_CSP_PROVIDERS"

/* The calling thread's last error, shared by the provider and its caller. */
void SetLastError(DWORD dwErrCode);
DWORD GetLastError(void);

BOOL CryptAcquireContextA(HCRYPTPROV *phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey);
BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY *phKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD *pdwReserved, DWORD dwFlags, HCRYPTKEY *phKey);
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey);
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE *pbData,
                    DWORD *pdwDataLen);
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE *pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY *phKey);

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE *pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD *pdwReserved, DWORD dwFlags, HCRYPTHASH *phHash);
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);

/* The description is passed on as UTF-16; the A forms widen each byte. */
BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE *pbSignature,
                    DWORD *pdwSigLen);
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE *pbSignature,
                    DWORD *pdwSigLen);
BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE *pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCSTR szDescription, DWORD dwFlags);
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE *pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags);
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE *pbData, DWORD *pdwDataLen,
                  DWORD dwBufLen);
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE *pbData, DWORD *pdwDataLen);
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE *pbBuffer);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_PLATFORM_CAPI_CRYPT_API_H */
