// Routines shared by the object exports: name lists and the chunked data-object writer.
#pragma once

#include <cstdint>

#include "conn/opcodes.h"
#include "qelvolib.h"
#include "session.h"

namespace qelvo {

// Longest list entry accepted: an "owner/name" of a 16-character owner and a 49-character name, with
// its NUL, fits with room to spare; anything longer is not a name.
constexpr uint32_t kMaxListEntry = 256;

// The checks of a list export (D_INVALID_CONTEXT, D_INVALID_STATE, D_INVALID_CALLBACK), then sends the list
// request {op, 0} and hands every name to callback(name, context, 0), then always makes the final call
// callback("", context, 1). 0 at the end of the list; D_INVALID_RESPONSE for an entry that is empty,
// longer than kMaxListEntry or without its NUL; otherwise the HSM's code or the transport failure. A
// list left before its end leaves its further replies on the connection, so the session is then marked
// failed (closed, not reused).
int32_t ListNames(SESSION_CTX *session, Op op, DListCallback callback, void *context);

// Stores `data_len` bytes fed by `source` as a new object `object_id` (at most 32 characters) with the
// data-object request `op` (Op::kCreateBlob for files): the request header and fields, then the pieces,
// then the reply. Callers have checked the session and the callback.
int32_t WriteFileIntoHSM(SESSION_CTX *session, Op op, const char *object_id, uint32_t data_len,
                         DFileReadCallback source, void *context);

}  // namespace qelvo
