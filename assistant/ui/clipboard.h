// `CopyTextToClipboard`: the text on the system clipboard (GUI thread only).
#pragma once

#include <string>

namespace fennik::ui {

void CopyTextToClipboard(const std::string &text);

}  // namespace fennik::ui
