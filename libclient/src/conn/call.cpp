// One request and its reply.
#include "conn/call.h"

#include <climits>

#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {

Reply::~Reply() { Clear(); }

void Reply::Clear() {
  SecureFree(block_);
  block_ = nullptr;
  id_ = 0;
  len_word_ = 0;
  size_ = 0;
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

int32_t FrameRequest(const SESSION_CTX *session, Request &req, uint8_t **frame, uint32_t *frame_len) {
  uint8_t *f = req.own_frame ? req.own_frame : req.body.frame();
  const uint32_t body_len = req.own_frame ? req.own_body_len : static_cast<uint32_t>(req.body.size());
  const int32_t id = OpId(req.op);
  // The connection of a session inside an open stream belongs to that stream: its next replies are the
  // stream's, so no other request may go out on it.
  if (session->in_stream) {
    QLOG_ERROR(session, "Invalid session state.", D_INVALID_STATE, "request_id=%d", id);
    return D_INVALID_STATE;
  }
  if (body_len > static_cast<uint32_t>(INT32_MAX) - 8) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "request_id=%d data_len=%u", id, body_len);
    return D_INVALID_DATA_LENGTH;
  }
  EncodeHeader(f, id, req.has_len_word ? req.len_word : static_cast<int32_t>(body_len));
  *frame = f;
  *frame_len = 8 + body_len;
  return 0;
}

int32_t ReceiveReply(SESSION_CTX *session, Op op, const char *fail_msg, Reply *reply) {
  reply->Clear();
  PACKET_HEADER hdr{};
  int32_t rv = RecvHeader(session, &hdr, true);
  if (rv == 0) {
    reply->id_ = hdr.id;
    reply->len_word_ = hdr.len;
    uint32_t n = 0;
    if (hdr.id != kIdValue) rv = PayloadSize(session, hdr.len, &n);
    if (rv == 0) rv = reply->Receive(session, n);
  }
  if (rv != 0 && rv != D_MORE_DATA) QLOG_ERROR(session, fail_msg, rv, "request_id=%d", OpId(op));
  return rv;
}

int32_t Call(SESSION_CTX *session, Request &req, Reply *reply) {
  reply->Clear();
  uint8_t *frame = nullptr;
  uint32_t frame_len = 0;
  int32_t rv = FrameRequest(session, req, &frame, &frame_len);
  if (rv) return rv;
  rv = SendRequest(session, frame, frame_len);
  if (rv < 0) {
    QLOG_ERROR(session, "Can't send data.", rv, "request_id=%d", OpId(req.op));
    return rv;
  }
  return ReceiveReply(session, req.op, req.fail_msg, reply);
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
