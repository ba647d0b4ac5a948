// Receiving replies: the byte source, headers, payloads and the reply shapes built on them.
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "conn/connection.h"
#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"
#include "seams.h"
#include "settings.h"

namespace qelvo {
namespace {

constexpr uint32_t kPayloadPiece = 4096;

// Last-use time for the session cache's idle eviction (seams::NowMs milliseconds).
void StampLastUse(SESSION_CTX *session) {
  if (GetSettings().disable_session_cache == 0) session->cache.last_use = seams::NowMs();
}

int32_t InvalidLength(SESSION_CTX *session, int64_t len) {
  MarkSessionFailed(session);
  QLOG_ERROR(session, "Invalid payload length.", D_INVALID_PACKAGE_SIZE, "payload_len=%lld max_payload_len=%u",
             static_cast<long long>(len), kMaxPayload);
  return D_INVALID_PACKAGE_SIZE;
}

bool IsHeaderOnly(const PACKET_HEADER &hdr, bool header_only) {
  return hdr.id == kIdValue || (hdr.id == kIdOk && header_only);
}

// The whole reply (header and payload) in one MemAlloc block; `strip_fragment_bit` removes the
// fragment bit from the length before it is used.
int32_t RecvWhole(SESSION_CTX *session, uint8_t **block, uint32_t *size, bool header_only, bool strip_fragment_bit) {
  *block = nullptr;
  *size = 0;
  PACKET_HEADER hdr{};
  int32_t rv = RecvHeader(session, &hdr, false);
  if (rv == 0) {
    uint32_t n = 0;
    if (!IsHeaderOnly(hdr, header_only)) {
      int32_t len = hdr.len;
      if (strip_fragment_bit && len >= 0) len = static_cast<int32_t>(static_cast<uint32_t>(len) & ~kFragmentBit);
      rv = PayloadSize(session, len, &n);
    }
    if (rv == 0) {
      auto *b = static_cast<uint8_t *>(MemAlloc(8 + static_cast<size_t>(n)));
      if (!b) {
        rv = D_MEMORY_ALLOC;
        QLOG_ERROR(session, "Can't allocate memory.", rv, "requested_size=%d", static_cast<int>(8 + n));
      } else {
        EncodeHeader(b, hdr.id, hdr.len);
        rv = RecvPayload(session, n, b + 8, false);
        if (rv != 0) {
          QLOG_ERROR(session, "Failed to receive payload.", rv, nullptr);
          SecureFree(b);
        } else {
          *block = b;
          *size = 8 + n;
        }
      }
    }
  } else if (rv != D_NO_MORE_OBJECT) {
    QLOG_ERROR(session, "Failed to receive header.", rv, nullptr);
  }
  StampLastUse(session);
  return rv;
}

}  // namespace

int32_t DecodeReplyCode(const PACKET_HEADER &hdr) {
  if (hdr.id == kIdError && hdr.len < 0) return static_cast<int32_t>(static_cast<uint32_t>(hdr.len) & 0x7FFFFFFFu);
  if (hdr.len == kEndOfList) return D_NO_MORE_OBJECT;
  return 0;
}

int32_t Recv(SESSION_CTX *session, void *buf, uint32_t n) {
  if (n == 0) return 0;
  if (session->transport.socket < 0) {
    // Closed by an earlier failure: nothing of that exchange may be read as a later reply.
    QLOG_ERROR(session, "Connection closed. Session terminated.", D_RECV_FAILED, nullptr);
    return D_RECV_FAILED;
  }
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
  if (session->transport.recv_left == 0) {
    ssize_t got = -1;
    int err = ENOMEM;
    if (!session->transport.recv_buf) session->transport.recv_buf = new (std::nothrow) uint8_t[kRecvBufferSize];
    if (session->transport.recv_buf) {
      got = ReadSocket(session, session->transport.recv_buf, kRecvBufferSize);
      err = got < 0 ? errno : 0;
    }
    if (got <= 0) {
      session->transport.recv_pos = 0;
      session->transport.recv_left = 0;
      QLOG_ERROR(session, "Error receiving data.", D_RECV_FAILED,
                 "data_received=%d data_len=%d session_ptr=%p socket_id=%d socket_error=%d", static_cast<int>(got),
                 static_cast<int>(n), static_cast<void *>(session), session->transport.socket, err);
      MarkSessionFailed(session);
      return D_RECV_FAILED;
    }
    session->transport.recv_pos = 0;
    session->transport.recv_left = static_cast<uint32_t>(got);
  }
  uint32_t m = n < session->transport.recv_left ? n : session->transport.recv_left;
  memcpy(buf, session->transport.recv_buf + session->transport.recv_pos, m);
  session->transport.recv_pos += m;
  session->transport.recv_left -= m;
  return static_cast<int32_t>(m);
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
  return DecodeReplyCode(*hdr);
}

int32_t PayloadSize(SESSION_CTX *session, int32_t len, uint32_t *size) {
  if (len < 0 || static_cast<uint32_t>(len) > kMaxPayload) return InvalidLength(session, len);
  *size = static_cast<uint32_t>(len);
  ExtendReplyClock(session, *size);
  return 0;
}

int32_t RecvPayload(SESSION_CTX *session, uint32_t size, void *dest, bool stamp) {
  if (size > kMaxPayload) return InvalidLength(session, size);
  auto *p = static_cast<uint8_t *>(dest);
  uint8_t discard[kPayloadPiece];
  uint32_t got = 0;
  while (got < size) {
    uint32_t want = size - got < kPayloadPiece ? size - got : kPayloadPiece;
    int32_t r = Recv(session, p ? p + got : discard, want);
    if (r <= 0) {
      QLOG_ERROR(session, "Failed to receive payload.", D_RECV_FAILED,
                 "payload_len=%u bytes_received=%d bytes_to_receive=%d", size, static_cast<int>(got),
                 static_cast<int>(size - got));
      return D_RECV_FAILED;
    }
    got += static_cast<uint32_t>(r);
  }
  if (stamp) StampLastUse(session);
  return 0;
}

int32_t RecvData(SESSION_CTX *session, uint8_t **block, uint32_t *size, bool header_only) {
  return RecvWhole(session, block, size, header_only, false);
}

int32_t RecvDataOutAlloc(SESSION_CTX *session, PACKET_HEADER *hdr, void *buf, uint32_t *len, bool header_only) {
  int32_t rv = RecvHeader(session, hdr, false);
  if (rv != 0) {
    if (rv != D_NO_MORE_OBJECT) QLOG_ERROR(session, "Failed to receive header.", rv, nullptr);
    return rv;
  }
  if (IsHeaderOnly(*hdr, header_only)) {
    *len = 0;
    return 0;
  }
  uint32_t n = 0;
  rv = PayloadSize(session, hdr->len, &n);
  if (rv != 0) return rv;
  if (n == 0) {
    *len = 0;
    return 0;
  }
  const uint32_t capacity = buf ? *len : 0;
  if (capacity < n) {
    QLOG_ERROR(session, "Buffer too small.", D_MORE_DATA, "data_len=%d expected_data_len=%u",
               static_cast<int>(capacity), n);
    *len = n;
    // The payload is drained so that the session stays usable.
    rv = RecvPayload(session, n, nullptr, true);
    return rv != 0 ? rv : D_MORE_DATA;
  }
  *len = n;
  rv = RecvPayload(session, n, buf, true);
  if (rv != 0) QLOG_ERROR(session, "Failed to receive payload.", rv, nullptr);
  return rv;
}

int32_t RecvDataOutAllocSimple(SESSION_CTX *session, void *buf, uint32_t *len, bool header_only) {
  PACKET_HEADER hdr{};
  return RecvDataOutAlloc(session, &hdr, buf, len, header_only);
}

int32_t RecvDataInAlloc(SESSION_CTX *session, PACKET_HEADER *hdr, uint8_t **block, uint32_t *size) {
  *block = nullptr;
  *size = 0;
  int32_t rv = RecvHeader(session, hdr, false);
  if (rv != 0) {
    if (rv == D_RECV_FAILED) QLOG_ERROR(session, "Failed to receive header.", rv, nullptr);
    StampLastUse(session);
    return rv;
  }
  uint32_t n = 0;
  if (hdr->id != kIdValue) {
    rv = PayloadSize(session, hdr->len, &n);
    if (rv != 0) return rv;
  }
  auto *b = static_cast<uint8_t *>(DAlloc(n));
  if (!b) {
    QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", n);
    return D_MEMORY_ALLOC;
  }
  rv = RecvPayload(session, n, b, false);
  if (rv != 0) {
    QLOG_ERROR(session, "Connection closed. Session terminated.", rv, nullptr);
    DFree(b);
    return rv;
  }
  *block = b;
  *size = n;
  StampLastUse(session);
  return 0;
}

int32_t RecvDataOnly(SESSION_CTX *session, void *buf, uint32_t *count) {
  int32_t rv = RecvPayload(session, *count, buf, false);
  if (rv == D_RECV_FAILED) QLOG_ERROR(session, "Connection closed. Session terminated.", rv, nullptr);
  StampLastUse(session);
  return rv;
}

int32_t RecvDataDecode(SESSION_CTX *session, PACKET_HEADER *hdr, uint8_t **block, uint32_t *total, bool *more) {
  auto fail = [&](int32_t code) {
    SecureFree(*block);
    *block = nullptr;
    *total = 0;
    *more = false;
    StampLastUse(session);
    return code;
  };
  int32_t rv = RecvHeader(session, hdr, false);
  if (rv != 0) {
    if (rv == D_RECV_FAILED) QLOG_ERROR(session, "Failed to receive header.", rv, nullptr);
    return fail(rv);
  }
  uint32_t n = static_cast<uint32_t>(hdr->len);
  if (hdr->len < 0) return fail(InvalidLength(session, hdr->len));
  *more = (n & kFragmentBit) != 0;
  n &= ~kFragmentBit;
  // The joined reply is one payload: its total is bounded like a single length.
  if (n > kMaxPayload || static_cast<uint64_t>(*total) + n > kMaxPayload) {
    return fail(InvalidLength(session, static_cast<int64_t>(*total) + n));
  }
  if (n == 0) {
    *more = false;
    StampLastUse(session);
    return 0;
  }
  ExtendReplyClock(session, n);
  const uint32_t new_total = *total + n;
  // Grow geometrically; the usable size of the block tells how much room it has.
  if (!*block || malloc_usable_size(*block) < new_total) {
    size_t want = new_total;
    if (*block) {
      size_t doubled = static_cast<size_t>(*total) * 2;
      if (doubled > want && doubled <= INT32_MAX) want = doubled;
    }
    auto *grown = static_cast<uint8_t *>(MemAlloc(want));
    if (!grown) {
      QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%d", static_cast<int>(want));
      return fail(D_MEMORY_ALLOC);
    }
    if (*block) {
      memcpy(grown, *block, *total);
      SecureFree(*block);
    }
    *block = grown;
  }
  rv = RecvPayload(session, n, *block + *total, false);
  if (rv != 0) {
    QLOG_ERROR(session, "Connection closed. Session terminated.", rv, nullptr);
    return fail(rv);
  }
  *total = new_total;
  StampLastUse(session);
  return 0;
}

int32_t RecvSPBDecodeEnd(SESSION_CTX *session, uint8_t **block, uint32_t *size, bool header_only) {
  return RecvWhole(session, block, size, header_only, true);
}

}  // namespace qelvo
