#include "mng/list_replies.h"

#include <cstring>

#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {

int32_t ListRequest(SESSION_CTX *session, Op op, const uint8_t *body, uint32_t body_len, const ListItemFn &item) {
  int32_t rv = SendPacket(session, OpId(op), static_cast<int32_t>(body_len), body, body_len);
  if (rv != 0) {
    QLOG_ERROR(session, "Can't send data.", rv, "request_id=%d", OpId(op));
    return rv;
  }
  for (;;) {
    uint8_t *reply = nullptr;
    uint32_t size = 0;
    rv = RecvData(session, &reply, &size, false);
    if (rv == D_NO_MORE_OBJECT) return 0;
    if (rv != 0) {
      QLOG_ERROR(session, "Can't receive data.", rv, "request_id=%d", OpId(op));
      return rv;
    }
    const PACKET_HEADER hdr = DecodeHeader(reply);
    if (hdr.len < 0 || size != static_cast<uint32_t>(hdr.len) + sizeof(PACKET_HEADER)) {
      rv = D_INVALID_RESPONSE;
      QLOG_ERROR(session, "Invalid response.", rv, "received_len=%u header_len=%d", size, hdr.len);
    } else {
      rv = item(reply + sizeof(PACKET_HEADER), size - static_cast<uint32_t>(sizeof(PACKET_HEADER)));
      if (rv != 0) QLOG_ERROR(session, "Invalid response.", rv, "payload_len=%d", hdr.len);
    }
    SecureFree(reply);
    if (rv != 0) {
      MarkSessionFailed(session);
      return rv;
    }
  }
}

std::string PayloadText(const uint8_t *payload, uint32_t size) {
  const auto *text = reinterpret_cast<const char *>(payload);
  return std::string(text, strnlen(text, size));
}

}  // namespace qelvo
