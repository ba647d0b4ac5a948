/*
 * Moves bytes between an open file and the HSM connection through one buffer of kPieceSize bytes,
 * so memory use does not grow with the length. Receiving alternates a read from the stream with
 * writes to the descriptor; sending hands SendPieces a source whose first piece is the request
 * part and whose later ones are file bytes, until the count is used up. Both wipe their buffer at
 * the end and leave the descriptor open. After D_FILE_ACCESS_ERROR the exchange is half done, so
 * the caller has to give up the connection.
 */
#include "hsm_log/pieces.h"

#include <unistd.h>

#include <cerrno>

#include "conn/pieces.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {

int32_t ReceivePiecesToFile(Stream &stream, int fd, uint64_t count) {
  const SESSION_CTX *session = stream.session();
  uint8_t piece[kPieceSize];
  int32_t rv = D_SUCCESS;
  for (uint64_t left = count; left > 0 && rv == D_SUCCESS;) {
    const uint32_t n = left < kPieceSize ? static_cast<uint32_t>(left) : kPieceSize;
    if ((rv = stream.Read(piece, n)) != D_SUCCESS) break;
    for (uint32_t off = 0; off < n;) {
      // A write may take only part of the piece; off advances by what was taken and the rest is
      // offered again.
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

namespace {

// A request whose body ends with bytes of a file: the request's own part (or, when it went out earlier,
// an empty headerless piece that owes its reply), then the file's bytes as raw pieces.
class FileBody : public PieceStream {
 public:
  FileBody(SESSION_CTX *session, const Request &head, bool continued, int fd, uint64_t offset, uint64_t count)
      : session_(session), head_(head), continued_(continued), fd_(fd), offset_(offset), left_(count) {}
  ~FileBody() override { Wipe(buf_, sizeof(buf_)); }

  int32_t Next(Piece &piece) override {
    if (!started_) {
      started_ = true;
      if (continued_) {
        piece.HeaderlessBody(head_.op);
      } else {
        piece.Body(head_.op).Bytes(head_.body.body(), head_.body.size());
        if (head_.has_len_word) piece.SetLenWord(head_.len_word);
      }
      piece.fail_msg = head_.fail_msg;
      piece.max_reply = head_.max_reply;
      // For a 20-byte restore file this is 8 in the first request and 12 in the continued one.
      piece.body_follows = left_;
      return 0;
    }
    if (left_ == 0) return kEnd;
    const uint32_t want = left_ < kPieceSize ? static_cast<uint32_t>(left_) : kPieceSize;
    ssize_t r;
    do {
      r = pread(fd_, buf_, want, static_cast<off_t>(offset_));
    } while (r < 0 && errno == EINTR);
    // Zero means the file ended before the promised count, as when it shrank after its size was
    // taken; errno is not set then, so 0 is logged.
    if (r <= 0) {
      QLOG_ERROR(session_, "Can't read file.", D_FILE_ACCESS_ERROR, "errno=%d bytes_left=%llu", r < 0 ? errno : 0,
                 static_cast<unsigned long long>(left_));
      return D_FILE_ACCESS_ERROR;
    }
    piece.RawBody().Bytes(buf_, static_cast<size_t>(r));
    offset_ += static_cast<uint64_t>(r);
    left_ -= static_cast<uint64_t>(r);
    return 0;
  }

 private:
  SESSION_CTX *session_;
  // Held by reference: the request must outlive this object.
  const Request &head_;
  bool continued_;
  int fd_;
  uint64_t offset_;
  uint64_t left_;
  bool started_ = false;
  uint8_t buf_[kPieceSize];
};

}  // namespace

int32_t SendFilePieces(SESSION_CTX *session, const Request &head, bool continued, int fd, uint64_t offset,
                       uint64_t count) {
  FileBody body(session, head, continued, fd, offset, count);
  return SendPieces(session, body);
}

}  // namespace qelvo
