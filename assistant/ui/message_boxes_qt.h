// Message boxes as Qt shows them.
#pragma once

#include "core/ports/message_boxes.h"

class QWidget;

namespace fennik::ui {

class QtMessageBoxes : public MessageBoxes {
 public:
  explicit QtMessageBoxes(QWidget *parent) : parent_(parent) {}
  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &title) override;

 private:
  QWidget *parent_;
};

}  // namespace fennik::ui
