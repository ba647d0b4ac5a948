// The core requests: the keep-alive with the HSM's information text, and the probe.
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

constexpr int32_t kProbeFlag = -2371;

// A request whose reply only says yes or no. *reply_id receives the reply's id when asked for.
int32_t CallDiscard(SESSION_CTX *session, Request &req, int32_t *reply_id = nullptr) {
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  if (rv == 0 && reply_id) *reply_id = reply.id();
  return rv;
}

}  // namespace

int32_t GetHCMInfo(SESSION_CTX *session, char *buf, uint32_t *len) {
  QLOG_ENTRY(session, "session_ptr=%p buffer_ptr=%p buffer_len=%d", static_cast<void *>(session),
             static_cast<void *>(buf), len ? static_cast<int>(*len) : -1);
  if (!len || (!buf && *len)) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  QLOG_DEBUG(session, "Sending keep alive packet to receive HSM information.", nullptr);
  Request req(Op::kInfo);
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  if (rv == 0) {
    if (reply.id() != kIdOk) {
      rv = D_GET_INFO_ERROR;
      QLOG_ERROR(session, "Invalid response from server.", rv, "server_header_id=%u",
                 static_cast<uint32_t>(reply.id()));
    } else {
      // The text's last payload byte gives way to the terminator; room for at least the terminator.
      const uint32_t n = reply.size();
      const uint32_t needed = n ? n : 1;
      if (*len == 0) {
        *len = needed;
        rv = D_MORE_DATA;
        QLOG_ERROR(session, "Buffer too small.", rv, "data_len=0 expected_data_len=%u", needed);
      } else {
        const uint32_t m = *len < needed ? *len : needed;
        if (m > 1) memcpy(buf, reply.data(), m - 1);
        buf[m - 1] = '\0';
        *len = m;
      }
    }
  }
  QLOG_EXIT(session, rv);
  return rv;
}

int32_t MinimalNotification(SESSION_CTX *session, int32_t flag) {
  QLOG_ENTRY(session, "session_ptr=%p flag=%d", static_cast<void *>(session), flag);
  if (flag != 0 && flag != kProbeFlag) {
    QLOG_ERROR(session, "Invalid flag value.", D_INVALID_PARAM, "flag=%d", flag);
    return D_INVALID_PARAM;
  }
  QLOG_DEBUG(session, "Sending probing request.", nullptr);
  Request req(Op::kInfo);
  req.SetLenWord(flag);
  int32_t rv = CallDiscard(session, req);
  QLOG_EXIT(session, rv);
  return rv;
}

}  // namespace qelvo
