// Installation settings file reader.
#include "qelvo_common/installation_settings.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qelvo {
namespace {

constexpr std::streamsize kMaxFileSize = 64 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Names are compared with case, unlike in the ini reader, and the first match wins. Section
// headers are skipped like comments, so a setting is found whatever section it stands in.
std::optional<std::string> FindSetting(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // The rest of the text is moved on before the line is judged, so each `continue` below makes
    // progress.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (Trim(line.substr(0, eq)) == name) return std::string(Trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> InstallationSetting(std::string_view name) {
  const char *env = std::getenv(kInstallationSettingsEnv);
  // An environment variable that is set but empty counts as unset.
  const char *path = env != nullptr && *env != '\0' ? env : kInstallationSettingsFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is asked for: getting 65537 bytes shows that the file is too
  // large, and it is refused rather than cut.
  std::string text(kMaxFileSize + 1, '\0');
  in.read(text.data(), kMaxFileSize + 1);
  if (in.gcount() > kMaxFileSize) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  return FindSetting(text, name);
}

}  // namespace qelvo
