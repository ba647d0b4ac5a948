// Object listings: DListObjs and the name-list reader that the map listing shares.
#include <cstring>

#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"
#include "objects/objects_internal.h"

namespace qelvo {

int32_t ListNames(SESSION_CTX *session, Op op, DListCallback callback, void *context) {
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return rv;
  if (callback == nullptr) {
    QLOG_ERROR(session, "Invalid callback function.", D_INVALID_CALLBACK, nullptr);
    return D_INVALID_CALLBACK;
  }
  AtScopeExit final_call([&] { callback("", context, 1); });
  int32_t rv = SendPacket(session, OpId(op), 0, nullptr, 0);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Can't send data.", rv, "request_id=%d", OpId(op));
    return rv;
  }
  for (uint32_t count = 0;; ++count) {
    char entry[kMaxListEntry];
    uint32_t len = sizeof(entry);
    PACKET_HEADER hdr{};
    rv = RecvDataOutAlloc(session, &hdr, entry, &len, false);
    if (rv == D_NO_MORE_OBJECT) {
      QLOG_DEBUG(session, "End of list.", "request_id=%d count=%u", OpId(op), count);
      return D_SUCCESS;
    }
    if (rv == D_MORE_DATA || (rv == D_SUCCESS && (hdr.id != kIdOk || len == 0 || entry[len - 1] != '\0'))) {
      // The rest of the list is still on its way: this session cannot be used again.
      MarkSessionFailed(session);
      QLOG_ERROR(session, "Invalid response.", D_INVALID_RESPONSE, "request_id=%d header_id=%d entry_len=%u",
                 OpId(op), hdr.id, len);
      return D_INVALID_RESPONSE;
    }
    if (rv != D_SUCCESS) {
      QLOG_ERROR(session, "Can't receive data.", rv, "request_id=%d", OpId(op));
      return rv;
    }
    callback(entry, context, 0);
  }
}

}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DListObjs(HSESSIONCTX session, DListCallback callback, void *context) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p callback_ptr=%p context=%p", static_cast<void *>(session),
                    reinterpret_cast<void *>(callback), context);
  return scope.Exit(ListNames(session, Op::kListObjects, callback, context));
}

extern "C" DAPI int32_t DListObjsFilter(HSESSIONCTX session, uint32_t filter_type, const void *filter,
                                        DListCallback callback, void *reserved) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p filter_type=%u filter_ptr=%p callback_ptr=%p reserved=%p",
                    static_cast<void *>(session), filter_type, filter, reinterpret_cast<void *>(callback), reserved);
  return scope.Exit(D_DEPRECATED);
}
