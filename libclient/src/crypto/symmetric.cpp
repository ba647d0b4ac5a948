// Symmetric encryption in the HSM: the one-shot request, contexts fed in pieces, and the padding that
// the library adds and removes around them.
#include "crypto/symmetric.h"

#include <cstring>

#include "conn/framing.h"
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
// Name field, mode byte, IV length, IV.
constexpr uint32_t kHeadMax = kIdFieldLong + 1 + 2 + kIvRoom;

bool IsStreamCipher(const KEY_CTX *key) { return static_cast<uint32_t>(key->alg_id) == ALG_ARC4; }

void CloseContext(KEY_CTX *key) {
  key->context_open = 0;
  key->context_id = 0;
}

// The reply to requests 26 and 6: exactly `n` bytes, written over the bytes that were sent.
int32_t ReadOutput(SESSION_CTX *session, uint8_t *out, uint32_t n) {
  PACKET_HEADER hdr{};
  uint32_t len = n;
  int32_t rv = RecvDataOutAlloc(session, &hdr, out, &len, false);
  if (rv == D_MORE_DATA || (rv == 0 && len != n)) {
    QLOG_ERROR(session, "Invalid response size.", D_INVALID_RESPONSE, "reply_len=%u expected_len=%u", len, n);
    return D_INVALID_RESPONSE;
  }
  if (rv) QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
  return rv;
}

// The head of requests 26 and 5 into `out` (kHeadMax bytes): the key's name field, the mode byte and
// the IV. Returns its length; *flag receives the length word's bit for a 50-byte name field.
uint32_t PutCipherHead(const KEY_CTX *key, bool encrypt, uint8_t *out, uint32_t *flag) {
  memset(out, 0, kHeadMax);
  const size_t width = PutIdField(out, key->object_id, BoundedNameLen(key->object_id));
  *flag = width == kIdFieldLong ? kNameFlag : 0;
  const uint32_t iv_len = key->iv_len > 0 && static_cast<uint32_t>(key->iv_len) <= kIvRoom
                              ? static_cast<uint32_t>(key->iv_len)
                              : 0;
  uint8_t *p = out + width;
  *p++ = encrypt ? key->mode : static_cast<uint8_t>(key->mode | kDecryptBit);
  PutLE16(p, static_cast<uint16_t>(iv_len));
  memcpy(p + 2, key->iv, iv_len);
  return static_cast<uint32_t>(width + 3 + iv_len);
}

// Request 26: the whole (padded) message of n < kOneShotLimit bytes, answered in place.
int32_t CipherOneShot(KEY_CTX *key, bool encrypt, uint8_t *data, uint32_t n) {
  SESSION_CTX *session = key->session;
  uint8_t req[8 + kHeadMax + 2 + kOneShotLimit];
  uint32_t flag = 0;
  const uint32_t head = PutCipherHead(key, encrypt, req + 8, &flag);
  PutLE16(req + 8 + head, static_cast<uint16_t>(n));
  memcpy(req + 8 + head + 2, data, n);
  const uint32_t body = head + 2 + n;
  EncodeHeader(req, 26, static_cast<int32_t>(body | flag));
  int32_t rv = SendRequest(session, req, 8 + body);
  Wipe(req, 8 + body);
  if (rv < 0) {
    QLOG_ERROR(session, "Can't send data.", rv, nullptr);
    return rv;
  }
  return ReadOutput(session, data, n);
}

// Request 5: opens the handle's context.
int32_t CipherOpen(KEY_CTX *key, bool encrypt) {
  SESSION_CTX *session = key->session;
  uint8_t head[kHeadMax];
  uint32_t flag = 0;
  const uint32_t head_len = PutCipherHead(key, encrypt, head, &flag);
  uint8_t *block = nullptr;
  uint32_t size = 0;
  int32_t rv = KeyExchange(session, 5, static_cast<int32_t>(head_len | flag), head, head_len, &block, &size,
                           "Can't receive data.");
  Wipe(head, sizeof head);
  if (rv) return rv;
  if (size < 8 + 2) {
    rv = D_INVALID_RESPONSE;
    QLOG_ERROR(session, "Invalid response size.", rv, "reply_len=%u expected_len=%u", size - 8, 2u);
  } else {
    key->context_id = static_cast<int16_t>(block[8] | block[9] << 8);
    key->context_open = encrypt ? kOpenForEncrypt : kOpenForDecrypt;
    QLOG_DEBUG(session, "New cryptography context.", "context_id=%d", key->context_id);
  }
  SecureFree(block);
  return rv;
}

// Request 6: `n` bytes in pieces on the handle's open context, each piece's output written over it.
// The last piece of a final call carries bit 15 (an empty one when there is nothing left to send).
// Every piece of every call goes out through here, so the pacing of pieces lives in one place.
int32_t SendCipherPieces(KEY_CTX *key, uint8_t *data, uint32_t n, bool final) {
  SESSION_CTX *session = key->session;
  if (n == 0 && !final) return 0;
  uint8_t req[8 + 4 + kCipherPieceMax];
  uint32_t done = 0;
  int32_t rv = 0;
  do {
    const uint32_t piece = n - done < kCipherPieceMax ? n - done : kCipherPieceMax;
    const bool last = final && done + piece == n;
    EncodeHeader(req, 6, static_cast<int32_t>(piece + 4));
    PutLE16(req + 8, static_cast<uint16_t>(key->context_id));
    PutLE16(req + 10, static_cast<uint16_t>(piece | (last ? kLastPiece : 0)));
    memcpy(req + 12, data + done, piece);
    rv = SendRequest(session, req, 12 + piece);
    if (rv < 0) {
      QLOG_ERROR(session, "Can't send data.", rv, "context_id=%d", key->context_id);
      break;
    }
    rv = ReadOutput(session, data + done, piece);
    if (rv) break;
    done += piece;
  } while (done < n);
  Wipe(req, sizeof req);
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
    const size_t name_len = BoundedNameLen(key->object_id);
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
    if (rv == 0) rv = SendCipherPieces(key, data, total, final);
    // The HSM ends the context with the last piece; it has lost it when it no longer knows the id or
    // the connection failed. A refused piece leaves it open, on both sides.
    if ((rv == 0 && final) || rv == D_ERR_INVALID_CTX || rv < 0) CloseContext(key);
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
