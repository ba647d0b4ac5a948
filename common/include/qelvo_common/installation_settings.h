// Installation settings: values that an installation provides and no user types (keys shared by the
// deliverables, internal passwords). They live in one root-owned file, "/etc/ZuberaNetworks/installation.ini",
// or in the file that HSM_INSTALLATION_SETTINGS names (tests, relocated installations).
//
// Format: one "name = value" per line; blank lines and lines starting with '#' or ';' are skipped; a
// "[section]" line is allowed and ignored (names are unique across the file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelvo {

inline constexpr const char *kInstallationSettingsFile = "/etc/ZuberaNetworks/installation.ini";
inline constexpr const char *kInstallationSettingsEnv = "HSM_INSTALLATION_SETTINGS";

// The value of `name` in the installation settings file (read afresh), or nullopt when the file or the
// name is missing. Files above 64 KiB are not read.
std::optional<std::string> InstallationSetting(std::string_view name);

// The same lookup in a given text (the file's contents).
std::optional<std::string> FindSetting(std::string_view text, std::string_view name);

}  // namespace qelvo
