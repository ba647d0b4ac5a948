// Password recovery with the PUK: dialog 198 "Módulo de Recuperação de Senhas" and dialog 200 "Cadastrar
// nova Senha no HSM/Fennik". The recovery's device work runs on a thread of its own while dialog 198
// stays drawn with its buttons off; dialog 200's password change runs off the GUI thread too.
#pragma once

#include <QDialog>

#include <string>

#include "core/admin/recovery.h"
#include "ui/background_task.h"
#include "ui/setup_ui_bridge.h"

class QLineEdit;
class QPushButton;

namespace fennik::ui {

class NewPasswordDialog : public QDialog {
 public:
  NewPasswordDialog(std::string host, std::string user, std::string old_password, QWidget *parent = nullptr);
  ~NewPasswordDialog() override;
  bool updated() const { return updated_; }
  std::string new_password() const;
  QLineEdit *first() const { return first_; }
  QLineEdit *repeat() const { return repeat_; }
  QPushButton *apply_button() const { return apply_; }
  bool changing() const { return task_.running(); }
  void reject() override;

 private:
  void Apply();
  std::string host_, user_, old_password_;
  QLineEdit *first_;
  QLineEdit *repeat_;
  QPushButton *apply_;
  QPushButton *close_;
  bool updated_ = false;
  BackgroundTask task_;
};

class RecoveryDialog : public QDialog {
 public:
  RecoveryDialog(std::string host, std::string user, MessageBoxes &boxes, QWidget *parent = nullptr);
  ~RecoveryDialog() override;
  QLineEdit *address() const { return address_; }
  QLineEdit *user() const { return user_; }
  QLineEdit *puk() const { return puk_; }
  QPushButton *recover_button() const { return recover_; }
  // From "Recuperar Agora" until the dialog has taken the recovery's outcome.
  bool recovering() const { return busy_; }
  const RecoveryOutcome &outcome() const { return outcome_; }
  void reject() override;

 private:
  class Bridge;
  void Recover();
  void Recovered();

  MessageBoxes &boxes_;
  QLineEdit *address_;
  QLineEdit *user_;
  QLineEdit *puk_;
  QPushButton *recover_;
  QPushButton *close_;
  std::unique_ptr<Bridge> bridge_;
  WorkerThread worker_;
  RecoveryOutcome outcome_;
  bool busy_ = false;
};

// `AskHasPuk`, then dialog 198 for `user` at the CSP settings' host.
void OpenPasswordRecovery(const std::string &user, MessageBoxes &boxes, QWidget *parent);

}  // namespace fennik::ui
