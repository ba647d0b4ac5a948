/* The CryptoAPI provider interface as this suite uses it on Linux: the types, constants and records that a
 * cryptographic service provider and its callers share, and the 25 provider entry points. Written from the
 * interface's public description; only what the provider uses is here. C and C++.
 *
 *   #include "qelvocsp/capi.h"
 *
 *   HCRYPTPROV prov = 0;
 *   if (!CPAcquireContext(&prov, "my-container", 0, &vtable)) fail(GetLastError());
 *
 * Programs do not call the CP* functions themselves: they call the Crypt* twins of the dispatcher
 * (libqelvocapi.so, "crypt_api.h"), which loads the registered provider. The thread's last error
 * (SetLastError, GetLastError) lives in the dispatcher, so that the provider and its caller share it.
 *
 * Sizes: BOOL is 32 bits, DWORD and ALG_ID 32 bits unsigned, handles pointer-sized, WCHAR 16 bits. The
 * records below have the sizes that the interface gives them (static assertions at the end).
 */
#ifndef QELVOCSP_CAPI_H
#define QELVOCSP_CAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the binary contract between a provider and its callers: integer types of set width,
   numeric codes, records laid out byte for byte, and entry points with C linkage. CPAcquireContext
   hands out the HCRYPTPROV that the other entry points take as their first argument; keys and
   hashes made under it are handles too, given back through CPDestroyKey and CPDestroyHash before
   CPReleaseContext ends the context. Calls answer with a BOOL and leave the reason for a FALSE in
   the thread's last error. Values and field orders here must not change, since separately built
   programs and stored blobs depend on them. */
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t ALG_ID;
typedef char CHAR;
#ifdef __cplusplus
/* wchar_t has 32 bits on Linux, so L"..." literals do not fit an LPCWSTR; u"..." literals do. */
typedef char16_t WCHAR;
#else
typedef uint16_t WCHAR;
#endif
typedef BYTE *LPBYTE;
typedef DWORD *LPDWORD;
typedef const char *LPCSTR;
typedef char *LPSTR;
typedef const WCHAR *LPCWSTR;
/* The three handle types are aliases of one integer type, so the compiler does not notice a key
   passed where a hash or context belongs. 0 means no handle. */
typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;
/* A generic function pointer; it must be cast to the function's real signature before it is
   called. */
typedef void (*FARPROC)(void);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Results left in the thread's last error ---------------------------------------------------- */
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u

/* These codes have the HRESULT shape: bit 31 marks a failure, 0x009 is the facility and the low 16
   bits are the code. They do not fit a signed 32-bit integer, so keep them in a DWORD. */
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_VER 0x80090007u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_PERM 0x80090010u
#define NTE_NOT_FOUND 0x80090011u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_PUBLIC_KEY 0x80090015u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_PROV_TYPE_NO_MATCH 0x8009001Bu
#define NTE_PROVIDER_DLL_FAIL 0x8009001Du
#define NTE_PROV_DLL_NOT_FOUND 0x8009001Eu
#define NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define NTE_FAIL 0x80090020u
#define NTE_SYS_ERR 0x80090021u
#define NTE_SILENT_CONTEXT 0x80090022u

/* ---- Provider types and context flags -------------------------------------------------------------- */
#define PROV_RSA_FULL 1u
/* Four bits wide, unlike the single-bit flags below it, so a test with "& ... != 0" already
   succeeds when one of the four is set. */
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

/* ---- Algorithm identifiers -------------------------------------------------------------------------- */
#define CALG_MD2 0x00008001u
#define CALG_MD4 0x00008002u
#define CALG_MD5 0x00008003u
#define CALG_SHA1 0x00008004u
#define CALG_MAC 0x00008005u
#define CALG_SSL3_SHAMD5 0x00008008u
#define CALG_HMAC 0x00008009u
#define CALG_SHA_256 0x0000800Cu
#define CALG_SHA_384 0x0000800Du
#define CALG_SHA_512 0x0000800Eu
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000A400u
#define CALG_DES 0x00006601u
#define CALG_RC2 0x00006602u
#define CALG_3DES 0x00006603u
#define CALG_DESX 0x00006604u
#define CALG_3DES_112 0x00006609u
#define CALG_AES_128 0x0000660Eu
#define CALG_AES_192 0x0000660Fu
#define CALG_AES_256 0x00006610u
#define CALG_AES 0x00006611u
#define CALG_RC4 0x00006801u

/* Key specs of a container's two keys. */
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

/* ---- Key, hash and blob flags ------------------------------------------------------------------------ */
#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_USER_PROTECTED 0x00000002u
#define CRYPT_CREATE_SALT 0x00000004u
#define CRYPT_UPDATE_KEY 0x00000008u
#define CRYPT_NO_SALT 0x00000010u
#define CRYPT_ARCHIVABLE 0x00004000u
/* Flag values repeat between calls: 0x4 is also CRYPT_CREATE_SALT and CRYPT_X931_FORMAT. A flag
   has meaning only together with the entry point it is passed to. */
#define CRYPT_DESTROYKEY 0x00000004u
#define CRYPT_OAEP 0x00000040u
#define CRYPT_NOHASHOID 0x00000001u
#define CRYPT_TYPE2_FORMAT 0x00000002u
#define CRYPT_X931_FORMAT 0x00000004u
#define CRYPT_USERDATA 0x00000001u
#define CRYPT_LITTLE_ENDIAN 0x00000001u
#define CRYPT_FIRST 0x00000001u
#define CRYPT_NEXT 0x00000002u

/* The blob type is the first byte of a key blob, BLOBHEADER.bType, and tells how the bytes after
   the header are to be read. */
#define SIMPLEBLOB 0x1u
#define PUBLICKEYBLOB 0x6u
#define PRIVATEKEYBLOB 0x7u
#define PLAINTEXTKEYBLOB 0x8u
#define CUR_BLOB_VERSION 2u

/* ---- Provider parameters ------------------------------------------------------------------------------ */
#define PP_CLIENT_HWND 1u
/* Shares the value 1 with PP_CLIENT_HWND without a clash: this one is read through CPGetProvParam,
   the other is set through CPSetProvParam. */
#define PP_ENUMALGS 1u
#define PP_ENUMCONTAINERS 2u
#define PP_IMPTYPE 3u
#define PP_NAME 4u
#define PP_VERSION 5u
#define PP_CONTAINER 6u
#define PP_KEYSET_SEC_DESCR 8u
#define PP_PROVTYPE 16u
#define PP_KEYSTORAGE 17u
#define PP_UI_PROMPT 21u
#define PP_ENUMALGS_EX 22u
#define PP_DELETEKEY 24u
#define PP_KEYSET_TYPE 27u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
#define PP_SIG_KEYSIZE_INC 34u
#define PP_KEYX_KEYSIZE_INC 35u
#define PP_UNIQUE_CONTAINER 36u
#define PP_USE_HARDWARE_RNG 38u
#define PP_KEYSPEC 39u
#define PP_USER_CERTSTORE 42u
#define PP_SMARTCARD_READER 43u
#define PP_PIN_PROMPT_STRING 44u
#define PP_SMARTCARD_GUID 45u

#define CRYPT_IMPL_HARDWARE 1u

/* ---- Key and hash parameters --------------------------------------------------------------------------- */
#define KP_IV 1u
#define KP_SALT 2u
#define KP_PADDING 3u
#define KP_MODE 4u
#define KP_MODE_BITS 5u
#define KP_PERMISSIONS 6u
#define KP_ALGID 7u
#define KP_BLOCKLEN 8u
#define KP_KEYLEN 9u
#define KP_SALT_EX 10u
#define KP_EFFECTIVE_KEYLEN 19u

/* Each added byte holds the number of bytes added: 13 bytes in 8-byte blocks get three bytes of
   0x03, and 16 bytes get a whole extra block of 0x08. Zero padding, in contrast, cannot be told
   from data that ends in zeros. */
#define PKCS5_PADDING 1u
#define ZERO_PADDING 3u
/* CBC chains blocks from the KP_IV value; ECB encrypts each block by itself and uses no IV. */
#define CRYPT_MODE_CBC 1u
#define CRYPT_MODE_ECB 2u

#define HP_ALGID 1u
#define HP_HASHVAL 2u
#define HP_HASHSIZE 4u

/* ---- Records ------------------------------------------------------------------------------------------- */
typedef struct _PUBLICKEYSTRUC {
  /* The fields take 1 + 1 + 2 + 4 = 8 bytes, with aiKeyAlg at its natural alignment, so no padding
     arises. */
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

/* Follows the BLOBHEADER in an RSA key blob, with the modulus after it in little-endian order. A
   2048-bit public blob thus has 8 + 12 + 256 = 276 bytes. */
typedef struct _RSAPUBKEY {
  DWORD magic; /* "RSA1" (0x31415352) public, "RSA2" (0x32415352) private */
  DWORD bitlen;
  DWORD pubexp;
} RSAPUBKEY;

/* Stored little-endian, 0x31415352 is the bytes 52 53 41 31, which read "RSA1". */
#define RSA1_MAGIC 0x31415352u
#define RSA2_MAGIC 0x32415352u

typedef struct _PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  CHAR szName[20];
} PROV_ENUMALGS;

/* Six DWORDs, the 20-byte name, one DWORD and the 40-byte long name make 24 + 20 + 4 + 40 = 88
   bytes without padding. */
typedef struct _PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  CHAR szName[20];
  DWORD dwLongNameLen;
  CHAR szLongName[40];
} PROV_ENUMALGS_EX;

/* What the system hands the provider at acquisition; the provider reads nothing of it. */
typedef struct _VTableProvStruc {
  /* This record holds pointers, so its size depends on the platform, and it has no size assertion
     below. */
  DWORD Version;
  FARPROC FuncVerifyImage;
  FARPROC FuncReturnhWnd;
  DWORD dwProvType;
  BYTE *pbContextInfo;
  DWORD cbContextInfo;
  LPSTR pszProvName;
} VTableProvStruc, *PVTableProvStruc;

#ifdef __cplusplus
/* C++ has static_assert as a keyword, while C11 spells it _Static_assert; the macro lets both
   languages run the same checks. */
#define QELVOCSP_STATIC_ASSERT static_assert
#else
#define QELVOCSP_STATIC_ASSERT _Static_assert
#endif
/* Moving or resizing a field stops the build here instead of silently misreading blobs. */
QELVOCSP_STATIC_ASSERT(sizeof(BLOBHEADER) == 8, "BLOBHEADER is 8 bytes");
QELVOCSP_STATIC_ASSERT(sizeof(RSAPUBKEY) == 12, "RSAPUBKEY is 12 bytes");
QELVOCSP_STATIC_ASSERT(sizeof(PROV_ENUMALGS) == 32, "PROV_ENUMALGS is 32 bytes");
QELVOCSP_STATIC_ASSERT(sizeof(PROV_ENUMALGS_EX) == 88, "PROV_ENUMALGS_EX is 88 bytes");
QELVOCSP_STATIC_ASSERT(sizeof(HCRYPTPROV) == sizeof(void *), "handles are pointer-sized");

/* ---- The provider's entry points ------------------------------------------------------------------------ */
BOOL CPAcquireContext(HCRYPTPROV *phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable);
BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
/* By CryptoAPI convention *pcbDataLen is the buffer's size on entry and the data's length on
   return. A null pbData asks for the length only, and a buffer too small gives ERROR_MORE_DATA. */
BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pcbDataLen, DWORD dwFlags);
BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);

/* In CryptoAPI the upper 16 bits of dwFlags can carry the key size in bits: 0x08000000 asks for
   2048. */
BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey);
BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY *phKey);
BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD *pdwReserved, DWORD dwFlags, HCRYPTKEY *phKey);
BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey);
/* No length is passed: dwParam decides how many bytes of pbData are read, so the caller must
   supply at least that many. CPSetHashParam works the same way. */
BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pcbDataLen,
                   DWORD dwFlags);
BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                 BYTE *pbData, DWORD *pcbDataLen);
/* hPubKey is the key that unwraps the blob, or 0 when there is none. */
BOOL CPImportKey(HCRYPTPROV hProv, const BYTE *pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                 HCRYPTKEY *phKey);

/* hKey matters for the keyed hashes, CALG_MAC and CALG_HMAC; plain hashes take 0. */
BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash);
BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbData, DWORD cbDataLen, DWORD dwFlags);
BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD *pdwReserved, DWORD dwFlags, HCRYPTHASH *phHash);
BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pcbDataLen,
                    DWORD dwFlags);
BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);

/* The signing key is picked by key spec from the context's container, not by handle. CryptoAPI
   signatures are little-endian, the reverse of what OpenSSL expects. */
BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                BYTE *pbSignature, DWORD *pcbSigLen);
BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbSignature, DWORD cbSigLen,
                       HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
/* Works in place: *pcbDataLen is the plaintext length on entry and the ciphertext length on
   return, while cbBufLen is the room in pbData. With PKCS5 padding 13 final bytes under AES become
   16, so the buffer must be larger than the text. */
BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE *pbData,
               DWORD *pcbDataLen, DWORD cbBufLen);
/* Needs no buffer size, because the plaintext is never longer than the ciphertext it replaces. */
BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE *pbData,
               DWORD *pcbDataLen);
BOOL CPGenRandom(HCRYPTPROV hProv, DWORD cbLen, BYTE *pbBuffer);

#ifdef __cplusplus
}
#endif

#endif /* QELVOCSP_CAPI_H */
