// Message boxes owned by a dialog that is made after them (the dialog takes the port when it is made).
#pragma once

#include <QWidget>

#include "ui/message_boxes_qt.h"

namespace fennik::ui {

struct DialogBoxes : MessageBoxes {
  QWidget *owner = nullptr;
  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &title) override {
    return QtMessageBoxes(owner).Show(kind, text, title);
  }
};

}  // namespace fennik::ui
