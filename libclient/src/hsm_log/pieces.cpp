#include "hsm_log/pieces.h"

#include <unistd.h>

#include <cerrno>

#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {

int32_t ReceivePiecesToFile(SESSION_CTX *session, int fd, uint64_t count) {
  uint8_t piece[kPieceSize];
  int32_t rv = D_SUCCESS;
  for (uint64_t left = count; left > 0 && rv == D_SUCCESS;) {
    const uint32_t n = left < kPieceSize ? static_cast<uint32_t>(left) : kPieceSize;
    if ((rv = RecvPayload(session, n, piece, true)) != D_SUCCESS) break;
    for (uint32_t off = 0; off < n;) {
      const ssize_t w = write(fd, piece + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        rv = D_FILE_ACCESS_ERROR;
        QLOG_ERROR(session, "Can't write file.", rv, "errno=%d bytes_left=%llu", errno,
                   static_cast<unsigned long long>(left));
        break;
      }
      off += static_cast<uint32_t>(w);
    }
    left -= n;
  }
  Wipe(piece, sizeof(piece));
  return rv;
}

int32_t SendFilePieces(SESSION_CTX *session, int fd, uint64_t offset, uint64_t count) {
  uint8_t piece[kPieceSize];
  int32_t rv = D_SUCCESS;
  for (uint64_t left = count; left > 0 && rv == D_SUCCESS;) {
    const uint32_t want = left < kPieceSize ? static_cast<uint32_t>(left) : kPieceSize;
    const ssize_t r = pread(fd, piece, want, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      rv = D_FILE_ACCESS_ERROR;
      QLOG_ERROR(session, "Can't read file.", rv, "errno=%d bytes_left=%llu", r < 0 ? errno : 0,
                 static_cast<unsigned long long>(left));
      break;
    }
    if (SendRequest(session, piece, static_cast<uint32_t>(r)) < 0) {
      rv = D_SEND_FAILED;
      QLOG_ERROR(session, "Can't send data(restore data).", rv, "bytes_left=%llu", static_cast<unsigned long long>(left));
      break;
    }
    offset += static_cast<uint64_t>(r);
    left -= static_cast<uint64_t>(r);
  }
  Wipe(piece, sizeof(piece));
  return rv;
}

}  // namespace qelvo
