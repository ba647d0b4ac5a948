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

// A zero-byte request is raised to one byte, because malloc(0) may return null and the caller
// would then take an empty buffer for a failed allocation. Null from here means the memory could
// not be had.
void *MemAlloc(size_t size) { return malloc(size == 0 ? 1 : size); }

void Wipe(void *ptr, size_t len) {
  if (!ptr || !len) return;
  memset(ptr, 0, len);
  // The empty asm takes the pointer and clobbers memory, so the compiler has to assume the zeros
  // are read and cannot drop the memset as a dead store.
  __asm__ __volatile__("" : : "r"(ptr) : "memory");
}

void FillReleased(void *ptr) {
  if (!ptr) return;
  // The fill covers the whole block, which can be larger than the size asked for. That needs ptr
  // to be the start of a live malloc block; a stack or interior pointer would break the lookup.
  size_t size = malloc_usable_size(ptr);
  memset(ptr, 0xFF, size);
  __asm__ __volatile__("" : : "r"(ptr) : "memory");
}

void SecureFree(void *ptr) {
  if (!ptr) return;
  FillReleased(ptr);
  free(ptr);
}

// With a null out the call only reports the size and succeeds. A short buffer gets D_MORE_DATA
// with nothing copied: for size 20 and *out_len 16, *out_len becomes 20 and the caller can retry.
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
  // An empty result may come with a null src, which memcpy must not be given even for zero bytes.
  if (size) memcpy(out, src, size);
  *out_len = size;
  return D_SUCCESS;
}

ExportScope::ExportScope(const char *func, const char *file, int line, const SESSION_CTX *session, const char *fmt,
                         ...)
    : func_(func), file_(file), line_(line), session_(session) {
  if (!LogEnabled(kLogDebug)) return;
  va_list args;
  va_start(args, fmt);
  LogVaList(kLogDebug, func, nullptr, session ? session->login.cid : nullptr, kPosEntry, "", "", fmt, args);
  va_end(args);
}

ExportScope::~ExportScope() {
  if (!LogEnabled(kLogDebug)) return;
  // Stored fields are passed through "%s", so a percent sign inside them is not read as a
  // conversion.
  LogWithSession(kLogDebug, func_, file_, line_, nullptr, session_, kPosExit, rv_, true,
                 exit_fields_.empty() ? nullptr : "%s", exit_fields_.c_str());
}

void ExportScope::ExitFields(const char *fmt, ...) {
  if (!LogEnabled(kLogDebug)) return;
  // Text beyond 511 characters is cut, and a later call replaces the fields of an earlier one.
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  exit_fields_ = buf;
}

int32_t CheckSession(const SESSION_CTX *session) {
  if (session) return D_SUCCESS;
  QLOG_ERROR(nullptr, "Invalid session context.", D_INVALID_CONTEXT, nullptr);
  return D_INVALID_CONTEXT;
}

// The null check comes first because state is read next. An open session is still refused while
// in_stream is set.
int32_t CheckSessionState(const SESSION_CTX *session) {
  if (int32_t rv = CheckSession(session); rv != 0) return rv;
  if (session->state == kSessionOpen && !session->in_stream) return D_SUCCESS;
  QLOG_ERROR(session, "Invalid session state.", D_INVALID_STATE, "state=%d", session->state);
  return D_INVALID_STATE;
}

int32_t CheckEncryptedSession(const SESSION_CTX *session) {
  if (int32_t rv = CheckSession(session); rv != 0) return rv;
  if (session->transport.tls) return D_SUCCESS;
  QLOG_ERROR(session, "This command requires encrypted connection.", D_INVALID_CLEAR_OP, nullptr);
  return D_INVALID_CLEAR_OP;
}

int32_t CheckKey(const KEY_CTX *key) {
  if (key) return D_SUCCESS;
  QLOG_ERROR(nullptr, "Invalid key. Cannot be NULL.", D_INVALID_KEY, nullptr);
  return D_INVALID_KEY;
}

int32_t CheckNotNull(const SESSION_CTX *session, bool all_present) {
  if (all_present) return D_SUCCESS;
  QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
  return D_INVALID_PARAM;
}

int32_t CheckCallback(const SESSION_CTX *session, bool present, const char *message) {
  if (present) return D_SUCCESS;
  QLOG_ERROR(session, message, D_INVALID_CALLBACK, nullptr);
  return D_INVALID_CALLBACK;
}

int32_t ParseIntSetting(const char *text) {
  if (!text) return 0;
  errno = 0;
  // strtoll stops at the first character that is not a digit, so "12abc" gives 12 and "abc" gives
  // 0. The wider type lets 5000000000 be seen as too large and clamped to INT32_MAX.
  long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void FormatShortText(char *field, size_t n, const char *fmt, ...) {
  // The zeroed buffer pads the field after the text. Text is cut at 31 characters, at most 32
  // bytes of the field are written, and the field ends in a zero only if the text is shorter than
  // n.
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
