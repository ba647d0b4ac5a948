// The library allocator, the deprecated exports and the small text routines shared by the exports.
#include <malloc.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export_helpers.h"
#include "session.h"

namespace qelvo {

void *MemAlloc(size_t size) { return malloc(size == 0 ? 1 : size); }

void Wipe(void *ptr, size_t len) {
  if (!ptr || !len) return;
  memset(ptr, 0, len);
  __asm__ __volatile__("" : : "r"(ptr) : "memory");
}

void FillReleased(void *ptr) {
  if (!ptr) return;
  size_t size = malloc_usable_size(ptr);
  memset(ptr, 0xFF, size);
  __asm__ __volatile__("" : : "r"(ptr) : "memory");
}

void SecureFree(void *ptr) {
  if (!ptr) return;
  FillReleased(ptr);
  free(ptr);
}

int32_t CopyOut(const SESSION_CTX *session, const void *src, uint32_t size, void *out, uint32_t *out_len) {
  if (!out_len) return D_INVALID_PARAM;
  if (!out) {
    *out_len = size;
    return D_SUCCESS;
  }
  if (*out_len < size) {
    *out_len = size;
    QLOG_ERROR(session, "Buffer too small.", D_MORE_DATA, nullptr);
    return D_MORE_DATA;
  }
  if (size) memcpy(out, src, size);
  *out_len = size;
  return D_SUCCESS;
}

int32_t CheckSessionHandle(const SESSION_CTX *session) {
  if (session) return D_SUCCESS;
  QLOG_ERROR(nullptr, "Invalid session. Cannot be NULL.", D_INVALID_CONTEXT, nullptr);
  return D_INVALID_CONTEXT;
}

int32_t CheckNotNull(const SESSION_CTX *session, bool all_present) {
  if (all_present) return D_SUCCESS;
  QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
  return D_INVALID_PARAM;
}

int32_t ParseIntSetting(const char *text) {
  if (!text) return 0;
  errno = 0;
  long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void BytesToHex(const uint8_t *bytes, size_t count, char *out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  out[2 * count] = '\0';
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool HexStringToBytes(const char *hex, uint8_t *out) {
  if (!hex) return false;
  size_t len = strlen(hex);
  if (len % 2 != 0) return false;
  for (size_t i = 0; i < len; i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

void FormatShortText(char *field, size_t n, const char *fmt, ...) {
  char buf[32] = {};
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  memcpy(field, buf, n > sizeof(buf) ? sizeof(buf) : n);
}

}  // namespace qelvo

extern "C" DAPI void *DAlloc(uint32_t size) { return qelvo::MemAlloc(size); }

extern "C" DAPI void DFree(void *ptr) { qelvo::SecureFree(ptr); }

extern "C" DAPI int32_t DGenBarCode(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  qelvo::LogWithSession(qelvo::kLogError, "DGenBarCode", __FILE_NAME__, __LINE__, "DEPRECATED!", nullptr,
                        qelvo::kPosMiddle, D_DEPRECATED, true, nullptr);
  return D_DEPRECATED;
}

extern "C" DAPI int32_t DGenerateHIP(uint32_t, uint32_t, uint32_t) {
  qelvo::LogWithSession(qelvo::kLogError, "DGenerateHIP", __FILE_NAME__, __LINE__, "DEPRECATED!", nullptr,
                        qelvo::kPosMiddle, D_DEPRECATED, true, nullptr);
  return D_DEPRECATED;
}
