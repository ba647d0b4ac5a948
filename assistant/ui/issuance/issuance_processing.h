// 182, `CProcessamentoACVaremmaDlg`: the status text, the progress bar and "Cancelar". The issuance
// runs on a worker thread 100 ms after the dialog shows; its status, progress, message boxes and the
// confirmation dialog come to this thread through the worker bridge (a blocking queued call each). While it runs only "Cancelar"
// answers (closing the window counts as "Cancelar"); the dialog closes itself when the work ends.
#pragma once

#include <QDialog>

#include <memory>

#include "core/ra/issuance.h"
#include "ui/message_boxes_qt.h"
#include "ui/setup_ui_bridge.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace fennik::ui {

class IssuanceProcessingDialog : public QDialog {
 public:
  IssuanceProcessingDialog(const IssuanceServices &services, MessageBoxes *boxes, QWidget *parent = nullptr);
  ~IssuanceProcessingDialog() override;

  void SetLogin(std::string ra_user, std::string ra_password, bool termo_digital);
  ProcessamentoACVaremma &processing() { return *processing_; }

  void reject() override;  // Escape and the close box: "Cancelar"

 protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

 private:
  void Start();
  bool ConfirmData(const SDadosAR &ar, const SDadosEmissao &dados);

  QLabel *status_;
  QProgressBar *progress_;
  QPushButton *cancel_;
  QtMessageBoxes qt_boxes_;
  std::unique_ptr<SetupUiBridge> bridge_;
  std::unique_ptr<IssuanceUi> ui_;  // the work's port, over the bridge
  std::unique_ptr<ProcessamentoACVaremma> processing_;
  WorkerThread worker_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace fennik::ui
