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

// The logged-in user's own password {18, 16}. D_CHANGE_PWD_ERROR when the HSM answers otherwise.
int32_t ChangePwd(SESSION_CTX *session, const char *new_password);
// {23, 21}: a user's permission mask.
int32_t UpdateAuthMask(SESSION_CTX *session, const char *user, uint32_t mask);
// {37, 34}: another user's password.
int32_t ChangeUsrPwd(SESSION_CTX *session, const char *user, const char *new_password);

}  // namespace qelvo
