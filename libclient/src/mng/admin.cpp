// Administration: the sessions list, the IP filter and DAdmOperation.
#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"
#include "mng/admin_requests.h"
#include "mng/list_replies.h"
#include "mng/user_requests.h"

namespace qelvo {

// Turns administrative calls into requests to the HSM and checks what comes back. DAdmOperation
// hands its parameter to AdmOperation, which validates the caller's record for that operation and
// then uses one of the small request helpers; most of these make one Call and read one Reply. The
// IP filter instead answers with a stream of entries, which FilterReplies reads to its end while
// passing them to a callback. SetHsmDateTime and PasswordPolicyRequest stand outside the unnamed
// namespace because admin_requests.h offers them to other exports.
int32_t SetHsmDateTime(SESSION_CTX *session, const HsmDateTime *when) {
  QLOG_ENTRY(session, "session_ptr=%p date_ptr=%p", static_cast<void *>(session), static_cast<const void *>(when));
  if (!when) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  QLOG_DEBUG(session, "Setting date and time.", nullptr);
  Request req(Op::kSetDateTime);
  // The fields go out as day, month, year, hour, minute, second, in 2+1+2+1+1+1 = 8 bytes, an
  // order that differs from that of the struct. The casts keep only the low bits, so the values
  // must already be in calendar range.
  req.body.U16(static_cast<uint16_t>(when->day))
      .U8(static_cast<uint8_t>(when->month))
      .U16(static_cast<uint16_t>(when->year))
      .U8(static_cast<uint8_t>(when->hour))
      .U8(static_cast<uint8_t>(when->minute))
      .U8(static_cast<uint8_t>(when->second));
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  QLOG_EXIT(session, rv);
  return rv;
}

namespace {

// With the 17-byte user field this makes 21 bytes. The same constant sizes the read buffer, the
// check on each entry and the request's max_reply, so a change of layout belongs here.
constexpr uint32_t kFilterEntryWire = kUserField + 4;  // user[17] and an IPv4 address
// A platform's struct tm may be longer than this; AdmOperation reads only its first six fields, so
// the nine standard ones are enough.
constexpr uint32_t kDateTimeRecord = 36;                 // nine int32 of the C library's broken-down time
constexpr int32_t kEndOfFilter = 0x7FFFFFFF;              // an end-of-list header also ends the answer

// The replies of the IP filter: entries carry a positive id, the end of the operation id 0 and the filter
// state in its length word (no payload).
int32_t FilterReplies(Stream &stream, uint8_t operation, DIPFilterCallback callback, void *context,
                      uint32_t *status) {
  SESSION_CTX *session = stream.session();
  // Once set, entries are still read off the stream but no longer delivered, and the final result
  // becomes D_CALLBACK_ERROR.
  bool stopped = false;
  for (;;) {
    uint8_t wire[kFilterEntryWire];
    Reply reply(wire, sizeof wire);
    int32_t rv = stream.NextHeader(&reply);
    // Running out of objects is an ordinary end of the list, so an empty filter succeeds.
    if (rv == D_NO_MORE_OBJECT) rv = 0;
    // The error is tested first, so the header fields decide only when a header was really
    // received.
    if (rv != 0 || reply.id() == kIdOk || reply.len_word() == kEndOfFilter) {
      if (rv == 0) stream.Done();
      // Only the list operation writes the state. DIPFilterOperation insists on a status pointer
      // for that operation alone, so for the others it may be null here.
      if (rv == 0 && reply.id() == kIdOk && operation == IP_FILTER_LIST) *status = static_cast<uint32_t>(reply.len_word());
      // A transport or server error outranks the callback's own. A callback that asked to stop
      // gets no closing call.
      if (stopped) return rv != 0 ? rv : D_CALLBACK_ERROR;
      if (callback) callback(nullptr, 0, context, 1);
      return rv;
    }
    if (reply.id() < 0 || reply.size() != sizeof wire) {
      // Not an entry: what follows cannot be read in step (the stream, left here, fails the session).
      if (callback && !stopped) callback(nullptr, 0, context, 1);
      QLOG_ERROR(session, "Invalid response.", D_INVALID_RESPONSE, "header_id=%d header_len=%d", reply.id(),
                 reply.len_word());
      return D_INVALID_RESPONSE;
    }
    if ((rv = stream.Read(wire, sizeof wire)) != 0) {
      if (callback && !stopped) callback(nullptr, 0, context, 1);
      return rv;
    }
    if (!callback || stopped) continue;
    // Zeroed anew for each entry, so no text of the entry before can show through behind a shorter
    // one.
    IP_FILTER_ENTRY entry{};
    memcpy(entry.user_id, wire, MAX_USR_LEN);
    in_addr a{};
    memcpy(&a.s_addr, wire + kUserField, 4);
    inet_ntop(AF_INET, &a, entry.address, sizeof entry.address);
    if (callback(&entry, sizeof entry, context, 0) != 0) {
      // The rest of the answer is still read, so that the session stays usable.
      QLOG_ERROR(session, "Callback has failed.", D_CALLBACK_ERROR, nullptr);
      stopped = true;
    }
  }
}

// A request whose reply carries nothing the caller needs.
int32_t SimpleRequest(SESSION_CTX *session, Op op, const void *body, uint32_t body_len, const char *failure) {
  Request req(op);
  req.body.Bytes(body, body_len);
  req.fail_msg = failure;
  Reply reply;
  return Call(session, req, &reply);
}

// The operation travels in the header's length word and the request has no body. 0 reads the
// state, 1 enables and 2 disables; `data` is touched only for 0, which is why the other two may
// pass null.
int32_t LogCache(SESSION_CTX *session, int32_t operation, void *data) {
  Request req(Op::kLogCache);
  req.SetLenWord(operation);
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  // An empty reply to a state query counts as success and leaves the caller's four bytes as they
  // were.
  if (operation != 0 || reply.size() == 0) return 0;
  if (reply.size() < 4) {
    QLOG_ERROR(session, "Can't execute operation. Invalid size returned from server.", D_INVALID_RESPONSE,
               "payload_len=%u", reply.size());
    return D_INVALID_RESPONSE;
  }
  memcpy(data, reply.data(), 4);
  return 0;
}

int32_t AdmOperation(SESSION_CTX *session, uint32_t param, void *data, uint32_t data_len, int32_t flags) {
  // Returns true, with the error already logged, for a null pointer as well as for a short buffer.
  // A longer buffer is accepted and its tail ignored.
  auto too_short = [&](uint32_t need, const char *what) {
    if (data && data_len >= need) return false;
    QLOG_ERROR(session, what, D_INVALID_PARAM, "data_len=%u", data_len);
    return true;
  };
  switch (param) {
    case AO_KEEPALIVE:
      return MinimalNotification(session, flags);
    case AO_SET_DATE_TIME: {
      if (too_short(kDateTimeRecord, "Invalid date/time strucure size.")) return D_INVALID_PARAM;
      // The record is the C library's broken-down time: months from 0, years from 1900.
      const auto *tm = static_cast<const struct tm *>(data);
      // The initialisers follow the member order of HsmDateTime, seconds first. A tm_mon of 0 and
      // a tm_year of 124 become month 1 of 2024.
      HsmDateTime when{tm->tm_sec, tm->tm_min, tm->tm_hour, tm->tm_mday, tm->tm_mon + 1, tm->tm_year + 1900};
      return SetHsmDateTime(session, &when);
    }
    case AO_ADD_CLUSTER_LIST:
    case AO_DEL_CLUSTER_LIST:
    case AO_GET_CLUSTER_LIST:
    case AO_RST_CLUSTER_LIST:
      // These are still recognised, so a caller gets D_DEPRECATED instead of the default case's
      // D_INVALID_PARAM; no request is sent.
      QLOG_ERROR(session, "Deprecated operation.", D_DEPRECATED, "param=%u", param);
      return D_DEPRECATED;
    case AO_SET_PWD_SEC_POLICY:
    case AO_GET_PWD_SEC_POLICY: {
      // The record is exactly 7 bytes: a shorter one would be read or written past its end.
      const bool set = param == AO_SET_PWD_SEC_POLICY;
      if (data_len != sizeof(PWD_SEC_POLICY) || (set && !data)) {
        QLOG_ERROR(session, "Invalid structure len.", D_INVALID_PARAM, "data_len=%u", data_len);
        return D_INVALID_PARAM;
      }
      return PasswordPolicyRequest(session, set ? kPolicySet : kPolicyGet, static_cast<PWD_SEC_POLICY *>(data));
    }
    case AO_REPL_UPDATE:
      return SimpleRequest(session, Op::kReplicationUpdate, nullptr, 0, "Can't process pulse message.");
    case AO_REPL_NODE_MESSAGE:
      if (too_short(sizeof(REPL_NODE_MSG), "Invalid structure(REPL_NODE_MSG).")) return D_INVALID_PARAM;
      return SimpleRequest(session, Op::kReplicationNode, data, sizeof(REPL_NODE_MSG),
                           "Can't process replication node message.");
    case AO_LOG_CACHE_STATE:
      if (too_short(4, "Invalid DWORD len.")) return D_INVALID_PARAM;
      return LogCache(session, 0, data);
    case AO_LOG_CACHE_ENABLE:
      return LogCache(session, 1, nullptr);
    case AO_LOG_CACHE_DISABLE:
      return LogCache(session, 2, nullptr);
    case AO_SET_TLS_BUNDLE: {
      if (too_short(sizeof(TLS_BUNDLE_INFO), "Invalid TLS_BUNDLE_INFO len.")) return D_INVALID_PARAM;
      Request req(Op::kTlsBundle);
      req.body.Bytes(data, sizeof(TLS_BUNDLE_INFO));
      Reply reply;
      if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
      // A zero result from Call is not enough here: the reply must also carry kIdOk, and any other
      // id is logged and reported as D_ERROR_NOTIFY.
      if (reply.id() != kIdOk) {
        QLOG_ERROR(session, "Server notification error.", D_ERROR_NOTIFY, "server_header_id=%d", reply.id());
        return D_ERROR_NOTIFY;
      }
      return 0;
    }
    default:
      QLOG_ERROR(session, "Invalid parameter.", D_INVALID_PARAM, "param=%u", param);
      return D_INVALID_PARAM;
  }
}

}  // namespace

// The body has the same length both ways, one operation byte and a 7-byte record; a read sends
// zeros in place of the record. Callers must pass a non-null policy with kPolicySet.
int32_t PasswordPolicyRequest(SESSION_CTX *session, uint8_t operation, PWD_SEC_POLICY *policy) {
  Request req(Op::kPasswordPolicy);
  req.body.U8(operation);
  if (operation == kPolicySet) {
    req.body.Bytes(policy, sizeof(PWD_SEC_POLICY));
  } else {
    req.body.Zeros(sizeof(PWD_SEC_POLICY));
  }
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  // An empty reply is accepted for both operations; after a read it leaves *policy unchanged. A
  // reply of another size is refused before the copy.
  if (reply.size() != 0 && reply.size() != sizeof(PWD_SEC_POLICY)) return InvalidReply(session, reply);
  if (operation == kPolicyGet && policy && reply.size() != 0) memcpy(policy, reply.data(), sizeof(PWD_SEC_POLICY));
  return 0;
}

}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DListUserSessions(HSESSIONCTX session, DListSessionsCallback callback, void *context) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p callback=%p context=%p", static_cast<void *>(session),
                    reinterpret_cast<void *>(callback), context);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckCallback(session, callback != nullptr, "Invalid callback function. Cannot be NULL."); rv != D_SUCCESS) return scope.Exit(rv);
  // Set up only after the checks, so a refused call never reaches the callback. From here on the
  // closing call is made on return, whether or not the request succeeds.
  AtScopeExit final_call([&] { callback(0, "", context, 1); });
  // Item: the session's start time, then its text.
  return scope.Exit(ListRequest(session, Op::kListSessions, nullptr, 0, [&](const uint8_t *payload, uint32_t size) {
    if (size < 4) return D_INVALID_RESPONSE;
    // The text lasts only for the duration of the call, so a callback must copy what it wants to
    // keep. Its return value is not looked at here, so it cannot end the list early.
    callback(GetLE32(payload), PayloadText(payload + 4, size - 4).c_str(), context, 0);
    return 0;
  }));
}

extern "C" DAPI int32_t DIPFilterOperation(HSESSIONCTX session, uint8_t operation, const char *user_id,
                                           const char *address, DIPFilterCallback callback, void *context,
                                           uint32_t *status, uint32_t reserved) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p operation=%u user_id=\"%s\" address=\"%s\" callback=%p status_ptr=%p reserved=%u",
                    static_cast<void *>(session), operation, LoggedUserId(session, user_id), Printable(address),
                    reinterpret_cast<void *>(callback), static_cast<void *>(status), reserved);
  int32_t rv = CheckSession(session);
  // Stays all zero when no address is given, and is then sent as four zero bytes.
  in_addr a{};
  if (rv == 0 && address && inet_pton(AF_INET, address, &a) != 1) {
    rv = D_INVALID_IP_ADDRESS;
    QLOG_ERROR(session, "Invalid IP address.", rv, nullptr);
  }
  // strnlen looks at no more than kUserField bytes, enough to tell an over-long id without running
  // through the whole text.
  if (rv == 0 && user_id && strnlen(user_id, kUserField) > MAX_USR_LEN) {
    rv = D_INVALID_DATA_LENGTH;
    QLOG_ERROR(session, "Invalid User Len. Cannot be NULL.", rv, nullptr);
  }
  if (rv == 0 && operation == IP_FILTER_LIST && !status) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameter cannot be NULL.", rv, nullptr);
  }
  if (rv == 0) {
    Request req(Op::kIpFilter);
    req.body.U8(operation).TextField(user_id, kUserField, MAX_USR_LEN).Bytes(&a.s_addr, 4);
    req.max_reply = kFilterEntryWire;
    // Lives only in this block, so the stream is destroyed before the export's result is recorded.
    Stream stream(session);
    rv = stream.Open(req);
    if (rv == 0) rv = FilterReplies(stream, operation, callback, context, status);
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DAdmOperation(HSESSIONCTX session, uint32_t param, void *data, uint32_t data_len,
                                      int32_t flags) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p param=%u data_ptr=%p data_len=%u flags=%d",
                    static_cast<void *>(session), param, data, data_len, flags);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(AdmOperation(session, param, data, data_len, flags));
}
