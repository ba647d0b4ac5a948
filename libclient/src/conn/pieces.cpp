// Pieces in flight: the window, the gathering of pieces into writes, and the reading of the replies.
#include "conn/pieces.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>

#include "conn/connection.h"
#include "conn/framing.h"
#include "log.h"

namespace qelvo {
namespace {

// A reply owed for a piece that went out (or waits in the batch).
struct Owed {
  Expect expect;
  void *into = nullptr;
  uint32_t capacity = 0;
  bool owned = true;
};

// True when bytes of a reply wait to be read, without blocking. A TLS socket may be readable with
// nothing for the caller (a handshake message after the login): it is peeked without blocking. A
// connection that ended counts as waiting, so that the read reports it.
bool ReplyWaiting(SESSION_CTX *session) {
  if (session->transport.socket < 0) return true;
  if (!session->transport.tls && session->transport.recv_left > 0) return true;
  if (session->transport.tls && session->transport.ssl && SSL_pending(session->transport.ssl) > 0) return true;
  // Bytes read ahead into the TLS object are no longer on the socket.
  const bool read_ahead = session->transport.tls && session->transport.ssl && SSL_has_pending(session->transport.ssl);
  pollfd p{session->transport.socket, POLLIN, 0};
  if (!read_ahead && poll(&p, 1, 0) <= 0) return false;
  if (!session->transport.tls || !session->transport.ssl) return true;
  const int flags = fcntl(session->transport.socket, F_GETFL);
  if (flags < 0 || fcntl(session->transport.socket, F_SETFL, flags | O_NONBLOCK) < 0) return true;
  // The peek must not wait for the rest of a record read ahead in part: no reply clock while it runs.
  const int64_t deadline = session->transport.reply_deadline_ms;
  session->transport.reply_deadline_ms = 0;
  uint8_t byte;
  const int n = SSL_peek(session->transport.ssl, &byte, 1);
  const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(session->transport.ssl, n);
  session->transport.reply_deadline_ms = deadline;
  fcntl(session->transport.socket, F_SETFL, flags);
  return err != SSL_ERROR_WANT_READ;
}

class Window {
 public:
  Window(SESSION_CTX *session, PieceStream &stream)
      : session_(session), stream_(stream), window_(std::clamp<uint32_t>(stream.Window(), 1, kEmptyReplyWindow)) {}

  int32_t Run() {
    for (;;) {
      Fill();
      if (open_sent_ && owed_ == 1 && ReplyWaiting(session_)) {
        // The HSM answered before the streamed body ended: whatever it said, it will not take the rest.
        ReadOne();
        if (first_ == 0) first_ = InvalidStreamReply();
      }
      if (first_ != 0 && open_sent_) return Abandon();
      if (first_ != 0) {
        DropBatch();
      } else if (batch_.size() > 0) {
        if (int32_t rv = SendBatch(); rv != 0) return rv;
      } else {
        batched_ = 0;  // only empty headerless pieces: nothing goes out, their replies are owed all the same
      }
      // Replies are read down to half the window while pieces remain, all of them at the end; never
      // the reply of a body still being sent.
      const bool finishing = ended_ || first_ != 0;
      while (owed_ > (open_sent_ ? 1u : 0u) && (finishing || owed_ > window_ / 2)) {
        if (int32_t rv = ReadOne(); rv != 0) return first_ != 0 ? first_ : rv;
      }
      if (finishing && owed_ == 0) return first_;
    }
  }

 private:
  // Asks the stream for pieces until the window or the batch is full, or the stream ends or fails.
  void Fill() {
    while (first_ == 0 && !ended_ && batch_.size() < kPieceBatchBytes && (body_open_ || owed_ < window_)) {
      piece_.req.Reset(Op::kInfo);
      piece_.reply_into = nullptr;
      piece_.reply_capacity = 0;
      piece_.reply_owned = true;
      piece_.body_follows = 0;
      piece_.raw = false;
      piece_.headerless = false;
      const int32_t rv = stream_.Next(piece_);
      if (rv == PieceStream::kEnd) {
        ended_ = true;
        if (body_open_) first_ = StreamMisuse("The stream ended inside a request's body.");
        return;
      }
      if (rv != 0) {
        first_ = rv;
        return;
      }
      if (piece_.raw) {
        const uint64_t n = piece_.req.body.size();
        if (!body_open_ || n > body_left_) {
          first_ = StreamMisuse("More body bytes than the request announced.");
          return;
        }
        batch_.Bytes(piece_.req.body.body(), n);
        body_left_ -= n;
        body_open_ = body_left_ > 0;
        continue;
      }
      if (body_open_) {
        first_ = StreamMisuse("A request inside another request's body.");
        return;
      }
      if (piece_.headerless) {
        batch_.Bytes(piece_.req.body.body(), piece_.req.body.size());
      } else {
        uint8_t *frame = nullptr;
        uint32_t frame_len = 0;
        if (int32_t bad = FrameRequest(session_, piece_.req, &frame, &frame_len); bad != 0) {
          first_ = bad;
          return;
        }
        batch_.Bytes(frame, frame_len);
      }
      Owed &o = ring_[(head_ + owed_) % kEmptyReplyWindow];
      o.expect = ExpectFor(piece_.req);
      o.into = piece_.reply_into;
      o.capacity = piece_.reply_capacity;
      o.owned = piece_.reply_owned;
      ++owed_;
      ++batched_;
      body_left_ = piece_.body_follows;
      body_open_ = body_left_ > 0;
    }
  }

  int32_t SendBatch() {
    const uint32_t n = static_cast<uint32_t>(batch_.size());
    const int32_t rv = SendRequest(session_, batch_.body(), n);
    batch_.Reset();
    batched_ = 0;
    if (rv < 0) {
      QLOG_ERROR(session_, "Can't send data.", rv, "request_id=%d bytes=%u", OpId(ring_[head_].expect.op), n);
      // Part of a streamed body may have gone out: nothing more may follow it on this connection.
      if (body_open_ || open_sent_) CloseConnection(session_);
      return rv;
    }
    open_sent_ = body_open_;
    return 0;
  }

  // Pieces gathered but not sent after a failure: they never reach the HSM and owe nothing.
  void DropBatch() {
    owed_ -= batched_;
    batched_ = 0;
    batch_.Reset();
    if (!open_sent_) body_open_ = false;
  }

  // Reads the oldest owed reply: handed to the stream until the first error, read and dropped after.
  // Returns a send or receive failure (the session is then marked failed), else 0.
  int32_t ReadOne() {
    const Owed o = ring_[head_];
    head_ = (head_ + 1) % kEmptyReplyWindow;
    --owed_;
    if (first_ == 0) {
      Reply reply = o.owned ? Reply() : Reply(o.into, o.capacity);
      int32_t rv = ReceiveReply(session_, o.expect, &reply);
      if (IsTransportFailure(rv)) return rv;
      rv = stream_.Answered(index_++, rv, reply);
      if (rv != 0) first_ = rv;
      return 0;
    }
    Reply dropped;
    const int32_t rv = ReceiveReply(session_, o.expect, &dropped);
    return IsTransportFailure(rv) ? rv : 0;
  }

  // A failure after which the session is failed and nothing more can be read.
  bool IsTransportFailure(int32_t rv) const {
    return rv == D_RECV_FAILED || rv == D_INVALID_PACKAGE_SIZE || session_->failed;
  }

  // A failure inside a streamed body that reached the HSM: the HSM waits for the rest of it, and any
  // further bytes, a close request included, would be taken as that rest. The connection is closed.
  int32_t Abandon() {
    batch_.Reset();
    MarkSessionFailed(session_);
    CloseConnection(session_);
    return first_;
  }

  int32_t StreamMisuse(const char *what) {
    QLOG_ERROR(session_, what, D_INTERNAL_ERROR, "body_left=%llu", static_cast<unsigned long long>(body_left_));
    return D_INTERNAL_ERROR;
  }

  int32_t InvalidStreamReply() {
    QLOG_ERROR(session_, "Reply before the request's body was sent.", D_INVALID_RESPONSE, "body_left=%llu",
               static_cast<unsigned long long>(body_left_));
    return D_INVALID_RESPONSE;
  }

  SESSION_CTX *session_;
  PieceStream &stream_;
  Piece piece_;
  ByteWriter batch_;  // the pieces gathered for the next write (its header room unused)
  Owed ring_[kEmptyReplyWindow];
  uint32_t head_ = 0;     // the oldest owed reply
  uint32_t owed_ = 0;     // replies owed, those of the batch included
  uint32_t batched_ = 0;  // of them, the requests still in the batch
  uint32_t index_ = 0;    // the next reply handed to the stream
  const uint32_t window_;  // the stream's window
  uint64_t body_left_ = 0;
  bool body_open_ = false;  // the pieces of a request's streamed body are not all gathered
  bool open_sent_ = false;  // a request whose body is not complete on the wire went out
  bool ended_ = false;
  int32_t first_ = 0;
};

}  // namespace

int32_t SendPieces(SESSION_CTX *session, PieceStream &stream) {
  Window window(session, stream);
  return window.Run();
}

}  // namespace qelvo
