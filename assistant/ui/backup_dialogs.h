// The backup and restore dialogs: 204 "Criar ou restaurar um Backup" (the choice), 206 (password, file and
// run, in backup or restore mode), 208 "Atenção" (RESTAURAR typed before a restore) and 214 (the backup
// right granted by a user who holds it). The device steps run off the GUI thread.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

#include "core/admin/backup.h"
#include "core/ports/message_boxes.h"
#include "ui/admin_widgets.h"

class QLineEdit;
class QPushButton;

namespace fennik::ui {

// Asks for the backup file: in backup mode a file that need not exist (offered under `initial`), in
// restore mode an existing one. Empty when the user cancels.
using BackupFileChooser = std::function<std::string(backup::Mode mode, const std::string &initial, QWidget *parent)>;
// The standard file dialog.
std::string ChooseBackupFile(backup::Mode mode, const std::string &initial, QWidget *parent);

// Dialog 208.
class ConfirmRestoreDialog : public QDialog {
 public:
  explicit ConfirmRestoreDialog(QWidget *parent = nullptr);
  QLineEdit *word() const { return word_; }
  QPushButton *confirm_button() const { return confirm_; }
  void accept() override;

 private:
  QLineEdit *word_;
  QPushButton *confirm_;
};

// Dialog 206.
class BackupFileDialog : public QDialog {
 public:
  BackupFileDialog(backup::Mode mode, MessageBoxes &boxes, BackupFileChooser chooser = ChooseBackupFile,
                   QWidget *parent = nullptr);

  QLineEdit *user() const { return user_; }
  QLineEdit *password() const { return password_; }
  QLineEdit *file() const { return file_; }
  QPushButton *choose_button() const { return choose_; }
  QPushButton *run_button() const { return run_; }
  bool busy() const { return step_.running(); }
  void reject() override;

 private:
  void Choose();
  void RunNow();

  backup::Mode mode_;
  MessageBoxes &boxes_;
  BackupFileChooser chooser_;
  std::string user_name_;  // the CSP settings' `usr` when the dialog opened
  QLineEdit *user_;
  QLineEdit *password_;
  QLineEdit *file_;
  QPushButton *choose_;
  QPushButton *run_;
  DeviceStep step_;
};

// Dialog 204: each choice opens dialog 206 over it.
class BackupChoiceDialog : public QDialog {
 public:
  explicit BackupChoiceDialog(MessageBoxes &boxes, BackupFileChooser chooser = ChooseBackupFile,
                              QWidget *parent = nullptr);
  QPushButton *backup_button() const { return backup_; }
  QPushButton *restore_button() const { return restore_; }

 private:
  void Open(backup::Mode mode);

  MessageBoxes &boxes_;
  BackupFileChooser chooser_;
  QPushButton *backup_;
  QPushButton *restore_;
};

// Dialog 214: closes with OK once the right is granted.
class BackupPermissionDialog : public QDialog {
 public:
  explicit BackupPermissionDialog(MessageBoxes &boxes, QWidget *parent = nullptr);
  QLineEdit *user() const { return user_; }
  QLineEdit *password() const { return password_; }
  QPushButton *authorise_button() const { return authorise_; }
  bool busy() const { return step_.running(); }
  void reject() override;

 private:
  void Authorise();

  MessageBoxes &boxes_;
  QLineEdit *user_;
  QLineEdit *password_;
  QPushButton *authorise_;
  DeviceStep step_;
};

// The options page's option 1081: dialog 204 when the workstation's user holds the backup right
// (`holds_right`, as `backup::HoldsRight` found it); otherwise dialog 214 and, when `check_right` then finds
// the right, dialog 204. Without `check_right`, dialog 204 follows when 214 granted the right (a grant is
// only reported once the device shows the right). Neither dialog has an owner; `check_right` runs on the
// calling thread.
void RunBackupDialogs(MessageBoxes &boxes, bool holds_right, const std::function<bool()> &check_right,
                      BackupFileChooser chooser = ChooseBackupFile);

}  // namespace fennik::ui
