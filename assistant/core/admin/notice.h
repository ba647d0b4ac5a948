// What an administration dialog's action ends with: one message box, or none (empty text).
#pragma once

#include <string>

#include "core/ports/message_boxes.h"

namespace fennik {

struct Notice {
  MessageKind kind = MessageKind::kInfo;
  std::string text;

  static Notice Error(std::string text) { return {MessageKind::kError, std::move(text)}; }
  static Notice Info(std::string text) { return {MessageKind::kInfo, std::move(text)}; }
  bool empty() const { return text.empty(); }
  void ShowOn(MessageBoxes &boxes) const {
    if (!text.empty()) boxes.Show(kind, text);
  }
};

}  // namespace fennik
