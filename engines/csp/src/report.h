// How every entry point ends: one line in the log and the CryptoAPI value in the thread's last error.
//
//   if (!check_context("CPGetProvParam", hProv, dwFlags)) return FALSE;
//   if (buffer_too_small) return fail_with("CPGetProvParam", ERROR_MORE_DATA);
//   return report_library_result("CPGenRandom", DGetRandom(...));
#pragma once

#include "qelvocsp/capi.h"
#include "qelvocsp/csp_log.h"

namespace qelvocsp {

// The CryptoAPI value of a client-library code (0 stays 0; codes without a row give NTE_FAIL).
DWORD nte_from_library(int code);

// 0: "<prefix>Success!" at level 2 and last error 0; otherwise "<prefix><text>" at level 0 and that value.
void report_result(const char *prefix, DWORD code);
// report_result with "[<function>] Return: FALSE. "; returns FALSE.
BOOL fail_with(const char *function, DWORD code);
// report_result with "[<function>] Return: TRUE. " or "... FALSE. " and the mapped value; TRUE for 0.
BOOL report_library_result(const char *function, int code);
// Logs the pointer; a null one fails the call with `code`.
bool check_argument(const char *function, const char *name, const void *pointer, DWORD code);
// check_argument of the context handle (NTE_BAD_UID), then the flags.
bool check_context(const char *function, HCRYPTPROV hProv, DWORD flags);

}  // namespace qelvocsp
