// Names of Cryptoki return values and the rule that turns client-library codes into them.
#pragma once

#include "cryptoki.h"

namespace qelvop11 {

// The standard name of a return value, or "Return value not found!".
const char *P11RetName(CK_RV rv);

// The general rule: 0 is CKR_OK, negative codes (the connection failed) CKR_DEVICE_REMOVED, positive
// codes CKR_GENERAL_ERROR. Callers that know a better answer for a code test it before this.
CK_RV RvFromLibraryCode(int32_t code);

}  // namespace qelvop11
