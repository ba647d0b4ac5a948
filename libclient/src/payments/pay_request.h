// What the payment exports share: the field widths of their request records, the length checks that
// run before anything is sent, the masked PAN of their log lines and their output-buffer rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "conn/call.h"
#include "export_helpers.h"

namespace qelvo::pay {

inline constexpr size_t kNameField = 33;  // key names: at most 32 characters and a NUL
inline constexpr size_t kMaxName = 32;
inline constexpr size_t kPanField = 25;   // PANs: at most 24 characters and a NUL
inline constexpr size_t kMaxPan = 24;

// A PAN as the log shows it: the first six and the last four digits, the rest as '*' ("NULL" for null;
// PANs of fewer than 13 characters are masked whole). Cardholder data never reaches the log.
class MaskedPan {
 public:
  explicit MaskedPan(const char *pan);
  const char *c_str() const { return text_; }

 private:
  char text_[kPanField + 8];
};

// Length of a caller's text (0 for null), never reading past `limit` + 1 characters.
size_t TextLen(const char *text, size_t limit);

// D_INVALID_DATA_LENGTH, logged with `msg` and `fields` (a format of two %zu: the length and the
// maximum), when `text` is longer than `max`; otherwise 0.
int32_t CheckMaxLen(const SESSION_CTX *session, const char *text, size_t max, const char *msg, const char *fields);

// One row of an export's length checks: the caller's text, its longest length, and what the log says
// when it is longer (`msg`, and `fields` as for CheckMaxLen).
struct LengthRule {
  const char *text;
  size_t max;
  const char *msg;
  const char *fields;
};
// The rows in order: the first text longer than its limit gives D_INVALID_DATA_LENGTH (logged); else 0.
int32_t CheckLengths(const SESSION_CTX *session, std::span<const LengthRule> rules);

// The output-buffer rule of the payment exports: the length is always set to the payload's size; a null
// output only learns it (0); a shorter output gives D_MORE_DATA ("Output buffer too small.", `fields` a
// format of two %u: the caller's length and the size needed); otherwise the payload is copied.
int32_t CopyPayOut(const SESSION_CTX *session, const uint8_t *payload, uint32_t size, uint8_t *out,
                   uint32_t *out_len, const char *fields);

// A reply that does not have the size the request asks for: logged "Can't execute operation. Invalid
// size.", D_INVALID_RESPONSE.
int32_t InvalidSize(const SESSION_CTX *session, uint32_t size);

// Runs one payment request: sends it and receives the reply, logging "Can't execute operation." (or
// `fail_msg`) when that fails.
int32_t PayCall(SESSION_CTX *session, Request &req, Reply *reply, const char *fail_msg = "Can't execute operation.");

}  // namespace qelvo::pay
