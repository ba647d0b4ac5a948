// Administrative requests that several exports share.
#pragma once

#include <cstdint>

#include "qelvolib.h"
#include "session.h"

namespace qelvo {

constexpr uint8_t kPolicySet = 1, kPolicyGet = 2;

// Request 513: sets the policy from *policy, or reads it into *policy (null: read and dropped).
int32_t PasswordPolicyRequest(SESSION_CTX *session, uint8_t operation, PWD_SEC_POLICY *policy);

// {511, 8}: sets the HSM's date and time. Fields hold calendar values (month 1..12, full year).
struct HsmDateTime {
  int32_t second, minute, hour, day, month, year;
};
int32_t SetHsmDateTime(SESSION_CTX *session, const HsmDateTime *when);

}  // namespace qelvo
