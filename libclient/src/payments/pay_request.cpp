// Shared pieces of the payment exports (see pay_request.h).
#include "payments/pay_request.h"

#include <cstring>

#include "log.h"

namespace qelvo::pay {

// Masks card numbers for log lines, bounds the caller's texts before a request is built, runs the
// request and hands its payload back. An export uses these pieces in that order: length checks,
// PayCall, then a check of the reply's size or a copy by the output rule. A failure is logged
// where it is found and travels up as a return code. No state is kept between calls.
MaskedPan::MaskedPan(const char *pan) {
  if (pan == nullptr) {
    strcpy(text_, "NULL");
    return;
  }
  const size_t n = strnlen(pan, sizeof(text_) - 1);
  // Of 16 characters, 0 to 5 and 12 to 15 stay and the six between become '*'. Testing n >= 13
  // first also keeps the unsigned n - 4 from wrapping on short input.
  for (size_t i = 0; i < n; ++i) text_[i] = (n >= 13 && (i < 6 || i >= n - 4)) ? pan[i] : '*';
  text_[n] = '\0';
}

// One character past the limit is enough to tell "too long": with a limit of 32, a text of 50
// counts as 33, and 33 is what the log then shows.
size_t TextLen(const char *text, size_t limit) { return text ? strnlen(text, limit + 1) : 0; }

int32_t CheckMaxLen(const SESSION_CTX *session, const char *text, size_t max, const char *msg, const char *fields) {
  const size_t len = TextLen(text, max);
  if (len <= max) return D_SUCCESS;
  QLOG_ERROR(session, msg, D_INVALID_DATA_LENGTH, fields, len, max);
  return D_INVALID_DATA_LENGTH;
}

int32_t CheckLengths(const SESSION_CTX *session, std::span<const LengthRule> rules) {
  for (const LengthRule &rule : rules) {
    if (int32_t rv = CheckMaxLen(session, rule.text, rule.max, rule.msg, rule.fields); rv != 0) return rv;
  }
  return 0;
}

int32_t CopyPayOut(const SESSION_CTX *session, const uint8_t *payload, uint32_t size, uint8_t *out,
                   uint32_t *out_len, const char *fields) {
  // The caller's capacity is saved first because the next line replaces it with the payload's
  // size.
  const uint32_t room = *out_len;
  *out_len = size;
  if (out == nullptr) return D_SUCCESS;
  if (room < size) {
    QLOG_ERROR(session, "Output buffer too small.", D_MORE_DATA, fields, room, size);
    return D_MORE_DATA;
  }
  if (size) memcpy(out, payload, size);
  return D_SUCCESS;
}

int32_t InvalidSize(const SESSION_CTX *session, uint32_t size) {
  QLOG_ERROR(session, "Can't execute operation. Invalid size.", D_INVALID_RESPONSE, "data_len=%u", size);
  return D_INVALID_RESPONSE;
}

int32_t PayCall(SESSION_CTX *session, Request &req, Reply *reply, const char *fail_msg) {
  req.fail_msg = fail_msg;
  int32_t rv = Call(session, req, reply);
  if (rv == D_SUCCESS) rv = CheckOkReply(session, *reply);
  return rv;
}

}  // namespace qelvo::pay
