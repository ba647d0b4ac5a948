/*
 * Splits the connection test between two processes: RunCspCallTest tries the provider in the child
 * and writes its last error to standard error, and CspCallTestFailure turns that captured text
 * into the message for the user.
 */
#include "core/csp_call_test.h"

#include "capi/crypt_api.h"
#include "core/certificates_model.h"
#include "core/texts.h"
#include "qelvocsp/csp_log.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace kelagent {

namespace {
// Shared by writer and reader: the ten characters it yields are what CspCallTestFailure looks for.
constexpr const char *kLastErrorFormat = "0x%08X";
}  // namespace

int RunCspCallTest() {
  HCRYPTPROV prov = 0;
  if (CryptAcquireContextA(&prov, nullptr, kCspProviderName, PROV_RSA_FULL, 0)) {
    CryptReleaseContext(prov, 0);
    return 0;
  }
  std::fprintf(stderr, kLastErrorFormat, static_cast<unsigned>(GetLastError()));
  std::fputc('\n', stderr);
  return 1;
}

std::string CspCallTestFailure(const std::string &child_errors) {
  // The last line of the form the child writes: anything else there (the child's libraries may write too)
  // is passed over.
  std::optional<unsigned long> code;
  std::istringstream lines(child_errors);
  for (std::string line; std::getline(lines, line);) {
    // Ten characters are "0x" plus eight hex digits, so "0x80090020" passes and "0x5" is skipped.
    if (line.size() != 10 || line.compare(0, 2, "0x") != 0) continue;
    char *end = nullptr;
    unsigned long value = std::strtoul(line.c_str() + 2, &end, 16);
    // A stray character such as the "g" in "0x8009002g" stops strtoul early, and the line is
    // ignored.
    if (end == line.c_str() + line.size()) code = value;
  }
  std::string message = text::kTestFailed;
  if (!code) return message;
  char value[16];
  std::snprintf(value, sizeof value, kLastErrorFormat, static_cast<unsigned>(*code));
  return message + "\n\n" + qelvocsp::result_text(static_cast<uint32_t>(*code)) + " (" + value + ")";
}

}  // namespace kelagent
