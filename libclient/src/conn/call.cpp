// Requests and their replies: Call, Stream and the halves that the piece window uses.
#include "conn/call.h"

#include <climits>

#include "conn/connection.h"
#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {

uint32_t ReplyBound(Op op) {
  switch (op) {
    // What was stored or sent comes back: object bytes, backups, the log, documents and messages signed
    // or enciphered whole, blocks of a bare RSA operation. (Notify data and SPB messages travel in pieces
    // of at most 32 KiB, each answered with about as much.)
    case Op::kObjectRead:
    case Op::kMapValue:
    case Op::kBackup:
    case Op::kObjectBackup:
    case Op::kLogRange:
    case Op::kRandom:
    case Op::kCipherOneShot:
    case Op::kPrivateKeyOp:
    case Op::kPublicKeyOp:
    case Op::kPkcs7Sign:
    case Op::kSignXml:
    case Op::kEftEmvEnc:
      return kMaxPayload;
    default:
      return kSmallReply;
  }
}

Reply::~Reply() { Clear(); }

void Reply::Clear() {
  SecureFree(block_);
  block_ = nullptr;
  id_ = 0;
  len_word_ = 0;
  size_ = 0;
  more_ = false;
}

uint8_t *Reply::Release() {
  uint8_t *out = size_ ? block_ : nullptr;
  if (!out) SecureFree(block_);
  block_ = nullptr;
  size_ = 0;
  return out;
}

int32_t Reply::Receive(SESSION_CTX *session, uint32_t n) {
  if (into_caller_) {
    size_ = n;
    if (n > capacity_) {
      QLOG_ERROR(session, "Buffer too small.", D_MORE_DATA, "data_len=%d expected_data_len=%u",
                 static_cast<int>(capacity_), n);
      // The payload is drained so that the session stays usable.
      int32_t rv = RecvPayload(session, n, nullptr, true);
      return rv != 0 ? rv : D_MORE_DATA;
    }
    return RecvPayload(session, n, into_, true);
  }
  block_ = static_cast<uint8_t *>(MemAlloc(n));
  if (!block_) {
    QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", n);
    return D_MEMORY_ALLOC;
  }
  size_ = n;
  return RecvPayload(session, n, block_, true);
}

namespace {

// Frames a request without looking at the session's stream state.
int32_t Frame(const SESSION_CTX *session, Request &req, uint8_t **frame, uint32_t *frame_len) {
  uint8_t *f = req.own_frame ? req.own_frame : req.body.frame();
  const uint32_t body_len = req.own_frame ? req.own_body_len : static_cast<uint32_t>(req.body.size());
  if (body_len > static_cast<uint32_t>(INT32_MAX) - 8) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "request_id=%d data_len=%u", OpId(req.op),
               body_len);
    return D_INVALID_DATA_LENGTH;
  }
  EncodeHeader(f, OpId(req.op), req.has_len_word ? req.len_word : static_cast<int32_t>(body_len));
  *frame = f;
  *frame_len = 8 + body_len;
  return 0;
}

int32_t SendFrame(SESSION_CTX *session, Op op, const uint8_t *frame, uint32_t frame_len) {
  const int32_t rv = SendRequest(session, frame, frame_len);
  if (rv < 0) {
    QLOG_ERROR(session, "Can't send data.", rv, "request_id=%d", OpId(op));
    return rv;
  }
  return 0;
}

// The payload size of a reply header against what the request can take. The fragment bit of a
// fragmented reply is taken off first; `so_far` is what earlier fragments of the reply carried. A payload
// read whole is held in memory and so never above kMaxPayload (D_INVALID_PACKAGE_SIZE); one read a piece
// at a time (`whole` false) may be as long as its request allows.
int32_t ReplyPayload(SESSION_CTX *session, const Expect &expect, int32_t len, uint32_t so_far, bool whole,
                     uint32_t *size, bool *more) {
  *more = false;
  if (expect.fragments && len >= 0) {
    *more = (static_cast<uint32_t>(len) & kFragmentBit) != 0;
    len = static_cast<int32_t>(static_cast<uint32_t>(len) & ~kFragmentBit);
  }
  const uint32_t cap = whole || expect.max_reply < kMaxPayload ? kMaxPayload : expect.max_reply;
  if (int32_t rv = PayloadSize(session, len, cap - (so_far < cap ? so_far : cap), size); rv != 0) return rv;
  const uint64_t total = static_cast<uint64_t>(so_far) + *size;
  if (total > expect.max_reply) {
    QLOG_ERROR(session, "Reply too long for the request.", D_INVALID_RESPONSE,
               "request_id=%d payload_len=%llu max_payload_len=%u", OpId(expect.op),
               static_cast<unsigned long long>(total), expect.max_reply);
    MarkSessionFailed(session);
    return D_INVALID_RESPONSE;
  }
  return 0;
}

}  // namespace

int32_t FrameRequest(const SESSION_CTX *session, Request &req, uint8_t **frame, uint32_t *frame_len) {
  // The connection of a session inside an open stream belongs to that stream: its next replies are the
  // stream's, so no other request may go out on it.
  if (session->in_stream) {
    QLOG_ERROR(session, "Invalid session state.", D_INVALID_STATE, "request_id=%d", OpId(req.op));
    return D_INVALID_STATE;
  }
  return Frame(session, req, frame, frame_len);
}

// One reply: its header, then its payload (or, with `header_only`, only its size in reply->size()).
// `so_far` is the payload of the earlier fragments of the same reply.
int32_t ReadReply(SESSION_CTX *session, const Expect &expect, uint32_t so_far, Reply *reply, bool header_only) {
  reply->Clear();
  PACKET_HEADER hdr{};
  int32_t rv = RecvHeader(session, &hdr, true);
  if (rv != D_RECV_FAILED) {
    reply->id_ = hdr.id;
    reply->len_word_ = hdr.len;
  }
  if (rv == 0) {
    uint32_t n = 0;
    if (hdr.id != kIdValue) rv = ReplyPayload(session, expect, hdr.len, so_far, !header_only, &n, &reply->more_);
    if (rv == 0 && header_only) reply->size_ = n;
    if (rv == 0 && !header_only) rv = reply->Receive(session, n);
  }
  if (rv != 0 && rv != D_MORE_DATA && rv != D_NO_MORE_OBJECT) {
    QLOG_ERROR(session, expect.fail_msg, rv, "request_id=%d", OpId(expect.op));
  }
  return rv;
}

int32_t ReceiveReply(SESSION_CTX *session, const Expect &expect, Reply *reply) {
  return ReadReply(session, expect, 0, reply, false);
}

int32_t Call(SESSION_CTX *session, Request &req, Reply *reply) {
  reply->Clear();
  uint8_t *frame = nullptr;
  uint32_t frame_len = 0;
  int32_t rv = FrameRequest(session, req, &frame, &frame_len);
  if (rv == 0) rv = SendFrame(session, req.op, frame, frame_len);
  if (rv == 0) rv = ReceiveReply(session, ExpectFor(req), reply);
  return rv;
}

// ---- Stream -----------------------------------------------------------------------------------

Stream Stream::Continue(SESSION_CTX *session, const Expect &expect, uint64_t due) {
  // What is still due is due from now: the caller may have taken its time between calls.
  if (due > 0) StartReplyClock(session);
  return Stream(session, expect, due);
}

Stream::~Stream() {
  // Left before its end: what the HSM still sends would be read as the answer to a later request.
  if (state_ == kOpen && session_ != nullptr && !session_->failed) {
    QLOG_DEBUG(session_, "Stream left before its end. Session will be terminated.", "request_id=%d due=%llu",
               OpId(expect_.op), static_cast<unsigned long long>(due_));
    MarkSessionFailed(session_);
  }
}

int32_t Stream::SendFrame(Request &req, bool opening) {
  uint8_t *frame = nullptr;
  uint32_t frame_len = 0;
  int32_t rv = opening ? FrameRequest(session_, req, &frame, &frame_len) : Frame(session_, req, &frame, &frame_len);
  if (rv == 0) rv = qelvo::SendFrame(session_, req.op, frame, frame_len);
  if (rv != 0) return rv;
  const bool fragments = expect_.fragments;  // as set for the stream
  expect_ = ExpectFor(req);
  expect_.fragments = fragments;
  fragment_total_ = 0;
  due_ = 0;
  state_ = kOpen;
  return 0;
}

int32_t Stream::Open(Request &req) { return SendFrame(req, true); }

int32_t Stream::Send(Request &req) { return SendFrame(req, false); }

int32_t Stream::SendRaw(const void *data, uint32_t n) {
  const int32_t rv = SendRequest(session_, data, n);
  if (rv < 0) {
    QLOG_ERROR(session_, "Can't send data.", rv, "request_id=%d", OpId(expect_.op));
    return rv;
  }
  return 0;
}

// A reply that ends the exchange (an error, the end of a list) leaves the connection in step; a
// transport failure or a refused length has failed the session already.
int32_t Stream::Ended(int32_t rv) {
  if (rv == D_NO_MORE_OBJECT || rv >= 5000 || session_->failed) state_ = kEnded;
  return rv;
}

int32_t Stream::Next(Reply *reply) {
  const int32_t rv = ReadReply(session_, expect_, fragment_total_, reply, false);
  // The fragments of one reply are bounded together; the last one starts the count again.
  fragment_total_ = rv == 0 && reply->more() ? fragment_total_ + reply->size() : 0;
  return Ended(rv);
}

int32_t Stream::NextHeader(Reply *reply) {
  const int32_t rv = ReadReply(session_, expect_, 0, reply, true);
  if (rv == 0) due_ = reply->size();
  // A long payload read a piece at a time: taken in few large reads, as a stream of pieces is.
  if (rv == 0 && due_ >= kRecvBufferSize) StartStreamReads(session_);
  return Ended(rv);
}

int32_t Stream::Read(void *buf, uint32_t n) {
  if (n > due_) {
    QLOG_ERROR(session_, "Read past the reply.", D_INTERNAL_ERROR, "request_id=%d len=%u due=%llu", OpId(expect_.op),
               n, static_cast<unsigned long long>(due_));
    return D_INTERNAL_ERROR;
  }
  int32_t rv = RecvPayload(session_, n, buf, true);
  if (rv != 0) {
    QLOG_ERROR(session_, expect_.fail_msg, rv, "request_id=%d bytes_left=%llu", OpId(expect_.op),
               static_cast<unsigned long long>(due_));
    state_ = kEnded;
    return rv;
  }
  due_ -= n;
  return 0;
}

int32_t InvalidReply(const SESSION_CTX *session, const Reply &reply) {
  QLOG_ERROR(session, "Invalid response.", D_INVALID_RESPONSE, "server_header_id=%d data_len=%u", reply.id(),
             reply.size());
  return D_INVALID_RESPONSE;
}

int32_t CheckOkReply(const SESSION_CTX *session, const Reply &reply) {
  if (reply.id() == kIdOk) return D_SUCCESS;
  QLOG_ERROR(session, "Server notification error.", D_ERROR_NOTIFY, "server_header_id=%u",
             static_cast<uint32_t>(reply.id()));
  return D_ERROR_NOTIFY;
}

}  // namespace qelvo
