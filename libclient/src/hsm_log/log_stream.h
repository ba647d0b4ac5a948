// Following the HSM's log: the request that turns a session into a stream of log records, and the
// reader of those records.
#pragma once

#include <cstdint>
#include <functional>

#include "session.h"

namespace qelvo {

// {500, 0}: turns the session into a log stream (state 2, for good); D_RECEIVE_LOG_ERROR when the HSM
// answers otherwise.
int32_t StartReceiveLog(SESSION_CTX *session);

// Log stream (after StartReceiveLog): delivers each record to `sink` (text, 0) until the stream ends,
// which is always a failure: a record of another kind gives sink("Invalid server response.", 1) and
// D_INVALID_RESPONSE; a receive failure gives sink("Can't receive server data.", 1) and its code.
// A record's last byte gives way to its terminator; a record of 0 bytes is delivered as an empty text.
using LogRecordSink = std::function<void(const char *text, int32_t final_flag)>;
int32_t ReceiveLog(SESSION_CTX *session, const LogRecordSink &sink);

}  // namespace qelvo
