// Dialog 147 "Importar Certificados Digitais": a PKCS #12 file (.PFX) and its password; "Continuar" puts
// its key and certificate into the device under a fresh name, enables the certificate on the workstation
// and gives the internal certificate user a copy. The import runs off the GUI thread. The dialog ends
// after a successful import or when the user cancels.
#pragma once

#include <QDialog>
#include <QLineEdit>

#include "core/certs/transfer.h"
#include "core/ports/file_chooser.h"
#include "core/ports/message_boxes.h"
#include "ui/background_task.h"
#include "ui/certs/dialog_ports.h"

class QCheckBox;
class QPushButton;

namespace fennik::ui {

class ImportCertsDialog : public QDialog {
 public:
  ImportCertsDialog(MessageBoxes &boxes, FileChooser &chooser, QWidget *parent = nullptr);

  QLineEdit *path() const { return path_; }
  QLineEdit *password() const { return password_; }
  QCheckBox *show_password() const { return show_; }
  QPushButton *choose_button() const { return choose_; }
  QPushButton *continue_button() const { return continue_; }
  QPushButton *cancel_button() const { return cancel_; }
  bool busy() const { return busy_; }
  // The key name of the last import attempt that reached the device ("" before).
  const std::string &last_key() const { return last_key_; }

  void done(int result) override;

 private:
  void Choose();
  void Continue();
  void Imported(ImportResult result);
  void SetBusy(bool busy);
  void SetContinue();

  MessageBoxes &boxes_;
  FileChooser &chooser_;
  QLineEdit *path_;
  QLineEdit *password_;
  QCheckBox *show_;
  QPushButton *choose_, *continue_, *cancel_;
  QLineEdit::EchoMode hidden_mode_;
  std::string last_key_;
  bool busy_ = false;
  WaitingCursor cursor_;
  BackgroundTask task_;
};

// Option 1011 of the options page: dialog 147, modal over `parent`, with the message boxes and file
// chooser given, Qt's for those not given. The dialog's result.
int RunImportCertsDialog(QWidget *parent, MessageBoxes *boxes = nullptr, FileChooser *chooser = nullptr);

}  // namespace fennik::ui
