/* The provider interface and the dispatcher compiled as C: the headers stand alone, and the records keep the
 * offsets that callers and blobs rely on. A program that calls the dispatcher links as a C program. */
#include "capi/crypt_api.h"

#include <stdio.h>

_Static_assert(offsetof(BLOBHEADER, aiKeyAlg) == 4, "BLOBHEADER offsets");
_Static_assert(offsetof(RSAPUBKEY, bitlen) == 4 && offsetof(RSAPUBKEY, pubexp) == 8, "RSAPUBKEY offsets");
_Static_assert(offsetof(PROV_ENUMALGS, szName) == 12, "PROV_ENUMALGS offsets");
_Static_assert(offsetof(PROV_ENUMALGS_EX, dwNameLen) == 20 && offsetof(PROV_ENUMALGS_EX, szName) == 24 &&
                   offsetof(PROV_ENUMALGS_EX, dwLongNameLen) == 44 && offsetof(PROV_ENUMALGS_EX, szLongName) == 48,
               "PROV_ENUMALGS_EX offsets");
_Static_assert(sizeof(BOOL) == 4 && sizeof(DWORD) == 4 && sizeof(ALG_ID) == 4 && sizeof(WCHAR) == 2, "types");

int main(void) {
  HCRYPTPROV prov = 0;
  SetLastError(0);
  /* No provider registered under this name. */
  if (CryptAcquireContextA(&prov, NULL, "No Such Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
      GetLastError() == 0) {
    fprintf(stderr, "acquired a provider that is not registered\n");
    return 1;
  }
  return 0;
}
