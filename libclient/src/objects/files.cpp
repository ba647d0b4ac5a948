// Files in the HSM: DReadFile streams an object's bytes to the caller's sink, DWriteFile stores bytes
// from the caller's source as a data object. Both move the bytes in pieces of D_FILE_PIECE_SIZE.
#include <climits>
#include <cstring>

#include "conn/bytes.h"
#include "conn/call.h"
#include "conn/pieces.h"
#include "export_helpers.h"
#include "log.h"
#include "objects/objects_internal.h"

namespace qelvo {
namespace {

constexpr uint32_t kCreateBlobFields = kIdFieldShort + 4;  // id[33], uint32 data length

const char *BlobOpName(Op op) {
  switch (OpId(op)) {
    case 25: return "CORE_CREATE_BLOB";
    case 40004: return "SPB_CREATE_BLOB";
    default: return "UNKNOWN";
  }
}

// A data-object request: its fields, then the data that `source` hands out, as raw pieces of the
// request's body. The source must hand out exactly `total` bytes: the HSM reads exactly that many after
// the request's fields, so fewer would leave it waiting and more would be read as the next request.
// A failure inside the body leaves the request unfinished, and the connection is closed at once.
class SourcePieces : public PieceStream {
 public:
  SourcePieces(SESSION_CTX *session, Op op, const char *object_id, uint32_t total, DFileReadCallback source,
               void *context)
      : session_(session), op_(op), object_id_(object_id), total_(total), source_(source), context_(context) {}
  ~SourcePieces() override { Wipe(piece_, sizeof(piece_)); }

  int32_t Next(Piece &piece) override {
    if (!started_) {
      started_ = true;
      piece.Body(op_).TextField(object_id_, kIdFieldShort).U32(total_);
      piece.SetLenWord(static_cast<int32_t>(total_ + kCreateBlobFields));
      piece.body_follows = total_;
      return 0;
    }
    while (is_final_ == 0) {
      uint32_t count = sizeof(piece_);
      const int32_t cb_rv = source_(piece_, &count, context_, &is_final_);
      if (cb_rv != 0) {
        QLOG_DEBUG(session_, "Piece not sent.", "callback_result=%d", cb_rv);
        continue;
      }
      if (count > sizeof(piece_)) {
        QLOG_ERROR(session_, "Invalid data length.", D_CALLBACK_ERROR, "piece_len=%u max_piece_len=%u", count,
                   static_cast<uint32_t>(sizeof(piece_)));
        return D_CALLBACK_ERROR;
      }
      if (sent_ + count > total_) {
        QLOG_ERROR(session_, "Invalid file size.", D_INVALID_FILE_SIZE, "data_len=%u bytes_offered=%llu", total_,
                   static_cast<unsigned long long>(sent_ + count));
        return D_INVALID_FILE_SIZE;
      }
      if (count == 0) continue;
      piece.RawBody().Bytes(piece_, count);
      sent_ += count;
      return 0;
    }
    if (sent_ != total_) {
      QLOG_ERROR(session_, "Invalid file size.", D_INVALID_FILE_SIZE, "data_len=%u bytes_sent=%llu", total_,
                 static_cast<unsigned long long>(sent_));
      return D_INVALID_FILE_SIZE;
    }
    return kEnd;
  }

 private:
  SESSION_CTX *session_;
  Op op_;
  const char *object_id_;
  uint32_t total_;
  DFileReadCallback source_;
  void *context_;
  uint8_t piece_[D_FILE_PIECE_SIZE];
  bool started_ = false;
  int32_t is_final_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace

int32_t WriteFileIntoHSM(SESSION_CTX *session, Op op, const char *object_id, uint32_t data_len,
                         DFileReadCallback source, void *context) {
  QLOG_DEBUG(session, "Writing data object.", "request_id=%d request_name=\"%s\" data_len=%u", OpId(op),
             BlobOpName(op), data_len);
  // The name travels in a 33-byte field: a longer one is refused, never cut (a cut name would store the
  // data under another object's name).
  const size_t name_len = object_id ? strnlen(object_id, kIdFieldShort) : 0;
  if (name_len == 0 || name_len >= kIdFieldShort) {
    QLOG_ERROR(session, "Invalid object ID.", D_INVALID_KEY_ID, "object_id_len=%zu max_object_id_len=%zu", name_len,
               kIdFieldShort - 1);
    return D_INVALID_KEY_ID;
  }
  if (data_len > static_cast<uint32_t>(INT32_MAX) - kCreateBlobFields) {
    QLOG_ERROR(session, "Invalid file size.", D_INVALID_FILE_SIZE, "data_len=%u", data_len);
    return D_INVALID_FILE_SIZE;
  }
  SourcePieces pieces(session, op, object_id, data_len, source, context);
  return SendPieces(session, pieces);
}

}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DReadFile(HSESSIONCTX session, const char *object_id, DFileWriteCallback callback,
                                  void *context) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p object_id=\"%s\" callback_ptr=%p context=%p",
                    static_cast<void *>(session), Printable(object_id), reinterpret_cast<void *>(callback), context);
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckCallback(session, callback != nullptr); rv != D_SUCCESS) return scope.Exit(rv);
  Request req(Op::kObjectRead);
  const size_t len = ByteWriter::NameLen(object_id);
  const size_t width = len == 0 ? 0 : req.body.IdField(object_id, len);
  if (width == 0) {
    QLOG_ERROR(session, "Invalid object ID.", D_INVALID_PARAM, "object_id_len=%zu max_object_id_len=%zu", len,
               kMaxObjectIdLen);
    return scope.Exit(D_INVALID_PARAM);
  }
  req.SetLenWord(static_cast<int32_t>(width));
  req.fail_msg = "Can't read object.";
  Stream stream(session);
  Reply head;
  int32_t rv = stream.Open(req);
  if (rv == D_SUCCESS) rv = stream.NextHeader(&head);
  if (rv != D_SUCCESS) return scope.Exit(rv);
  uint8_t piece[D_FILE_PIECE_SIZE];
  for (uint32_t remaining = head.size(); remaining > 0;) {
    const uint32_t n = remaining < sizeof(piece) ? remaining : static_cast<uint32_t>(sizeof(piece));
    if ((rv = stream.Read(piece, n)) != D_SUCCESS) break;
    remaining -= n;
    const int32_t cb_rv = callback(piece, static_cast<int32_t>(n), context, remaining == 0 ? 1 : 0);
    if (cb_rv != 0) QLOG_DEBUG(session, "Callback result.", "callback_result=%d", cb_rv);
  }
  if (rv == D_SUCCESS) stream.Done();
  Wipe(piece, sizeof(piece));
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DWriteFile(HSESSIONCTX session, const char *object_id, uint32_t data_len,
                                   DFileReadCallback callback, void *context) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p object_id=\"%s\" data_len=%u callback_ptr=%p context=%p",
                    static_cast<void *>(session), Printable(object_id), data_len, reinterpret_cast<void *>(callback),
                    context);
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckCallback(session, callback != nullptr); rv != D_SUCCESS) return scope.Exit(rv);
  return scope.Exit(WriteFileIntoHSM(session, Op::kCreateBlob, object_id, data_len, callback, context));
}
