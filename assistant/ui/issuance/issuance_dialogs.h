// The certificate issuance dialogs: 175 (welcome and question), 180 (RA user and password), 182 (the
// processing, issuance_processing.h), 184 (the data to confirm), 186 (the RA's data) and 188 (the final
// yes or no). Each binds the Qt-free rules of core/ra/issuance_forms.h; controls carry the object name
// "c<id>" of their control id, the buttons "ok" and "cancel".
#pragma once

#include <QDialog>

#include "core/ports/message_boxes.h"
#include "core/ra/issuance.h"
#include "core/ra/issuance_forms.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace fennik::ui {

// Option 1012 of the options page: dialog 175, then on "Sim" dialog 180 (which runs 182), all modal
// over `parent`; returns when they are closed, with the result of dialog 175. `RunCertificateIssuance(this)`
// is the whole issuance; tests replace the services (store, RA time limit) and the message boxes (null:
// Qt's).
int RunCertificateIssuance(QWidget *parent, const IssuanceServices &services = {}, MessageBoxes *boxes = nullptr);

// 175, `CGerarNovosCertificadosDlg`.
class IssuanceWelcomeDialog : public QDialog {
 public:
  explicit IssuanceWelcomeDialog(QWidget *parent = nullptr);
};

// 180, `CTermoEmissaoVaremmaDlg`: "Continuar" runs the processing dialog and closes this one.
class IssuanceTermDialog : public QDialog {
 public:
  IssuanceTermDialog(const IssuanceServices &services, MessageBoxes *boxes, QWidget *parent = nullptr,
                     TermoEmissaoForm::Clock clock = {});

 private:
  void UpdateContinue();
  void Continue();

  IssuanceServices services_;
  MessageBoxes *boxes_;
  TermoEmissaoForm form_;
  QLineEdit *user_, *password_;
  QCheckBox *show_password_, *termo_;
  QPushButton *continue_, *cancel_;
};

// 184, `CValidacaoACVaremmaDlg`.
class IssuanceDataDialog : public QDialog {
 public:
  explicit IssuanceDataDialog(QWidget *parent = nullptr);
  // `Set_AR_CERT_data`: keeps copies and fills the eight fields.
  void Set_AR_CERT_data(const SDadosEmissao &dados, const SDadosAR &ar);

 private:
  SDadosEmissao dados_;
  SDadosAR ar_;
  QLineEdit *fields_[8];
};

// 186, `CVisualizacaoARACVaremma`.
class RaDataDialog : public QDialog {
 public:
  explicit RaDataDialog(QWidget *parent = nullptr);
  void SetRaData(const SDadosAR &ar);

 private:
  SDadosAR ar_;
  QLabel *nome_, *fone_, *site_;
};

// 188, `CConfirmaEmissaoACVaremmaDlg`: "Não" is the default.
class IssuanceConfirmDialog : public QDialog {
 public:
  explicit IssuanceConfirmDialog(QWidget *parent = nullptr);
};

}  // namespace fennik::ui
