// Session checks for the operation exports, logged the common way. Each returns 0 or the code the
// export returns:
//
//   if (int32_t rv = CheckSession(session); rv != 0) return rv;           // 1007 for a null handle
//   if (int32_t rv = CheckSessionState(session); rv != 0) return rv;      // 1003 unless state 1
//   if (int32_t rv = CheckEncryptedSession(session); rv != 0) return rv;  // 1031 without TLS
#pragma once

#include <cstdint>

#include "log.h"
#include "qelvolib.h"
#include "session.h"

namespace qelvo {

inline int32_t CheckSession(const SESSION_CTX *session) {
  if (session) return 0;
  QLOG_ERROR(nullptr, "Invalid session context.", D_INVALID_CONTEXT, nullptr);
  return D_INVALID_CONTEXT;
}

// Operations that a log-stream session (StartReceiveLog) can no longer run, nor a session whose
// connection is still delivering the results of a stream (an open metadata search).
inline int32_t CheckSessionState(const SESSION_CTX *session) {
  if (int32_t rv = CheckSession(session); rv != 0) return rv;
  if (session->state == kSessionOpen && !session->in_stream) return 0;
  QLOG_ERROR(session, "Invalid session state.", D_INVALID_STATE, "state=%d", session->state);
  return D_INVALID_STATE;
}

// Operations that send passwords or create users.
inline int32_t CheckEncryptedSession(const SESSION_CTX *session) {
  if (int32_t rv = CheckSession(session); rv != 0) return rv;
  if (session->tls) return 0;
  QLOG_ERROR(session, "This command requires encrypted connection.", D_INVALID_CLEAR_OP, nullptr);
  return D_INVALID_CLEAR_OP;
}

// The name given to a key created without a name: 32 lower-case hex characters and a NUL.
void GetTempKeyName(char out[33], SESSION_CTX *session);

}  // namespace qelvo
