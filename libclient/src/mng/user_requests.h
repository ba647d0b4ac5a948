// Requests about users that several exports share.
#pragma once

#include <cstdint>

#include "qelvolib.h"
#include "session.h"

namespace qelvo {

constexpr uint32_t kUserField = MAX_USR_LEN + 1;  // a user name on the wire: 16 characters and a NUL
constexpr uint8_t kUserUnblock = 0, kUserBlock = 1, kUserQueryFailures = 2;

// Request 30: the named user's mask with the trust bits it holds on the caller's objects.
int32_t GetUserAcl(SESSION_CTX *session, const char *user_id, uint32_t *mask);
// Request 507: block, unblock, or (kUserQueryFailures) the user's failed-login count into *count.
int32_t UserStatusRequest(SESSION_CTX *session, const char *user_id, uint8_t operation, uint32_t *count);

}  // namespace qelvo
