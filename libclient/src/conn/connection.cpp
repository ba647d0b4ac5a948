// Opening and closing a session's connection: the steps in order, and the orderly close.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "conn/auth.h"
#include "conn/connection.h"
#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// A new connection starts with nothing of the previous one (load-balance retries reuse the record).
void ResetConnectionState(SESSION_CTX *session) {
  // Runs first because it needs the old socket, TLS object and certificate still in the record to
  // release them; the lines below clear only plain values.
  CloseConnection(session);
  session->transport.tls = 0;
  session->transport.cipher[0] = '\0';
  session->transport.local_address[0] = '\0';
  session->transport.peer_address[0] = '\0';
  session->transport.recv_pos = 0;
  session->transport.recv_left = 0;
  session->login.session_id = 0;
  // The copy takes the field's own size, so cid can be at most nine bytes, the literal with its
  // NUL; a larger field would read past the literal.
  memcpy(session->login.cid, "00000000", sizeof(session->login.cid));
  session->login.challenge_counter = 0;
}

}  // namespace

// Can be called repeatedly and on a half-built connection: each handle is tested, released and
// reset. TLS goes before the socket it runs over. SSL_free sends nothing to the peer, so a close
// alert has to go out before this call.
void CloseConnection(SESSION_CTX *session) {
  if (session->transport.ssl) {
    SSL_free(session->transport.ssl);
    session->transport.ssl = nullptr;
    session->transport.tls_buffers = false;
  }
  if (session->transport.hsm_cert) {
    X509_free(session->transport.hsm_cert);
    session->transport.hsm_cert = nullptr;
  }
  if (session->transport.socket >= 0) {
    close(session->transport.socket);
    session->transport.socket = -1;
  }
  // The receive buffer itself is kept for reuse; zeroing the counts keeps unread bytes of this
  // connection from being served as the start of the next one's.
  session->transport.recv_pos = 0;
  session->transport.recv_left = 0;
}

void ReleaseIdleBuffers(SESSION_CTX *session) {
  if (session->transport.recv_buf && session->transport.recv_left == 0) {
    Wipe(session->transport.recv_buf, session->transport.recv_cap);
    delete[] session->transport.recv_buf;
    session->transport.recv_buf = nullptr;
    session->transport.recv_pos = 0;
    session->transport.recv_cap = 0;
  }
  // SSL_free_buffers returns 0 while TLS still holds unprocessed data; the flag then stays set and
  // a later call tries again.
  if (session->transport.tls_buffers && session->transport.ssl && SSL_free_buffers(session->transport.ssl) == 1) {
    session->transport.tls_buffers = false;
  }
}

void DropConnection(SESSION_CTX *session) {
  if (session->transport.socket >= 0) shutdown(session->transport.socket, SHUT_RDWR);
  CloseConnection(session);
}

int32_t InitializeConnection(SESSION_CTX *session, const char *host, int32_t port, uint16_t type_word,
                             uint32_t auth_kind, bool is_certificate, const AUTH_DATA *auth) {
  ResetConnectionState(session);
  session->transport.session_type = type_word;

  const char *failure = nullptr;
  int32_t rv = SetUpSocket(session, port);
  // Each step runs only if the one before returned 0, and rv keeps the first failing code: when
  // ConnectSocket fails, neither handshake nor the login is tried.
  if (rv != 0) {
    failure = "Failed to set up socket.";
  } else if ((rv = ConnectSocket(session, host, port)) != 0) {
    failure = "Failed to connect socket.";
  } else if ((rv = Hnd_Shake(session, type_word)) != 0) {
    failure = "Failed to do initial handshake.";
  } else if ((rv = DoTLSHandshake(session, type_word, is_certificate, auth)) != 0) {
    failure = "Failed to do TLS handshake.";
  } else if ((rv = AuthenticateConnection(session, auth_kind, auth)) != 0) {
    failure = "Failed to authenticate connection.";
  }
  if (failure) {
    QLOG_ERROR(session, failure, rv,
               "host_address=\"%s\" port_number=%d session_type=\"%s\" auth_type=%d is_certificate=%d",
               host ? host : "", port, type_word == kTypeTls ? "encrypted" : "non encrypted",
               static_cast<int>(auth_kind), is_certificate ? 1 : 0);
    // A password that must be changed leaves the session connected and logged in.
    if (rv != D_ERR_PWD_EXPIRED) CloseConnection(session);
  }
  return rv;
}

int32_t FinalizeConnection(SESSION_CTX *session, bool mark) {
  if (!session->failed) {
    QLOG_DEBUG(session, "Connection kept (stored in the connection cache).", nullptr);
    return 0;
  }
  // Saved for the log line, as CloseConnection sets the field to -1.
  int socket_id = session->transport.socket;
  int32_t send_rv = 0;
  if (session->transport.socket >= 0) {
    uint8_t close_msg[8];
    EncodeHeader(close_msg, OpId(Op::kClose), 0);
    send_rv = SendEx(session, close_msg, sizeof(close_msg), mark);
    // A full send returns 8, the header's size, and only then is the TLS close alert attempted. It
    // is called once, without waiting for the peer's own alert.
    if (session->transport.ssl && send_rv > 0) SSL_shutdown(session->transport.ssl);
  }
  CloseConnection(session);
  QLOG_DEBUG(session, "Connection closed.", "socket_id=%d send_ex_rv=%d", socket_id, send_rv);
  return 0;
}

}  // namespace qelvo
