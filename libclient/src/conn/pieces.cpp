// Pieces in flight: the window, the gathering of pieces into writes, and the reading of the replies.
#include "conn/pieces.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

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
  if (session->transport.recv_left > 0) return true;
  if (session->transport.tls && session->transport.ssl && SSL_pending(session->transport.ssl) > 0) return true;
  // Bytes read ahead into the TLS object are no longer on the socket.
  const bool read_ahead = session->transport.tls && session->transport.ssl && SSL_has_pending(session->transport.ssl);
  pollfd p{session->transport.socket, POLLIN, 0};
  if (!read_ahead && poll(&p, 1, 0) <= 0) return false;
  if (!session->transport.tls || !session->transport.ssl) return true;
  const int flags = fcntl(session->transport.socket, F_GETFL);
  if (flags < 0 || fcntl(session->transport.socket, F_SETFL, flags | O_NONBLOCK) < 0) return true;
  // The peek must not wait for the rest of a record read ahead in part: no reply clock while it runs.
  const int64_t due = session->transport.reply_due_ms;
  session->transport.reply_due_ms = 0;
  uint8_t byte;
  const int n = SSL_peek(session->transport.ssl, &byte, 1);
  const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(session->transport.ssl, n);
  session->transport.reply_due_ms = due;
  fcntl(session->transport.socket, F_SETFL, flags);
  return err != SSL_ERROR_WANT_READ;
}

// The replies a stream keeps owed: what it asks for, the usual window widened where the connection's
// receive buffer holds four times the wider window's replies (the size the system reports counts its
// own overhead, about as much again as the data it takes).
uint32_t WindowOf(SESSION_CTX *session, const PieceStream &stream) {
  const uint32_t asked = std::clamp<uint32_t>(stream.Window(), 1, kEmptyReplyWindow);
  if (asked != kPieceWindow || session->transport.socket < 0) return asked;
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  if (getsockopt(session->transport.socket, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) != 0) return asked;
  return static_cast<uint64_t>(rcvbuf) >= 4ull * kWidePieceWindow * kPieceReplyRoom ? kWidePieceWindow : asked;
}

}  // namespace

class PieceWindow {
 public:
  PieceWindow(SESSION_CTX *session, PieceStream &stream)
      : session_(session), stream_(stream), piece_(batch_), window_(WindowOf(session, stream)) {}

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
  // Asks the stream for pieces until the window or the batch is full, or the stream ends or fails. Each
  // piece is written by the stream straight into the batch, behind the pieces before it.
  void Fill() {
    while (first_ == 0 && !ended_ && batch_.size() < kPieceBatchBytes && (body_open_ || owed_ < window_)) {
      const size_t start = batch_.size();
      piece_.kind_ = Piece::kNone;
      piece_.start_ = start;
      piece_.has_len_word_ = false;
      piece_.len_word_ = 0;
      piece_.fail_msg = Request::kDefaultFailMsg;
      piece_.max_reply = kSmallReply;
      piece_.reply_into_ = nullptr;
      piece_.reply_capacity_ = 0;
      piece_.reply_owned_ = true;
      piece_.body_follows = 0;
      const int32_t rv = stream_.Next(piece_);
      if (rv != 0) batch_.Truncate(start);  // whatever the stream began goes no further
      if (rv == PieceStream::kEnd) {
        ended_ = true;
        if (body_open_) first_ = StreamMisuse("The stream ended inside a request's body.");
        return;
      }
      if (rv != 0) {
        first_ = rv;
        return;
      }
      if (piece_.kind_ == Piece::kNone || piece_.start_ != start) {
        batch_.Truncate(start);
        first_ = StreamMisuse("A piece that is not one request, headerless request or raw part.");
        return;
      }
      if (piece_.kind_ == Piece::kRaw) {
        const uint64_t n = batch_.size() - start;
        if (!body_open_ || n > body_left_) {
          batch_.Truncate(start);
          first_ = StreamMisuse("More body bytes than the request announced.");
          return;
        }
        body_left_ -= n;
        body_open_ = body_left_ > 0;
        continue;
      }
      if (body_open_) {
        batch_.Truncate(start);
        first_ = StreamMisuse("A request inside another request's body.");
        return;
      }
      if (piece_.kind_ == Piece::kRequest) {
        if (int32_t bad = WriteHeader(start); bad != 0) {
          batch_.Truncate(start);
          first_ = bad;
          return;
        }
      }
      Owed &o = ring_[(head_ + owed_) % kEmptyReplyWindow];
      o.expect = Expect{piece_.op_, piece_.fail_msg, piece_.max_reply, false};
      o.into = piece_.reply_into_;
      o.capacity = piece_.reply_capacity_;
      o.owned = piece_.reply_owned_;
      ++owed_;
      ++batched_;
      body_left_ = piece_.body_follows;
      body_open_ = body_left_ > 0;
    }
  }

  // The header in the room the piece left in front of its body, as Call would send it.
  int32_t WriteHeader(size_t start) {
    // The connection of a session inside an open stream belongs to that stream.
    if (session_->in_stream) {
      QLOG_ERROR(session_, "Invalid session state.", D_INVALID_STATE, "request_id=%d", OpId(piece_.op_));
      return D_INVALID_STATE;
    }
    const size_t body_len = batch_.size() - start - 8;
    if (body_len > static_cast<size_t>(INT32_MAX) - 8) {
      QLOG_ERROR(session_, "Invalid data length.", D_INVALID_DATA_LENGTH, "request_id=%d data_len=%zu",
                 OpId(piece_.op_), body_len);
      return D_INVALID_DATA_LENGTH;
    }
    EncodeHeader(batch_.body() + start, OpId(piece_.op_),
                 piece_.has_len_word_ ? piece_.len_word_ : static_cast<int32_t>(body_len));
    return 0;
  }

  int32_t SendBatch() {
    const uint32_t n = static_cast<uint32_t>(batch_.size());
    const int32_t rv = SendRequest(session_, batch_.body(), n);
    batch_.Truncate(0);  // wiped when the window goes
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
    batch_.Truncate(0);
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
    batch_.Truncate(0);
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
  ByteWriter batch_;  // the pieces gathered for the next write (its header room unused)
  Piece piece_;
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

int32_t SendPieces(SESSION_CTX *session, PieceStream &stream) {
  // A TLS session gives its record buffers back whenever they are empty, which a stream would make it
  // do for every record: they are kept while the pieces go, and given back at the end.
  SSL *ssl = session->transport.tls ? session->transport.ssl : nullptr;
  const bool release = ssl && (SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) != 0;
  if (release) SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  StartStreamReads(session);  // the replies of many pieces in few reads
  PieceWindow window(session, stream);
  const int32_t rv = window.Run();
  if (release && session->transport.ssl == ssl) {
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_free_buffers(ssl);  // given back only when nothing waits in them
  }
  return rv;
}

}  // namespace qelvo
