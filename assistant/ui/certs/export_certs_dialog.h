// Dialog 194 "Exportar Certificados Digitais": one of the user's device certificates written to a file of
// the user's choice (the public certificate only, as the device keeps it). The list and the export run
// off the GUI thread; the dialog closes after every export attempt.
#pragma once

#include "core/ports/file_chooser.h"
#include "ui/certs/certificate_list_dialog.h"

class QPushButton;

namespace fennik::ui {

class ExportCertsDialog : public CertificateListDialog {
 public:
  // `build`: what lists the certificates (run off the GUI thread); the device's list by default.
  ExportCertsDialog(MessageBoxes &boxes, FileChooser &chooser, QWidget *parent = nullptr,
                    std::function<DeviceCertificateList()> build = BuildDeviceCertificateList);

  QPushButton *export_button() const { return export_; }
  QPushButton *cancel_button() const { return cancel_; }

 private:
  void ShowRows(std::vector<DeviceCertificateRow> rows) override;
  void EnableControls(bool on) override;
  void Export();

  FileChooser &chooser_;
  std::vector<DeviceCertificateRow> rows_;
  QPushButton *export_, *cancel_;
};

// Option 1013 of the options page: dialog 194, modal over `parent`, with the message boxes and file
// chooser given, Qt's for those not given. The dialog's result.
int RunExportCertsDialog(QWidget *parent, MessageBoxes *boxes = nullptr, FileChooser *chooser = nullptr);

}  // namespace fennik::ui
