// Message boxes, behind a port so that flows can be tested without windows.
#pragma once

#include <string>
#include <string_view>

#include "core/texts.h"

namespace fennik {

enum class MessageKind {
  kError,     // stop icon, OK
  kInfo,      // information icon, OK
  kQuestion,  // question icon, Yes and No
  kPlain,     // no icon, OK
};

enum class MessageAnswer { kOk, kYes, kNo };

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows one box and waits for the user's answer.
  virtual MessageAnswer Show(MessageKind kind, const std::string &text,
                             const std::string &title = std::string(text::kBoxTitle)) = 0;
};

}  // namespace fennik
