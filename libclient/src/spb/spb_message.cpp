// SPB message protection by the HSM: encode and decode in one call, and streamed with an SPB_CTX.
//
// A streamed operation owns its session's connection from Init to End: the session is marked as inside
// a stream meanwhile, so that other requests answer D_INVALID_STATE and a session released in that state
// is closed rather than handed to another caller. An operation the HSM refused (a refused piece) is over
// on both sides; one that is ended before its announced length was sent cannot be finished, and its
// session is marked failed.
#include <cstring>

#include "conn/bytes.h"
#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"
#include "mng/session_pool.h"
#include "spb/spb_id.h"
#include "spb/spb_internal.h"

namespace qelvo {
namespace {

constexpr uint32_t kHeaderLen = 588;
constexpr uint32_t kHeaderLenShort = 332;
constexpr size_t kNameField = 50;

// The "no participant" name field: 49 bytes 0xAA and a zero byte.
void NoName(ByteWriter &body) { body.Bytes(std::string(49, '\xAA').data(), 49).U8(0); }

int32_t MapNameField(ByteWriter &body, const char *id, const char *what) {
  char name[kNameField] = {};
  if (int32_t rv = SpbIdToMapName(id, name, sizeof name); rv != 0) {
    QLOG_ERROR(nullptr, what, rv, nullptr);
    return rv;
  }
  body.TextField(name, kNameField);
  return 0;
}

// The replies of an operation after its header request: the notify-data answers to its pieces, then
// its final reply (the SPB header of an encode, the verdict of a decode).
Expect SpbExpect(Op op) { return Expect{op, "Can't receive data.", kSmallReply, false}; }

// The header request opens the operation's stream; it has no reply of its own.
int32_t SendHeaderRequest(Stream &stream, Op op, ByteWriter &body) {
  Request req(op);
  req.body.Bytes(body.body(), body.size());
  return stream.Open(req);
}

}  // namespace

int32_t NotifyExchange(Stream &stream, const void *data, uint32_t len, void *out, uint32_t *out_len,
                       uint8_t **joined) {
  SESSION_CTX *session = stream.session();
  if (len > kMaxNotifyBody) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_len=%u max_data_len=%u", len,
               kMaxNotifyBody);
    return D_INVALID_DATA_LENGTH;
  }
  Request req(Op::kNotify);
  req.body.Bytes(data, len);
  const Op op = stream.expect().op;
  int32_t rv = stream.Send(req);
  if (rv != 0) return rv;
  int32_t bad_id = OpId(Op::kNotify);
  if (joined == nullptr) {
    Reply answer(out, *out_len);
    rv = stream.Next(&answer);
    if (rv == 0 || rv == D_MORE_DATA) *out_len = answer.size();
    bad_id = answer.id();
  } else {
    // The fragments of the answer make one block, bounded together as one answer.
    stream.SetFragments(true);
    Reply fragment;
    rv = stream.Next(&fragment);
    if (rv == 0 && fragment.id() != OpId(Op::kNotify)) bad_id = fragment.id();
    if (rv == 0 && !fragment.more()) {
      // One piece, as most answers come: its block is handed on as it is.
      *out_len = fragment.size();
      *joined = fragment.Release();
    } else if (rv == 0) {
      ByteWriter whole;
      whole.Bytes(fragment.data(), fragment.size());
      for (bool more = true; rv == 0 && more;) {
        rv = stream.Next(&fragment);
        more = rv == 0 && fragment.more();
        if (rv == 0 && fragment.id() != OpId(Op::kNotify) && bad_id == OpId(Op::kNotify)) bad_id = fragment.id();
        if (rv == 0) whole.Bytes(fragment.data(), fragment.size());
      }
      if (rv == 0) {
        *out_len = static_cast<uint32_t>(whole.size());
        *joined = static_cast<uint8_t *>(MemAlloc(*out_len));
        if (*joined == nullptr) {
          QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", *out_len);
          rv = D_MEMORY_ALLOC;
        } else {
          memcpy(*joined, whole.body(), *out_len);
        }
      }
    }
    stream.SetFragments(false);
    if (rv == 0 && bad_id != OpId(Op::kNotify)) {
      SecureFree(*joined);
      *joined = nullptr;
    }
  }
  // What follows is read against the operation again.
  stream.Retarget(SpbExpect(op));
  if ((rv == 0 || rv == D_MORE_DATA) && bad_id != OpId(Op::kNotify)) {
    QLOG_ERROR(session, "Server notification error.", D_ERROR_NOTIFY, "server_header_id=%u",
               static_cast<uint32_t>(bad_id));
    return D_ERROR_NOTIFY;
  }
  return rv;
}

namespace {

int32_t SPBSendEncodeHdr(Stream &stream, const char *source, const char *dest, uint32_t total, uint8_t c3,
                         uint8_t c4, int32_t flags) {
  SESSION_CTX *session = stream.session();
  QLOG_ENTRY(session, "session_ptr=%p source_ispb=\"%s\" dest_ispb=\"%s\" total_data_len=%u flags=%u",
             static_cast<void *>(session), Printable(source), Printable(dest), total, static_cast<uint32_t>(flags));
  ByteWriter body;
  if (flags & 1) {
    NoName(body);
    NoName(body);
  } else {
    if (source == nullptr || dest == nullptr) {
      QLOG_ERROR(session, "ISPB can only be NULL in GEN01 cases.", D_INVALID_PARAM, nullptr);
      return D_INVALID_PARAM;
    }
    // The destination is parsed first, as the HSM's messages name it first.
    ByteWriter dst;
    if (int32_t rv = MapNameField(dst, dest, "Parse destination ISPB parse failed."); rv != 0) return rv;
    if (int32_t rv = MapNameField(body, source, "Parse source ISPB parse failed."); rv != 0) return rv;
    body.Bytes(dst.body(), dst.size());
  }
  body.U8(3).U8(c3).U8(c4).U32(total);
  int32_t rv =
      SendHeaderRequest(stream, SpbFamilyOp(flags, Op::kSpbEncode, Op::kSpbEncodeCip, Op::kSpbEncodeAlt), body);
  QLOG_EXIT(session, rv);
  return rv;
}

// Sends the decode header request and the security header as it is.
int32_t SPBSendDecodeHdr(Stream &stream, const char *source, const char *dest, uint8_t accept_expired,
                         uint8_t auto_update, uint32_t total, const uint8_t *header, uint32_t header_len,
                         int32_t flags) {
  SESSION_CTX *session = stream.session();
  QLOG_ENTRY(session, "session_ptr=%p source_ispb=\"%s\" dest_ispb=\"%s\" total_len=%u flags=%u",
             static_cast<void *>(session), Printable(source), Printable(dest), total, static_cast<uint32_t>(flags));
  ByteWriter dst;
  if (dest != nullptr) {
    if (int32_t rv = MapNameField(dst, dest, "Parse destination ISPB parse failed."); rv != 0) return rv;
  } else {
    NoName(dst);
  }
  ByteWriter body;
  if (source != nullptr) {
    if (int32_t rv = MapNameField(body, source, "Parse source ISPB parse failed."); rv != 0) return rv;
  } else {
    NoName(body);
  }
  body.Bytes(dst.body(), dst.size());
  body.U8(accept_expired).U8(auto_update).U32(total);
  int32_t rv =
      SendHeaderRequest(stream, SpbFamilyOp(flags, Op::kSpbDecode, Op::kSpbDecodeCip, Op::kSpbDecodeAlt), body);
  // The security header follows the request as it is, outside its length.
  if (rv == 0) rv = stream.SendRaw(header, header_len);
  QLOG_EXIT(session, rv);
  return rv;
}

// The security header's own length word (its first two bytes, big-endian).
uint32_t HeaderLenWord(const uint8_t *header) { return static_cast<uint32_t>(header[0]) << 8 | header[1]; }

bool ValidHeaderLen(uint32_t n) { return n == kHeaderLen || n == kHeaderLenShort; }

// Trailing zero bytes of a plain message, at most 8: the HSM's padding.
uint32_t WithoutPadding(const uint8_t *data, uint32_t len) {
  uint32_t dropped = 0;
  while (len > 0 && dropped < 8 && data[len - 1] == 0) {
    --len;
    ++dropped;
  }
  return len;
}

// The final reply of a decode: the HSM's verdict (its length may carry the fragment bit). A notify-data
// answer that arrives late is skipped.
int32_t ReceiveVerdict(Stream &stream) {
  stream.SetFragments(true);
  Reply verdict;
  int32_t rv = stream.Next(&verdict);
  if (rv == 0 && verdict.id() == OpId(Op::kNotify)) rv = stream.Next(&verdict);
  if (rv != 0) return rv;
  if (verdict.id() != kIdOk) {
    QLOG_ERROR(stream.session(), "Server notification error.", D_ERROR_NOTIFY, "server_header_id=%u",
               static_cast<uint32_t>(verdict.id()));
    return D_ERROR_NOTIFY;
  }
  stream.Done();
  return 0;
}

SPB_CTX *NewContext(SESSION_CTX *session) {
  auto *ctx = static_cast<SPB_CTX *>(DAlloc(sizeof(SPB_CTX)));
  if (ctx == nullptr) {
    QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, nullptr);
    return nullptr;
  }
  memset(ctx, 0, sizeof(*ctx));
  ctx->session = session;
  HoldSession(session);
  return ctx;
}

void FreeContext(SPB_CTX *ctx) {
  DropSession(ctx->session);
  DFree(ctx);
}

void ReleaseReply(SPB_CTX *ctx) {
  if (ctx->reply_block) DFree(ctx->reply_block);
  ctx->reply_block = nullptr;
  ctx->reply_len = 0;
  ctx->output = nullptr;
  ctx->output_len = 0;
}

// A piece's failure: a refusal from the HSM ends the operation on both sides.
void NotePieceFailure(SPB_CTX *ctx, int32_t rv) {
  if (IsHsmRefusal(rv)) {
    ctx->refused = true;
    ctx->refusal = rv;
  }
}

// The checks of a Cont: a context, a piece of at most 32768 bytes that stays within the announced
// length, an operation still open.
int32_t CheckPiece(const SPB_CTX *ctx, const void *data, uint32_t len) {
  if (ctx == nullptr || (data == nullptr && len > 0)) {
    QLOG_ERROR(nullptr, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  // Once the whole message has gone the HSM sends its final reply: nothing more may be sent before End.
  if (len > kMaxNotifyBody || static_cast<uint64_t>(ctx->processed) + len > ctx->total ||
      (len == 0 && ctx->processed == ctx->total)) {
    QLOG_ERROR(ctx->session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_in_len=%u processed=%u total=%u", len,
               ctx->processed, ctx->total);
    return D_INVALID_DATA_LENGTH;
  }
  if (ctx->refused) {
    QLOG_ERROR(ctx->session, "Operation refused by the HSM.", ctx->refusal, nullptr);
    return ctx->refusal;
  }
  return 0;
}

// How an operation ends when End is called. 0: the HSM's final reply is due and the caller reads it.
int32_t EndWithoutReply(SPB_CTX *ctx, bool *done) {
  *done = true;
  if (ctx->refused) {
    ctx->session->in_stream = false;
    return ctx->refusal;
  }
  if (ctx->processed < ctx->total) {
    // The HSM still waits for the rest of the message: nothing else can travel on this connection.
    QLOG_ERROR(ctx->session, "Message incomplete.", D_INVALID_DATA_LENGTH, "processed=%u total=%u", ctx->processed,
               ctx->total);
    MarkSessionFailed(ctx->session);
    return D_INVALID_DATA_LENGTH;
  }
  *done = false;
  return 0;
}

// After the final reply: a clean answer (success or the HSM's code) frees the connection; anything else
// leaves it unusable.
void CloseStream(Stream &stream, int32_t rv) {
  if (rv == 0 || IsHsmRefusal(rv)) {
    stream.session()->in_stream = false;
    stream.Done();
  } else {
    MarkSessionFailed(stream.session());
  }
}

// The open stream of a context, for one call.
Stream ContinueStream(const SPB_CTX *ctx) { return Stream::Continue(ctx->session, SpbExpect(ctx->op)); }

// After a piece: the stream goes on in the next call, unless the HSM's refusal ended it.
void AfterPiece(Stream &stream, const SPB_CTX *ctx) {
  if (ctx->refused) {
    stream.Done();
  } else {
    stream.Keep();
  }
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DSPBEncodeInit(HSESSIONCTX session, const char *source_ispb, const char *dest_ispb,
                                       uint32_t total_data_len, uint8_t error_code_c3, uint8_t special_treatment_c4,
                                       SPB_CTX **spb_ctx, int32_t flags) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p source_ispb=\"%s\" dest_ispb=\"%s\" total_data_len=%u error_code_c3=0x%02x "
                    "special_treatment_c4=%u spb_ctx_ptr=%p flags=%u",
                    static_cast<void *>(session), Printable(source_ispb), Printable(dest_ispb), total_data_len,
                    error_code_c3, special_treatment_c4, static_cast<void *>(spb_ctx), static_cast<uint32_t>(flags));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, spb_ctx != nullptr); rv != 0) return scope.Exit(rv);
  SPB_CTX *ctx = NewContext(session);
  if (ctx == nullptr) return scope.Exit(D_MEMORY_ALLOC);
  ctx->total = total_data_len;
  ctx->op = SpbFamilyOp(flags, Op::kSpbEncode, Op::kSpbEncodeCip, Op::kSpbEncodeAlt);
  Stream stream(session);
  int32_t rv = SPBSendEncodeHdr(stream, source_ispb, dest_ispb, total_data_len, error_code_c3, special_treatment_c4,
                                flags);
  if (rv != 0) {
    QLOG_ERROR(session, "Error in SPBSendEncodeHdr.", rv, nullptr);
    FreeContext(ctx);
    return scope.Exit(rv);
  }
  stream.Keep();
  session->in_stream = true;
  *spb_ctx = ctx;
  return scope.Exit(0);
}

extern "C" DAPI int32_t DSPBEncodeCont(SPB_CTX *spb_ctx, const uint8_t *data_in, uint32_t data_in_len,
                                       uint8_t *data_out, uint32_t *data_out_len) {
  ExportScope scope(QLOG_SITE, spb_ctx ? spb_ctx->session : nullptr,
                    "spb_ctx_ptr=%p data_in_ptr=%p data_in_len=%u data_out_ptr=%p data_out_len=%u",
                    static_cast<void *>(spb_ctx), static_cast<const void *>(data_in), data_in_len,
                    static_cast<void *>(data_out), data_out_len ? *data_out_len : 0);
  if (int32_t rv = CheckPiece(spb_ctx, data_in, data_in_len); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(spb_ctx->session, data_out_len != nullptr); rv != 0) return scope.Exit(rv);
  Stream stream = ContinueStream(spb_ctx);
  int32_t rv = NotifyExchange(stream, data_in, data_in_len, data_out, data_out_len, nullptr);
  if (rv == 0 || rv == D_MORE_DATA) spb_ctx->processed += data_in_len;  // the HSM has consumed the piece
  if (rv != 0) {
    QLOG_ERROR(spb_ctx->session, "Error in SendRecvNotifyData.", rv, nullptr);
    NotePieceFailure(spb_ctx, rv);
  }
  AfterPiece(stream, spb_ctx);
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DSPBEncodeEnd(SPB_CTX **spb_ctx, uint8_t *spb_header, uint32_t *spb_header_len) {
  SPB_CTX *ctx = spb_ctx ? *spb_ctx : nullptr;
  ExportScope scope(QLOG_SITE, ctx ? ctx->session : nullptr, "spb_ctx_ptr=%p spb_header_ptr=%p spb_header_len=%u",
                    static_cast<void *>(ctx), static_cast<void *>(spb_header), spb_header_len ? *spb_header_len : 0);
  if (ctx == nullptr) {
    QLOG_ERROR(nullptr, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  SESSION_CTX *session = ctx->session;
  bool done = false;
  int32_t rv = EndWithoutReply(ctx, &done);
  if (!done) {
    Stream stream = ContinueStream(ctx);
    Reply final_reply;
    rv = stream.Next(&final_reply);
    if (rv == 0 && final_reply.id() != kIdOk) {
      rv = D_ERROR_NOTIFY;
      QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%u",
                 static_cast<uint32_t>(final_reply.id()));
    } else if (rv == 0 && final_reply.size() > 0) {
      const uint32_t header_len = final_reply.size();
      const uint32_t room = spb_header && spb_header_len ? *spb_header_len : 0;
      if (spb_header_len) *spb_header_len = header_len;
      if (room < header_len) {
        rv = D_MORE_DATA;
        QLOG_ERROR(session, "Buffer too small.", rv, "spb_header_len=%u needed=%u", room, header_len);
      } else {
        memcpy(spb_header, final_reply.data(), header_len);
      }
    }
    CloseStream(stream, rv == D_MORE_DATA ? 0 : rv);
  }
  FreeContext(ctx);
  *spb_ctx = nullptr;
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DSPBEncode(HSESSIONCTX session, const char *source_ispb, const char *dest_ispb,
                                   const uint8_t *message_in, uint32_t message_in_len, uint8_t error_code_c3,
                                   uint8_t special_treatment_c4, uint8_t *message_out, uint32_t *message_out_len,
                                   int32_t flags) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p source_ispb=\"%s\" dest_ispb=\"%s\" message_in_ptr=%p message_in_len=%u "
                    "error_code_c3=0x%02x special_treatment_c4=%u message_out_len=%u flags=%u",
                    static_cast<void *>(session), Printable(source_ispb), Printable(dest_ispb),
                    static_cast<const void *>(message_in), message_in_len, error_code_c3, special_treatment_c4,
                    message_out_len ? *message_out_len : 0, static_cast<uint32_t>(flags));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, message_out_len && (message_in || message_in_len == 0)); rv != 0) {
    return scope.Exit(rv);
  }
  const uint64_t needed64 = static_cast<uint64_t>(message_in_len) - message_in_len % 8 + kHeaderLen + 8;
  if (needed64 > UINT32_MAX) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "message_in_len=%u", message_in_len);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  const uint32_t needed = static_cast<uint32_t>(needed64);
  if (message_out == nullptr) {
    *message_out_len = needed;
    QLOG_DEBUG(session, "More data needed.", nullptr);
    return scope.Exit(0);
  }
  if (*message_out_len < needed) {
    *message_out_len = needed;
    QLOG_ERROR(session, "Buffer too small.", D_MORE_DATA, nullptr);
    return scope.Exit(D_MORE_DATA);
  }
  // The work buffer is taken before anything is sent: a failure here leaves the session as it was.
  const uint32_t body_room = needed - kHeaderLen;
  auto *work = static_cast<uint8_t *>(MemAlloc(body_room));
  if (work == nullptr) {
    QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", body_room);
    return scope.Exit(D_MEMORY_ALLOC);
  }
  Stream stream(session);
  int32_t rv = SPBSendEncodeHdr(stream, source_ispb, dest_ispb, message_in_len, error_code_c3, special_treatment_c4,
                                flags);
  if (rv != 0) {
    QLOG_ERROR(session, "Error in SPBSendEncodeHdr.", rv, nullptr);
    SecureFree(work);
    return scope.Exit(rv);
  }
  uint32_t body_len = 0;
  rv = SpbSendPieces(session, message_in, message_in_len, work, body_room, &body_len);
  Reply final_reply;
  if (rv == 0) rv = stream.Next(&final_reply);
  if (rv == 0 && final_reply.id() != kIdOk) {
    rv = D_ERROR_NOTIFY;
    QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%u",
               static_cast<uint32_t>(final_reply.id()));
  }
  if (rv == 0 || IsHsmRefusal(rv)) stream.Done();
  if (rv == 0) {
    const uint32_t header_len = final_reply.size();
    if (!ValidHeaderLen(header_len) || static_cast<uint64_t>(header_len) + body_len > *message_out_len) {
      rv = D_INVALID_RESPONSE;
      QLOG_ERROR(session, "Invalid SPB header length", rv, "spb_header_len=%u", header_len);
    } else {
      memcpy(message_out, final_reply.data(), header_len);
      memcpy(message_out + header_len, work, body_len);
      *message_out_len = header_len + body_len;
    }
  }
  // Otherwise the operation was left half-way on the HSM's side: the stream, left open, fails the session.
  SecureFree(work);
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DSPBDecodeInit(HSESSIONCTX session, const char *source_ispb, const char *dest_ispb,
                                       const uint8_t *header, uint32_t header_len, uint8_t accept_expired_cert,
                                       uint8_t auto_update_cert, uint32_t message_data_len, SPB_CTX **spb_ctx,
                                       int32_t flags) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p source_ispb=\"%s\" dest_ispb=\"%s\" header_ptr=%p header_len=%u "
                    "accept_expired_cert=%u auto_update_cert=%u message_data_len=%u spb_ctx_ptr=%p flags=%u",
                    static_cast<void *>(session), Printable(source_ispb), Printable(dest_ispb),
                    static_cast<const void *>(header), header_len, accept_expired_cert, auto_update_cert,
                    message_data_len, static_cast<void *>(spb_ctx), static_cast<uint32_t>(flags));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, header && spb_ctx); rv != 0) return scope.Exit(rv);
  // The header must be one the HSM reads as it is sent: its own length word tells the HSM how many bytes
  // it is, so a disagreement would run the stream out of step.
  if (!ValidHeaderLen(header_len) || HeaderLenWord(header) != header_len ||
      static_cast<uint64_t>(header_len) + message_data_len > UINT32_MAX) {
    QLOG_ERROR(session, "Invalid SPB header length", D_INVALID_DATA_LENGTH, "spb_header_len=%u", header_len);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  SPB_CTX *ctx = NewContext(session);
  if (ctx == nullptr) return scope.Exit(D_MEMORY_ALLOC);
  ctx->total = header_len + message_data_len;
  ctx->flags = flags;
  ctx->op = SpbFamilyOp(flags, Op::kSpbDecode, Op::kSpbDecodeCip, Op::kSpbDecodeAlt);
  Stream stream(session);
  int32_t rv = SPBSendDecodeHdr(stream, source_ispb, dest_ispb, accept_expired_cert, auto_update_cert, ctx->total,
                                header, header_len, flags);
  if (rv != 0) {
    QLOG_ERROR(session, "Error in SPBSendDecodeHdr.", rv, nullptr);
    FreeContext(ctx);
    return scope.Exit(rv);
  }
  stream.Keep();
  ctx->processed = header_len;
  session->in_stream = true;
  *spb_ctx = ctx;
  return scope.Exit(0);
}

extern "C" DAPI int32_t DSPBDecodeCont(SPB_CTX *spb_ctx, const uint8_t *data_in, uint32_t data_in_len,
                                       uint8_t **data_out, uint32_t *data_out_len) {
  ExportScope scope(QLOG_SITE, spb_ctx ? spb_ctx->session : nullptr,
                    "spb_ctx_ptr=%p data_in_ptr=%p data_in_len=%u data_out_ptr=%p data_out_len=%u",
                    static_cast<void *>(spb_ctx), static_cast<const void *>(data_in), data_in_len,
                    static_cast<void *>(data_out), data_out_len ? *data_out_len : 0);
  if (int32_t rv = CheckPiece(spb_ctx, data_in, data_in_len); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(spb_ctx->session, data_out && data_out_len); rv != 0) return scope.Exit(rv);
  ReleaseReply(spb_ctx);
  *data_out = nullptr;
  *data_out_len = 0;
  uint8_t *block = nullptr;
  uint32_t len = 0;
  Stream stream = ContinueStream(spb_ctx);
  int32_t rv = NotifyExchange(stream, data_in, data_in_len, nullptr, &len, &block);
  if (rv != 0) {
    QLOG_ERROR(spb_ctx->session, "Error in SendRecvNotifyData.", rv, nullptr);
    NotePieceFailure(spb_ctx, rv);
    AfterPiece(stream, spb_ctx);
    return scope.Exit(rv);
  }
  AfterPiece(stream, spb_ctx);
  spb_ctx->reply_block = block;
  spb_ctx->reply_len = len;
  spb_ctx->processed += data_in_len;
  if (spb_ctx->processed == spb_ctx->total && (spb_ctx->flags & 1) && block) len = WithoutPadding(block, len);
  spb_ctx->output = block;
  spb_ctx->output_len = len;
  *data_out = block;
  *data_out_len = len;
  return scope.Exit(0);
}

extern "C" DAPI int32_t DSPBDecodeEnd(SPB_CTX **spb_ctx) {
  SPB_CTX *ctx = spb_ctx ? *spb_ctx : nullptr;
  ExportScope scope(QLOG_SITE, ctx ? ctx->session : nullptr, "spb_ctx_ptr=%p", static_cast<void *>(ctx));
  if (ctx == nullptr) {
    QLOG_ERROR(nullptr, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  ReleaseReply(ctx);
  bool done = false;
  int32_t rv = EndWithoutReply(ctx, &done);
  if (!done) {
    Stream stream = ContinueStream(ctx);
    rv = ReceiveVerdict(stream);
    CloseStream(stream, rv);
  }
  FreeContext(ctx);
  *spb_ctx = nullptr;
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DSPBDecode(HSESSIONCTX session, const char *source_ispb, const char *dest_ispb,
                                   const uint8_t *message_in, uint32_t message_in_len, uint8_t accept_expired_cert,
                                   uint8_t auto_update_cert, uint8_t *message_out, uint32_t *message_out_len,
                                   int32_t flags) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p source_ispb=\"%s\" dest_ispb=\"%s\" message_in_ptr=%p message_in_len=%u "
                    "accept_expired_cert=%u auto_update_cert=%u message_out_len=%u flags=%u",
                    static_cast<void *>(session), Printable(source_ispb), Printable(dest_ispb),
                    static_cast<const void *>(message_in), message_in_len, accept_expired_cert, auto_update_cert,
                    message_out_len ? *message_out_len : 0, static_cast<uint32_t>(flags));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, message_in && message_out_len); rv != 0) return scope.Exit(rv);
  // The header's length comes from the message itself: it must be a header length the HSM knows and fit
  // inside the message before anything is sized or sent from it.
  const uint32_t header_len = message_in_len >= 2 ? HeaderLenWord(message_in) : 0;
  if (!ValidHeaderLen(header_len) || header_len > message_in_len) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "message_in_len=%u spb_header_len=%u",
               message_in_len, header_len);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  const uint32_t expected = message_in_len - header_len;
  if (message_out == nullptr) {
    *message_out_len = expected;
    QLOG_DEBUG(session, "More data needed.", nullptr);
    return scope.Exit(0);
  }
  if (*message_out_len < expected) {
    *message_out_len = expected;
    QLOG_ERROR(session, "Buffer too small.", D_MORE_DATA, nullptr);
    return scope.Exit(D_MORE_DATA);
  }
  if ((flags & 3) == 0) {
    QLOG_ERROR(session, "Invalid Flags.", D_INVALID_FLAG, "flags=%u", static_cast<uint32_t>(flags));
    return scope.Exit(D_INVALID_FLAG);
  }
  auto *work = static_cast<uint8_t *>(MemAlloc(expected ? expected : 1));
  if (work == nullptr) {
    QLOG_ERROR(session, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", expected);
    return scope.Exit(D_MEMORY_ALLOC);
  }
  Stream stream(session);
  int32_t rv = SPBSendDecodeHdr(stream, source_ispb, dest_ispb, accept_expired_cert, auto_update_cert,
                                message_in_len, message_in, header_len, flags);
  if (rv != 0) {
    QLOG_ERROR(session, "Error in SPBSendDecodeHdr.", rv, nullptr);
    SecureFree(work);
    return scope.Exit(rv);
  }
  uint32_t plain_len = 0;
  rv = SpbSendPieces(session, message_in + header_len, expected, work, expected, &plain_len);
  if (rv == 0) rv = ReceiveVerdict(stream);
  if (IsHsmRefusal(rv)) stream.Done();
  if (rv == 0) {
    // The plain message leaves the library only once the HSM has accepted it.
    if (flags & 1) plain_len = WithoutPadding(work, plain_len);
    memcpy(message_out, work, plain_len);
    *message_out_len = plain_len;
  }
  // Otherwise the operation was left half-way on the HSM's side: the stream, left open, fails the session.
  SecureFree(work);
  return scope.Exit(rv);
}
