// The library log: one call, LogWithSession, used by every function of the library.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "alg/alg_names.h"
#include "qelvolib.h"

namespace qelvo {

enum LogLevel : int { kLogError = 0, kLogDebug = 3, kLogOff = 1000 };
enum LogPos : int { kPosEntry = 1, kPosMiddle = 2, kPosExit = 3 };

// The configured level (kLogOff when nothing is written); set by ConfigureLog.
extern std::atomic<int> g_log_level;

// True when a line of `level` would be written: one load, inlined, as every export asks it several
// times whether or not anything is logged.
inline bool LogEnabled(int level) {
  const int configured = g_log_level.load(std::memory_order_relaxed);
  return configured != kLogOff && level <= configured;
}

// Writes one line. `msg` and every other text except `fmt` are written literally; only `fmt` is
// expanded with the arguments. `session` may be null.
void LogWithSession(int level, const char *func, const char *file, int line, const char *msg,
                    const SESSION_CTX *session, int pos, int32_t rv, bool print_rv, const char *fmt,
                    ...) __attribute__((format(printf, 10, 11)));

// The line writer beneath LogWithSession (also used by the start-up lines).
void LogVaList(int level, const char *func, const char *msg, const char *cid, int pos,
               const char *result_field, const char *context_field, const char *fmt, va_list args);

// The user field of log lines: the user name, or for an access-token login a fixed mark: the token's
// first 16 bytes are half of a credential, and no byte of it is logged. `out` holds 33 bytes.
inline constexpr const char *kTokenUserMark = "(access token)";
void LogUserText(const char user[16], bool token, char out[2 * 16 + 1]);
// A user id as an entry line shows it: the mark when it is the user field of the session's access token
// (what a caller logged in with a token passes for its own user), else the text ("NULL" for none).
const char *LoggedUserId(const SESSION_CTX *session, const char *user_id);

// Settings handed over by DInitialize; CloseLog is called by the last DFinalize.
void ConfigureLog(const char *path, int level, bool flush);
void CloseLog();

// The file name actually written: the configured path with "_<pid>" before the extension of its
// last component.
std::string LogFileNameFor(const char *path, unsigned pid);

// Name look-ups for log fields: copy the algorithm's name into `buf` (or leave it unchanged when a
// line of `level` would not be written) and return `buf`.
char *HashAlgName(int32_t alg_id, char *buf, int level);
char *KeyAlgName(int32_t alg_id, char *buf, int level);

}  // namespace qelvo

// Convenience forms; `session` may be nullptr.
// The debug forms evaluate their arguments only when the line is written (they have no side effects).
#define QLOG_ENTRY(session, ...)                                                                          \
  (::qelvo::LogEnabled(::qelvo::kLogDebug)                                                                \
       ? ::qelvo::LogWithSession(::qelvo::kLogDebug, __func__, __FILE_NAME__, __LINE__, nullptr, session, \
                                 ::qelvo::kPosEntry, 0, false, __VA_ARGS__)                               \
       : (void)0)
#define QLOG_EXIT(session, rv)                                                                            \
  (::qelvo::LogEnabled(::qelvo::kLogDebug)                                                                \
       ? ::qelvo::LogWithSession(::qelvo::kLogDebug, __func__, __FILE_NAME__, __LINE__, nullptr, session, \
                                 ::qelvo::kPosExit, rv, true, nullptr)                                    \
       : (void)0)
#define QLOG_DEBUG(session, msg, ...)                                                                 \
  (::qelvo::LogEnabled(::qelvo::kLogDebug)                                                            \
       ? ::qelvo::LogWithSession(::qelvo::kLogDebug, __func__, __FILE_NAME__, __LINE__, msg, session, \
                                 ::qelvo::kPosMiddle, 0, false, __VA_ARGS__)                          \
       : (void)0)
#define QLOG_ERROR(session, msg, rv, ...) \
  ::qelvo::LogWithSession(::qelvo::kLogError, __func__, __FILE_NAME__, __LINE__, msg, session, \
                          ::qelvo::kPosMiddle, rv, true, __VA_ARGS__)
