// The thread's last error: one value per thread for the whole process, since the provider and every caller
// link this library.
#include "capi/crypt_api.h"

namespace {
thread_local DWORD last_error = 0;
}

extern "C" {
void SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }
DWORD GetLastError(void) { return last_error; }
}
