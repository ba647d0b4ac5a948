// The firmware-version gate over the HSM's information text.
#include "alg/firmware.h"

#include <cstring>

#include "conn/call.h"
#include "log.h"
#include "export_helpers.h"

namespace qelvo {

namespace {
constexpr uint32_t kInfoTextSize = 2048;
}  // namespace

// The information text is the keep-alive reply; later it may come through the HSM information export,
// which reads the same request.
int32_t GetHsmInfoText(SESSION_CTX *session, std::string *text) {
  if (int32_t rv = CheckSession(session); rv != 0) return rv;
  char buf[kInfoTextSize] = {};
  uint32_t len = sizeof(buf);
  int32_t rv = GetHCMInfo(session, buf, &len);
  if (rv != 0) return rv;
  if (text != nullptr) text->assign(buf, len > 0 ? len - 1 : 0);
  return 0;
}

bool IsHsmFirmwareAtLeast(SESSION_CTX *session, uint64_t minimum, int32_t *code) {
  QLOG_ENTRY(session, "session_ptr=%p minimum=%llu", static_cast<void *>(session),
             static_cast<unsigned long long>(minimum));
  std::string text;
  int32_t rv = GetHsmInfoText(session, &text);
  if (code != nullptr) *code = rv;
  if (rv != 0) {
    QLOG_ERROR(session, "Failed to get HSM information.", rv, nullptr);
    return false;
  }
  uint64_t version = ParseHsmInfoFirmwareVersion(text.data(), text.size());
  bool at_least = CompareVersionNumbers(minimum, version) >= 0;
  QLOG_DEBUG(session, nullptr, "version=%llu minimum=%llu at_least=%s", static_cast<unsigned long long>(version),
             static_cast<unsigned long long>(minimum), at_least ? "true" : "false");
  QLOG_EXIT(session, 0);
  return at_least;
}

}  // namespace qelvo
