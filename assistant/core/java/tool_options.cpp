/*
 * Lends JAVA_TOOL_OPTIONS to the provider option and gives the user's own value back later. The
 * calls belong in the order save, set, restore, tied together by the "saved" entry in the ini,
 * which outlives the process. Setting is refused without that entry, and restoring without it is a
 * success that changes nothing.
 */
#include "core/java/tool_options.h"

#include <cstdlib>

#include "core/app_log.h"
#include "core/java/java_provider.h"
#include "core/scrambler.h"
#include "core/settings/assistant_ini.h"
#include "core/settings/environment.h"
#include "userenv/user_environment.h"

namespace fennik {
namespace {

// [java] saved = "1" while a value waits; had = "1" when the user had one; value = its bytes in hex
// (exact, blanks included).
constexpr const char *kSection = "java";

}  // namespace

bool JavaToolOptionsSaved() { return GetAssistantIniValue(kSection, "saved").value_or("") == "1"; }

bool SaveJavaToolOptions() {
  // By now the variable may already hold the provider option; saving again would overwrite the
  // user's own text with it.
  if (JavaToolOptionsSaved()) return true;
  const std::optional<std::string> current = qelvo::GetUserEnvironmentValue(kJavaToolOptionsName);
  const std::string hex = current ? BytesToHexUpper(reinterpret_cast<const uint8_t *>(current->data()),
                                                    current->size())
                                  : std::string();
  // "saved" is written last, so an interrupted save never announces an incomplete value. "had" is
  // needed because an empty value and no value both give empty hex.
  return SetAssistantIniValue(kSection, "had", current ? "1" : "0") && SetAssistantIniValue(kSection, "value", hex) &&
         SetAssistantIniValue(kSection, "saved", "1");
}

bool SetJavaToolOptionsForProvider() {
  if (!JavaToolOptionsSaved()) return false;
  return ChangeUserEnvironment({kJavaToolOptionsName}, [] {
    return qelvo::SetUserEnvironmentValue(kJavaToolOptionsName, kJavaToolOptionsValue);
  });
}

bool RestoreJavaToolOptions() {
  if (!JavaToolOptionsSaved()) return true;
  const bool had = GetAssistantIniValue(kSection, "had").value_or("") == "1";
  const bool ok = ChangeUserEnvironment({kJavaToolOptionsName}, [had] {
    if (had) {
      const auto bytes = HexToBytes(GetAssistantIniValue(kSection, "value").value_or(""));
      const std::string value = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
      // Hex that cannot be decoded fails the restore rather than setting an empty value.
      return bytes.has_value() && qelvo::SetUserEnvironmentValue(kJavaToolOptionsName, value);
    }
    const bool present = qelvo::GetUserEnvironmentValue(kJavaToolOptionsName).has_value();
    const bool removed = !present || qelvo::DeleteUserEnvironmentValue(kJavaToolOptionsName);
    // Also clears this process's own copy, which programs it starts would otherwise inherit.
    if (removed) unsetenv(kJavaToolOptionsName);
    return removed;
  });
  // The ini entries stay untouched on failure, so a later call can try again.
  if (!ok) {
    WriteAppLog(kErro, "Não foi possível restaurar a variável %s", kJavaToolOptionsName);
    return false;
  }
  SetAssistantIniValue(kSection, "value", "");
  SetAssistantIniValue(kSection, "had", "");
  return SetAssistantIniValue(kSection, "saved", "0");
}

}  // namespace fennik
