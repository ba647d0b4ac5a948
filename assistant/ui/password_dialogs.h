// Dialogs 151 "Alterar senha de acesso" (a device user's new password, the PUK records re-keyed) and 192
// "Alterar usuário" (the device user this workstation uses). The user list and the device work run off
// the GUI thread; the dialogs stay drawn with their buttons off meanwhile.
#pragma once

#include <QDialog>

#include <string>

#include "core/admin/password_forms.h"
#include "core/ports/message_boxes.h"
#include "ui/background_task.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace fennik::ui {

// The parts both dialogs share: the sorted user list (the workstation's user selected), the buttons.
class UserPasswordDialog : public QDialog {
 public:
  QComboBox *users() const { return users_; }
  QPushButton *change_button() const { return change_; }
  QPushButton *close_button() const { return close_; }
  QPushButton *forgot_button() const { return forgot_; }
  bool busy() const { return listing_.running() || working_.running(); }
  void reject() override;

 protected:
  UserPasswordDialog(MessageBoxes &boxes, std::string_view title, QWidget *parent);
  // Lays out the texts, then the group with the ID row and `rows`, then the buttons.
  void Build(const std::vector<QWidget *> &texts, std::string_view group, const std::vector<std::pair<std::string_view, QWidget *>> &rows,
             QCheckBox *show);
  std::string SelectedUser() const;
  // Runs `work` off the GUI thread with the buttons off, then shows its box and closes on OK.
  void Run(std::function<FormReply()> work);
  virtual void UpdateChange() {}

  MessageBoxes &boxes_;
  QComboBox *users_;
  QPushButton *change_;
  QPushButton *close_;
  QPushButton *forgot_;
  BackgroundTask listing_;
  BackgroundTask working_;
};

// 151, `CAlterarSenhaDlg`.
class ChangePasswordDialog : public UserPasswordDialog {
 public:
  explicit ChangePasswordDialog(MessageBoxes &boxes, QWidget *parent = nullptr);
  QLineEdit *current() const { return current_; }
  QLineEdit *new_password() const { return new_; }
  QLineEdit *repeat() const { return repeat_; }
  QCheckBox *show_passwords() const { return show_; }

 private:
  void UpdateChange() override;
  QLineEdit *current_, *new_, *repeat_;
  QCheckBox *show_;
};

// 192, `AlterarUsuarioEstacaoDlg`.
class ChangeUserDialog : public UserPasswordDialog {
 public:
  explicit ChangeUserDialog(MessageBoxes &boxes, QWidget *parent = nullptr);
  QLineEdit *password() const { return password_; }
  QCheckBox *show_password() const { return show_; }

 private:
  QLineEdit *password_;
  QCheckBox *show_;
};

}  // namespace fennik::ui
