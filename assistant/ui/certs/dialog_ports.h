// What the certificate dialogs share: the Qt ports made before the dialog that owns them, the wait cursor
// of a dialog that waits for its worker, and the small widget helpers.
#pragma once

#include <QGuiApplication>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <string_view>

#include "ui/certs/file_chooser_qt.h"
#include "ui/look.h"
#include "ui/message_boxes_qt.h"

namespace fennik::ui {

// Message boxes over a dialog that is made after them (the dialog takes the port when it is made).
struct DialogBoxes : MessageBoxes {
  QWidget *owner = nullptr;
  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &title) override {
    return QtMessageBoxes(owner).Show(kind, text, title);
  }
};

// Runs a dialog that takes (MessageBoxes &, FileChooser &, QWidget *parent) modally: with the ports
// given, Qt's in place of those not given (null).
template <typename Dialog>
int RunWithQtPorts(QWidget *parent, MessageBoxes *boxes = nullptr, FileChooser *chooser = nullptr) {
  DialogBoxes qt_boxes;
  QtFileChooser qt_chooser;
  Dialog dialog(boxes != nullptr ? *boxes : qt_boxes, chooser != nullptr ? *chooser : qt_chooser, parent);
  qt_boxes.owner = qt_chooser.owner = &dialog;
  return dialog.exec();
}

// The wait cursor while a dialog waits for its worker; given back when the dialog goes.
class WaitingCursor {
 public:
  ~WaitingCursor() { Set(false); }
  void Set(bool waiting) {
    if (waiting && !on_) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    if (!waiting && on_) QGuiApplication::restoreOverrideCursor();
    on_ = waiting;
  }

 private:
  bool on_ = false;
};

inline QPushButton *MakeButton(std::string_view text, const char *name, QWidget *parent) {
  auto *b = new QPushButton(Q(text), parent);
  b->setObjectName(name);
  b->setAutoDefault(false);
  return b;
}

}  // namespace fennik::ui
