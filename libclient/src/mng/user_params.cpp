// DSetUserParam and DGetUserParam: one aspect of a user per call.
#include <cstring>

#include <openssl/x509.h>

#include "alg/firmware.h"
#include "conn/call.h"
#include "conn/connection.h"
#include "export_helpers.h"
#include "log.h"
#include "mng/admin_requests.h"
#include "mng/user_requests.h"

namespace qelvo {

// The request carries no user name, just the new password, whereas ChangeUsrPwd names the user it
// changes. Nothing here checks for TLS; SetUserParam does that before it calls.
int32_t ChangePwd(SESSION_CTX *session, const char *new_password) {
  // The log says whether a password was given, never its text.
  QLOG_ENTRY(session, "session_ptr=%p new_password=\"%s\"", static_cast<void *>(session),
             new_password ? "true" : "NULL");
  if (!new_password) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  Request req(Op::kChangePassword);
  req.body.TextField(new_password, 16);
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  // Read even when Call failed, but judged only when it returned 0, so a failure of the call keeps
  // its own code.
  const int32_t reply_id = reply.id();
  if (rv == 0 && reply_id != kIdOk) {
    rv = D_CHANGE_PWD_ERROR;
    QLOG_ERROR(session, "Invalid response from server.", rv, "server_header_id=%u", static_cast<uint32_t>(reply_id));
  }
  QLOG_EXIT(session, rv);
  return rv;
}

// `user` must be a terminated string, which SetUserParam ensures by passing a copy. The result is
// whatever Call returns.
int32_t UpdateAuthMask(SESSION_CTX *session, const char *user, uint32_t mask) {
  QLOG_ENTRY(session, "session_ptr=%p user_name=\"%s\" mask=%u", static_cast<void *>(session), LoggedUserId(session, user),
             mask);
  if (!user) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  Request req(Op::kSetUserMask);
  // The name comes first and the mask after it; the order of the chained calls is the order in the
  // body.
  req.body.TextField(user, 17, 16).U32(mask);
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  QLOG_EXIT(session, rv);
  return rv;
}

// Both strings must be terminated: the caller passes local copies and wipes the one of the
// password afterwards. As in ChangePwd, the log tells only whether there was a password.
int32_t ChangeUsrPwd(SESSION_CTX *session, const char *user, const char *new_password) {
  QLOG_ENTRY(session, "session_ptr=%p user_name=\"%s\" new_password=\"%s\"", static_cast<void *>(session),
             LoggedUserId(session, user), new_password ? "true" : "NULL");
  if (!user || !new_password) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  Request req(Op::kSetUserPassword);
  req.body.TextField(user, 17).TextField(new_password, 17);
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  QLOG_EXIT(session, rv);
  return rv;
}

namespace {

constexpr int32_t kCertificateAssociation = 18;
// Older firmware has no password policy to read; it blocks a user after this many failed logins.
constexpr uint32_t kLegacyBlockThreshold = 7;

// The certificate is parsed and encoded again, so the HSM receives DER whether the caller supplied
// DER or PEM. Input that cannot be parsed is refused here, before any request is sent.
int32_t BindCertificate(SESSION_CTX *session, const USER_INFO_CERT *rec) {
  X509 *cert = nullptr;
  uint8_t *der = nullptr;
  uint32_t der_len = 0;
  int32_t rv = Bin2X509(rec->certificate, rec->certificate_len, &cert);
  if (rv == 0) rv = ConvertX509(cert, kCertDer, &der, &der_len);
  // The parsed certificate is no longer needed once the DER bytes exist. X509_free accepts null,
  // so this also covers a failed parse.
  X509_free(cert);
  if (rv != 0) {
    QLOG_ERROR(session, "Failed to convert/check certificate format (DER/PEM only).", rv, nullptr);
    return rv;
  }
  // The name, then the DER certificate.
  Request req(Op::kBindCertificate);
  req.body.TextField(rec->user_id, kUserField, MAX_USR_LEN).Bytes(der, der_len);
  Reply reply;
  rv = Call(session, req, &reply);
  // A call that went through can still carry a refusal in the reply's id, which becomes
  // D_ERROR_NOTIFY.
  if (rv == 0 && reply.id() != kIdOk) {
    rv = D_ERROR_NOTIFY;
    QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%d", reply.id());
  }
  // Freed after the call has finished with the request, and on success and refusal alike.
  DFree(der);
  return rv;
}

int32_t RemoveCertificate(SESSION_CTX *session, const char *user_id) {
  Request req(Op::kRemoveAssociation);
  req.body.TextField(user_id, kUserField, MAX_USR_LEN);
  req.SetLenWord(kCertificateAssociation);  // the kind of association, not the body size
  Reply reply;
  return Call(session, req, &reply);
}

// Each case checks its data before sending anything. The structure cases demand the exact size in
// `data_len`; UP_PASSWORD and the two block cases take text instead and find its end themselves,
// without looking at `data_len`.
int32_t SetUserParam(SESSION_CTX *session, uint32_t param, const void *data, uint32_t data_len) {
  switch (param) {
    case UP_AUTH_MASK: {
      if (data_len != sizeof(USER_INFO) || !data) {
        QLOG_ERROR(session, "Invalid data size (struct USER_INFO).", D_INVALID_DATA_LENGTH, "data_len=%u", data_len);
        return D_INVALID_DATA_LENGTH;
      }
      const auto *user = static_cast<const USER_INFO *>(data);
      // user_id may fill its MAX_USR_LEN characters without a NUL. Copying at most that many into
      // a zeroed, longer buffer gives a terminated name.
      char name[kUserField] = {};
      memcpy(name, user->user_id, strnlen(user->user_id, MAX_USR_LEN));
      return UpdateAuthMask(session, name, user->auth_mask);
    }
    case UP_CERTIFICATE: {
      if (data_len != sizeof(USER_INFO_CERT) || !data) {
        QLOG_ERROR(session, "Invalid data size (USER_INFO_CERT).", D_INVALID_DATA_LENGTH, "data_len=%u", data_len);
        return D_INVALID_DATA_LENGTH;
      }
      const auto *rec = static_cast<const USER_INFO_CERT *>(data);
      char name[kUserField] = {};
      memcpy(name, rec->user_id, strnlen(rec->user_id, MAX_USR_LEN));
      // Binding reads the name from the record itself, with MAX_USR_LEN as its limit; removal gets
      // the terminated copy.
      if (rec->operation == USER_CERT_BIND) return BindCertificate(session, rec);
      if (rec->operation == USER_CERT_REMOVE) return RemoveCertificate(session, name);
      QLOG_ERROR(session, "Invalid USER_INFO_CERT operation.", D_INVALID_PARAM, "operation=%u", rec->operation);
      return D_INVALID_PARAM;
    }
    case UP_PASSWORD: {
      // The encryption check comes first, so a password is not even looked at on a clear session.
      if (int32_t rv = CheckEncryptedSession(session); rv != 0) return rv;
      if (!data) {
        QLOG_ERROR(session, "Parameter missing (Password).", D_INVALID_PARAM, nullptr);
        return D_INVALID_PARAM;
      }
      // The NUL has to appear within kUserField characters, so the longest password accepted is
      // kUserField - 1. The search stops there and reads no further into the caller's memory.
      if (strnlen(static_cast<const char *>(data), kUserField) >= kUserField) {
        QLOG_ERROR(session, "Parameter too big (Password).", D_PWD_SIZE_ERROR, nullptr);
        return D_PWD_SIZE_ERROR;
      }
      return ChangePwd(session, static_cast<const char *>(data));
    }
    case UP_BLOCK_USR:
    case UP_UNBLOCK_USR: {
      if (!data) {
        QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
        return D_INVALID_PARAM;
      }
      char name[kUserField] = {};
      // A name longer than MAX_USR_LEN is cut, not refused.
      memcpy(name, data, strnlen(static_cast<const char *>(data), MAX_USR_LEN));
      // Blocking and unblocking are one request with a different operation. Neither returns a
      // count, hence the null pointer.
      return UserStatusRequest(session, name, param == UP_BLOCK_USR ? kUserBlock : kUserUnblock, nullptr);
    }
    case UP_USR_PASSWORD: {
      if (int32_t rv = CheckEncryptedSession(session); rv != 0) return rv;
      if (!data) {
        QLOG_ERROR(session, "Parameter missing (struct USER_INFO).", D_INVALID_PARAM, nullptr);
        return D_INVALID_PARAM;
      }
      if (data_len != sizeof(USER_INFO)) {
        QLOG_ERROR(session, "Invalid data size (struct USER_INFO).", D_INVALID_DATA_LENGTH, "data_len=%u", data_len);
        return D_INVALID_DATA_LENGTH;
      }
      const auto *user = static_cast<const USER_INFO *>(data);
      // Up to kUserField characters of the password are copied, so its buffer is one longer to
      // keep a NUL at the end.
      char name[kUserField] = {}, password[kUserField + 1] = {};
      memcpy(name, user->user_id, strnlen(user->user_id, MAX_USR_LEN));
      memcpy(password, user->password, strnlen(user->password, kUserField));
      // The result is kept in a variable so that the password copy is wiped before returning,
      // whatever the outcome.
      int32_t rv = ChangeUsrPwd(session, name, password);
      Wipe(password, sizeof password);
      return rv;
    }
    default:
      QLOG_ERROR(session, "Invalid parameter.", D_INVALID_PARAM, "param=%u", param);
      return D_INVALID_PARAM;
  }
}

// Whether the user counts as blocked: its failed logins against the threshold of the password policy
// (firmware 1.3.0.19 and later; 0 there means blocking is off) or the older firmware's fixed one.
int32_t BlockedState(SESSION_CTX *session, USER_STATUS_INFO *rec) {
  int32_t rv = 0;
  // The version lookup reports its failure through `rv`, so a false result means older firmware
  // only after `rv` has been found to be 0.
  bool has_policy = IsHsmFirmwareAtLeast(session, ParseVersionNumber("1.3.0.19"), &rv);
  if (rv != 0) {
    QLOG_ERROR(session, "Could not recover HSM version.", rv, nullptr);
    return rv;
  }
  uint32_t threshold = kLegacyBlockThreshold;
  // Only firmware with a policy is asked for one, at the price of an additional request; otherwise
  // the fixed threshold stands.
  if (has_policy) {
    PWD_SEC_POLICY policy{};
    rv = PasswordPolicyRequest(session, kPolicyGet, &policy);
    if (rv != 0) {
      QLOG_ERROR(session, "Could not recover security policy.", rv, nullptr);
      return rv;
    }
    threshold = policy.max_invalid_logins;
  }
  char name[kUserField] = {};
  memcpy(name, rec->user_id, strnlen(rec->user_id, MAX_USR_LEN));
  uint32_t count = 0;
  rv = UserStatusRequest(session, name, kUserQueryFailures, &count);
  // With a threshold of 7, six failed logins give 0 and seven give 1; with a threshold of 0 the
  // state is 0 for any count. If the query fails, the old state stays in the record.
  if (rv == 0) rec->state = threshold != 0 && count >= threshold ? 1 : 0;
  return rv;
}

int32_t PartitionState(SESSION_CTX *session, USER_STATUS_INFO *rec) {
  // A name that is too long is refused here, while the other queries cut it. Passing this check
  // also means the name has its NUL, which the log line at the end relies on.
  if (strnlen(rec->user_id, kUserField) > MAX_USR_LEN) {
    QLOG_ERROR(session, "Invalid user name length.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  Request req(Op::kPartitionState);
  req.body.TextField(rec->user_id, kUserField, MAX_USR_LEN);
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  ByteReader in = reply.Reader();
  // The state precedes the mask in the reply. Declarators in one declaration are initialised from
  // left to right, so the two reads happen in that order.
  const uint32_t state = in.U32(), mask = in.U32();
  // The record is written only after this check, so a reply of the wrong shape leaves it
  // unchanged.
  if (!in.done()) return InvalidReply(session, reply);
  rec->state = state;
  rec->value = mask;
  QLOG_DEBUG(session, "Partition state.", "user_id=\"%s\" acl=%08x state=%08x", rec->user_id, rec->value, rec->state);
  return 0;
}

int32_t GetUserParam(SESSION_CTX *session, uint32_t param, void *data, uint32_t data_len) {
  // UP_AUTH_MASK works on a USER_INFO, the three other parameters on a USER_STATUS_INFO. The first
  // switch settles parameter and size together, so the casts further down need no more checks.
  const uint32_t want = param == UP_AUTH_MASK ? sizeof(USER_INFO) : sizeof(USER_STATUS_INFO);
  switch (param) {
    case UP_AUTH_MASK:
    case UP_INVALID_LOGIN_ATTEMPTS:
    case UP_BLOCK_USR:
    case UP_USR_PA_STATE:
      if (data_len != want || !data) {
        QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_len=%u", data_len);
        return D_INVALID_DATA_LENGTH;
      }
      break;
    default:
      QLOG_ERROR(session, "Invalid parameter.", D_INVALID_PARAM, "param=%u", param);
      return D_INVALID_PARAM;
  }
  if (param == UP_AUTH_MASK) {
    auto *user = static_cast<USER_INFO *>(data);
    char name[kUserField] = {};
    memcpy(name, user->user_id, strnlen(user->user_id, MAX_USR_LEN));
    // The caller's mask is the starting value, and the variable is written back whatever
    // GetUserAcl returns.
    uint32_t mask = user->auth_mask;
    int32_t rv = GetUserAcl(session, name, &mask);
    user->auth_mask = mask;
    return rv;
  }
  auto *rec = static_cast<USER_STATUS_INFO *>(data);
  if (param == UP_BLOCK_USR) return BlockedState(session, rec);
  if (param == UP_USR_PA_STATE) return PartitionState(session, rec);
  char name[kUserField] = {};
  memcpy(name, rec->user_id, strnlen(rec->user_id, MAX_USR_LEN));
  uint32_t count = 0;
  // BlockedState sends the same query but turns the count into a yes or no in `state`; here the
  // count itself goes into `value`, and only on success.
  int32_t rv = UserStatusRequest(session, name, kUserQueryFailures, &count);
  if (rv == 0) rec->value = count;
  return rv;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

// `flags` is logged and has no other effect. The session is checked here because SetUserParam and
// the functions below it take it as given.
extern "C" DAPI int32_t DSetUserParam(HSESSIONCTX session, uint32_t param, const void *data, uint32_t data_len,
                                      uint32_t flags) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u",
                    static_cast<void *>(session), param, data, data_len, flags);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(SetUserParam(session, param, data, data_len));
}

// `data_len` is read but never written: the caller must state the exact structure size, and there
// is no size query as in DGetSessionParam. The log shows 0 for a null pointer, which is then
// refused before it is dereferenced.
extern "C" DAPI int32_t DGetUserParam(HSESSIONCTX session, uint32_t param, void *data, uint32_t *data_len,
                                      uint32_t flags) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u",
                    static_cast<void *>(session), param, data, data_len ? *data_len : 0, flags);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, data_len != nullptr); rv != 0) return scope.Exit(rv);
  return scope.Exit(GetUserParam(session, param, data, *data_len));
}
