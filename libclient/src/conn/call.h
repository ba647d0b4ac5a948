// One request and its reply: the way every operation speaks to the HSM.
//
//   Request req(Op::kObjectInfo);
//   req.body.TextField(name, width);                 // the body, little-endian (conn/bytes.h)
//   Reply reply;                                     // the payload into a block the reply owns
//   if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;   // logged already
//   ByteReader in = reply.Reader();
//   info->version = in.U32(); ...
//   if (!in.done()) return InvalidReply(session, reply);   // wrong size: refuse, never over-read
//
// Call returns 0, a send or receive failure (the session is then marked failed), D_INVALID_PACKAGE_SIZE
// for a length above the bound, the HSM's code for an error reply, D_NO_MORE_OBJECT for an end-of-list
// reply, or, with a reply into the caller's buffer, D_MORE_DATA with the size needed in reply.size()
// (the payload is read and dropped so that the session stays usable). Failures are logged with the
// request's id; the caller adds its own line only when it has more to say.
#pragma once

#include <cstdint>

#include "conn/bytes.h"
#include "conn/opcodes.h"
#include "qelvolib.h"

namespace qelvo {

struct Request {
  explicit Request(Op op) : op(op) {}
  Op op;
  ByteWriter body;
  // The header's length word is the body size, except for the requests that carry an argument there.
  bool has_len_word = false;
  int32_t len_word = 0;
  void SetLenWord(int32_t word) {
    has_len_word = true;
    len_word = word;
  }
  // The log message of a failed exchange.
  static constexpr const char *kDefaultFailMsg = "Can't receive data.";
  const char *fail_msg = kDefaultFailMsg;
  // A frame the caller built in its own buffer (8 bytes of room, then `body_len` bytes): sent in place,
  // without a copy. Used for batches that the caller lays out itself; `body` is then left empty.
  uint8_t *own_frame = nullptr;
  uint32_t own_body_len = 0;

  // A fresh request of `new_op`, keeping the body's buffer (for requests sent one after another).
  void Reset(Op new_op) {
    op = new_op;
    body.Reset();
    has_len_word = false;
    len_word = 0;
    fail_msg = kDefaultFailMsg;
    own_frame = nullptr;
    own_body_len = 0;
  }
};

class Reply {
 public:
  // The payload into a block that the reply owns (wiped and freed with the reply).
  Reply() = default;
  // The payload into the caller's buffer of `capacity` bytes (null: 0).
  Reply(void *buf, uint32_t capacity)
      : into_caller_(true), into_(static_cast<uint8_t *>(buf)), capacity_(buf ? capacity : 0) {}
  ~Reply();
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;

  int32_t id() const { return id_; }              // the reply header's id (kIdOk, kIdValue ...)
  int32_t len_word() const { return len_word_; }  // the header's length word (a value for kIdValue)
  uint32_t size() const { return size_; }         // payload bytes (with D_MORE_DATA: the size needed)
  const uint8_t *data() const { return into_caller_ ? into_ : block_; }
  ByteReader Reader() const { return ByteReader(data(), size_); }
  // Hands the owned payload to the caller, who releases it with DFree. Null for an empty payload.
  uint8_t *Release();

 private:
  friend int32_t Call(SESSION_CTX *session, Request &req, Reply *reply);
  friend int32_t ReceiveReply(SESSION_CTX *session, Op op, const char *fail_msg, Reply *reply);
  int32_t Receive(SESSION_CTX *session, uint32_t n);
  void Clear();

  bool into_caller_ = false;
  uint8_t *into_ = nullptr;
  uint32_t capacity_ = 0;
  uint8_t *block_ = nullptr;
  int32_t id_ = 0;
  int32_t len_word_ = 0;
  uint32_t size_ = 0;
};

int32_t Call(SESSION_CTX *session, Request &req, Reply *reply);

// The halves of Call, for the routines that keep several requests in flight (conn/pieces.h).
// FrameRequest writes the header into the request's frame and gives the frame (header and body);
// D_INVALID_DATA_LENGTH (logged) for a body too long for the length word.
int32_t FrameRequest(const SESSION_CTX *session, Request &req, uint8_t **frame, uint32_t *frame_len);
// Reads the reply to a request of `op` into `reply`, with Call's results and log lines (`fail_msg` as
// Request::fail_msg).
int32_t ReceiveReply(SESSION_CTX *session, Op op, const char *fail_msg, Reply *reply);

// A reply whose payload does not have the form the request asks for: logged, D_INVALID_RESPONSE.
int32_t InvalidReply(const SESSION_CTX *session, const Reply &reply);
// 0 for a reply with the id kIdOk; any other id where only a plain answer may come: logged "Server
// notification error.", D_ERROR_NOTIFY.
int32_t CheckOkReply(const SESSION_CTX *session, const Reply &reply);

}  // namespace qelvo
