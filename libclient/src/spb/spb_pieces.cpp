// The message of a one-call SPB encode or decode, sent through the HSM piece by piece. One exchange per
// piece: the HSM answers each piece before the next is sent.
#include "conn/framing.h"
#include "log.h"
#include "spb/spb_internal.h"

namespace qelvo {

int32_t SpbSendPieces(SESSION_CTX *session, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t room,
                      uint32_t *used) {
  for (uint32_t sent = 0; sent < len;) {
    const uint32_t n = len - sent < kMaxNotifyBody ? len - sent : kMaxNotifyBody;
    uint32_t got = room - *used;
    int32_t rv = SendRecvNotifyData(session, data + sent, n, out + *used, &got);
    if (rv != 0) {
      QLOG_ERROR(session, "Error in NotifyData().", rv, "data_sent=%u", sent);
      return rv;
    }
    *used += got;
    sent += n;
  }
  return 0;
}

}  // namespace qelvo
