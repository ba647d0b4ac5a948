// Sending requests, and marking a session failed.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "cache/cache.h"
#include "conn/connection.h"
#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"
#include "mng/session_pool.h"
#include "seams.h"

namespace qelvo {

void MarkSessionFailed(SESSION_CTX *session) {
  session->failed = true;
  CacheMarkServerFailed(session);
  // Whatever the HSM still sends for the failed exchange (a late reply, the rest of a broken one)
  // must never be read as the answer to a later request: the connection ends here.
  DropConnection(session);
}

int32_t SendEx(SESSION_CTX *session, const void *data, uint32_t len, bool mark) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t sent = 0;
  int err = 0;
  int ssl_error = 0;
  if (session->transport.socket >= 0 && (data || len == 0)) {
    if (session->transport.tls && session->transport.ssl) {
      // The records of one request (or one batch of pieces) go out in one send.
      TlsGather gather(session);
      while (sent < len) {
        uint32_t chunk = len - sent > INT_MAX ? INT_MAX : len - sent;
        errno = 0;
        int n = SSL_write(session->transport.ssl, p + sent, static_cast<int>(chunk));
        if (n > 0) {
          sent += static_cast<uint32_t>(n);
          continue;
        }
        err = errno;
        if (n < 0 && err == EINTR) continue;
        ssl_error = SSL_get_error(session->transport.ssl, n);
        break;
      }
      if (sent == len && !gather.Flush()) {
        err = errno;
        ssl_error = SSL_ERROR_SYSCALL;
        sent = 0;  // records taken by the gathering may not have gone out
      }
    } else if (!session->transport.tls) {
      while (sent < len) {
        ssize_t n = seams::TransportSend(session->transport.socket, p + sent, len - sent);
        if (n >= 0) {
          sent += static_cast<uint32_t>(n);
          continue;
        }
        err = errno;
        if (err == EINTR) continue;
        break;
      }
    }
  }
  if (sent == len && session->transport.socket >= 0) {
    StartReplyClock(session);  // the reply to what was just sent is due from now
    return static_cast<int32_t>(len);
  }

  const int socket_id = session->transport.socket;
  // A connection closed by an earlier failure has been reported (and its server marked) already.
  if (mark && socket_id >= 0) MarkSessionFailed(session);
  if (session->transport.tls) {
    QLOG_ERROR(session, "Connection failed. Session will be terminated.", D_SEND_FAILED, nullptr);
    QLOG_ERROR(session, "Error sending data.", D_SEND_FAILED,
               "data_sent=%d data_len=%d session_ptr=%p socket_id=%d ssl_error=%d errno=%d peek_last_err=%lu",
               static_cast<int>(sent), static_cast<int>(len), static_cast<void *>(session), socket_id, ssl_error,
               err, ERR_peek_last_error());
  } else {
    QLOG_ERROR(session, "Connection closed. Session terminated.", D_SEND_FAILED, nullptr);
    QLOG_ERROR(session, "Error sending data.", D_SEND_FAILED,
               "data_sent=%d data_len=%d session_ptr=%p socket_id=%d socket_error=%d", static_cast<int>(sent),
               static_cast<int>(len), static_cast<void *>(session), socket_id, err);
  }
  return D_SEND_FAILED;
}

int32_t SendRequest(SESSION_CTX *session, const void *data, uint32_t len) { return SendEx(session, data, len, true); }

}  // namespace qelvo
