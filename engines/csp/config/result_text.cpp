// The texts the log writes for a result of an entry point.
#include "qelvocsp/capi.h"
#include "qelvocsp/csp_log.h"

namespace qelvocsp {

// Maps a result code to a fixed English sentence for the log through one switch. Each return is a
// string literal, so the pointer stays valid for the life of the process and nobody frees it. A
// code without a case gets the default text rather than null, so callers can format the result
// with %s unchecked; NTE_BAD_HASH (0x80090002), for example, has no case and yields "Unknown
// error.", as does 0. A new code needs its own case to be told apart in the log.
const char *result_text(uint32_t code) {
  switch (code) {
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "End of enumeration reached.";
    case NTE_BAD_UID: return "Bad UID (CSP context).";
    case NTE_BAD_KEY: return "Bad Key.";
    case NTE_BAD_LEN: return "Bad Length.";
    case NTE_BAD_DATA: return "Bad Data.";
    case NTE_BAD_SIGNATURE: return "Invalid Signature.";
    case NTE_BAD_VER: return "Bad Version of provider.";
    case NTE_BAD_ALGID: return "Invalid algorithm specified.";
    case NTE_BAD_FLAGS: return "Invalid flags specified.";
    case NTE_BAD_TYPE: return "Invalid type specified.";
    case NTE_BAD_KEY_STATE: return "Key not valid for use in specified state.";
    case NTE_BAD_HASH_STATE: return "Hash not valid for use in specified state.";
    case NTE_NO_KEY: return "Key does not exist.";
    case NTE_EXISTS: return "Object already exists.";
    case NTE_PERM: return "Access denied.";
    case NTE_BAD_PUBLIC_KEY: return "Provider's public key is invalid.";
    case NTE_BAD_KEYSET: return "The Keyset is invalid.";
    case NTE_BAD_KEYSET_PARAM: return "The Keyset parameter is invalid.";
    case NTE_FAIL: return "An internal error occurred.";
    case NTE_SILENT_CONTEXT: return "context was acquired as silent.";
    default: return "Unknown error.";
  }
}

}  // namespace qelvocsp
