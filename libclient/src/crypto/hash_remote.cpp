// The HSM side of a hash handle: requests 10 (start), 11 (continue) and 12 (end).
//
//   start     {10, 1} or {10, 34}  uint8 alg_id; HMAC and CMAC add the key's name in a 33-byte field
//             reply: the int16 context id
//   continue  {11, n + 4}          int16 context id, uint16 n, then the n data bytes (n <= 2048)
//             reply: empty
//   end       {12, 2}              int16 context id
//             reply: the value (as long as the hash size)
#include <cstring>

#include "conn/call.h"
#include "conn/pieces.h"
#include "crypto/hash_ctx.h"
#include "key_mng/key_ctx.h"
#include "log.h"

namespace qelvo {
namespace {

constexpr uint32_t kKeyField = 33;

// A reply that does not have the size the request asks for: the session stays usable (the payload
// was read), the answer is refused.
int32_t CheckReplySize(SESSION_CTX *session, int32_t rv, uint32_t got, uint32_t expected) {
  if (rv == D_MORE_DATA || (rv == 0 && got != expected)) {
    QLOG_ERROR(session, "Invalid response size.", D_INVALID_RESPONSE, "reply_len=%u expected_len=%u", got, expected);
    return D_INVALID_RESPONSE;
  }
  return rv;
}

}  // namespace

int32_t HashStartRemote(HASH_CTX *hash) {
  SESSION_CTX *session = hash->session;
  Request req(Op::kHashStart);
  req.body.U8(static_cast<uint8_t>(hash->alg_id));
  if (hash->key) req.body.TextField(hash->key->object_id, kKeyField, kKeyField - 1);
  uint8_t ctx[2] = {};
  Reply reply(ctx, sizeof ctx);
  int32_t rv = Call(session, req, &reply);
  rv = CheckReplySize(session, rv, reply.size(), sizeof ctx);
  if (rv) return rv;
  hash->context_id = static_cast<int16_t>(ctx[0] | ctx[1] << 8);
  return 0;
}

namespace {

// The data in continue requests of at most kHashPieceMax bytes, each answered with an empty reply.
class HashPieces : public PieceStream {
 public:
  HashPieces(HASH_CTX *hash, const uint8_t *data, uint32_t len) : hash_(hash), data_(data), len_(len) {}

  int32_t Next(Piece &piece) override {
    if (sent_ == len_) return kEnd;
    const uint32_t n = len_ - sent_ < kHashPieceMax ? len_ - sent_ : kHashPieceMax;
    piece.Body(Op::kHashContinue).U16(static_cast<uint16_t>(hash_->context_id)).U16(static_cast<uint16_t>(n)).Bytes(data_ + sent_, n);
    piece.ExpectInto(nullptr, 0);
    sent_ += n;
    return 0;
  }
  int32_t Answered(uint32_t, int32_t rv, const Reply &reply) override {
    return CheckReplySize(hash_->session, rv, reply.size(), 0);
  }
  uint32_t Window() const override { return kEmptyReplyWindow; }

 private:
  HASH_CTX *hash_;
  const uint8_t *data_;
  uint32_t len_;
  uint32_t sent_ = 0;
};

}  // namespace

int32_t HashContinueRemote(HASH_CTX *hash, const uint8_t *data, uint32_t len) {
  HashPieces pieces(hash, data, len);
  const int32_t rv = SendPieces(hash->session, pieces);
  // Pieces after a refused one may have reached the context already: its value can no longer be the
  // hash of the caller's data, so the handle can only be destroyed.
  if (rv) hash->state = kHashBroken;
  return rv;
}

int32_t HashEndRemote(HASH_CTX *hash) {
  SESSION_CTX *session = hash->session;
  Request req(Op::kHashEnd);
  req.body.U16(static_cast<uint16_t>(hash->context_id));
  uint8_t value[kHashValueMax];
  Reply reply(value, sizeof value);
  int32_t rv = Call(session, req, &reply);
  if (rv == 0 || rv == D_MORE_DATA) {
    // The HSM has closed its context, whatever the value looks like.
    rv = CheckReplySize(session, rv, reply.size(), static_cast<uint32_t>(hash->hash_size));
    if (rv) {
      hash->state = kHashBroken;
      return rv;
    }
    memcpy(hash->hash_value, value, reply.size());
    return 0;
  }
  return rv;
}

}  // namespace qelvo
