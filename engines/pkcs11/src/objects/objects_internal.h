// What the object functions hand over to the key-generation functions.
#pragma once

#include "cryptoki.h"
#include "entry.h"

#include <span>

namespace qelvop11 {

// C_GenerateKey's work on a session already entered (a creation template that names a generation
// mechanism is a generation).
CK_RV GenerateSecretKey(SessionGuard &session, CK_SESSION_HANDLE handle, CK_MECHANISM_TYPE mechanism,
                        std::span<const CK_ATTRIBUTE> attributes, CK_OBJECT_HANDLE_PTR phKey);

}  // namespace qelvop11
