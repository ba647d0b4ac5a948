// The firmware-version gate over the HSM's information text.
#include "alg/firmware.h"

#include <cstring>

#include "conn/framing.h"
#include "log.h"
#include "export_helpers.h"

namespace qelvo {

namespace {
constexpr uint32_t kInfoTextSize = 2048;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

uint64_t ParseVersionNumber(const char *text) {
  if (text == nullptr) return 0;
  uint64_t result = 0;
  uint64_t scale = 1;  // 10^k
  unsigned k = 0;
  size_t n = strlen(text);
  while (n > 0) {
    char c = text[--n];
    if (c >= '0' && c <= '9') {
      if (k <= 18) {
        result += static_cast<uint64_t>(c - '0') * scale;
        ++k;
        if (k <= 18) scale *= 10;
      }
    } else if (k % 3 != 0) {
      while (k % 3 != 0) {
        ++k;
        if (k <= 18) scale *= 10;
      }
    }
  }
  return result;
}

int CompareVersionNumbers(uint64_t a, uint64_t b) {
  if (a == b) return 0;
  return b > a ? 1 : -1;
}

uint64_t ParseHsmInfoFirmwareVersion(const char *text, size_t len) {
  static const char kPrefix[] = "Core Crypto Engine ";
  if (text == nullptr) return 0;
  char word[256];
  size_t pos = 0;
  size_t w = 0;
  for (const char *p = kPrefix; *p != '\0'; ++p) {
    if (*p == ' ') {
      while (pos < len && text[pos] != '\0' && IsBlank(text[pos])) ++pos;
    } else {
      if (pos >= len || text[pos] != *p) return 0;
      ++pos;
    }
  }
  while (pos < len && text[pos] != '\0' && !IsBlank(text[pos]) && w < sizeof(word) - 1) word[w++] = text[pos++];
  word[w] = '\0';
  if (char *dash = strchr(word, '-'); dash != nullptr) *dash = '\0';
  return ParseVersionNumber(word);
}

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
