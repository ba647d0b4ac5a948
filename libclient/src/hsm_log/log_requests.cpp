// The HSM's log: its size, a byte range in one block or streamed into the caller's buffers, clearing it,
// and following it as the HSM pushes new records.
#include <cstring>
#include <new>

#include "conn/call.h"
#include "conn/connection.h"
#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// The end of a range. A first byte plus a count that passes 2^32 - 1 ends there instead of wrapping round to
// a smaller end (which the HSM would read as another range, or as one of the special ends).
uint32_t RangeEnd(uint32_t first, uint32_t count) {
  const uint64_t end = static_cast<uint64_t>(first) + count;
  return end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
}

void WriteRange(Request &req, uint32_t first, uint32_t count) { req.body.U32(first).U32(RangeEnd(first, count)); }

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DGetStatLogSize(HSESSIONCTX session, uint32_t *size) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p size_ptr=%p", static_cast<void *>(session),
                    static_cast<void *>(size));
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, size != nullptr); rv != D_SUCCESS) return scope.Exit(rv);
  *size = 0;
  Request req(Op::kLogSize);
  req.SetLenWord(0);
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != D_SUCCESS) return scope.Exit(rv);
  ByteReader in = reply.Reader();
  const uint32_t value = in.U32();
  if (reply.size() != 4 || !in.done()) {
    QLOG_ERROR(session, "Invalid response payload.", D_INVALID_RESPONSE, "payload_len=%u", reply.size());
    return scope.Exit(D_INVALID_RESPONSE);
  }
  *size = value;
  scope.ExitFields("log_size=%u", value);
  return scope.Exit(D_SUCCESS);
}

extern "C" DAPI int32_t DGetStatLog(HSESSIONCTX session, uint32_t first, uint32_t count, uint32_t *data_len,
                                    uint8_t **data) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p first=%u count=%u data_len_ptr=%p data_ptr=%p",
                    static_cast<void *>(session), first, count, static_cast<void *>(data_len),
                    static_cast<void *>(data));
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, data_len && data); rv != D_SUCCESS) return scope.Exit(rv);
  *data_len = 0;
  *data = nullptr;
  Request req(Op::kLogRange);
  WriteRange(req, first, count);
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != D_SUCCESS) return scope.Exit(rv);
  *data_len = reply.size();
  *data = reply.Release();  // null for an empty range
  return scope.Exit(D_SUCCESS);
}

extern "C" DAPI int32_t DGetHSMLogInit(HSESSIONCTX session, uint32_t first, uint32_t count, HSM_LOG_CTX **context,
                                       uint32_t param) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p first=%u count=%u context_ptr=%p param=%u",
                    static_cast<void *>(session), first, count, static_cast<void *>(context), param);
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, context != nullptr); rv != D_SUCCESS) return scope.Exit(rv);
  auto *ctx = static_cast<HSM_LOG_CTX *>(MemAlloc(sizeof(HSM_LOG_CTX)));
  if (ctx == nullptr) {
    QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, nullptr);
    return scope.Exit(D_MEMORY_ALLOC);
  }
  ByteWriter body;
  body.U32(first).U32(RangeEnd(first, count));
  int32_t rv = SendPacket(session, OpId(Op::kLogRange), static_cast<int32_t>(body.size()), body.body(),
                          static_cast<uint32_t>(body.size()));
  PACKET_HEADER hdr{};
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Can't send data.", rv, nullptr);
  } else if ((rv = RecvHeader(session, &hdr, true)) != D_SUCCESS) {
    QLOG_ERROR(session, "Can't receive data(header).", rv, nullptr);
  } else if (hdr.len < 0) {
    // The range is handed out in the caller's pieces and never held whole: any non-negative size will do.
    rv = D_INVALID_PACKAGE_SIZE;
    QLOG_ERROR(session, "Invalid payload size.", rv, "payload_len=%d", hdr.len);
    MarkSessionFailed(session);
  }
  if (rv != D_SUCCESS) {
    SecureFree(ctx);
    return scope.Exit(rv);
  }
  *ctx = HSM_LOG_CTX{session, static_cast<uint32_t>(hdr.len), 0};
  // Until the range is read, the connection belongs to it.
  session->in_stream = ctx->total > 0;
  *context = ctx;
  scope.ExitFields("total=%u", ctx->total);
  return scope.Exit(D_SUCCESS);
}

extern "C" DAPI int32_t DGetHSMLogCont(HSM_LOG_CTX *context, uint8_t *buffer, uint32_t *len) {
  SESSION_CTX *session = context ? context->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "context_ptr=%p buffer_ptr=%p len=%d", static_cast<void *>(context),
                    static_cast<void *>(buffer), len ? static_cast<int32_t>(*len) : -1);
  if (context == nullptr || session == nullptr) {
    QLOG_ERROR(session, "Invalid context.", D_INVALID_CONTEXT, nullptr);
    return scope.Exit(D_INVALID_CONTEXT);
  }
  if (int32_t rv = CheckNotNull(session, len && (buffer || *len == 0)); rv != D_SUCCESS) return scope.Exit(rv);
  if (context->done >= context->total) {
    *len = 0;
    return scope.Exit(D_SUCCESS);
  }
  const uint32_t due = context->total - context->done;
  if (*len > due) *len = due;
  if (int32_t rv = RecvExact(session, buffer, *len); rv != D_SUCCESS) {
    QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
    *len = 0;
    return scope.Exit(rv);
  }
  context->done += *len;
  if (context->done == context->total) session->in_stream = false;
  return scope.Exit(D_SUCCESS);
}

extern "C" DAPI int32_t DGetHSMLogEnd(HSM_LOG_CTX **context) {
  HSM_LOG_CTX *ctx = context ? *context : nullptr;
  SESSION_CTX *session = ctx ? ctx->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "context_ptr=%p", static_cast<void *>(ctx));
  if (ctx == nullptr) return scope.Exit(D_SUCCESS);
  if (session != nullptr && ctx->done < ctx->total) {
    // The rest of the range is still on the connection and would be read as the next reply: the session
    // cannot serve another request and is closed when released.
    QLOG_DEBUG(session, "Log stream ended early. Session will be terminated.", "total=%u done=%u", ctx->total,
               ctx->done);
    MarkSessionFailed(session);
  }
  SecureFree(ctx);
  return scope.Exit(D_SUCCESS);
}

extern "C" DAPI int32_t DTruncateLog(HSESSIONCTX session) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p", static_cast<void *>(session));
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  Request req(Op::kClearLog);
  req.SetLenWord(0);
  Reply reply;
  return scope.Exit(Call(session, req, &reply));
}

extern "C" DAPI int32_t DGetLogEvents(HSESSIONCTX session, DListCallback callback, void *context) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p callback_ptr=%p context=%p", static_cast<void *>(session),
                    reinterpret_cast<void *>(callback), context);
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (callback == nullptr) {
    QLOG_ERROR(session, "Invalid callback function.", D_INVALID_CALLBACK, nullptr);
    return scope.Exit(D_INVALID_CALLBACK);
  }
  int32_t rv = StartReceiveLog(session);
  if (rv >= 5000) {
    // The HSM refused the stream (no free listener slot, no log permission): reported as the library's
    // own code, with the HSM's in the log.
    QLOG_ERROR(session, "Too many listeners.", D_RECEIVE_LOG_ERROR, "server_code=%d", rv);
    rv = D_RECEIVE_LOG_ERROR;
  }
  if (rv != D_SUCCESS) return scope.Exit(rv);
  return scope.Exit(ReceiveLog(session, [&](const char *text, int32_t final_flag) { callback(text, context, final_flag); }));
}
