#include "mng/list_replies.h"

#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {

int32_t ListRequest(SESSION_CTX *session, Op op, const uint8_t *body, uint32_t body_len, const ListItemFn &item) {
  Request req(op);
  req.body.Bytes(body, body_len);
  Stream stream(session);
  if (int32_t rv = stream.Open(req); rv != 0) return rv;
  for (;;) {
    Reply reply;
    int32_t rv = stream.Next(&reply);
    if (rv == D_NO_MORE_OBJECT) return 0;
    if (rv != 0) return rv;
    rv = item(reply.data(), reply.size());
    if (rv != 0) {
      // The rest of the list is still on its way: the stream, left here, fails the session.
      QLOG_ERROR(session, "Invalid response.", rv, "payload_len=%u", reply.size());
      return rv;
    }
  }
}

std::string PayloadText(const uint8_t *payload, uint32_t size) {
  const auto *text = reinterpret_cast<const char *>(payload);
  return std::string(text, strnlen(text, size));
}

}  // namespace qelvo
