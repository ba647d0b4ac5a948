// Receiving replies: the byte source, headers and payloads.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "conn/connection.h"
#include "conn/framing.h"
#include "errors/error_table.h"
#include "export_helpers.h"
#include "log.h"
#include "seams.h"
#include "settings.h"

namespace qelvo {
namespace {

constexpr uint32_t kPayloadPiece = 4096;

// Last-use time for the session cache's idle eviction (seams::CoarseNowMs milliseconds).
void StampLastUse(SESSION_CTX *session) {
  if (GetSettings().disable_session_cache == 0) session->cache.last_use = seams::CoarseNowMs();
}

int32_t InvalidLength(SESSION_CTX *session, int64_t len) {
  MarkSessionFailed(session);
  QLOG_ERROR(session, "Invalid payload length.", D_INVALID_PACKAGE_SIZE, "payload_len=%lld max_payload_len=%u",
             static_cast<long long>(len), kMaxPayload);
  return D_INVALID_PACKAGE_SIZE;
}

}  // namespace

int32_t DecodeReplyCode(const PACKET_HEADER &hdr) {
  if (hdr.id == kIdError && hdr.len < 0) {
    const uint32_t code = static_cast<uint32_t>(hdr.len) & 0x7FFFFFFFu;
    // A code: one of the HSM's (known to this library or not), or one the library itself knows. Zero (a
    // refusal that says success) and any other word are not.
    const bool hsm_code = code >= kFirstHsmCode && code <= kLastHsmCode;
    const bool known = code != 0 && FindErrorRow(static_cast<int32_t>(code)) != nullptr;
    return hsm_code || known ? static_cast<int32_t>(code) : D_INVALID_RESPONSE;
  }
  if (hdr.len == kEndOfList) return D_NO_MORE_OBJECT;
  return 0;
}

namespace {

// One read of the transport into `buf` (up to `n` bytes): the count, or D_RECV_FAILED (logged, session
// marked failed) when the connection failed or ended.
int32_t ReadTransport(SESSION_CTX *session, uint8_t *buf, uint32_t n) {
  if (session->transport.tls) {
    int got = -1;
    int ssl_get_error = 0;
    errno = 0;
    if (session->transport.ssl) {
      got = SSL_read(session->transport.ssl, buf, static_cast<int>(n > INT_MAX ? INT_MAX : n));
      if (got <= 0) ssl_get_error = SSL_get_error(session->transport.ssl, got);
    }
    if (got > 0) return got;
    int err = errno;
    QLOG_ERROR(session, "Error receiving data.", D_RECV_FAILED,
               "data_received=%d data_len=%d session_ptr=%p socket_id=%d ssl_get_error=%d errno=%d "
               "peek_last_error=%lu",
               got, static_cast<int>(n), static_cast<void *>(session), session->transport.socket, ssl_get_error, err,
               ERR_peek_last_error());
    MarkSessionFailed(session);
    return D_RECV_FAILED;
  }
  const ssize_t got = ReadSocket(session, buf, n);
  if (got > 0) return static_cast<int32_t>(got);
  const int err = got < 0 ? errno : 0;
  QLOG_ERROR(session, "Error receiving data.", D_RECV_FAILED,
             "data_received=%d data_len=%d session_ptr=%p socket_id=%d socket_error=%d", static_cast<int>(got),
             static_cast<int>(n), static_cast<void *>(session), session->transport.socket, err);
  MarkSessionFailed(session);
  return D_RECV_FAILED;
}

// The receive buffer as first made; false without memory.
bool MakeRecvBuffer(SessionTransport &t) {
  t.recv_buf = new (std::nothrow) uint8_t[kRecvBufferSize];
  if (!t.recv_buf) return false;
  t.recv_cap = kRecvBufferSize;
  t.recv_pos = 0;
  t.recv_left = 0;
  return true;
}

// Replies that fill the receive buffer are streaming in: the buffer doubles, so that later reads take more
// at once. The unread bytes move along; the old buffer is wiped. Without memory it stays as it is.
void Grow(SessionTransport &t) {
  const uint32_t cap = t.recv_cap * 2;
  auto *bigger = new (std::nothrow) uint8_t[cap];
  if (!bigger) return;
  memcpy(bigger, t.recv_buf + t.recv_pos, t.recv_left);
  Wipe(t.recv_buf, t.recv_cap);
  delete[] t.recv_buf;
  t.recv_buf = bigger;
  t.recv_pos = 0;
  t.recv_cap = cap;
}

}  // namespace

int32_t Recv(SESSION_CTX *session, void *buf, uint32_t n) {
  if (n == 0) return 0;
  if (session->transport.socket < 0) {
    // Closed by an earlier failure: nothing of that exchange may be read as a later reply.
    QLOG_ERROR(session, "Connection closed. Session terminated.", D_RECV_FAILED, nullptr);
    return D_RECV_FAILED;
  }
  SessionTransport &t = session->transport;
  if (t.recv_left == 0) {
    // A read at least as large as the buffer goes straight to the caller; smaller ones fill the buffer,
    // so that the headers and short replies that arrived together are taken in one read. A TLS session
    // has a buffer only while it streams (StartStreamReads): TLS reads exactly what is asked otherwise.
    if (t.tls && !t.recv_buf) return ReadTransport(session, static_cast<uint8_t *>(buf), n);
    if (t.recv_buf && n >= t.recv_cap) return ReadTransport(session, static_cast<uint8_t *>(buf), n);
    if (!t.recv_buf) {
      if (!MakeRecvBuffer(t)) {
        QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", kRecvBufferSize);
        MarkSessionFailed(session);
        return D_RECV_FAILED;
      }
      if (n >= t.recv_cap) return ReadTransport(session, static_cast<uint8_t *>(buf), n);
    }
    const int32_t got = ReadTransport(session, t.recv_buf, t.recv_cap);
    t.recv_pos = 0;
    if (got <= 0) return got;
    t.recv_left = static_cast<uint32_t>(got);
    if (t.recv_left == t.recv_cap && t.recv_cap < kRecvBufferMax) Grow(t);
  }
  const uint32_t m = n < t.recv_left ? n : t.recv_left;
  memcpy(buf, t.recv_buf + t.recv_pos, m);
  t.recv_pos += m;
  t.recv_left -= m;
  return static_cast<int32_t>(m);
}

void StartStreamReads(SESSION_CTX *session) {
  // A session without memory for it reads as before.
  SessionTransport &t = session->transport;
  if (t.tls && !t.recv_buf && t.socket >= 0) MakeRecvBuffer(t);
}

int32_t RecvExact(SESSION_CTX *session, void *buf, uint32_t n) {
  auto *p = static_cast<uint8_t *>(buf);
  uint32_t got = 0;
  while (got < n) {
    int32_t r = Recv(session, p + got, n - got);
    if (r <= 0) return D_RECV_FAILED;
    got += static_cast<uint32_t>(r);
  }
  return 0;
}

int32_t RecvHeader(SESSION_CTX *session, PACKET_HEADER *hdr, bool stamp) {
  StartReplyClock(session);  // each reply of a stream has a limit of its own
  uint8_t raw[8];
  uint32_t got = 0;
  while (got < sizeof(raw)) {
    int32_t r = Recv(session, raw + got, sizeof(raw) - got);
    if (r <= 0) {
      QLOG_ERROR(session, "Failed to receive header.", D_RECV_FAILED, "bytes_received=%d bytes_to_receive=%d",
                 static_cast<int>(got), static_cast<int>(sizeof(raw)));
      return D_RECV_FAILED;
    }
    got += static_cast<uint32_t>(r);
  }
  *hdr = DecodeHeader(raw);
  if (stamp) StampLastUse(session);
  const int32_t rv = DecodeReplyCode(*hdr);
  if (rv == D_INVALID_RESPONSE) {
    // An HSM that answers with something that is not a code is not speaking the protocol: nothing more it
    // sends can be trusted.
    QLOG_ERROR(session, "Invalid error code in reply.", rv, "server_header_id=%d server_code_word=0x%08x", hdr->id,
               static_cast<uint32_t>(hdr->len));
    MarkSessionFailed(session);
  }
  return rv;
}

int32_t PayloadSize(SESSION_CTX *session, int32_t len, uint32_t cap, uint32_t *size) {
  if (len < 0 || static_cast<uint32_t>(len) > cap) return InvalidLength(session, len);
  *size = static_cast<uint32_t>(len);
  return 0;
}

int32_t RecvPayload(SESSION_CTX *session, uint32_t size, void *dest, bool stamp) {
  if (size > kMaxPayload) return InvalidLength(session, size);
  auto *p = static_cast<uint8_t *>(dest);
  uint8_t discard[kPayloadPiece];
  uint32_t got = 0;
  while (got < size) {
    // Into the caller's buffer all at once (a long payload is read straight into it); dropped bytes
    // through a small piece.
    uint32_t want = p || size - got < kPayloadPiece ? size - got : kPayloadPiece;
    int32_t r = Recv(session, p ? p + got : discard, want);
    if (r <= 0) {
      QLOG_ERROR(session, "Failed to receive payload.", D_RECV_FAILED,
                 "payload_len=%u bytes_received=%d bytes_to_receive=%d", size, static_cast<int>(got),
                 static_cast<int>(size - got));
      return D_RECV_FAILED;
    }
    got += static_cast<uint32_t>(r);
  }
  if (stamp && size > 0) StampLastUse(session);  // an empty payload: the header's stamp stands
  return 0;
}

}  // namespace qelvo
