// Administrative requests that several exports share.
#pragma once

#include <cstdint>

#include "qelvolib.h"
#include "session.h"

namespace qelvo {

constexpr uint8_t kPolicySet = 1, kPolicyGet = 2;

// Request 513: sets the policy from *policy, or reads it into *policy (null: read and dropped).
int32_t PasswordPolicyRequest(SESSION_CTX *session, uint8_t operation, PWD_SEC_POLICY *policy);

}  // namespace qelvo
