#include "ui/message_boxes_qt.h"

#include <QMessageBox>
#include <QString>

namespace fennik::ui {

MessageAnswer QtMessageBoxes::Show(MessageKind kind, const std::string &text, const std::string &title) {
  QMessageBox box(parent_);
  box.setWindowTitle(QString::fromStdString(title));
  box.setText(QString::fromStdString(text));
  switch (kind) {
    case MessageKind::kError: box.setIcon(QMessageBox::Critical); break;
    case MessageKind::kInfo: box.setIcon(QMessageBox::Information); break;
    case MessageKind::kQuestion: box.setIcon(QMessageBox::Question); break;
    case MessageKind::kPlain: box.setIcon(QMessageBox::NoIcon); break;
  }
  if (kind == MessageKind::kQuestion) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  const int answer = box.exec();
  if (kind != MessageKind::kQuestion) return MessageAnswer::kOk;
  return answer == QMessageBox::Yes ? MessageAnswer::kYes : MessageAnswer::kNo;
}

}  // namespace fennik::ui
