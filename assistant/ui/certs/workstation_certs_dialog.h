// Dialog 157 "Configurar Certificados Digitais na estação de trabalho": the user's device certificates,
// each of which can be enabled on the workstation (the store "MY" bound to the CSP) or disabled again,
// one by one or all at once, with a search over the list and the viewer on a double click. The list and
// every action run off the GUI thread; meanwhile the dialog waits with its controls off.
#pragma once

#include "core/certs/workstation_certs.h"
#include "ui/certs/certificate_list_dialog.h"

class QLineEdit;
class QPushButton;

namespace fennik::ui {

class WorkstationCertsDialog : public CertificateListDialog {
 public:
  // `build`: what lists the certificates (run off the GUI thread); the device's list by default.
  explicit WorkstationCertsDialog(MessageBoxes &boxes, QWidget *parent = nullptr,
                                  std::function<DeviceCertificateList()> build = BuildDeviceCertificateList);

  QLineEdit *search() const { return search_; }
  QPushButton *enable_button() const { return enable_; }
  QPushButton *disable_button() const { return disable_; }
  QPushButton *enable_all_button() const { return enable_all_; }
  QPushButton *disable_all_button() const { return disable_all_; }
  QPushButton *close_button() const { return close_; }
  const WorkstationCertificates &model() const { return model_; }

 private:
  void ShowRows(std::vector<DeviceCertificateRow> rows) override;
  void EnableControls(bool on) override;
  void SetButtons();
  void View();
  void Act(RowAction action);
  void ActOnAll(RowAction action);
  void Search();

  WorkstationCertificates model_;
  QLineEdit *search_;
  QPushButton *enable_, *disable_, *enable_all_, *disable_all_, *close_, *search_button_;
};

// Option 1025 of the options page: dialog 157, modal over `parent`; its messages go to `boxes`, or to
// Qt's message boxes when none are given. The dialog's result (it closes as accepted).
int RunWorkstationCertsDialog(QWidget *parent, MessageBoxes *boxes = nullptr);

}  // namespace fennik::ui
