/*
 * Loads and stores the timestamp service's URL and its on/off choice, stripping blanks in both
 * directions so that the dialog and the ini agree on the same text.
 */
#include "core/pdfsign/timestamp_form.h"

#include <algorithm>

#include "core/pdfsign/dialog_texts.h"
#include "core/settings/assistant_ini.h"
#include "core/texts.h"

namespace fennik::pdfsign {
namespace {

// Removes spaces and tabs inside the text as well as at its ends: " ab c" becomes "abc".
std::string WithoutBlanks(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; }), text.end());
  return text;
}

}  // namespace

TimestampSettings LoadTimestampSettings() {
  TimestampSettings settings;
  GetTsaSettings(&settings.url, &settings.use);
  settings.url = WithoutBlanks(settings.url);
  return settings;
}

std::optional<FormMessage> SaveTimestampSettings(const std::string &url_field, bool use, TimestampSettings *stored) {
  TimestampSettings settings{WithoutBlanks(url_field), use};
  std::optional<FormMessage> message;
  // Tested after the blanks are gone, so a field of spaces counts as empty.
  if (settings.url.empty() && settings.use) {
    message = FormMessage{MessageKind::kInfo, std::string(text::kTimestampNoUrl) + fennik::text::SupportBlock()};
    settings.use = false;
  }
  SetTsaSettings(settings.url, settings.use);
  if (stored != nullptr) *stored = settings;
  return message;
}

}  // namespace fennik::pdfsign
