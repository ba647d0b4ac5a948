// Dialog 142 "Cadastro de Usuário e Senha": the address, user and password the workstation uses, saved
// into the CSP settings on "Testar Conexão" and on "Fechar"; the test (a child run of the program) runs
// off the GUI thread.
#pragma once

#include <QDialog>

#include "core/admin/credentials_form.h"
#include "core/ports/message_boxes.h"
#include "ui/background_task.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace fennik::ui {

class CredentialsDialog : public QDialog {
 public:
  // `explanation`: replaces the dialog's first text when not empty.
  CredentialsDialog(MessageBoxes &boxes, CredentialsForm form = CredentialsForm(), const std::string &explanation = {},
                    QWidget *parent = nullptr);

  QLineEdit *address() const { return address_; }
  QLineEdit *user() const { return user_; }
  QLineEdit *password() const { return password_; }
  QCheckBox *show_password() const { return show_; }
  QPushButton *test_button() const { return test_; }
  QPushButton *close_button() const { return close_; }
  bool testing() const { return task_.running(); }
  void reject() override;

 private:
  void Test();
  void Tested(CredentialsForm::TestResult result);
  void Forgot();
  void Close();

  MessageBoxes &boxes_;
  CredentialsForm form_;
  QLineEdit *address_;
  QLineEdit *user_;
  QLineEdit *password_;
  QCheckBox *show_;
  QPushButton *test_;
  QPushButton *close_;
  QPushButton *forgot_;
  BackgroundTask task_;
};

}  // namespace fennik::ui
