// Object listings: DListObjs and the name-list reader that the map listing shares.
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"
#include "objects/objects_internal.h"

namespace qelvo {

int32_t ListNames(SESSION_CTX *session, Op op, DListCallback callback, void *context) {
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return rv;
  if (int32_t rv = CheckCallback(session, callback != nullptr); rv != D_SUCCESS) return rv;
  AtScopeExit final_call([&] { callback("", context, 1); });
  Request req(op);
  req.max_reply = kMaxListEntry;
  Stream stream(session);
  if (int32_t rv = stream.Open(req); rv != D_SUCCESS) return rv;
  for (uint32_t count = 0;; ++count) {
    char entry[kMaxListEntry];
    Reply item(entry, sizeof entry);
    const int32_t rv = stream.Next(&item);
    if (rv == D_NO_MORE_OBJECT) {
      QLOG_DEBUG(session, "End of list.", "request_id=%d count=%u", OpId(op), count);
      return D_SUCCESS;
    }
    if (rv != D_SUCCESS) return rv;
    if (item.id() != kIdOk || item.size() == 0 || entry[item.size() - 1] != '\0') {
      // The rest of the list is still on its way: the stream, left here, fails the session.
      QLOG_ERROR(session, "Invalid response.", D_INVALID_RESPONSE, "request_id=%d header_id=%d entry_len=%u",
                 OpId(op), item.id(), item.size());
      return D_INVALID_RESPONSE;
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
