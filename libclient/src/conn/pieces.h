// Data that travels in pieces: hash data, multi-part encryption, data objects, and every stream that
// moves more bytes than one request holds.
//
// SendPieces keeps a bounded window of pieces in flight instead of waiting for each reply before the
// next piece goes out: it asks the stream for pieces, sends several of them in one write, and reads
// the replies in order as they come due. The bytes on the wire and their order are exactly those of
// one request after the other.
//
//   class HashPieces : public PieceStream {
//     int32_t Next(Piece &piece) override {
//       if (done_ == len_) return kEnd;
//       piece.Body(Op::kHashContinue).U16(ctx_).U16(n).Bytes(data_ + done_, n);
//       piece.ExpectInto(nullptr, 0);                    // an empty reply
//       done_ += n;
//       return 0;
//     }
//     int32_t Answered(uint32_t index, int32_t rv, const Reply &reply) override { ...check, count... }
//   };
//   HashPieces pieces(...);
//   int32_t rv = SendPieces(session, pieces);
//
// A piece is written straight into the bytes of the next write: the stream says first what the piece
// is (Body, HeaderlessBody or RawBody), then writes the piece's body into the writer it is handed; the
// window puts the header in front of it once the body is complete. Nothing is copied on the way.
//
// A request whose body is itself streamed (a data object) is one piece with `body_follows` set to the
// bytes still to come, followed by raw pieces (RawBody: bytes of that body, no header, no reply of their
// own); its one reply is read once the body is complete.
//
// Errors: the first error (a refused piece, a reply the stream rejects in Answered, a stream that fails
// in Next) stops the sending. The replies already owed are then read and dropped, never handed to the
// stream, so nothing after the failed piece counts as done, and the session stays in step. Where that
// cannot be (the failure falls inside a streamed body, whose end the HSM would still wait for) the
// session is marked failed and its connection closed. A send or receive failure marks the session
// failed as every request does. The first error is returned.
#pragma once

#include <climits>
#include <cstdint>

#include "conn/call.h"

namespace qelvo {

// Most replies owed at once. Replies of pieces are at most a piece long (about 2 KiB), so the owed
// replies (and the requests ahead of them) stay far below what the socket buffers on either side hold:
// neither side can block on a full buffer while the other waits for it.
constexpr uint32_t kPieceWindow = 16;
// A stream of the usual window keeps up to kWidePieceWindow replies owed when the connection's receive
// buffer (as the system gives it now; it grows while replies stream in) holds four times what they can
// take: the HSM never waits to send a reply, whatever its own buffers, and the client sleeps in fewer
// reads.
constexpr uint32_t kWidePieceWindow = 32;
// What one owed reply of a piece may take in the receive buffer: its header, a piece of payload, and a
// share of TLS record framing.
constexpr uint32_t kPieceReplyRoom = 2048 + 64;
// The window of a stream whose replies carry no payload (hash data): 128 owed replies are 1 KiB, so the
// window is bounded only by the requests in flight (256 KiB), which the HSM drains without waiting for
// the client (a send may wait for it, never the other way round).
constexpr uint32_t kEmptyReplyWindow = 128;
// Bytes gathered into one write (a piece may end past it): few large writes instead of many small ones.
constexpr uint32_t kPieceBatchBytes = 64 * 1024;

class PieceWindow;

class Piece {
 public:
  // A request of `op`: its body goes into the writer (the header is written in front of it afterwards).
  ByteWriter &Body(Op op) { return Start(kRequest, op); }
  // The request `op` continued without a header (the header went out before): its bytes, if any, go
  // into the writer, and its reply is owed.
  ByteWriter &HeaderlessBody(Op op) { return Start(kHeaderless, op); }
  // Raw bytes of the open streamed body: no header, no reply.
  ByteWriter &RawBody() { return Start(kRaw, Op::kInfo); }

  // The header's length word is the body size, except for the requests that carry an argument there.
  void SetLenWord(int32_t word) {
    has_len_word_ = true;
    len_word_ = word;
  }
  // The log message of a failed exchange, and the largest reply payload (Body sets ReplyBound(op)).
  const char *fail_msg = Request::kDefaultFailMsg;
  uint32_t max_reply = kSmallReply;
  // A request whose body continues in the `body_follows` bytes of raw pieces after it.
  uint64_t body_follows = 0;

  // The reply's payload into the caller's buffer of `capacity` bytes (a larger payload gives
  // D_MORE_DATA with the payload drained, as Call does). By default a block the reply owns.
  void ExpectInto(void *buf, uint32_t capacity) {
    static uint8_t none[1];
    reply_into_ = buf ? buf : none;
    reply_capacity_ = buf ? capacity : 0;
    reply_owned_ = false;
  }

 private:
  friend class PieceWindow;
  enum Kind { kNone, kRequest, kHeaderless, kRaw };
  explicit Piece(ByteWriter &batch) : batch_(batch) {}
  ByteWriter &Start(Kind kind, Op op) {
    kind_ = kind;
    op_ = op;
    max_reply = ReplyBound(op);
    start_ = batch_.size();
    if (kind == kRequest) batch_.Zeros(8);  // the header's room
    return batch_;
  }

  ByteWriter &batch_;
  Kind kind_ = kNone;
  Op op_ = Op::kInfo;
  size_t start_ = 0;  // where the piece begins in the batch
  bool has_len_word_ = false;
  int32_t len_word_ = 0;
  void *reply_into_ = nullptr;
  uint32_t reply_capacity_ = 0;
  bool reply_owned_ = true;
};

class PieceStream {
 public:
  static constexpr int32_t kEnd = INT32_MIN;  // Next: nothing left to send

  virtual ~PieceStream() = default;
  // Fills `piece` with the next piece. Returns 0, kEnd, or an error code that stops the stream.
  virtual int32_t Next(Piece &piece) = 0;
  // Piece `index` (counting the pieces that have replies, from 0) was answered: `rv` as Call gives it,
  // the payload in `reply`. Returns 0 to go on or an error code that stops the stream. Called in order,
  // and never for a reply that arrives after the first error.
  virtual int32_t Answered(uint32_t index, int32_t rv, const Reply &reply) { return rv; }
  // Most replies owed at once (1 to kEmptyReplyWindow). A stream whose replies are far longer than the
  // usual ones keeps fewer in flight, so that what is owed still fits the socket buffers; one whose
  // replies are empty may keep kEmptyReplyWindow. The default, kPieceWindow, widens to kWidePieceWindow
  // on a connection whose receive buffer is large enough.
  virtual uint32_t Window() const { return kPieceWindow; }
};

// Sends the stream's pieces, a window at a time, and reads every reply. 0 or the first error.
int32_t SendPieces(SESSION_CTX *session, PieceStream &stream);

}  // namespace qelvo
