// The metadata search (request 55): the HSM streams one reply per object found and then the
// end-of-list reply. The session's connection belongs to the search until that end has been read,
// so the session is marked as inside a stream meanwhile: other requests are refused on it, and a
// session released in that state is closed instead of cached.
#include <new>

#include "conn/call.h"
#include "conn/opcodes.h"
#include "export_helpers.h"
#include "log.h"
#include "mng/session_pool.h"
#include "qx_p11/meta_internal.h"

namespace qelvo {
namespace {

constexpr uint32_t kDrainBatch = 20;

// The replies of a search: one result each, at most a read's worth (kMaxMetadataJson) that is kept; a
// longer one, up to kSmallReply, is read and dropped.
Expect SearchExpect() { return Expect{Op::kFindMetadata, Request::kDefaultFailMsg, kSmallReply, false}; }

int32_t Mod_Core_Find_P11_Init(SESSION_CTX *session, const char *json, uint32_t json_len) {
  QLOG_ENTRY(session, "session_ptr=%p in_json_object_ptr=%p in_json_object_len=%u", static_cast<void *>(session),
             static_cast<const void *>(json), json_len);
  // The search has no immediate answer: the request goes out alone and the results are read later.
  Request req(Op::kFindMetadata);
  req.body.Bytes(json, json_len);
  Stream stream(session);
  int32_t rv = stream.Open(req);
  if (rv != 0) return rv;
  stream.Keep();
  QLOG_EXIT(session, 0);
  return 0;
}

META_SEARCH_CTX *NewMetaSearchCtx(SESSION_CTX *session) {
  void *mem = MemAlloc(sizeof(META_SEARCH_CTX));
  if (mem == nullptr) return nullptr;
  auto *ctx = new (mem) META_SEARCH_CTX();
  ctx->session = session;
  HoldSession(session);
  return ctx;
}

void FreeMetaSearchCtx(META_SEARCH_CTX *ctx) {
  QLOG_ENTRY(nullptr, "meta_search_ctx_ptr=%p", static_cast<void *>(ctx));
  if (ctx) DropSession(ctx->session);
  SecureFree(ctx);
  QLOG_DEBUG(nullptr, nullptr, "rv=void");
}

void MarkDone(META_SEARCH_CTX *ctx) {
  ctx->done = true;
  ctx->session->in_stream = false;
}

// One result into a new handle. Each result is bounded like a read (kMaxMetadataJson); a longer one
// is read and dropped, and the call fails with D_MORE_DATA.
int32_t ReceiveResult(Stream &stream, OBJ_META_CTX **out, char *text) {
  Reply result(text, kMaxMetadataJson);
  int32_t rv = stream.Next(&result);
  if (rv != 0) return rv;
  if (result.id() == kIdValue) {
    // A reply without a body in place of a result: the stream is not what a search sends.
    QLOG_ERROR(stream.session(), "Invalid response.", D_INVALID_RESPONSE, "server_header_id=%d", result.id());
    MarkSessionFailed(stream.session());
    return D_INVALID_RESPONSE;
  }
  *out = NewMetaCtxFromJsonString(text, result.size(), &rv);
  return rv;
}

int32_t Mod_Core_Find_P11_Cont(META_SEARCH_CTX *ctx, OBJ_META_CTX **out, uint32_t max, uint32_t *count) {
  QLOG_ENTRY(ctx->session, "meta_search_ctx_ptr=%p out_meta_ptr=%p out_meta_max_count=%u",
             static_cast<void *>(ctx), static_cast<void *>(out), max);
  *count = 0;
  if (ctx->done) {
    QLOG_DEBUG(ctx->session, "No more objects to receive.", nullptr);
    return 0;
  }
  if (max == 0) return 0;
  auto *text = static_cast<char *>(MemAlloc(kMaxMetadataJson));
  if (text == nullptr) {
    QLOG_ERROR(ctx->session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", kMaxMetadataJson);
    return D_MEMORY_ALLOC;
  }
  int32_t rv = 0;
  Stream stream = Stream::Continue(ctx->session, SearchExpect());
  while (*count < max) {
    OBJ_META_CTX *meta = nullptr;
    rv = ReceiveResult(stream, &meta, text);
    if (rv == D_NO_MORE_OBJECT) {
      MarkDone(ctx);
      rv = 0;
      break;
    }
    if (rv != 0) {
      QLOG_ERROR(ctx->session, "Can't receive data.", rv, "meta_count=%u", *count);
      // A refusal from the HSM (a malformed query) is its last reply: the search is over.
      if (rv >= 5000) MarkDone(ctx);
      break;
    }
    out[(*count)++] = meta;
  }
  // Until its end has been read, the stream goes on in the next call.
  if (ctx->done || ctx->session->failed) {
    stream.Done();
  } else {
    stream.Keep();
  }
  SecureFree(text);
  QLOG_EXIT(ctx->session, rv);
  return rv;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DFindObjMetadataInit(HSESSIONCTX session, HOBJMETACTX in_meta, HMETASEARCHCTX *search,
                                             uint32_t param) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p in_meta_ptr=%p meta_search_ctx_ptr=%p param=%u",
                    static_cast<void *>(session), static_cast<void *>(in_meta), static_cast<void *>(search), param);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (search == nullptr) {
    QLOG_ERROR(session, "Invalid context handle. Cannot be NULL.", D_INVALID_CONTEXT, nullptr);
    return scope.Exit(D_INVALID_CONTEXT);
  }
  *search = nullptr;
  JsonBuffer text;
  int32_t rv = 0;
  if (in_meta != nullptr) {
    rv = CsonObject2JsonString(in_meta, &text);
    if (rv != 0) QLOG_ERROR(session, "Failed to recover Json string.", rv, nullptr);
  }
  if (rv == 0 && text.used > kMaxMetadataJson) {
    rv = D_INVALID_DATA_LENGTH;
    QLOG_ERROR(session, "Invalid input data size.", rv, "data_len=%zu max_data_len=%u", text.used, kMaxMetadataJson);
  }
  // The context is made before anything is sent, so that a sent search always has one to end it.
  META_SEARCH_CTX *ctx = nullptr;
  if (rv == 0) {
    ctx = NewMetaSearchCtx(session);
    if (ctx == nullptr) {
      rv = D_MEMORY_ALLOC;
      QLOG_ERROR(session, "Can't allocate memory.", rv, nullptr);
      QLOG_ERROR(session, "Failed to create search context.", rv, nullptr);
    }
  }
  if (rv == 0) rv = Mod_Core_Find_P11_Init(session, text.bytes, static_cast<uint32_t>(text.used));
  JsonBufferReserve(&text, 0);
  if (rv != 0) {
    QLOG_ERROR(session, "Failed initalize object metadata search.", rv, nullptr);
    if (ctx != nullptr) FreeMetaSearchCtx(ctx);
    return scope.Exit(rv);
  }
  session->in_stream = true;
  *search = ctx;
  return scope.Exit(0);
}

extern "C" DAPI int32_t DFindObjMetadataCont(HMETASEARCHCTX search, HOBJMETACTX *out_meta,
                                             uint32_t out_meta_max_count, uint32_t *out_meta_data_count,
                                             uint32_t param) {
  ExportScope scope(QLOG_SITE, search ? search->session : nullptr,
                    "meta_search_ctx_ptr=%p out_meta_ptr=%p out_meta_max_count=%u out_meta_data_count_ptr=%p param=%u",
                    static_cast<void *>(search), static_cast<void *>(out_meta), out_meta_max_count,
                    static_cast<void *>(out_meta_data_count), param);
  if (search == nullptr) {
    QLOG_ERROR(nullptr, "Invalid context handle. Cannot be NULL.", D_INVALID_CONTEXT, nullptr);
    return scope.Exit(D_INVALID_CONTEXT);
  }
  if (int32_t rv = CheckNotNull(search->session, out_meta_data_count && (out_meta || out_meta_max_count == 0));
      rv != 0) {
    return scope.Exit(rv);
  }
  int32_t rv = Mod_Core_Find_P11_Cont(search, out_meta, out_meta_max_count, out_meta_data_count);
  if (rv != 0) QLOG_ERROR(search->session, "Failed search object metadata.", rv, nullptr);
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DFindObjMetadataEnd(HMETASEARCHCTX *search, uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "meta_search_ctx_ptr=%p param=%u", static_cast<void *>(search), param);
  if (search == nullptr || *search == nullptr) {
    QLOG_DEBUG(nullptr, "MetaSearchCtx is NULL.", nullptr);
    return scope.Exit(0);
  }
  META_SEARCH_CTX *ctx = *search;
  int32_t rv = 0;
  while (!ctx->done) {
    OBJ_META_CTX *batch[kDrainBatch] = {};
    uint32_t count = 0;
    rv = Mod_Core_Find_P11_Cont(ctx, batch, kDrainBatch, &count);
    for (uint32_t i = 0; i < count; ++i) DDestroyObjMetadata(&batch[i], 0);
    // An over-long result was read and dropped whole: the stream is still in step.
    if (rv == D_MORE_DATA) rv = 0;
    if (rv != 0) {
      QLOG_ERROR(ctx->session, "Failed to finish find operation.", rv, nullptr);
      QLOG_ERROR(ctx->session, "Failed to finalize object metadata search.", rv, nullptr);
      // The rest of the stream is lost with the failure: the connection cannot serve another request.
      MarkSessionFailed(ctx->session);
      break;
    }
  }
  FreeMetaSearchCtx(ctx);
  *search = nullptr;
  return scope.Exit(rv);
}
