// DSetLogParam and DGetLogParam: the log settings as the process environment holds them.
#include <cstdlib>
#include <cstring>
#include <string>

#include "export_helpers.h"
#include "log.h"

using namespace qelvo;

namespace {

// Keeps the log path and level in the process environment and reads them back from there.
// DSetLogParam writes through PutEnv and DGetLogParam asks getenv, so the two exports share no
// other state. Neither calls ConfigureLog itself.
constexpr size_t kMaxSettingText = 256;  // "NAME=value" with its NUL
constexpr const char *kDefaultLogPath = "./qelvolib.log";

// The limit counts the name, the equals sign, the value and the NUL: HSM_LOG_PATH has 12
// characters, which leaves 256 - 14 = 242 for the path. An existing value is replaced, and setenv
// copies the text, so a temporary string may be passed.
int32_t PutEnv(const SESSION_CTX *session, const char *name, const std::string &value) {
  if (strlen(name) + 1 + value.size() + 1 > kMaxSettingText || setenv(name, value.c_str(), 1) != 0) {
    QLOG_ERROR(session, "Can't set environment variable.", D_PUT_ENV_VAR_FAILED, nullptr);
    return D_PUT_ENV_VAR_FAILED;
  }
  return D_SUCCESS;
}

}  // namespace

extern "C" DAPI int32_t DSetLogParam(HSESSIONCTX session, uint32_t param, const void *data,
                                     uint32_t data_len, uint32_t flags) {
  if (!data) return D_INVALID_PARAM;  // refused before any log line: the call names no setting
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p param=%u data_len=%u flags=%u", static_cast<void *>(session),
                    param, data_len, flags);
  int32_t rv = D_SUCCESS;
  switch (param) {
    case LP_LOG_PATH:
      QLOG_DEBUG(session, "Param: LP_LOG_PATH", nullptr);
      rv = PutEnv(session, "HSM_LOG_PATH", static_cast<const char *>(data));
      break;
    case LP_LOG_LEVEL: {
      QLOG_DEBUG(session, "Param: LP_LOG_LEVEL", nullptr);
      if (data_len != sizeof(int32_t)) {
        rv = D_INVALID_DATA_LENGTH;
        QLOG_ERROR(session, "Invalid data length.", rv, nullptr);
        break;
      }
      int32_t level;
      // Copied rather than read through a cast pointer, as the caller's buffer need not be aligned
      // for an int32_t.
      memcpy(&level, data, sizeof(level));
      rv = PutEnv(session, "HSM_LOG_LEVEL", std::to_string(level));
      break;
    }
    default:
      rv = D_INVALID_PARAM;
      QLOG_ERROR(session, "Invalid parameter.", rv, nullptr);
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DGetLogParam(HSESSIONCTX session, uint32_t param, void *data, uint32_t *data_len,
                                     uint32_t flags) {
  if (!data_len) return D_INVALID_PARAM;  // refused before any log line, as DSetLogParam
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p param=%u data_len=%u flags=%u", static_cast<void *>(session),
                    param, *data_len, flags);
  int32_t rv = D_SUCCESS;
  switch (param) {
    case LP_LOG_PATH: {
      const char *path = getenv("HSM_LOG_PATH");
      if (!path) path = kDefaultLogPath;
      // The length includes the NUL: the default path has 14 characters and is delivered as 15
      // bytes.
      rv = CopyOut(session, path, static_cast<uint32_t>(strlen(path) + 1), data, data_len);
      break;
    }
    case LP_LOG_LEVEL: {
      const char *text = getenv("HSM_LOG_LEVEL");
      // An unset variable reads as 0, the same number as kLogError.
      int32_t level = text ? ParseIntSetting(text) : 0;
      rv = CopyOut(session, &level, sizeof(level), data, data_len);
      break;
    }
    default:
      rv = D_INVALID_PARAM;
      QLOG_ERROR(session, "Invalid parameter.", rv, nullptr);
  }
  return scope.Exit(rv);
}
