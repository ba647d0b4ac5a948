#include "core/csp_call_test.h"

#include "capi/crypt_api.h"
#include "core/certificates_model.h"

#include <cstdio>

namespace kelagent {

int RunCspCallTest() {
  HCRYPTPROV prov = 0;
  if (CryptAcquireContextA(&prov, nullptr, kCspProviderName, PROV_RSA_FULL, 0)) {
    CryptReleaseContext(prov, 0);
    return 0;
  }
  std::fprintf(stderr, "0x%08X\n", static_cast<unsigned>(GetLastError()));
  return 1;
}

}  // namespace kelagent
