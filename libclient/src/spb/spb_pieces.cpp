// The message of a one-call SPB encode or decode, sent through the HSM as notify-data pieces on the
// shared piece window. Each piece is answered with its share of the output, appended in order.
#include <cstring>

#include "conn/call.h"
#include "conn/pieces.h"
#include "log.h"
#include "spb/spb_internal.h"

namespace qelvo {
namespace {

class NotifyPieces : public PieceStream {
 public:
  NotifyPieces(SESSION_CTX *session, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t room, uint32_t *used)
      : session_(session), data_(data), len_(len), out_(out), room_(room), used_(used) {}

  int32_t Next(Piece &piece) override {
    if (queued_ == len_) return kEnd;
    const uint32_t n = len_ - queued_ < kMaxNotifyBody ? len_ - queued_ : kMaxNotifyBody;
    piece.Body(Op::kNotify).Bytes(data_ + queued_, n);
    queued_ += n;
    return 0;
  }

  int32_t Answered(uint32_t index, int32_t rv, const Reply &reply) override {
    if (rv == 0 && reply.id() != OpId(Op::kNotify)) {
      rv = D_ERROR_NOTIFY;
      QLOG_ERROR(session_, "Server notification error.", rv, "server_header_id=%u", static_cast<uint32_t>(reply.id()));
    }
    if (rv == 0 && reply.size() > room_ - *used_) {
      rv = D_MORE_DATA;
      QLOG_ERROR(session_, "Buffer too small.", rv, "data_len=%u expected_data_len=%u", room_ - *used_, reply.size());
    }
    const uint32_t sent = index * kMaxNotifyBody;
    if (rv != 0) {
      QLOG_ERROR(session_, "Error in NotifyData().", rv, "data_sent=%u", sent);
      return rv;
    }
    if (reply.size() > 0) memcpy(out_ + *used_, reply.data(), reply.size());
    *used_ += reply.size();
    return 0;
  }

  // A piece's answer is as long as the piece (up to 32 KiB, where the shared window counts on answers of
  // about 2 KiB): two in flight keep the owed answers well inside the socket buffers while the next piece
  // is already on its way.
  uint32_t Window() const override { return 2; }

 private:
  SESSION_CTX *session_;
  const uint8_t *data_;
  uint32_t len_;
  uint8_t *out_;
  uint32_t room_;
  uint32_t *used_;
  uint32_t queued_ = 0;
};

}  // namespace

int32_t SpbSendPieces(SESSION_CTX *session, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t room,
                      uint32_t *used) {
  NotifyPieces pieces(session, data, len, out, room, used);
  return SendPieces(session, pieces);
}

}  // namespace qelvo
