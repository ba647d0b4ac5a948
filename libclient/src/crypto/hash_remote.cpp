// The HSM side of a hash handle: requests 10 (start), 11 (continue) and 12 (end).
//
//   start     {10, 1} or {10, 34}  uint8 alg_id; HMAC and CMAC add the key's name in a 33-byte field
//             reply: the int16 context id
//   continue  {11, n + 4}          int16 context id, uint16 n, then the n data bytes (n <= 2048)
//             reply: empty
//   end       {12, 2}              int16 context id
//             reply: the value (as long as the hash size)
#include <cstring>

#include "conn/framing.h"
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
  uint8_t req[8 + 1 + kKeyField] = {};
  uint32_t body = 1;
  req[8] = hash->alg_id;
  if (hash->key) {
    const char *id = hash->key->object_id;
    memcpy(req + 9, id, strnlen(id, kKeyField - 1));
    body += kKeyField;
  }
  EncodeHeader(req, 10, static_cast<int32_t>(body));
  int32_t rv = SendRequest(session, req, 8 + body);
  if (rv < 0) {
    QLOG_ERROR(session, "Can't send data.", rv, nullptr);
    return rv;
  }
  PACKET_HEADER hdr{};
  uint8_t ctx[2] = {};
  uint32_t len = sizeof ctx;
  rv = CheckReplySize(session, RecvDataOutAlloc(session, &hdr, ctx, &len, false), len, sizeof ctx);
  if (rv) {
    QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
    return rv;
  }
  hash->context_id = static_cast<int16_t>(ctx[0] | ctx[1] << 8);
  return 0;
}

int32_t HashContinueRemote(HASH_CTX *hash, const uint8_t *data, uint32_t len) {
  SESSION_CTX *session = hash->session;
  uint8_t req[8 + 4 + kHashPieceMax];
  uint32_t done = 0;
  while (done < len) {
    const uint32_t n = len - done < kHashPieceMax ? len - done : kHashPieceMax;
    EncodeHeader(req, 11, static_cast<int32_t>(n + 4));
    PutLE16(req + 8, static_cast<uint16_t>(hash->context_id));
    PutLE16(req + 10, static_cast<uint16_t>(n));
    memcpy(req + 12, data + done, n);
    int32_t rv = SendRequest(session, req, 12 + n);
    if (rv < 0) {
      QLOG_ERROR(session, "Can't send data.", rv, nullptr);
      return rv;
    }
    PACKET_HEADER hdr{};
    uint8_t none[1];
    uint32_t got = 0;
    rv = CheckReplySize(session, RecvDataOutAlloc(session, &hdr, none, &got, false), got, 0);
    if (rv) {
      QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
      return rv;
    }
    done += n;
  }
  return 0;
}

int32_t HashEndRemote(HASH_CTX *hash) {
  SESSION_CTX *session = hash->session;
  uint8_t req[8 + 2];
  EncodeHeader(req, 12, 2);
  PutLE16(req + 8, static_cast<uint16_t>(hash->context_id));
  int32_t rv = SendRequest(session, req, sizeof req);
  if (rv < 0) {
    QLOG_ERROR(session, "Can't send data.", rv, nullptr);
    return rv;
  }
  PACKET_HEADER hdr{};
  uint8_t value[kHashValueMax];
  uint32_t len = sizeof value;
  rv = RecvDataOutAlloc(session, &hdr, value, &len, false);
  if (rv == 0 || rv == D_MORE_DATA) {
    // The HSM has closed its context, whatever the value looks like.
    rv = CheckReplySize(session, rv, len, static_cast<uint32_t>(hash->hash_size));
    if (rv) {
      hash->state = kHashBroken;
      return rv;
    }
    memcpy(hash->hash_value, value, len);
    return 0;
  }
  QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
  return rv;
}

}  // namespace qelvo
