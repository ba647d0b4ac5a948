// The small requests of the core that the operation exports reuse.
#include <cstring>

#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

constexpr int32_t kReqInfo = 1;
constexpr int32_t kProbeFlag = -2371;
constexpr int32_t kReqChangePwd = 18;
constexpr int32_t kReqUpdateMask = 23;
constexpr int32_t kReqChangeUserPwd = 37;
constexpr int32_t kReqStartLog = 500;
constexpr int32_t kReqSetDateTime = 511;

// Copies at most `max_chars` characters of `text` into a zero-filled field of `width` bytes.
void TextField(uint8_t *field, size_t width, const char *text, size_t max_chars) {
  memset(field, 0, width);
  memcpy(field, text, strnlen(text, max_chars));
}

// Sends {id, len_word} with `body` and reads the whole reply. On success *block holds the reply
// (header first); the caller frees it with SecureFree.
int32_t Exchange(SESSION_CTX *session, int32_t id, int32_t len_word, const void *body, uint32_t body_len,
                 uint8_t **block, uint32_t *size) {
  int32_t rv = SendPacket(session, id, len_word, body, body_len);
  if (rv != 0) {
    QLOG_ERROR(session, "Can't send data.", rv, nullptr);
    return rv;
  }
  rv = RecvData(session, block, size, false);
  if (rv != 0) QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
  return rv;
}

// Exchange with the reply discarded.
int32_t ExchangeDiscard(SESSION_CTX *session, int32_t id, int32_t len_word, const void *body, uint32_t body_len,
                        int32_t *reply_id = nullptr) {
  uint8_t *block = nullptr;
  uint32_t size = 0;
  int32_t rv = Exchange(session, id, len_word, body, body_len, &block, &size);
  if (rv == 0 && reply_id) *reply_id = DecodeHeader(block).id;
  SecureFree(block);
  return rv;
}

}  // namespace

int32_t GetHCMInfo(SESSION_CTX *session, char *buf, uint32_t *len) {
  QLOG_ENTRY(session, "session_ptr=%p buffer_ptr=%p buffer_len=%d", static_cast<void *>(session),
             static_cast<void *>(buf), len ? static_cast<int>(*len) : -1);
  if (!len || (!buf && *len)) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  QLOG_DEBUG(session, "Sending keep alive packet to receive HSM information.", nullptr);
  uint8_t *block = nullptr;
  uint32_t size = 0;
  int32_t rv = Exchange(session, kReqInfo, 0, nullptr, 0, &block, &size);
  if (rv == 0) {
    if (DecodeHeader(block).id != kIdOk) {
      rv = D_GET_INFO_ERROR;
      QLOG_ERROR(session, "Invalid response from server.", rv, "server_header_id=%u",
                 static_cast<uint32_t>(DecodeHeader(block).id));
    } else {
      // The text's last payload byte gives way to the terminator; room for at least the terminator.
      const uint32_t n = size - 8;
      const uint32_t needed = n ? n : 1;
      if (*len == 0) {
        *len = needed;
        rv = D_MORE_DATA;
        QLOG_ERROR(session, "Buffer too small.", rv, "data_len=0 expected_data_len=%u", needed);
      } else {
        const uint32_t m = *len < needed ? *len : needed;
        if (m > 1) memcpy(buf, block + 8, m - 1);
        buf[m - 1] = '\0';
        *len = m;
      }
    }
  }
  SecureFree(block);
  QLOG_EXIT(session, rv);
  return rv;
}

int32_t MinimalNotification(SESSION_CTX *session, int32_t flag) {
  QLOG_ENTRY(session, "session_ptr=%p flag=%d", static_cast<void *>(session), flag);
  if (flag != 0 && flag != kProbeFlag) {
    QLOG_ERROR(session, "Invalid flag value.", D_INVALID_PARAM, "flag=%d", flag);
    return D_INVALID_PARAM;
  }
  QLOG_DEBUG(session, "Sending probing request.", nullptr);
  int32_t rv = ExchangeDiscard(session, kReqInfo, flag, nullptr, 0);
  QLOG_EXIT(session, rv);
  return rv;
}

int32_t ChangePwd(SESSION_CTX *session, const char *new_password) {
  QLOG_ENTRY(session, "session_ptr=%p new_password=\"%s\"", static_cast<void *>(session),
             new_password ? "true" : "NULL");
  if (!new_password) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  uint8_t body[16];
  TextField(body, sizeof(body), new_password, 16);
  int32_t reply_id = 0;
  int32_t rv = ExchangeDiscard(session, kReqChangePwd, sizeof(body), body, sizeof(body), &reply_id);
  Wipe(body, sizeof(body));
  if (rv == 0 && reply_id != kIdOk) {
    rv = D_CHANGE_PWD_ERROR;
    QLOG_ERROR(session, "Invalid response from server.", rv, "server_header_id=%u", static_cast<uint32_t>(reply_id));
  }
  QLOG_EXIT(session, rv);
  return rv;
}

int32_t UpdateAuthMask(SESSION_CTX *session, const char *user, uint32_t mask) {
  QLOG_ENTRY(session, "session_ptr=%p user_name=\"%s\" mask=%u", static_cast<void *>(session), user ? user : "NULL",
             mask);
  if (!user) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  uint8_t body[21];
  TextField(body, 17, user, 16);
  PutLE32(body + 17, mask);
  int32_t rv = ExchangeDiscard(session, kReqUpdateMask, sizeof(body), body, sizeof(body));
  QLOG_EXIT(session, rv);
  return rv;
}

int32_t ChangeUsrPwd(SESSION_CTX *session, const char *user, const char *new_password) {
  QLOG_ENTRY(session, "session_ptr=%p user_name=\"%s\" new_password=\"%s\"", static_cast<void *>(session),
             user ? user : "NULL", new_password ? "true" : "NULL");
  if (!user || !new_password) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  uint8_t body[34];
  TextField(body, 17, user, 17);
  TextField(body + 17, 17, new_password, 17);
  int32_t rv = ExchangeDiscard(session, kReqChangeUserPwd, sizeof(body), body, sizeof(body));
  Wipe(body, sizeof(body));
  QLOG_EXIT(session, rv);
  return rv;
}

int32_t StartReceiveLog(SESSION_CTX *session) {
  QLOG_ENTRY(session, "session_ptr=%p", static_cast<void *>(session));
  int32_t reply_id = 0;
  int32_t rv = ExchangeDiscard(session, kReqStartLog, 0, nullptr, 0, &reply_id);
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

int32_t SetHsmDateTime(SESSION_CTX *session, const HsmDateTime *when) {
  QLOG_ENTRY(session, "session_ptr=%p date_ptr=%p", static_cast<void *>(session), static_cast<const void *>(when));
  if (!when) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  QLOG_DEBUG(session, "Setting date and time.", nullptr);
  uint8_t body[8];
  PutLE16(body, static_cast<uint16_t>(when->day));
  body[2] = static_cast<uint8_t>(when->month);
  PutLE16(body + 3, static_cast<uint16_t>(when->year));
  body[5] = static_cast<uint8_t>(when->hour);
  body[6] = static_cast<uint8_t>(when->minute);
  body[7] = static_cast<uint8_t>(when->second);
  int32_t rv = ExchangeDiscard(session, kReqSetDateTime, sizeof(body), body, sizeof(body));
  QLOG_EXIT(session, rv);
  return rv;
}

}  // namespace qelvo
