// Symmetric encryption in the HSM: the one-shot request, contexts fed in pieces, and the padding that
// the library adds and removes around them.
#include "crypto/symmetric.h"

#include <cstring>

#include "conn/call.h"
#include "conn/pieces.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"

namespace qelvo {
namespace {

constexpr uint32_t kNameFlag = 0x80000000u;
constexpr uint8_t kDecryptBit = 0x80;
constexpr uint16_t kLastPiece = 0x8000;
// context_open records the direction of the open context, so that the other direction cannot feed it.
constexpr uint32_t kOpenForEncrypt = 1;
constexpr uint32_t kOpenForDecrypt = 2;
constexpr uint32_t kIvRoom = sizeof(static_cast<KEY_CTX *>(nullptr)->iv);

bool IsStreamCipher(const KEY_CTX *key) { return static_cast<uint32_t>(key->alg_id) == ALG_ARC4; }

void CloseContext(KEY_CTX *key) {
  key->context_open = 0;
  key->context_id = 0;
}

// The reply to the one-shot and data requests is exactly as long as the data sent.
int32_t CheckOutputSize(SESSION_CTX *session, int32_t rv, uint32_t got, uint32_t n) {
  if (rv == D_MORE_DATA || (rv == 0 && got != n)) {
    QLOG_ERROR(session, "Invalid response size.", D_INVALID_RESPONSE, "reply_len=%u expected_len=%u", got, n);
    return D_INVALID_RESPONSE;
  }
  return rv;
}

// The output of the one-shot request, written over the bytes that were sent.
int32_t CallForOutput(SESSION_CTX *session, Request &req, uint8_t *out, uint32_t n) {
  Reply reply(out, n);
  const int32_t rv = Call(session, req, &reply);
  return CheckOutputSize(session, rv, reply.size(), n);
}

// The head of the one-shot and open requests: the key's name field, the mode byte and the IV. Returns
// the length word's bit for a 50-byte name field.
uint32_t WriteCipherHead(const KEY_CTX *key, bool encrypt, ByteWriter &body) {
  const size_t width = body.IdField(key->object_id, ByteWriter::NameLen(key->object_id));
  const uint32_t iv_len = key->iv_len > 0 && static_cast<uint32_t>(key->iv_len) <= kIvRoom
                              ? static_cast<uint32_t>(key->iv_len)
                              : 0;
  body.U8(encrypt ? key->mode : static_cast<uint8_t>(key->mode | kDecryptBit))
      .U16(static_cast<uint16_t>(iv_len))
      .Bytes(key->iv, iv_len);
  return width == kIdFieldLong ? kNameFlag : 0;
}

// The whole (padded) message of n < kOneShotLimit bytes, answered in place.
int32_t CipherOneShot(KEY_CTX *key, bool encrypt, uint8_t *data, uint32_t n) {
  Request req(Op::kCipherOneShot);
  const uint32_t flag = WriteCipherHead(key, encrypt, req.body);
  req.body.U16(static_cast<uint16_t>(n)).Bytes(data, n);
  req.SetLenWord(static_cast<int32_t>(static_cast<uint32_t>(req.body.size()) | flag));
  return CallForOutput(key->session, req, data, n);
}

// Opens the handle's context.
int32_t CipherOpen(KEY_CTX *key, bool encrypt) {
  SESSION_CTX *session = key->session;
  Request req(Op::kCipherOpen);
  const uint32_t flag = WriteCipherHead(key, encrypt, req.body);
  req.SetLenWord(static_cast<int32_t>(static_cast<uint32_t>(req.body.size()) | flag));
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  if (rv) return rv;
  ByteReader in = reply.Reader();
  const uint16_t context_id = in.U16();
  if (!in.ok()) {
    QLOG_ERROR(session, "Invalid response size.", D_INVALID_RESPONSE, "reply_len=%u expected_len=%u", reply.size(),
               2u);
    return D_INVALID_RESPONSE;
  }
  key->context_id = static_cast<int16_t>(context_id);
  key->context_open = encrypt ? kOpenForEncrypt : kOpenForDecrypt;
  QLOG_DEBUG(session, "New cryptography context.", "context_id=%d", key->context_id);
  return 0;
}

// `n` bytes in pieces on the handle's open context, each piece's output written over it. The last
// piece of a final call carries bit 15 (an empty one when there is nothing left to send).
class CipherPieces : public PieceStream {
 public:
  CipherPieces(KEY_CTX *key, uint8_t *data, uint32_t n, bool final) : key_(key), data_(data), n_(n), final_(final) {}

  int32_t Next(Piece &piece) override {
    if (started_ && sent_ == n_) return kEnd;
    started_ = true;
    const uint32_t len = n_ - sent_ < kCipherPieceMax ? n_ - sent_ : kCipherPieceMax;
    const bool last = final_ && sent_ + len == n_;
    piece.Body(Op::kCipherData)
        .U16(static_cast<uint16_t>(key_->context_id))
        .U16(static_cast<uint16_t>(len | (last ? kLastPiece : 0)))
        .Bytes(data_ + sent_, len);
    piece.ExpectInto(data_ + sent_, len);
    sent_ += len;
    return 0;
  }
  int32_t Answered(uint32_t, int32_t rv, const Reply &reply) override {
    const uint32_t left = n_ - done_;
    rv = CheckOutputSize(key_->session, rv, reply.size(), left < kCipherPieceMax ? left : kCipherPieceMax);
    if (rv == 0) done_ += reply.size();
    return rv;
  }
  // True when pieces went out after the one that failed: the HSM's context has moved past the
  // caller's data and cannot go on.
  bool Overran() const {
    const uint32_t left = n_ - done_;
    return sent_ - done_ > (left < kCipherPieceMax ? left : kCipherPieceMax);
  }

 private:
  KEY_CTX *key_;
  uint8_t *data_;
  uint32_t n_;
  bool final_;
  bool started_ = false;
  uint32_t sent_ = 0;
  uint32_t done_ = 0;
};

// Ends the handle's context in the HSM with an empty last piece, whose answer does not matter.
void EndContext(KEY_CTX *key) {
  Request req(Op::kCipherData);
  req.body.U16(static_cast<uint16_t>(key->context_id)).U16(kLastPiece);
  Reply reply;
  Call(key->session, req, &reply);
}

// Sends the pieces; *lost is set when the context can no longer be used (on either side).
int32_t SendCipherPieces(KEY_CTX *key, uint8_t *data, uint32_t n, bool final, bool *lost) {
  *lost = false;
  if (n == 0 && !final) return 0;
  CipherPieces pieces(key, data, n, final);
  const int32_t rv = SendPieces(key->session, pieces);
  if (rv > 0 && rv != D_ERR_INVALID_CTX && pieces.Overran()) {
    EndContext(key);
    *lost = true;
  }
  return rv;
}

}  // namespace

int32_t DoSymmetricPadding(SESSION_CTX *session, int32_t padding, uint32_t block, uint8_t *data, uint32_t *data_len,
                           uint32_t room) {
  const uint32_t n = *data_len;
  const uint32_t rest = block ? n % block : 0;
  uint64_t needed;
  const char *short_msg;
  switch (padding) {
    case D_NO_PADDING:
      if (rest != 0) {
        if (data) {
          QLOG_ERROR(session, "Invalid block size(No Padding). Must be multiple of block size.", D_INVALID_DATA_LENGTH,
                     "data_len=%u block_len=%u", n, block);
        }
        return D_INVALID_DATA_LENGTH;
      }
      needed = n;
      short_msg = "Invalid padding size(No Padding).";
      break;
    case D_PKCS5_PADDING:
      needed = static_cast<uint64_t>(n) + (block - rest);
      short_msg = "Invalid padding size(PKCS#5 Padding).";
      break;
    case D_ZERO_PADDING:
      needed = static_cast<uint64_t>(n) + (rest ? block - rest : 0);
      short_msg = "Invalid padding size(Zero Padding).";
      break;
    default:
      if (data) QLOG_ERROR(session, "Invalid padding.", D_INVALID_PADDING, "padding=%d", padding);
      return D_INVALID_PADDING;
  }
  if (needed > UINT32_MAX) {
    if (data) QLOG_ERROR(session, "Invalid data length for this operation.", D_INVALID_DATA_LENGTH, "data_len=%u", n);
    return D_INVALID_DATA_LENGTH;
  }
  if (!data || room < needed) {
    if (data) QLOG_ERROR(session, short_msg, D_MORE_DATA, "data_len=%u buffer_len=%u", n, room);
    *data_len = static_cast<uint32_t>(needed);
    return D_MORE_DATA;
  }
  const uint32_t pad = static_cast<uint32_t>(needed) - n;
  memset(data + n, padding == D_PKCS5_PADDING ? static_cast<int>(pad) : 0, pad);
  *data_len = static_cast<uint32_t>(needed);
  return 0;
}

int32_t UndoSymmetricPadding(SESSION_CTX *session, int32_t padding, uint32_t block, const uint8_t *data,
                             uint32_t *data_len) {
  uint32_t n = *data_len;
  if (padding == D_PKCS5_PADDING) {
    // The pad length must name bytes of this block that are there; nothing more is said about a bad
    // padding, so that the answer cannot be used to learn the plaintext.
    const uint32_t v = n ? data[n - 1] : 0;
    if (v == 0 || v > block || v > n) {
      QLOG_ERROR(session, "Invalid padding.", D_BAD_DATA, nullptr);
      return D_BAD_DATA;
    }
    *data_len = n - v;
    return 0;
  }
  if (padding == D_ZERO_PADDING) {
    for (uint32_t dropped = 0; dropped < block && n > 0 && data[n - 1] == 0; ++dropped) --n;
    *data_len = n;
    return 0;
  }
  QLOG_ERROR(session, "Invalid padding.", D_INVALID_PADDING, "padding=%d", padding);
  return D_INVALID_PADDING;
}

int32_t SymmetricOperation(KEY_CTX *key, HASH_CTX *hash, bool final, bool encrypt, uint8_t *data,
                           uint32_t *data_len, uint32_t buffer_len) {
  SESSION_CTX *session = key->session;
  const uint32_t n = *data_len;
  const bool stream = IsStreamCipher(key);
  const uint32_t block = stream ? 1 : GetCipherBlockLength(static_cast<uint32_t>(key->alg_id));
  // Block ciphers pad a final encryption and unpad a final decryption; ARC4 never pads.
  const bool padded = final && !stream;
  const int32_t padding = key->padding;

  // Everything that can be refused is refused before the hash sees the data or the HSM hears of it.
  if (!data) {
    if (encrypt && padded) {
      uint32_t needed = n;
      int32_t rv = DoSymmetricPadding(session, padding, block, nullptr, &needed, 0);
      if (rv == D_MORE_DATA) *data_len = needed;
      return rv;
    }
    QLOG_ERROR(session, "Invalid data buffer.", D_INVALID_PARAM, "final=%d data_len=%u", final ? 1 : 0, n);
    return D_INVALID_PARAM;
  }
  const bool pads_itself = encrypt && padded && padding != D_NO_PADDING;
  if (n % block != 0 && !pads_itself) {
    QLOG_ERROR(session, "Invalid data length for this operation.", D_INVALID_DATA_LENGTH, "data_len=%u block_len=%u",
               n, block);
    return D_INVALID_DATA_LENGTH;
  }
  if (encrypt && !padded && buffer_len < n) {
    // The output replaces the input: a buffer said to be shorter than its data is not read past.
    QLOG_ERROR(session, "Output buffer too small.", D_MORE_DATA, "data_len=%u buffer_len=%u", n, buffer_len);
    return D_MORE_DATA;
  }
  if (padded && padding != D_NO_PADDING && padding != D_PKCS5_PADDING && padding != D_ZERO_PADDING) {
    QLOG_ERROR(session, "Invalid padding.", D_INVALID_PADDING, "padding=%d", padding);
    return D_INVALID_PADDING;
  }
  const uint32_t want = encrypt ? kOpenForEncrypt : kOpenForDecrypt;
  if (key->context_open && key->context_open != want) {
    QLOG_ERROR(session, "The key's open context runs the other direction.", D_INVALID_KEY_STATE, "context_id=%d",
               key->context_id);
    return D_INVALID_KEY_STATE;
  }
  if (!key->context_open) {
    const size_t name_len = ByteWriter::NameLen(key->object_id);
    if (name_len > kMaxObjectIdLen) {
      QLOG_ERROR(session, "Invalid object ID Len.", D_INVALID_PARAM, "object_id_len=%d max_object_id_len=%d",
                 static_cast<int>(name_len), static_cast<int>(kMaxObjectIdLen));
      return D_INVALID_PARAM;
    }
  }
  uint32_t total = n;
  if (encrypt && padded) {
    int32_t rv = DoSymmetricPadding(session, padding, block, data, &total, buffer_len);
    if (rv) {
      if (rv == D_MORE_DATA) *data_len = total;
      return rv;
    }
  }
  if (encrypt && hash) {
    int32_t rv = DHashData(hash, data, n, 0);
    if (rv) {
      QLOG_ERROR(session, "Failed to hash data.", rv, nullptr);
      return rv;
    }
  }

  int32_t rv;
  if (!key->context_open && final && total < kOneShotLimit) {
    rv = CipherOneShot(key, encrypt, data, total);
  } else {
    rv = key->context_open ? 0 : CipherOpen(key, encrypt);
    bool lost = false;
    if (rv == 0) rv = SendCipherPieces(key, data, total, final, &lost);
    // The HSM ends the context with the last piece; it has lost it when it no longer knows the id or
    // the connection failed. A refused piece leaves it open, on both sides, unless later pieces had
    // already gone through it.
    if ((rv == 0 && final) || rv == D_ERR_INVALID_CTX || rv < 0 || lost) CloseContext(key);
  }
  if (rv) return rv;

  *data_len = total;
  if (!encrypt) {
    if (padded && padding != D_NO_PADDING) {
      rv = UndoSymmetricPadding(session, padding, block, data, data_len);
      if (rv) return rv;
    }
    if (hash) {
      rv = DHashData(hash, data, *data_len, 0);
      if (rv) QLOG_ERROR(session, "Failed to hash data.", rv, nullptr);
    }
  }
  return rv;
}

}  // namespace qelvo
