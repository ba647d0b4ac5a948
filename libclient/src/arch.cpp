// Library start and end: the settings table, the reference count, the TLS client context.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cache/cache.h"
#include "export_helpers.h"
#include "qelvo/version.h"
#include "lifecycle.h"
#include "log.h"
#include "settings.h"

namespace qelvo {
namespace {

// Starts and stops the library for the whole process, counting the calls so that only the first
// start and the last stop do the work. A start reads the environment through a table of settings,
// corrects and publishes them, opens the log, then builds the TLS client context and starts
// service discovery and load balancing. A stop releases the session cache, the context, load
// balancing, the log and discovery. Both run under one lock, so a second caller waits until the
// first has finished.
constexpr const char *kLibraryVersion = QELVO_VERSION_TEXT;  // qelvo/version.h
// OpenSSL applies this list to TLS 1.2 and below; TLS 1.3 suites are configured by a separate call
// and are not affected by it.
constexpr const char *kCipherList =
    "AES128-SHA:AES128-SHA256:AES256-SHA256:ECDH-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:"
    "ECDH-ECDSA-AES128-SHA";
// Limit in bytes for the whole joined path, file name included, not just for the directory.
constexpr size_t kMaxLogDebugPath = 1023;

enum class RowType { kText = 1, kInteger = 2, kSeconds = 3 };

// One setting: its variable names, default and destination. The type selects which default and
// which member pointer are used; the matching pointer must be set, since ReadRow writes through it
// unchecked, and the other two stay null.
struct SettingRow {
  const char *legacy_name;  // may be null
  const char *name;
  const char *label;
  RowType type;
  const char *default_text;
  double default_seconds;
  int default_int;
  std::string Settings::*text_target;
  int Settings::*int_target;
  double Settings::*seconds_target;
};

// Read in this order; the current name always wins over the legacy one.
const SettingRow kRows[] = {
    {"KORVAL_LOG_PATH", "HSM_LOG_PATH", "log_path", RowType::kText, "./qelvolib.log", 0, 0, &Settings::log_path,
     nullptr, nullptr},
    {"KORVAL_LOG_LEVEL", "HSM_LOG_LEVEL", "log_level", RowType::kInteger, nullptr, 0, 1000, nullptr,
     &Settings::log_level, nullptr},
    {"KORVAL_LOG_FLUSH", "HSM_LOG_FLUSH", "log_flush", RowType::kInteger, nullptr, 0, 0, nullptr,
     &Settings::log_flush, nullptr},
    {"KORVAL_LOAD_BALANCE_LIST", "HSM_LOAD_BALANCE_LIST", "load_balance_list", RowType::kText, "", 0, 0,
     &Settings::load_balance_list, nullptr, nullptr},
    {"KORVAL_DISABLE_SESSION_CACHE", "HSM_DISABLE_SESSION_CACHE", "disable_session_cache", RowType::kInteger,
     nullptr, 0, 0, nullptr, &Settings::disable_session_cache, nullptr},
    {"KORVAL_MAX_SOCKET_RETRIES", "HSM_MAX_SOCKET_RETRIES", "max_socket_retries", RowType::kInteger, nullptr, 0,
     3, nullptr, &Settings::max_socket_retries, nullptr},
    {"KORVAL_MAX_CONNECT_RETRIES", "HSM_MAX_CONNECT_RETRIES", "max_connect_retries", RowType::kInteger, nullptr,
     0, 3, nullptr, &Settings::max_connect_retries, nullptr},
    {"KORVAL_SEND_TIMEOUT", "HSM_SEND_TIMEOUT", "send_timeout", RowType::kInteger, nullptr, 0, 0, nullptr,
     &Settings::send_timeout_ms, nullptr},
    {"KORVAL_RECV_TIMEOUT", "HSM_RECV_TIMEOUT", "receive_timeout", RowType::kInteger, nullptr, 0, 0, nullptr,
     &Settings::recv_timeout_ms, nullptr},
    {"KORVAL_ENABLE_NAGGLE", "HSM_ENABLE_NAGGLE", "enable_naggle", RowType::kInteger, nullptr, 0, 0, nullptr,
     &Settings::enable_nagle, nullptr},
    {"KORVAL_BALANCE_SUSPEND_TIME", "HSM_BALANCE_SUSPEND_TIME", "load_balance_suspend_time", RowType::kSeconds,
     nullptr, 120, 0, nullptr, nullptr, &Settings::balance_suspend_time_s},
    {nullptr, "HSM_LB_FILE_REFRESH_INTERVAL", "load_balance_file_refresh_interval", RowType::kSeconds, nullptr, 0,
     0, nullptr, nullptr, &Settings::lb_file_refresh_interval_s},
    {nullptr, "HSM_DISABLE_LEGACY_OPERATIONS", "disable_legacy_operations", RowType::kInteger, nullptr, 0, 0,
     nullptr, &Settings::disable_legacy_operations, nullptr},
    {nullptr, "HSM_LOG_DEBUG", "log_debug", RowType::kText, "", 0, 0, &Settings::log_debug, nullptr, nullptr},
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);
// Makes a change in the number of rows a deliberate one.
static_assert(kRowCount == 14);

// The HSM trust file is read the same way; it has no legacy twin.
const SettingRow kTrustRow = {nullptr, "HSM_TLS_TRUST_FILE", "tls_trust_file", RowType::kText, "", 0, 0,
                              &Settings::tls_trust_file, nullptr, nullptr};

struct RowResult {
  std::string text;
  int source = 0;  // 0 none, 1 legacy only, 2 current only, 3 both
};

// Where each setting came from, for the log lines of the first DInitialize.
struct Process {
  // Slots 0 to 13 follow kRows; the extra slot, 14, belongs to the trust file row.
  RowResult results[kRowCount + 1];
};

Process &P() {
  // Held by pointer so that no destructor runs at process exit.
  static Process *p = new Process();  // lives as long as the process
  return *p;
}

// Reads the legacy variable first and lets the current one overwrite it, then stores the value or
// the default in the row's target. A variable set to an empty text counts as found, so the default
// is not used for it. With both names set, source goes from 1 to 3.
RowResult ReadRow(const SettingRow &row, Settings &s) {
  RowResult r;
  bool found = false;
  if (row.legacy_name) {
    if (const char *v = getenv(row.legacy_name)) {
      r.text = v;
      r.source = 1;
      found = true;
    }
  }
  if (const char *v = getenv(row.name)) {
    r.text = v;
    r.source = found ? 3 : 2;
    found = true;
  }
  switch (row.type) {
    case RowType::kText:
      s.*row.text_target = found ? r.text : std::string(row.default_text ? row.default_text : "");
      break;
    case RowType::kInteger:
      s.*row.int_target = found ? ParseIntSetting(r.text.c_str()) : row.default_int;
      break;
    case RowType::kSeconds:
      // Parsed as an integer, so fractions of a second cannot be asked for.
      s.*row.seconds_target = found ? static_cast<double>(ParseIntSetting(r.text.c_str())) : row.default_seconds;
      break;
  }
  return r;
}

// Logs the value in effect, not the text read: a max_socket_retries of 20 has been corrected by
// now and shows as 3. The source picks the message, and the legacy name is printed only for source
// 1, where it cannot be null.
void LogRow(const SettingRow &row, const RowResult &r, const Settings &s) {
  static const char *const kMessages[] = {
      "Environment variable not defined. Using default value.",
      "KORVAL environment variables are deprecated. Please use HSM ones.",
      nullptr,
      "KORVAL and HSM environtment variables defined. Using HSM variable.",
  };
  const char *msg = kMessages[r.source];
  const char *env_name = (r.source == 1) ? row.legacy_name : row.name;
  auto log = [&](const char *fmt, auto value) {
    LogWithSession(kLogDebug, "LogLibEnvVarInfo", __FILE_NAME__, __LINE__, msg, nullptr, kPosMiddle, 0, false,
                   fmt, row.label, value, env_name);
  };
  switch (row.type) {
    case RowType::kText:
      log("%s=\"%s\" env_name=\"%s\"", (s.*row.text_target).c_str());
      break;
    case RowType::kInteger:
      log("%s=%d env_name=\"%s\"", s.*row.int_target);
      break;
    case RowType::kSeconds:
      log("%s=%f env_name=\"%s\"", s.*row.seconds_target);
      break;
  }
}

std::string ProcessPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "NULL";
  // readlink adds no terminating NUL, so the length it returned sets the end of the string.
  return std::string(buf, static_cast<size_t>(n));
}

std::string OpenSslErrorText() {
  // Takes the oldest error off this thread's OpenSSL queue; 0 means the queue was empty and the
  // text stays "unknown".
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown";
  if (e) ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

}  // namespace

}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DInitialize(uint32_t reserved) {
  Process &p = P();
  std::lock_guard<std::mutex> init(InitLock());
  // Later calls only add to the count: changes to the environment are not seen until the count has
  // returned to 0 and a new start reads them.
  if (InitCount().fetch_add(1) + 1 > 1) return D_SUCCESS;

  Settings s;
  for (size_t i = 0; i < kRowCount; ++i) p.results[i] = ReadRow(kRows[i], s);
  p.results[kRowCount] = ReadRow(kTrustRow, s);
  // 0 to 16 is accepted, 0 included; a value outside, such as 17 or -1, falls back to 3 rather
  // than to the nearest limit.
  if (s.max_socket_retries < 0 || s.max_socket_retries > 16) s.max_socket_retries = 3;
  if (s.max_connect_retries < 0 || s.max_connect_retries > 16) s.max_connect_retries = 3;
  // Replaces the level, flush and path read above, so it must come after the rows are read and
  // before the settings are published.
  if (!s.log_debug.empty()) {
    s.log_level = 3;
    s.log_flush = 1;
    s.log_path = s.log_debug + "/qelvolib.log";
    if (s.log_path.size() > kMaxLogDebugPath) s.log_path.resize(kMaxLogDebugPath);
  }
  SetSettings(s);

  ConfigureLog(s.log_path.c_str(), s.log_level, s.log_flush != 0);
  LogWithSession(kLogDebug, "DInitialize", __FILE_NAME__, __LINE__, nullptr, nullptr, kPosMiddle, 0, false,
                 "library_version=%s", kLibraryVersion);
  LogWithSession(kLogDebug, "DInitialize", __FILE_NAME__, __LINE__, nullptr, nullptr, kPosMiddle, 0, false,
                 "process_path=\"%s\" process_id=%u", ProcessPath().c_str(), static_cast<unsigned>(getpid()));
  // The entry line waits for the log's settings, read just above.
  ExportScope scope(QLOG_SITE, nullptr, "reserved=%u", reserved);
  for (size_t i = 0; i < kRowCount; ++i) LogRow(kRows[i], p.results[i], s);
  LogRow(kTrustRow, p.results[kRowCount], s);

  srand(static_cast<unsigned>(time(nullptr)));

  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    std::string err = OpenSslErrorText();
    QLOG_ERROR(nullptr, "Error in SSL_CTX_new.", D_SSL_CTX_NEW_FAILED, "ssl_err=\"%s\"", err.c_str());
    // Takes back this call's count, so that the next DInitialize tries the whole start again
    // instead of returning success early.
    InitCount().fetch_sub(1);
    return scope.Exit(D_SSL_CTX_NEW_FAILED);
  }
  QLOG_DEBUG(nullptr, "OSSL default contexts initialized successfully.", nullptr);
  // Record buffers are given back whenever they are empty: a session holds its 34 KiB of them only
  // while records are in them, and those freed in the handshake serve the next session.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_cipher_list(ctx, kCipherList);
  // The context now belongs to the library state, and the last DFinalize frees it.
  SetTlsContext(ctx);
  QLOG_DEBUG(nullptr, "OSSL default contexts configured successfully.", nullptr);

  // Failure here is only logged; the start goes on without SLP.
  if (SlpOpen())
    QLOG_DEBUG(nullptr, "SLP opened successfully.", nullptr);
  else
    QLOG_DEBUG(nullptr, "Failed to open SLP.", nullptr);
  QLOG_DEBUG(nullptr, "SSL initialized", nullptr);

  if (!s.load_balance_list.empty()) LoadBalanceStart(s.load_balance_list);

  return scope.Exit(D_SUCCESS);
}

// No exit line: the last DFinalize closes the log, and a line written after that would open it again.
extern "C" DAPI int32_t DFinalize(void) {
  LogWithSession(kLogDebug, "DFinalize", __FILE_NAME__, __LINE__, "Releasing library.", nullptr, kPosEntry, 0,
                 false, nullptr);
  std::lock_guard<std::mutex> init(InitLock());
  // The count after this call: following two starts, the first stop gives 1 and releases nothing,
  // the second gives 0.
  int32_t count = InitCount().fetch_sub(1) - 1;
  if (count == 0) {
    QLOG_DEBUG(nullptr, "Releasing session cache.", nullptr);
    CacheReleaseAll();
    QLOG_DEBUG(nullptr, "Releasing SSL context.", nullptr);
    // Drops the library's own reference; OpenSSL keeps the context alive while SSL objects made
    // from it remain.
    SSL_CTX_free(GetTlsContext());
    SetTlsContext(nullptr);
    QLOG_DEBUG(nullptr, "Releasing crypto context.", nullptr);
    QLOG_DEBUG(nullptr, "Stopping load balancing system.", nullptr);
    LoadBalanceStop();  // takes the cache lock
    QLOG_DEBUG(nullptr, "Close log.", nullptr);
    CloseLog();
    SlpClose();
  } else if (count < 0) {
    // A stop without a matching start is undone, so that the next DInitialize counts from 0 and
    // does the full start.
    InitCount().fetch_add(1);
  }
  return D_SUCCESS;
}
