// The wire under Call and Stream (conn/call.h): the packet header, sending, and the byte-level receive
// routines. Private to conn/: every other part of the library speaks to the HSM through conn/call.h (a
// build check refuses an include of this header from anywhere else).
//
// Wire form: every request and reply starts with an 8-byte little-endian header {int32 id, int32 len}.
// A request is its header and body sent as one byte sequence. Reply headers:
//   id -1 with a negative len   the HSM refused: code = len & 0x7FFFFFFF (5000 to 65535, or a code of the
//                               library's table; 0 or any other word is not a code: D_INVALID_RESPONSE,
//                               session marked failed)
//   len 0x7FFFFFFF (other ids)  end of a list: D_NO_MORE_OBJECT
//   id -13                      len is a value (session id, count); no body follows
//   id 0 (and others)           success; len = payload bytes
//   len with bit 0x40000000     more fragments of this reply follow (fragmented replies only)
//
// Every payload length that arrives is bounded before use: a negative length, or a payload (or the total
// of a fragmented reply) above kMaxPayload, gives D_INVALID_PACKAGE_SIZE and marks the session failed; one
// above what the request can take gives D_INVALID_RESPONSE (conn/call.cpp).
//
// Reply time limit: a reply must be complete within the receive time-out T of the request being sent (of
// its header's start, for the second and later replies of a stream) plus the time the bytes that have arrived
// take at kFloorRate (never what the reply declares); no single wait lasts longer than T (conn/socket.cpp).
//
// Failure marking: a send or receive failure (and a malformed length) marks the session failed, and with
// it every cached session of the same server; DCloseSession then closes it instead of caching it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conn/bytes.h"
#include "conn/call.h"
#include "qelvolib.h"
#include "session.h"

namespace qelvo {

struct PACKET_HEADER {
  int32_t id;
  int32_t len;
};
static_assert(sizeof(PACKET_HEADER) == 8);

constexpr int32_t kEndOfList = 0x7FFFFFFF;
constexpr uint32_t kFragmentBit = 0x40000000u;
// The HSM's codes in an error reply.
constexpr uint32_t kFirstHsmCode = 5000;
constexpr uint32_t kLastHsmCode = 0xFFFF;
// The slowest a reply's payload may arrive, in bytes per second, once its header is due.
constexpr uint64_t kFloorRate = 1024 * 1024;

inline void EncodeHeader(uint8_t out[8], int32_t id, int32_t len) {
  PutLE32(out, static_cast<uint32_t>(id));
  PutLE32(out + 4, static_cast<uint32_t>(len));
}
inline PACKET_HEADER DecodeHeader(const uint8_t in[8]) {
  return PACKET_HEADER{static_cast<int32_t>(GetLE32(in)), static_cast<int32_t>(GetLE32(in + 4))};
}

// What a reply header means: the HSM's code for {-1, negative} (D_INVALID_RESPONSE when the word holds
// no code), D_NO_MORE_OBJECT for an end-of-list header, otherwise 0.
int32_t DecodeReplyCode(const PACKET_HEADER &hdr);

// ---- Sending ----------------------------------------------------------------------------------

// Sends all `len` bytes. Returns `len`, or D_SEND_FAILED (when `mark` is set the session is marked
// failed). Never raises SIGPIPE.
int32_t SendEx(SESSION_CTX *session, const void *data, uint32_t len, bool mark);
// SendEx with the mark flag: what requests use.
int32_t SendRequest(SESSION_CTX *session, const void *data, uint32_t len);

// ---- Receiving --------------------------------------------------------------------------------
// All return an error code: 0, D_RECV_FAILED when the connection fails (session marked failed),
// D_INVALID_PACKAGE_SIZE for a malformed length (session marked failed), the HSM's code for an error
// header, D_NO_MORE_OBJECT for an end-of-list header.

// Receives 1..n bytes into `buf`; returns the count or D_RECV_FAILED. Served from the session's receive
// buffer (8 to 64 KiB); a read at least as long as the buffer goes straight into `buf`. A TLS session reads
// through the buffer only from StartStreamReads on (until it goes idle): its idle memory stays OpenSSL's
// alone, without the holes that a buffer made at the login and given back at idle would leave.
int32_t Recv(SESSION_CTX *session, void *buf, uint32_t n);
// A TLS session about to read many replies (pieces, a long object) reads them through the receive buffer.
void StartStreamReads(SESSION_CTX *session);
// Reads exactly `n` bytes (loops over Recv). Returns 0 or D_RECV_FAILED.
int32_t RecvExact(SESSION_CTX *session, void *buf, uint32_t n);

// Reads one 8-byte header and decodes it (DecodeReplyCode; a word that holds no code also marks the
// session failed). `stamp` sets the last-use time.
int32_t RecvHeader(SESSION_CTX *session, PACKET_HEADER *hdr, bool stamp);
// Checks a header's length as a payload size: 0 with *size set (and the reply's time limit extended for
// it), or D_INVALID_PACKAGE_SIZE (session marked failed) when it is negative or above `cap`.
int32_t PayloadSize(SESSION_CTX *session, int32_t len, uint32_t cap, uint32_t *size);
// Reads `size` payload bytes into `dest` (null `dest` reads and discards them).
int32_t RecvPayload(SESSION_CTX *session, uint32_t size, void *dest, bool stamp);

}  // namespace qelvo
