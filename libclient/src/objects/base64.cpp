// The base64 exports: bytes to text and back, for callers that show or type binary values (access
// tokens in the console). Failures are reported by a null result; the log line says why.
#include <cstring>
#include <limits>
#include <vector>

#include "export_helpers.h"
#include "log.h"
#include "objects/base64_codec.h"

using namespace qelvo;

extern "C" DAPI char *DByteArray2Base64(const uint8_t *bytes, uint32_t count, char *text, uint32_t *len,
                                        int32_t no_new_lines) {
  ExportScope scope(QLOG_SITE, nullptr, "bytes_ptr=%p count=%u text_ptr=%p len=%d no_new_lines=%d",
                    static_cast<const void *>(bytes), count, static_cast<void *>(text), len ? static_cast<int>(*len) : -1,
                    no_new_lines);
  int32_t rv = D_SUCCESS;
  char *result = nullptr;
  const size_t chars = base64::EncodedLength(count, no_new_lines == 0);
  if (bytes == nullptr || len == nullptr) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(nullptr, "Parameter cannot be NULL.", rv, nullptr);
  } else if (chars >= std::numeric_limits<uint32_t>::max()) {
    rv = D_INVALID_DATA_LENGTH;  // the text and its NUL would not fit a 32-bit length
    QLOG_ERROR(nullptr, "Invalid data length.", rv, "count=%u", count);
  } else if (text == nullptr || *len < chars + 1) {
    rv = D_MORE_DATA;
    QLOG_DEBUG(nullptr, "Buffer too small.", "len=%u needed_len=%zu", text ? *len : 0u, chars + 1);
    *len = static_cast<uint32_t>(chars + 1);
  } else {
    base64::Encode(bytes, count, no_new_lines == 0, text);
    text[chars] = '\0';
    *len = static_cast<uint32_t>(chars + 1);
    result = text;
  }
  scope.Exit(rv);
  return result;
}

extern "C" DAPI uint8_t *DBase642ByteArray(const char *text, uint32_t text_len, uint8_t *bytes, uint32_t *len) {
  ExportScope scope(QLOG_SITE, nullptr, "text_ptr=%p text_len=%u bytes_ptr=%p len=%d", static_cast<const void *>(text),
                    text_len, static_cast<void *>(bytes), len ? static_cast<int>(*len) : -1);
  int32_t rv = D_SUCCESS;
  uint8_t *result = nullptr;
  if (text == nullptr || len == nullptr || text_len <= 2) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(nullptr, "Invalid parameter.", rv, "text_len=%u", text_len);
  } else if (bytes == nullptr) {
    rv = D_MORE_DATA;
    *len = text_len;  // an upper bound of the decoded size
  } else {
    std::vector<uint8_t> decoded;
    if (!base64::Decode(text, text_len, &decoded)) {
      rv = D_BAD_DATA;
      QLOG_ERROR(nullptr, "Invalid base64 text.", rv, "text_len=%u", text_len);
    } else {
      // The caller's buffer takes at most *len bytes.
      const size_t n = decoded.size() < *len ? decoded.size() : *len;
      if (n == 0) {
        rv = D_BAD_DATA;
        QLOG_ERROR(nullptr, "Invalid base64 text.", rv, "text_len=%u", text_len);
      } else {
        memcpy(bytes, decoded.data(), n);
        *len = static_cast<uint32_t>(n);
        result = bytes;
      }
    }
    Wipe(decoded.data(), decoded.capacity());  // decoded tokens are credentials
  }
  scope.Exit(rv);
  return result;
}
