// Shared parts of the SPB exports: the streamed operation's context, the request family of a flags
// word, and the routine that sends a message through the HSM in notify-data pieces.
#pragma once

#include <cstdint>

#include "conn/call.h"
#include "conn/opcodes.h"
#include "qelvolib.h"
#include "session.h"

struct SPB_CTX_ {
  SESSION_CTX *session;
  uint32_t total;      // message length given at Init (decode: header and body)
  uint32_t processed;  // bytes handed in so far (decode: starts at the header length)
  int32_t flags;       // decode flags
  qelvo::Op op;        // the operation's header request: the stream's final reply answers it
  uint8_t *output;     // the plain piece of the last decode Cont (inside reply_block)
  uint32_t output_len;
  uint8_t *reply_block;
  uint32_t reply_len;
  // The HSM ended the operation by refusing a piece: its code stands for the verdict, and nothing more
  // will come for this operation.
  bool refused;
  int32_t refusal;
};

namespace qelvo {

// The request of a flags word's family: bit 31 the CIP request, else bit 30 the second family's, else
// the plain one.
inline Op SpbFamilyOp(int32_t flags, Op plain, Op cip, Op alt) {
  if (flags < 0) return cip;
  if (flags & 0x40000000) return alt;
  return plain;
}

// A code the HSM answered with (as opposed to a transport or library failure).
inline bool IsHsmRefusal(int32_t rv) { return rv >= 5000; }

// Sends `len` bytes as notify-data pieces of at most 32768 bytes and appends each answer to `out`
// (`room` bytes; *used is the count written so far, in and out). Stops at the first failure: the answers
// of pieces already on their way are read and dropped, so nothing after the failed piece is appended and
// the session stays in step.
int32_t SpbSendPieces(SESSION_CTX *session, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t room,
                      uint32_t *used);

// One notify-data piece and its answer on an operation's open stream. Into the caller's buffer (*out_len
// in and out; D_MORE_DATA, with the payload drained, when the answer is larger), or with `joined` into a
// MemAlloc block (the caller frees it), the fragments of the answer joined. A piece above kMaxNotifyBody
// gives D_INVALID_DATA_LENGTH before anything is sent; an answer with another id gives D_ERROR_NOTIFY
// (read to its end, so that the stream stays in step). The stream then reads against the operation again.
int32_t NotifyExchange(Stream &stream, const void *data, uint32_t len, void *out, uint32_t *out_len,
                       uint8_t **joined);

}  // namespace qelvo
