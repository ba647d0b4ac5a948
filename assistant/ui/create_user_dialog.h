// Dialog 145 "Criar novo Usuário ou Empresa": a new device user with the password typed twice, after an
// optional check that the ID is free. Opened by the options page when the workstation's user may create
// users; the device steps run off the GUI thread.
#pragma once

#include <QDialog>

#include "core/ports/message_boxes.h"
#include "ui/admin_widgets.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace fennik::ui {

class CreateUserDialog : public QDialog {
 public:
  explicit CreateUserDialog(MessageBoxes &boxes, QWidget *parent = nullptr);

  QLineEdit *id() const { return id_; }
  QLineEdit *password() const { return password_; }
  QLineEdit *repeat() const { return repeat_; }
  QCheckBox *show_passwords() const { return show_; }
  QPushButton *verify_button() const { return verify_; }
  QPushButton *create_button() const { return create_; }
  bool busy() const { return step_.running(); }
  void reject() override;

 private:
  void UpdateButtons();
  void Verify();
  void Create();

  MessageBoxes &boxes_;
  QLineEdit *id_;
  QLineEdit *password_;
  QLineEdit *repeat_;
  QCheckBox *show_;
  QPushButton *verify_;
  QPushButton *create_;
  DeviceStep step_;
};

// The options page's option 1015, once its access check passed: runs dialog 145 modally.
int RunCreateUserDialog(MessageBoxes &boxes, QWidget *parent);

}  // namespace fennik::ui
