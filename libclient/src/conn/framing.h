// Requests and replies on an HSM session: the packet header, sending, and the receive routines.
// Operations speak to the HSM through Call (conn/call.h), which is built on these; the login, notify
// data and the log stream use them directly.
//
// Wire form: every request and reply starts with an 8-byte little-endian header {int32 id, int32 len}.
// A request is its header and body sent as one byte sequence. Reply headers:
//   id -1 with a negative len   the HSM refused: code = len & 0x7FFFFFFF (5000 and above)
//   len 0x7FFFFFFF (other ids)  end of a list: D_NO_MORE_OBJECT
//   id -13                      len is a value (session id, count); no body follows
//   id 0 (and others)           success; len = payload bytes
//   len with bit 0x40000000     more fragments of this reply follow (fragmented replies only)
//
// Every payload length that arrives is bounded before use: a negative length, or a payload (or the
// total of a fragmented reply) above kMaxPayload, gives D_INVALID_PACKAGE_SIZE and marks the session
// failed.
//
// Failure marking: a send or receive failure (and a malformed length) marks the session failed, and
// with it every cached session of the same server; DCloseSession then closes it instead of caching it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "qelvolib.h"
#include "session.h"

namespace qelvo {

struct PACKET_HEADER {
  int32_t id;
  int32_t len;
};
static_assert(sizeof(PACKET_HEADER) == 8);

// Reserved ids.
constexpr int32_t kIdOk = 0;
constexpr int32_t kIdError = -1;
constexpr int32_t kIdClose = -2;      // request: close the connection
constexpr int32_t kIdLogRecord = -3;  // reply: one record of the log stream
constexpr int32_t kIdNotify = -4;     // request and reply: notify data
constexpr int32_t kIdValue = -13;     // reply: len is a value, no body
constexpr int32_t kIdLogin = 17;      // request: login

constexpr int32_t kEndOfList = 0x7FFFFFFF;
constexpr uint32_t kFragmentBit = 0x40000000u;
constexpr uint32_t kMaxPayload = 64u * 1024 * 1024;  // largest payload accepted from the wire
constexpr uint32_t kMaxNotifyBody = 32768;

// Little-endian helpers for building and reading bodies.
inline void PutLE16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLE32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void EncodeHeader(uint8_t out[8], int32_t id, int32_t len) {
  PutLE32(out, static_cast<uint32_t>(id));
  PutLE32(out + 4, static_cast<uint32_t>(len));
}
inline PACKET_HEADER DecodeHeader(const uint8_t in[8]) {
  return PACKET_HEADER{static_cast<int32_t>(GetLE32(in)), static_cast<int32_t>(GetLE32(in + 4))};
}

// What a reply header means: the HSM's code for {-1, negative}, D_NO_MORE_OBJECT for an end-of-list
// header, otherwise 0.
int32_t DecodeReplyCode(const PACKET_HEADER &hdr);

// Marks the session failed, and under the cache lock every cached session of the same server.
void MarkSessionFailed(SESSION_CTX *session);

// ---- Sending ----------------------------------------------------------------------------------

// Sends all `len` bytes. Returns `len`, or D_SEND_FAILED (when `mark` is set the session is marked
// failed). Never raises SIGPIPE.
int32_t SendEx(SESSION_CTX *session, const void *data, uint32_t len, bool mark);
// SendEx with the mark flag: what operations call.
int32_t SendRequest(SESSION_CTX *session, const void *data, uint32_t len);
// Builds {id, len_word} followed by `body` (body_len bytes) and sends it with SendRequest as one byte
// sequence. `len_word` is normally body_len; some requests carry an argument there. Returns 0,
// D_SEND_FAILED or D_MEMORY_ALLOC.
int32_t SendPacket(SESSION_CTX *session, int32_t id, int32_t len_word, const void *body, uint32_t body_len);

// ---- Receiving --------------------------------------------------------------------------------
// All return an error code: 0, D_RECV_FAILED when the connection fails (session marked failed),
// D_INVALID_PACKAGE_SIZE for a malformed length (session marked failed), the HSM's code for an error
// header, D_NO_MORE_OBJECT for an end-of-list header.

// Receives 1..n bytes into `buf`; returns the count or D_RECV_FAILED. Plain sessions are served from
// the session's 8192-byte buffer.
int32_t Recv(SESSION_CTX *session, void *buf, uint32_t n);
// Reads exactly `n` bytes (loops over Recv). Returns 0 or D_RECV_FAILED.
int32_t RecvExact(SESSION_CTX *session, void *buf, uint32_t n);

// Reads one 8-byte header and decodes it (DecodeReplyCode). `stamp` sets the last-use time.
int32_t RecvHeader(SESSION_CTX *session, PACKET_HEADER *hdr, bool stamp);
// Checks a header's length as a payload size: 0 with *size set, or D_INVALID_PACKAGE_SIZE (session
// marked failed) when it is negative or above kMaxPayload.
int32_t PayloadSize(SESSION_CTX *session, int32_t len, uint32_t *size);
// Reads `size` payload bytes into `dest` (null `dest` reads and discards them).
int32_t RecvPayload(SESSION_CTX *session, uint32_t size, void *dest, bool stamp);

// The whole reply, header included, in one block from MemAlloc (release with SecureFree/DFree).
// Header-only replies (id -13, or id 0 when `header_only` is set) give the 8-byte header alone.
// D_NO_MORE_OBJECT is returned without a block.
int32_t RecvData(SESSION_CTX *session, uint8_t **block, uint32_t *size, bool header_only);
// The payload into the caller's buffer. On entry *len is the buffer size; on return the payload size.
// A payload larger than the buffer gives D_MORE_DATA with the size needed, and the payload is read and
// discarded so that the session stays usable. Header-only replies give *len 0.
int32_t RecvDataOutAlloc(SESSION_CTX *session, PACKET_HEADER *hdr, void *buf, uint32_t *len, bool header_only);
int32_t RecvDataOutAllocSimple(SESSION_CTX *session, void *buf, uint32_t *len, bool header_only);
// The payload into a block from DAlloc (the caller releases it with DFree). On success *block is
// always set, also for an empty payload or a header-only reply (id -13), where *size is 0.
int32_t RecvDataInAlloc(SESSION_CTX *session, PACKET_HEADER *hdr, uint8_t **block, uint32_t *size);
// Exactly *count further payload bytes into `buf`.
int32_t RecvDataOnly(SESSION_CTX *session, void *buf, uint32_t *count);
// One fragment of a fragmented reply, appended to *block (MemAlloc, grown as needed; *total is the
// bytes held). *more is set while further fragments follow. On failure the block is freed.
int32_t RecvDataDecode(SESSION_CTX *session, PACKET_HEADER *hdr, uint8_t **block, uint32_t *total, bool *more);
// RecvData for a reply whose length may carry the fragment bit (removed before use).
int32_t RecvSPBDecodeEnd(SESSION_CTX *session, uint8_t **block, uint32_t *size, bool header_only);

// Notify data: sends {-4, n} and the n bytes (n at most 32768, else D_INVALID_DATA_LENGTH), then reads
// the {-4, m} answer. A reply with another id gives D_ERROR_NOTIFY.
// Into the caller's buffer: *out_len in/out, D_MORE_DATA (nothing copied) when the answer is larger.
int32_t SendRecvNotifyData(SESSION_CTX *session, const void *data, uint32_t len, void *out, uint32_t *out_len);
// Into a MemAlloc block (fragments joined), returned through both output pairs; freed once by the caller.
int32_t SendRecvNotifyDataInAlloc(SESSION_CTX *session, const void *data, uint32_t len, uint8_t **out,
                                  uint32_t *out_len, uint8_t **out2, uint32_t *out_len2);

// Log stream (after StartReceiveLog): delivers each record to `sink` (text, 0) until the stream ends,
// which is always a failure: a record of another kind gives sink("Invalid server response.", 1) and
// D_INVALID_RESPONSE; a receive failure gives sink("Can't receive server data.", 1) and its code.
// A record of 0 bytes is delivered as an empty text.
using LogRecordSink = std::function<void(const char *text, int32_t final_flag)>;
int32_t ReceiveLog(SESSION_CTX *session, const LogRecordSink &sink);

// ---- Core requests -----------------------------------------------------------------------------

// Keep-alive {1, 0}: the HSM's information text into `buf` (NUL-terminated, at most *len bytes with
// the NUL; *len receives the bytes stored). *len 0 gives D_MORE_DATA with the size needed.
int32_t GetHCMInfo(SESSION_CTX *session, char *buf, uint32_t *len);
// Probe {1, flag}: flag 0 or -2371; any other flag gives D_INVALID_PARAM before sending.
int32_t MinimalNotification(SESSION_CTX *session, int32_t flag);
// Changes the logged-in user's password {18, 16}. D_CHANGE_PWD_ERROR when the HSM answers otherwise.
int32_t ChangePwd(SESSION_CTX *session, const char *new_password);
// {23, 21}: a user's permission mask.
int32_t UpdateAuthMask(SESSION_CTX *session, const char *user, uint32_t mask);
// {37, 34}: another user's password.
int32_t ChangeUsrPwd(SESSION_CTX *session, const char *user, const char *new_password);
// {500, 0}: turns the session into a log stream (state 2); D_RECEIVE_LOG_ERROR when refused.
int32_t StartReceiveLog(SESSION_CTX *session);
// {511, 8}: sets the HSM's date and time. Fields hold calendar values (month 1..12, full year).
struct HsmDateTime {
  int32_t second, minute, hour, day, month, year;
};
int32_t SetHsmDateTime(SESSION_CTX *session, const HsmDateTime *when);

}  // namespace qelvo
