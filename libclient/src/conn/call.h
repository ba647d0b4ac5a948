// Requests and their replies: the one way every operation speaks to the HSM.
//
// One request, one reply (Call):
//
//   Request req(Op::kObjectInfo);
//   req.body.TextField(name, width);                 // the body, little-endian (conn/bytes.h)
//   Reply reply;                                     // the payload into a block the reply owns
//   if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;   // logged already
//   ByteReader in = reply.Reader();
//   info->version = in.U32(); ...
//   if (!in.done()) return InvalidReply(session, reply);   // wrong size: refuse, never over-read
//
// One request, several replies (Stream): a list (one reply per item, then the end-of-list reply), a
// reply read a piece at a time, a reply in fragments, an exchange of further requests on one stream
// (the login, notify data):
//
//   Stream stream(session);
//   if (int32_t rv = stream.Open(req); rv != 0) return rv;
//   for (;;) {
//     Reply item(entry, sizeof entry);
//     int32_t rv = stream.Next(&item);
//     if (rv == D_NO_MORE_OBJECT) return 0;          // the list ended: the stream is over
//     if (rv != 0) return rv;
//     ...
//   }
//
// Results: 0, a send or receive failure (the session is then marked failed), D_INVALID_PACKAGE_SIZE for
// a length that is negative or above kMaxPayload, D_INVALID_RESPONSE for a payload longer than the
// request can take (Request::max_reply) or an error reply whose code word is not a code (both mark the
// session failed), the HSM's code for an error reply, D_NO_MORE_OBJECT for an end-of-list reply, or,
// with a reply into the caller's buffer, D_MORE_DATA with the size needed in reply.size() (the payload
// is read and dropped so that the session stays usable). Failures are logged with the request's id; the
// caller adds its own line only when it has more to say.
#pragma once

#include <cstdint>

#include "conn/bytes.h"
#include "conn/opcodes.h"
#include "qelvolib.h"

namespace qelvo {

// Reply header ids. Requests are named by Op (conn/opcodes.h); a notify-data answer carries the id of
// its request, OpId(Op::kNotify).
constexpr int32_t kIdOk = 0;
constexpr int32_t kIdError = -1;
constexpr int32_t kIdLogRecord = -3;  // one record of the log stream
constexpr int32_t kIdValue = -13;     // the length word is a value (session id, count); no body follows

// Largest payload accepted from the wire at all, whatever the request.
constexpr uint32_t kMaxPayload = 64u * 1024 * 1024;
// Largest reply payload of a request that does not say otherwise (most replies are a few bytes).
constexpr uint32_t kSmallReply = 64u * 1024;
// Largest body of one notify-data request.
constexpr uint32_t kMaxNotifyBody = 32768;

// The largest reply payload a request of `op` can take: kSmallReply, or kMaxPayload for the requests
// whose replies grow with what is stored or sent (objects, backups, the log, documents, messages).
// A request that knows better narrows its own (Request::max_reply).
uint32_t ReplyBound(Op op);

struct Request {
  explicit Request(Op op) : op(op), max_reply(ReplyBound(op)) {}
  Op op;
  ByteWriter body;
  // The header's length word is the body size, except for the requests that carry an argument there.
  bool has_len_word = false;
  int32_t len_word = 0;
  void SetLenWord(int32_t word) {
    has_len_word = true;
    len_word = word;
  }
  // The largest reply payload this request can take: a longer declared length is refused at once.
  uint32_t max_reply;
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
    max_reply = ReplyBound(new_op);
    fail_msg = kDefaultFailMsg;
    own_frame = nullptr;
    own_body_len = 0;
  }
};

// What a reply is read against: the request it answers (for the log) and the payload it may carry.
struct Expect {
  Op op = Op::kInfo;
  const char *fail_msg = Request::kDefaultFailMsg;
  uint32_t max_reply = kSmallReply;
  // The length word may carry the fragment bit (more fragments of this reply follow): it is taken off
  // the length and shown by Reply::more().
  bool fragments = false;
};
inline Expect ExpectFor(const Request &req) { return Expect{req.op, req.fail_msg, req.max_reply, false}; }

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
  bool more() const { return more_; }             // a fragment: further fragments of the reply follow
  const uint8_t *data() const { return into_caller_ ? into_ : block_; }
  ByteReader Reader() const { return ByteReader(data(), size_); }
  // Hands the owned payload to the caller, who releases it with DFree. Null for an empty payload.
  uint8_t *Release();

 private:
  friend int32_t Call(SESSION_CTX *session, Request &req, Reply *reply);
  friend int32_t ReadReply(SESSION_CTX *session, const Expect &expect, uint32_t so_far, Reply *reply,
                           bool header_only);
  int32_t Receive(SESSION_CTX *session, uint32_t n);
  void Clear();

  bool into_caller_ = false;
  uint8_t *into_ = nullptr;
  uint32_t capacity_ = 0;
  uint8_t *block_ = nullptr;
  int32_t id_ = 0;
  int32_t len_word_ = 0;
  uint32_t size_ = 0;
  bool more_ = false;
};

int32_t Call(SESSION_CTX *session, Request &req, Reply *reply);

// A request answered by more than one reply, or by one reply read a piece at a time. The stream owns the
// session's connection from Open until it ends: an error reply or an end-of-list reply ends it (Next
// says so with its result), and so does Done when the caller knows the exchange is complete. A stream
// left before its end (an item refused, the caller giving up) marks the session failed, since what the
// HSM still sends would answer the next request; Keep hands the open stream on to a context that
// continues it in a later call (the owner then sets and clears the session's in_stream).
class Stream {
 public:
  explicit Stream(SESSION_CTX *session) : session_(session) {}
  ~Stream();
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  // A stream that an earlier call opened and kept: `expect` for its replies, `due` payload bytes of the
  // current reply still to come (read with Read).
  static Stream Continue(SESSION_CTX *session, const Expect &expect, uint64_t due = 0);

  // Sends the request that opens the stream; the replies are read against it.
  int32_t Open(Request &req);
  // Sends a further request on the open stream (notify data); the replies that follow are read against it.
  int32_t Send(Request &req);
  // Sends `n` bytes on the open stream without a header (the login's response).
  int32_t SendRaw(const void *data, uint32_t n);

  // The next whole reply, with Call's results. With fragments (SetFragments), reply->more() is set while
  // further fragments of the same reply follow, and the fragments together are bounded as one payload.
  int32_t Next(Reply *reply);
  void SetFragments(bool on) { expect_.fragments = on; }
  // The replies that follow are read against `expect` (after a further request's own answers).
  void Retarget(const Expect &expect) {
    expect_ = expect;
    fragment_total_ = 0;
  }
  // Only the next reply's header: id and length word in *reply, and size() the payload now due, which is
  // read with Read (a value reply, an error or an end of list has none).
  int32_t NextHeader(Reply *reply);
  // Reads exactly `n` payload bytes of the reply whose header NextHeader read (`n` at most what is due;
  // null `buf` drops them).
  int32_t Read(void *buf, uint32_t n);
  uint64_t due() const { return due_; }

  // The exchange is complete and the connection in step.
  void Done() { state_ = kEnded; }
  // The stream goes on in a later call (Stream::Continue).
  void Keep() { state_ = kKept; }
  const Expect &expect() const { return expect_; }
  SESSION_CTX *session() const { return session_; }

 private:
  enum State { kIdle, kOpen, kEnded, kKept };
  Stream(SESSION_CTX *session, const Expect &expect, uint64_t due)
      : session_(session), expect_(expect), state_(kOpen), due_(due) {}
  int32_t SendFrame(Request &req, bool opening);
  int32_t Ended(int32_t rv);

  SESSION_CTX *session_;
  Expect expect_;
  State state_ = kIdle;
  uint64_t due_ = 0;              // payload bytes of the current reply still to come (NextHeader)
  uint32_t fragment_total_ = 0;   // payload of the fragments read so far of the current reply
};

// The halves of Call, for the routines that keep several requests in flight (conn/pieces.h).
// FrameRequest writes the header into the request's frame and gives the frame (header and body);
// D_INVALID_DATA_LENGTH (logged) for a body too long for the length word, D_INVALID_STATE while the
// session is inside an open stream.
int32_t FrameRequest(const SESSION_CTX *session, Request &req, uint8_t **frame, uint32_t *frame_len);
// Reads one reply into `reply`, with Call's results and log lines.
int32_t ReceiveReply(SESSION_CTX *session, const Expect &expect, Reply *reply);

// A reply whose payload does not have the form the request asks for: logged, D_INVALID_RESPONSE.
int32_t InvalidReply(const SESSION_CTX *session, const Reply &reply);
// 0 for a reply with the id kIdOk; any other id where only a plain answer may come: logged "Server
// notification error.", D_ERROR_NOTIFY.
int32_t CheckOkReply(const SESSION_CTX *session, const Reply &reply);
// An exchange left half-way, or a peer that broke the protocol: marks the session failed (and, under the
// cache lock, every cached session of its server) and ends its connection, so that nothing the HSM still
// sends is read as the answer to a later request; DCloseSession then closes it instead of caching it.
void MarkSessionFailed(SESSION_CTX *session);

// ---- Core requests -----------------------------------------------------------------------------

// Keep-alive {1, 0}: the HSM's information text into `buf` (NUL-terminated, at most *len bytes with
// the NUL; *len receives the bytes stored). *len 0 gives D_MORE_DATA with the size needed.
int32_t GetHCMInfo(SESSION_CTX *session, char *buf, uint32_t *len);
// Probe {1, flag}: flag 0 or -2371; any other flag gives D_INVALID_PARAM before sending.
int32_t MinimalNotification(SESSION_CTX *session, int32_t flag);

}  // namespace qelvo
