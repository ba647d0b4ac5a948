// The HSM's log: its size, a byte range in one block or streamed into the caller's buffers, clearing it,
// and following it as the HSM pushes new records.
#include <cstring>
#include <new>

#include "conn/call.h"
#include "export_helpers.h"
#include "hsm_log/log_stream.h"
#include "log.h"
#include "mng/session_pool.h"

namespace qelvo {
namespace {

// The end of a range. A first byte plus a count that passes 2^32 - 1 ends there instead of wrapping round to
// a smaller end (which the HSM would read as another range, or as one of the special ends).
uint32_t RangeEnd(uint32_t first, uint32_t count) {
  const uint64_t end = static_cast<uint64_t>(first) + count;
  return end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
}

void WriteRange(Request &req, uint32_t first, uint32_t count) { req.body.U32(first).U32(RangeEnd(first, count)); }

// A range handed out in the caller's pieces is never held whole: it may be as long as the length word.
constexpr uint32_t kMaxStreamedRange = INT32_MAX;

// The replies of a range read in pieces.
Expect RangeExpect() { return Expect{Op::kLogRange, Request::kDefaultFailMsg, kMaxStreamedRange, false}; }

// A log-stream record is one line of the HSM's log.
constexpr uint32_t kMaxLogRecord = 64 * 1024;

}  // namespace

int32_t StartReceiveLog(SESSION_CTX *session) {
  QLOG_ENTRY(session, "session_ptr=%p", static_cast<void *>(session));
  Request req(Op::kStartLogStream);
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  const int32_t reply_id = reply.id();
  if (rv == 0 && reply_id != kIdOk) {
    rv = D_RECEIVE_LOG_ERROR;
    QLOG_ERROR(session, "Too many listeners.", rv, "server_header_id=%u", static_cast<uint32_t>(reply_id));
  } else if (rv == 0) {
    session->state = kSessionLogStream;
    session->in_stream = true;
  }
  QLOG_EXIT(session, rv);
  return rv;
}


int32_t ReceiveLog(SESSION_CTX *session, const LogRecordSink &sink) {
  Stream stream = Stream::Continue(session, Expect{Op::kStartLogStream, Request::kDefaultFailMsg, kMaxLogRecord});
  for (;;) {
    Reply record;
    int32_t rv = stream.Next(&record);
    if (rv != 0) {
      sink("Can't receive server data.", 1);
      return rv;
    }
    if (record.id() != kIdLogRecord) {
      sink("Invalid server response.", 1);
      return D_INVALID_RESPONSE;
    }
    // The record's last byte becomes its terminator; a record of 0 bytes is an empty text.
    char empty[1] = {'\0'};
    char *text = empty;
    if (record.size() > 0) {
      text = reinterpret_cast<char *>(const_cast<uint8_t *>(record.data()));
      text[record.size() - 1] = '\0';
    }
    sink(text, 0);
  }
}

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
  req.max_reply = 4;  // a 32-bit size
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
  Request req(Op::kLogRange);
  WriteRange(req, first, count);
  req.max_reply = kMaxStreamedRange;
  Stream stream(session);
  Reply head;
  int32_t rv = stream.Open(req);
  if (rv == D_SUCCESS) rv = stream.NextHeader(&head);
  if (rv != D_SUCCESS) {
    SecureFree(ctx);
    return scope.Exit(rv);
  }
  *ctx = HSM_LOG_CTX{session, head.size(), 0};
  HoldSession(session);
  // Until the range is read, the connection belongs to it.
  if (ctx->total > 0) {
    stream.Keep();
  } else {
    stream.Done();
  }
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
  Stream stream = Stream::Continue(session, RangeExpect(), due);
  if (int32_t rv = stream.Read(buffer, *len); rv != D_SUCCESS) {
    *len = 0;
    return scope.Exit(rv);
  }
  context->done += *len;
  if (context->done == context->total) {
    session->in_stream = false;
    stream.Done();
  } else {
    stream.Keep();
  }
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
  DropSession(session);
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
  if (int32_t rv = CheckCallback(session, callback != nullptr); rv != D_SUCCESS) return scope.Exit(rv);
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
