// Notify-data exchanges and the HSM's log stream.
#include <cstring>

#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// The length is checked before anything is sent, so an oversized body fails without touching the
// connection. The length goes out twice: as the header's length word and as the byte count of the
// body.
int32_t SendNotify(SESSION_CTX *session, const void *data, uint32_t len) {
  if (len > kMaxNotifyBody) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_len=%u max_data_len=%u", len,
               kMaxNotifyBody);
    return D_INVALID_DATA_LENGTH;
  }
  int32_t rv = SendPacket(session, kIdNotify, static_cast<int32_t>(len), data, len);
  if (rv != 0) QLOG_ERROR(session, "Can't send data.", rv, nullptr);
  return rv;
}

}  // namespace

// One request, one reply. On D_MORE_DATA the reply has already been read and wiped, so a retry
// with a larger buffer sends the data again.
int32_t SendRecvNotifyData(SESSION_CTX *session, const void *data, uint32_t len, void *out, uint32_t *out_len) {
  if (!out_len) return D_INVALID_PARAM;
  int32_t rv = SendNotify(session, data, len);
  if (rv != 0) return rv;
  uint8_t *block = nullptr;
  uint32_t size = 0;
  rv = RecvData(session, &block, &size, false);
  if (rv != 0) {
    QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
    return rv;
  }
  // The header is decoded into a copy, so its id can still be logged after the block is freed.
  PACKET_HEADER hdr = DecodeHeader(block);
  if (hdr.id != kIdNotify) {
    SecureFree(block);
    QLOG_ERROR(session, "Server notification error.", D_ERROR_NOTIFY, "server_header_id=%u",
               static_cast<uint32_t>(hdr.id));
    return D_ERROR_NOTIFY;
  }
  // The block holds the 8 header bytes before the payload: a size of 28 means 20 bytes of data.
  const uint32_t n = size - 8;
  // Read before *out_len is overwritten with the needed size. A null out counts as no room: an
  // empty reply still succeeds, anything longer returns D_MORE_DATA with the size.
  const uint32_t capacity = out ? *out_len : 0;
  *out_len = n;
  if (n > capacity) {
    SecureFree(block);
    QLOG_ERROR(session, "Buffer too small.", D_MORE_DATA, "data_len=%u expected_data_len=%u", capacity, n);
    return D_MORE_DATA;
  }
  if (n) memcpy(out, block + 8, n);
  SecureFree(block);
  return 0;
}

int32_t SendRecvNotifyDataInAlloc(SESSION_CTX *session, const void *data, uint32_t len, uint8_t **out,
                                  uint32_t *out_len, uint8_t **out2, uint32_t *out_len2) {
  if (!out || !out_len) return D_INVALID_PARAM;
  int32_t rv = SendNotify(session, data, len);
  if (rv != 0) return rv;
  uint8_t *block = nullptr;
  uint32_t total = 0;
  bool more = true;
  bool wrong_id = false;
  uint32_t bad_id = 0;
  while (more) {
    PACKET_HEADER hdr{};
    rv = RecvDataDecode(session, &hdr, &block, &total, &more);
    if (rv != 0) {
      QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
      return rv;
    }
    // Reading goes on after a wrong id, so that the remaining packets are not left to be taken for
    // a later reply; the first bad id is the one reported.
    if (hdr.id != kIdNotify && !wrong_id) {
      wrong_id = true;
      bad_id = static_cast<uint32_t>(hdr.id);
    }
  }
  if (wrong_id) {
    SecureFree(block);
    QLOG_ERROR(session, "Server notification error.", D_ERROR_NOTIFY, "server_header_id=%u", bad_id);
    return D_ERROR_NOTIFY;
  }
  *out = block;
  *out_len = total;
  // Both outputs name the same block, which must be freed only once.
  if (out2) *out2 = block;
  if (out_len2) *out_len2 = total;
  return 0;
}

// Runs until a receive fails or another kind of reply arrives, so it never returns 0. The sink
// gets 0 with a record and 1 with a message of this function.
int32_t ReceiveLog(SESSION_CTX *session, const LogRecordSink &sink) {
  for (;;) {
    uint8_t *block = nullptr;
    uint32_t size = 0;
    int32_t rv = RecvData(session, &block, &size, false);
    if (rv != 0) {
      sink("Can't receive server data.", 1);
      return rv;
    }
    PACKET_HEADER hdr = DecodeHeader(block);
    if (hdr.id != kIdLogRecord) {
      SecureFree(block);
      sink("Invalid server response.", 1);
      return D_INVALID_RESPONSE;
    }
    // The record's last byte becomes its terminator; a record of 0 bytes is an empty text.
    char empty[1] = {'\0'};
    char *text = empty;
    // With a size of 13 the payload is 5 bytes: block[12] is overwritten and 4 characters remain.
    if (size > 8) {
      text = reinterpret_cast<char *>(block + 8);
      block[size - 1] = '\0';
    }
    // The text is valid only during this call, as the block is freed right after.
    sink(text, 0);
    SecureFree(block);
  }
}

}  // namespace qelvo
