// Access tokens: issue, revoke and list a user's tokens (request 61) and the HSM's token cache (521).
// The HSM keeps a token's key and expiration; the library adds the owner, the session's user name.
// Tokens are credentials: their bytes never reach the log.
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"
#include "objects/objects_internal.h"

namespace qelvo {
namespace {

constexpr uint32_t kHeldSize = sizeof(ATOKEN_FULL) - sizeof(ATOKEN_FULL::owner);  // key and expiration: 24

// The full token of the session's user from the 24 bytes the HSM holds.
void FillToken(const SESSION_CTX *session, const uint8_t held[kHeldSize], ATOKEN_FULL *token) {
  memset(token->owner, 0, sizeof(token->owner));
  memcpy(token->owner, session->login.user, strnlen(session->login.user, sizeof(token->owner)));
  memcpy(token->key, held, sizeof(token->key));
  memcpy(token->expiration, held + sizeof(token->key), sizeof(token->expiration));
}

// {61, 25}: the operation byte, then key and expiration (the token's bytes 16 to 39; zeros to list).
void WriteTokenBody(ByteWriter &body, uint8_t operation, const ATOKEN_FULL *token) {
  body.U8(operation);
  if (token) {
    body.Bytes(token->key, sizeof(token->key)).Bytes(token->expiration, sizeof(token->expiration));
  } else {
    body.Zeros(kHeldSize);
  }
}

int32_t ListTokens(SESSION_CTX *session, DATokenCallback callback, void *context) {
  AtScopeExit final_call([&] { callback(nullptr, context, 1); });
  Request req(Op::kAccessToken);
  WriteTokenBody(req.body, D_ATOKEN_LIST, nullptr);
  req.max_reply = kHeldSize;
  req.fail_msg = "Can't receive data.";
  Stream stream(session);
  if (int32_t rv = stream.Open(req); rv != D_SUCCESS) return rv;
  for (;;) {
    uint8_t held[kHeldSize];
    Reply item(held, sizeof held);
    const int32_t rv = stream.Next(&item);
    if (rv == D_NO_MORE_OBJECT) return D_SUCCESS;
    if (rv != D_SUCCESS) return rv;
    if (item.id() != kIdOk || item.size() != kHeldSize) {
      // A refused entry leaves the rest of the list on the connection: the stream, left here, fails the session.
      Wipe(held, sizeof(held));
      QLOG_ERROR(session, "Invalid response.", D_INVALID_RESPONSE, "server_header_id=%d data_len=%u", item.id(),
                 item.size());
      return D_INVALID_RESPONSE;
    }
    ATOKEN_FULL token;
    FillToken(session, held, &token);
    Wipe(held, sizeof(held));
    callback(&token, context, 0);
    Wipe(&token, sizeof(token));
  }
}

int32_t IssueOrRevoke(SESSION_CTX *session, uint8_t operation, ATOKEN_FULL *token) {
  Request req(Op::kAccessToken);
  WriteTokenBody(req.body, operation, token);
  uint8_t held[kHeldSize];
  Reply reply(held, sizeof(held));  // a longer answer gives D_MORE_DATA and is not stored
  int32_t rv = Call(session, req, &reply);
  if (rv == D_SUCCESS && reply.id() != kIdOk) {
    rv = D_ERROR_NOTIFY;
    QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%u", static_cast<uint32_t>(reply.id()));
  } else if (rv == D_SUCCESS && reply.size() != kHeldSize) {
    rv = InvalidReply(session, reply);  // a shorter one is not a token either
  } else if (rv == D_SUCCESS) {
    FillToken(session, held, token);
  }
  Wipe(held, sizeof(held));
  return rv;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DManageAToken(HSESSIONCTX session, uint8_t operation, ATOKEN_FULL *token,
                                      DATokenCallback callback, void *context, uint32_t param) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p operation=%u atoken=%s callback_ptr=%p context=%p param=%u",
                    static_cast<void *>(session), operation, token ? "true" : "NULL",
                    reinterpret_cast<void *>(callback), context, param);
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (operation == 0 || operation > 5) {
    QLOG_ERROR(session, "Invalid operation mode.", D_INVALID_PARAM, "operation=%u", operation);
    return scope.Exit(D_INVALID_PARAM);
  }
  if (operation == D_ATOKEN_LIST) {
    if (callback == nullptr) {
      QLOG_ERROR(session, "Invalid parameter. CallBack cannot be NULL for LIST operation.", D_INVALID_PARAM, nullptr);
      return scope.Exit(D_INVALID_PARAM);
    }
    return scope.Exit(ListTokens(session, callback, context));
  }
  if (token == nullptr) {
    QLOG_ERROR(session, "Invalid parameter. AToken cannot be NULL for ISSUE and REVOKE operations.", D_INVALID_PARAM,
               nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  return scope.Exit(IssueOrRevoke(session, operation, token));
}

extern "C" DAPI int32_t DManageATokenCache(HSESSIONCTX session, uint32_t option, void *out_data, uint32_t param) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p option=%u out_data_ptr=%p param=%u",
                    static_cast<void *>(session), option, out_data, param);
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (option != QX_ATOKEN_CACHE_GET_COUNT && option != QX_ATOKEN_CACHE_GC) {
    QLOG_ERROR(session, "Invalid option value.", D_INVALID_PARAM, "option=%u", option);
    return scope.Exit(D_INVALID_PARAM);
  }
  if (option == QX_ATOKEN_CACHE_GET_COUNT && out_data == nullptr) {
    QLOG_ERROR(session, "Out data cannot be NULL for QX_ATOKEN_CACHE_GET_COUNT option.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  Request req(Op::kTokenCache);
  req.SetLenWord(static_cast<int32_t>(option));
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != D_SUCCESS) return scope.Exit(rv);
  ByteReader in = reply.Reader();
  const uint32_t count = option == QX_ATOKEN_CACHE_GET_COUNT ? in.U32() : 0;
  if (!in.done()) return scope.Exit(InvalidReply(session, reply));
  if (option == QX_ATOKEN_CACHE_GET_COUNT) memcpy(out_data, &count, sizeof(count));
  return scope.Exit(D_SUCCESS);
}
