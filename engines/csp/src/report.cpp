// Result reporting of the entry points.
#include "report.h"

#include "capi/crypt_api.h"
#include "qelvocsp/csp_log.h"

#include <cinttypes>
#include <string>

namespace qelvocsp {

// Turns outcomes into what CryptoAPI callers expect: a BOOL, a last error and a log line. Library
// codes pass through this table first, and a code without a row becomes NTE_FAIL. The other
// functions end in report_result, which sets the last error, so an entry point that fails through
// them needs only to return.
DWORD nte_from_library(int code) {
  switch (code) {
    case 0: return 0;
    case 1001: return NTE_BAD_TYPE;          // D_INVALID_PARAM
    case 1005: return ERROR_MORE_DATA;       // D_MORE_DATA
    case 1010: return NTE_NO_KEY;            // D_KEY_NOT_EXISTS
    case 1011: return NTE_BAD_LEN;           // D_INVALID_DATA_LENGTH
    case 1012: return NTE_BAD_KEY;           // D_INVALID_KEY_ALG
    case 1015: return NTE_BAD_DATA;          // D_BAD_DATA
    case 1016: return NTE_BAD_KEY;           // D_INVALID_PUBKEY
    case 1017: return NTE_BAD_ALGID;         // D_INVALID_ALG_ID
    case 1018: return NTE_BAD_HASH;          // D_INVALID_HASH
    case 1020: return NTE_BAD_HASH_STATE;    // D_INVALID_HASH_STATE
    case 1037: return NTE_BAD_SIGNATURE;     // D_INVALID_SIGNATURE
    case 1038: return NTE_BAD_PUBLIC_KEY;    // D_INVALID_PUB_KEY
    case 1039: return NTE_BAD_KEY_STATE;     // D_INVALID_KEY_STATE
    default: return NTE_FAIL;
  }
}

void report_result(const char *prefix, DWORD code) {
  if (code == 0) {
    log_write(kLogDebug, "%sSuccess!", prefix);
  } else {
    log_write(kLogError, "%s%s", prefix, result_text(code));
  }
  // Set after logging, so that nothing done while writing the log can replace it.
  SetLastError(code);
}

BOOL fail_with(const char *function, DWORD code) {
  std::string prefix = std::string("[") + function + "] Return: FALSE. ";
  report_result(prefix.c_str(), code);
  return FALSE;
}

// Reports and returns in one step. Code 1005 logs FALSE, sets ERROR_MORE_DATA and returns FALSE;
// code 0 clears the last error.
BOOL report_library_result(const char *function, int code) {
  std::string prefix = std::string("[") + function + "] Return: " + (code == 0 ? "TRUE" : "FALSE") + ". ";
  report_result(prefix.c_str(), nte_from_library(code));
  return code == 0;
}

// The pointer is logged before the test, so a null argument shows in the log too. It is compared
// with null and never followed.
bool check_argument(const char *function, const char *name, const void *pointer, DWORD code) {
  log_write(kLogDebug, "[%s] %s: 0x%016" PRIXPTR, function, name, reinterpret_cast<uintptr_t>(pointer));
  if (pointer != nullptr) return true;
  fail_with(function, code);
  return false;
}

bool check_context(const char *function, HCRYPTPROV hProv, DWORD flags) {
  // Only a zero handle is refused here. Whether the number names a live context is left to
  // find_context, which callers must ask next.
  if (!check_argument(function, "hProv", reinterpret_cast<const void *>(hProv), NTE_BAD_UID)) return false;
  log_write(kLogDebug, "[%s] dwFlags:%u", function, flags);
  return true;
}

}  // namespace qelvocsp
