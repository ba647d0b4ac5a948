// Dialog 216 "Carimbo de Tempo": the timestamp service's address and whether signing uses it.
#pragma once

#include <QDialog>

#include "core/ports/message_boxes.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace fennik::ui {

class TimestampDialog : public QDialog {
 public:
  explicit TimestampDialog(MessageBoxes &boxes, QWidget *parent = nullptr);
  QLineEdit *url() const { return url_; }
  QCheckBox *use() const { return use_; }
  QPushButton *close_button() const { return close_; }

 private:
  void Close();

  MessageBoxes &boxes_;
  QLineEdit *url_;
  QCheckBox *use_;
  QPushButton *close_;
};

}  // namespace fennik::ui
