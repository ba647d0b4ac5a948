// OATH tokens of HSM users (assign, unassign, resynchronise), PSKC key containers made into token blobs,
// and the withdrawn HOTP interface.
#include <cstring>
#include <vector>

#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"
#include "mng/list_replies.h"
#include "mng/user_requests.h"

namespace qelvo {

namespace {

constexpr int32_t kOathAssociation = 17;  // request 51: the kind of association removed
// Sixteen characters and a NUL.
constexpr size_t kOtpField = 17;
constexpr size_t kPskcKeyField = 50;
// The largest length that the single length byte in front of the key can express. The field is
// sent at full width even for a shorter key.
constexpr size_t kPskField = 255;

// A user name that does not fit its field is refused: a cut name could name another user.
int32_t CheckUserName(const SESSION_CTX *session, const char *user_id) {
  // Reads at most 17 bytes, so a name without a terminator is refused and not followed into other
  // memory.
  if (strnlen(user_id, MAX_USR_LEN + 1) > MAX_USR_LEN) {
    QLOG_ERROR(session, "Invalid user id len.", D_INVALID_DATA_LENGTH, "max_len=%d", MAX_USR_LEN);
    return D_INVALID_DATA_LENGTH;
  }
  return 0;
}

// Expects arguments that DOATHResync has already checked for null and length. The body is three
// fields of 17 bytes: the user and the two OTPs. The OTPs are left out of the log line.
int32_t Mod_Oath_Auth_Sa_Resync(SESSION_CTX *session, const char *user_id, const char *otp_1, const char *otp_2) {
  QLOG_ENTRY(session, "session_ptr=%p, user_id=\"%s\".", static_cast<void *>(session),
             LoggedUserId(session, user_id));
  Request req(Op::kOathUserResync);
  req.body.TextField(user_id, kUserField).TextField(otp_1, kOtpField).TextField(otp_2, kOtpField);
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  // The call succeeding is not enough: the reply carries a status of its own, which is looked at
  // only if there is a reply.
  if (rv == 0) rv = CheckOkReply(session, reply);
  QLOG_EXIT(session, rv);
  return rv;
}

// Appends the token record byte for byte after the 17-byte name. The token type is not passed
// down, so the match between type and record length has to be settled by DAssignToken beforehand.
int32_t Mod_Oath_New_Auth_Sa(SESSION_CTX *session, const char *user_id, const uint8_t *data, uint32_t data_len) {
  QLOG_ENTRY(session, "session_ptr=%p, user_id=\"%s\".", static_cast<void *>(session),
             LoggedUserId(session, user_id));
  Request req(Op::kOathAssignToken);
  req.body.TextField(user_id, kUserField).Bytes(data, data_len);
  req.fail_msg = "Can't process this request.";
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  if (rv == 0) rv = CheckOkReply(session, reply);
  QLOG_EXIT(session, rv);
  return rv;
}

}  // namespace

}  // namespace qelvo

using namespace qelvo;

// Works on the token held for a user in the HSM, so no blob passes through the caller, in contrast
// to DOATHBlobResync.
extern "C" DAPI int32_t DOATHResync(HSESSIONCTX session, const char *user_id, const char *otp_1, const char *otp_2,
                                    uint32_t param) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p user_id=\"%s\" otp_1=%s otp_2=%s param=%u",
                    static_cast<void *>(session), LoggedUserId(session, user_id), otp_1 ? "true" : "NULL", otp_2 ? "true" : "NULL",
                    param);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, user_id && otp_1 && otp_2); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckUserName(session, user_id); rv != 0) return scope.Exit(rv);
  // A result of 17 means no NUL within the field, so the longest OTP accepted has 16 characters.
  // The pointers were checked above because strnlen reads them.
  if (strnlen(otp_1, kOtpField) >= kOtpField || strnlen(otp_2, kOtpField) >= kOtpField) {
    QLOG_ERROR(session, "Invalid OTP length.", D_INVALID_DATA_LENGTH, "max_len=%zu", kOtpField - 1);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  return scope.Exit(Mod_Oath_Auth_Sa_Resync(session, user_id, otp_1, otp_2));
}

extern "C" DAPI int32_t DAssignToken(HSESSIONCTX session, const char *user_id, uint32_t param, const uint8_t *data,
                                     uint32_t data_len) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p user_id=\"%s\" param=%u data_ptr=%p data_len=%u",
                    static_cast<void *>(session), LoggedUserId(session, user_id), param, static_cast<const void *>(data),
                    data_len);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  // Filled in by the switch with the record size for the chosen type. The cases that leave it at 0
  // return at once, so the comparison after the switch always has a real size.
  size_t expected = 0;
  switch (param) {
    case AT_GO3_TOKEN:
      QLOG_ERROR(session, "AT_GO3_TOKEN (DEPRECATED!).", D_DEPRECATED, nullptr);
      return scope.Exit(D_DEPRECATED);
    case AT_OATH_TOKEN: expected = OATH_TOKEN_DATA_LEN; break;
    case AT_OATH_TOKEN_TOTP: expected = OATH_TOKEN_DATA_TOTP_LEN; break;
    default:
      QLOG_ERROR(session, "Invalid parameter.", D_INVALID_PARAM, "param=%u", param);
      return scope.Exit(D_INVALID_PARAM);
  }
  // An exact match is required, because the record is sent as it stands and a record of the other
  // OATH type must not pass for this one.
  if (data_len != expected) {
    QLOG_ERROR(session, "Invalid data len.", D_INVALID_DATA_LENGTH, "expected_data_len=%zu", expected);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  if (int32_t rv = CheckNotNull(session, user_id && data); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckUserName(session, user_id); rv != 0) return scope.Exit(rv);
  // The record carries the token's seed: like a password, it travels over TLS only.
  if (int32_t rv = CheckEncryptedSession(session); rv != 0) return scope.Exit(rv);
  // All checks are done by now; the helper sends what it is given.
  return scope.Exit(Mod_Oath_New_Auth_Sa(session, user_id, data, data_len));
}

// Removes the token association of a user. The type is only validated: both OATH types lead to the
// same request, whose body is just the name.
extern "C" DAPI int32_t DUnassignToken(HSESSIONCTX session, uint32_t param, const char *user_id) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p param=%u user_id=\"%s\"", static_cast<void *>(session), param,
                    LoggedUserId(session, user_id));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  // The old token type gets its own error code, so a caller can tell a withdrawn feature from a
  // mistaken value.
  if (param == AT_GO3_TOKEN) {
    QLOG_ERROR(session, "AT_GO3_TOKEN(DEPRECATED!).", D_DEPRECATED, nullptr);
    return scope.Exit(D_DEPRECATED);
  }
  if (param != AT_OATH_TOKEN && param != AT_OATH_TOKEN_TOTP) {
    QLOG_ERROR(session, "Invalid parameter.", D_INVALID_PARAM, "param=%u", param);
    return scope.Exit(D_INVALID_PARAM);
  }
  if (int32_t rv = CheckNotNull(session, user_id != nullptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckUserName(session, user_id); rv != 0) return scope.Exit(rv);
  Request req(Op::kRemoveAssociation);
  req.body.TextField(user_id, kUserField);
  // The body is also 17 bytes long, but that is a coincidence. If the name field ever changes
  // size, this word must stay as it is.
  req.SetLenWord(kOathAssociation);  // the kind of association, not the body size
  Reply reply;
  return scope.Exit(Call(session, req, &reply));
}

// Sends a key container and its optional pre-shared key to the HSM and collects the token records
// that come back. On success the caller receives one allocated block holding all records end to
// end, and their number.
extern "C" DAPI int32_t DOATHPskcTranslate(HSESSIONCTX session, const char *master_key, const uint8_t *psk,
                                           uint32_t psk_len, const uint8_t *psck, uint32_t psck_len,
                                           uint8_t **blob_list, uint32_t *blob_list_quantity, uint32_t param) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p master_key=\"%s\" psk_ptr=%p psk_len=%u psck_ptr=%p psck_len=%u blob_list_ptr=%p "
                    "blob_list_quantity_ptr=%p param=%u",
                    static_cast<void *>(session), Printable(master_key), static_cast<const void *>(psk), psk_len,
                    static_cast<const void *>(psck), psck_len, static_cast<void *>(blob_list),
                    static_cast<void *>(blob_list_quantity), param);
  if (!session) {
    QLOG_ERROR(session, "Invalid context.", D_INVALID_CONTEXT, nullptr);
    return scope.Exit(D_INVALID_CONTEXT);
  }
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  // The pre-shared key may be absent, but a null pointer is accepted only with a length of 0. The
  // container itself must not be empty.
  if (int32_t rv = CheckNotNull(session, master_key && psck && psck_len && blob_list && blob_list_quantity &&
                                             (psk || psk_len == 0));
      rv != 0) {
    return scope.Exit(rv);
  }
  *blob_list = nullptr;
  *blob_list_quantity = 0;
  // Both outputs have just been reset, so any failure from here on leaves a null list and a count
  // of 0. The name check also proves that a NUL exists, which the strlen below depends on.
  if (psk_len > kPskField || strnlen(master_key, kPskcKeyField) >= kPskcKeyField) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "psk_len=%u", psk_len);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  std::vector<uint8_t> body;
  // Reserving the final size up front means the later insert does not move the buffer. A move
  // would leave a copy of the pre-shared key in freed memory, out of reach of the wipe.
  body.reserve(kPskcKeyField + 1 + kPskField + psck_len);
  // Fixed part of the body: the key name in bytes 0 to 49, the key length in byte 50, the
  // pre-shared key in bytes 51 to 305. The container follows at 306. Zero filling terminates the
  // name and pads a short key.
  body.resize(kPskcKeyField + 1 + kPskField, 0);
  memcpy(body.data(), master_key, strlen(master_key));
  body[kPskcKeyField] = static_cast<uint8_t>(psk_len);
  // Skipped for an absent key, where psk may be null.
  if (psk_len) memcpy(body.data() + kPskcKeyField + 1, psk, psk_len);
  body.insert(body.end(), psck, psck + psck_len);

  // Payloads are joined in the order they arrive. Only the total is tested against the record
  // size, so a payload need not end on a record boundary.
  std::vector<uint8_t> records;
  int32_t rv = ListRequest(session, Op::kOathPskc, body.data(), static_cast<uint32_t>(body.size()),
                           [&](const uint8_t *payload, uint32_t size) {
                             records.insert(records.end(), payload, payload + size);
                             return 0;
                           });
  // The body contains the pre-shared key, so it is cleared as soon as the request is over,
  // whatever the result.
  Wipe(body.data(), body.size());
  // A remainder means that a record is incomplete, and the whole answer is refused, not just its
  // tail.
  if (rv == 0 && records.size() % OATH_PSKC_RECORD_LEN != 0) {
    rv = D_INVALID_RESPONSE;
    QLOG_ERROR(session, "Invalid response from server.", rv, "total_len=%zu", records.size());
  }
  // An answer without records is a success: the list stays null and the count 0, and nothing is
  // allocated.
  if (rv == 0 && !records.empty()) {
    // The block has to outlive the local vector, so the records are copied into memory from
    // MemAlloc, which passes to the caller. The outputs are set only once the copy is complete.
    auto *block = static_cast<uint8_t *>(MemAlloc(records.size()));
    if (!block) {
      rv = D_MEMORY_ALLOC;
      QLOG_ERROR(session, "Can't allocate memory.", rv, "requested_size=%zu", records.size());
    } else {
      memcpy(block, records.data(), records.size());
      *blob_list = block;
      *blob_list_quantity = static_cast<uint32_t>(records.size() / OATH_PSKC_RECORD_LEN);
    }
  }
  Wipe(records.data(), records.size());
  return scope.Exit(rv);
}

// ----- the withdrawn HOTP interface

namespace {

// The export passes its own __func__, since used in here that would name this helper in the log.
int32_t Withdrawn(const char *func) {
  LogWithSession(kLogError, func, __FILE_NAME__, __LINE__, "DEPRECATED!", nullptr, kPosMiddle, D_DEPRECATED, true,
                 nullptr);
  return D_DEPRECATED;
}

}  // namespace

// These exports keep their names so that programs linked against them still load. The arguments
// are unnamed pointers that are never read, the session included, and each call logs an error and
// returns D_DEPRECATED.
extern "C" DAPI int32_t DGenerateHOTPTokenEx(void *, void *, void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DGenerateHOTPToken(void *, void *, void *, void *, void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DAuthenticateHOTPToken(void *, void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DExtractDPXInfo(void *, void *, void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DGenerateFixedHOTP(void *, void *, void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DCheckFixedHOTP(void *, void *, void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DGetHOTPProperty(void *, void *, void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DImportHOTPMaterial(void *, void *, void *, void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DGenerateHOTPCHAP(void *, void *, void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DCheckHOTPResponse(void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DSetHOTPProperty(void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DCheckHOTPCounterResponse(void *, void *) { return Withdrawn(__func__); }
extern "C" DAPI int32_t DDestroyHOTPCHAP(void *) { return Withdrawn(__func__); }
