// Users and trusts: create, remove and list users, list trusts, read a user's mask.
#include <cstring>
#include <string>

#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"
#include "mng/list_replies.h"
#include "mng/user_requests.h"

namespace qelvo {

// Sends the name and expects one 32-bit word back. The mask is zeroed before anything can fail, so
// an error leaves the caller with no bits set instead of a stale value.
int32_t GetUserAcl(SESSION_CTX *session, const char *user_id, uint32_t *mask) {
  *mask = 0;
  Request req(Op::kUserMask);
  req.body.TextField(user_id, kUserField, MAX_USR_LEN);
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  ByteReader in = reply.Reader();
  const uint32_t value = in.U32();
  if (!in.done()) return InvalidReply(session, reply);
  *mask = value;
  return 0;
}

// The count is written only for kUserQueryFailures and only after the reply has been checked.
// Block and unblock return as soon as the call succeeds and never touch the pointer.
int32_t UserStatusRequest(SESSION_CTX *session, const char *user_id, uint8_t operation, uint32_t *count) {
  Request req(Op::kBlockUser);
  req.body.TextField(user_id, kUserField, MAX_USR_LEN).U8(operation);
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  if (operation != kUserQueryFailures) return 0;
  ByteReader in = reply.Reader();
  const uint32_t value = in.U32();
  if (!in.done()) return InvalidReply(session, reply);
  *count = value;
  return 0;
}

}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DCreateUser(HSESSIONCTX session, USER_INFO user) {
  // The name is printed with a bound of 17 because its terminator has not been checked yet. Of the
  // password, only its presence is logged.
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p user_id=\"%.17s\" password=%s auth_mask=0x%08X",
                    static_cast<void *>(session), user.user_id, user.password[0] ? "true" : "NULL", user.auth_mask);
  // The structure arrives by value, so this function owns a copy of the password. The destructor
  // clears that copy on every return below, refusals included.
  struct WipePassword {
    USER_INFO &u;
    ~WipePassword() { Wipe(u.password, sizeof u.password); }
  } wipe{user};
  if (int32_t rv = CheckEncryptedSession(session); rv != 0) return scope.Exit(rv);
  // A result of 17 means that no NUL was found in the first 17 bytes, so the text has more than 16
  // characters or no end. Both fields must pass before they are copied into the request.
  if (strnlen(user.user_id, kUserField) >= kUserField || strnlen(user.password, kUserField) >= kUserField) {
    QLOG_ERROR(session, "Invalid user id len.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  Request req(Op::kCreateUser);
  req.body.TextField(user.user_id, kUserField).TextField(user.password, kUserField).U32(user.auth_mask);
  Reply reply;
  return scope.Exit(Call(session, req, &reply));
}

extern "C" DAPI int32_t DRemoveUser(HSESSIONCTX session, const char *user_id) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p user_id=\"%s\"", static_cast<void *>(session),
                    LoggedUserId(session, user_id));
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, user_id != nullptr); rv != 0) return scope.Exit(rv);
  Request req(Op::kRemoveUser);
  req.body.U8(1).TextField(user_id, kUserField, MAX_USR_LEN);
  Reply reply;
  return scope.Exit(Call(session, req, &reply));
}

extern "C" DAPI int32_t DListUsers(HSESSIONCTX session, DListCallback callback, void *context) {
  if (!session) return D_INVALID_CONTEXT;
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p callback=%p context=%p", static_cast<void *>(session),
                    reinterpret_cast<void *>(callback), context);
  if (int32_t rv = CheckCallback(session, callback != nullptr); rv != D_SUCCESS) return scope.Exit(rv);
  // Tells the caller that the list is over, with an empty name and a last argument of 1, even when
  // the request fails part way. It is set up after the callback check because it calls the pointer
  // unconditionally.
  AtScopeExit final_call([&] { callback("", context, 1); });
  return scope.Exit(ListRequest(session, Op::kListUsers, nullptr, 0, [&](const uint8_t *payload, uint32_t size) {
    // The text is a temporary that dies when the callback returns, so a callback that wants to
    // keep the name must copy it.
    callback(PayloadText(payload, size).c_str(), context, 0);
    return 0;
  }));
}

extern "C" DAPI int32_t DListUserTrusts(HSESSIONCTX session, const char *user_id, uint8_t direction,
                                        DListUserTrustsCallback callback, void *context) {
  if (!session) return D_INVALID_CONTEXT;
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p user_id=\"%s\" direction=%u callback=%p context=%p",
                    static_cast<void *>(session), LoggedUserId(session, user_id), direction, reinterpret_cast<void *>(callback),
                    context);
  if (int32_t rv = CheckCallback(session, callback != nullptr); rv != D_SUCCESS) return scope.Exit(rv);
  AtScopeExit final_call([&] { callback("", 0, context, 1); });
  // This check comes after final_call is armed, so a null name still produces the closing
  // callback.
  if (int32_t rv = CheckNotNull(session, user_id != nullptr); rv != 0) return scope.Exit(rv);
  // The body is the direction byte and a 17-byte name field, 18 bytes in all. The array starts
  // zeroed and at most 16 characters are copied, so the last byte stays NUL.
  uint8_t body[1 + kUserField] = {direction};
  memcpy(body + 1, user_id, strnlen(user_id, MAX_USR_LEN));
  // Item: the trust byte, 3 unused bytes, then the other user's name.
  return scope.Exit(ListRequest(session, Op::kListTrusts, body, sizeof body, [&](const uint8_t *payload, uint32_t size) {
    // The name starts at byte 4. Without this check a shorter item would make size - 4 wrap to a
    // huge length; an item of exactly 4 bytes gives an empty name.
    if (size < 4) return D_INVALID_RESPONSE;
    // The trust byte is passed on as signed, so 0xFF reaches the callback as -1.
    callback(PayloadText(payload + 4, size - 4).c_str(), static_cast<int8_t>(payload[0]), context, 0);
    return 0;
  }));
}

extern "C" DAPI int32_t DGetUserAcl(HSESSIONCTX session, const char *user_id, uint32_t *mask) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p user_id=\"%s\" mask_ptr=%p", static_cast<void *>(session),
                    LoggedUserId(session, user_id), static_cast<void *>(mask));
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, user_id && mask); rv != 0) return scope.Exit(rv);
  return scope.Exit(GetUserAcl(session, user_id, mask));
}
