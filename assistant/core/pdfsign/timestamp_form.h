// The rules of dialog 216 "Carimbo de Tempo": the timestamp service's URL and whether to use it, kept in the
// assistant ini's [tsa] section.
#pragma once

#include <optional>
#include <string>

#include "core/pdfsign/signing_form.h"

namespace fennik::pdfsign {

struct TimestampSettings {
  std::string url;  // without blanks
  bool use = false;
};

// What the dialog shows when it opens.
TimestampSettings LoadTimestampSettings();

// "Fechar": the URL field without its blanks and the box's state are stored; a checked box without a URL
// is stored unchecked, with the message returned. `stored` receives what was written.
std::optional<FormMessage> SaveTimestampSettings(const std::string &url_field, bool use, TimestampSettings *stored);

}  // namespace fennik::pdfsign
