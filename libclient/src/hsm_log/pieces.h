// Long bodies between a local file and the HSM, moved in pieces of kPieceSize bytes: the backup image into
// a file as it arrives, a backup file to the HSM as it is read. Kept in one place so that a shared piece
// window for streamed requests can take over both directions.
#pragma once

#include <cstdint>

#include "qelvolib.h"

namespace qelvo {

constexpr uint32_t kPieceSize = 4096;

// Receives exactly `count` payload bytes and writes them to `fd`. Returns 0, the receive failure, or
// D_FILE_ACCESS_ERROR when the file cannot be written (the rest of the payload is then left on the
// connection: the caller must not use the session again).
int32_t ReceivePiecesToFile(SESSION_CTX *session, int fd, uint64_t count);

// Sends exactly `count` bytes of `fd` from `offset` on. Returns 0, D_SEND_FAILED, or D_FILE_ACCESS_ERROR
// when the file cannot be read or ends early (the HSM still waits for the rest: the caller must not use the
// session again).
int32_t SendFilePieces(SESSION_CTX *session, int fd, uint64_t offset, uint64_t count);

}  // namespace qelvo
