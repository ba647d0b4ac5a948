// Long bodies between a local file and the HSM, moved in pieces of kPieceSize bytes: the backup image into
// a file as it arrives, a backup file to the HSM as it is read (on the shared piece window, conn/pieces.h).
#pragma once

#include <cstdint>

#include "conn/call.h"
#include "qelvolib.h"

namespace qelvo {

constexpr uint32_t kPieceSize = 4096;

// Receives exactly `count` payload bytes of the stream's current reply and writes them to `fd`. Returns
// 0, the receive failure, or D_FILE_ACCESS_ERROR when the file cannot be written (the rest of the payload
// is then left on the connection: the caller must not use the session again).
int32_t ReceivePiecesToFile(Stream &stream, int fd, uint64_t count);

// Sends `head` followed by exactly `count` bytes of `fd` from `offset` on as the rest of its body, and reads
// the one reply that follows them (its payload dropped). With `continued` set, `head` went out earlier and
// was answered once: only its request id is used (for the log) and the file's bytes go out alone. Returns
// 0, the HSM's code, a send or receive failure (the session is then marked failed), or
// D_FILE_ACCESS_ERROR when the file cannot be read or ends early (the HSM may still wait for the rest: the
// caller must not use the session again). A reply that comes before the last byte went out ends the
// body, and the session is marked failed.
int32_t SendFilePieces(SESSION_CTX *session, const Request &head, bool continued, int fd, uint64_t offset,
                       uint64_t count);

}  // namespace qelvo
