// Dialog 194 "Exportar Certificados Digitais": one of the user's device certificates written to a file of
// the user's choice (the public certificate only, as the device keeps it). The list and the export run
// off the GUI thread; the dialog closes after every export attempt.
#pragma once

#include <QDialog>

#include <functional>

#include "core/certs/device_list.h"
#include "core/ports/file_chooser.h"
#include "core/ports/message_boxes.h"
#include "ui/background_task.h"

class QPushButton;

namespace fennik::ui {

class CertificateTable;

class ExportCertsDialog : public QDialog {
 public:
  // `build`: what lists the certificates (run off the GUI thread); the device's list by default.
  ExportCertsDialog(MessageBoxes &boxes, FileChooser &chooser, QWidget *parent = nullptr,
                    std::function<DeviceCertificateList()> build = BuildDeviceCertificateList);
  ~ExportCertsDialog() override;

  CertificateTable *table() const { return table_; }
  QPushButton *export_button() const { return export_; }
  QPushButton *cancel_button() const { return cancel_; }
  bool busy() const { return busy_; }
  // The file chosen for the last export ("" until one is chosen, or when the chooser was cancelled).
  const std::string &chosen_path() const { return chosen_path_; }

  void done(int result) override;

 private:
  void Built(DeviceCertificateList list);
  void Export();
  void SetBusy(bool busy);

  MessageBoxes &boxes_;
  FileChooser &chooser_;
  std::vector<CertificateRow> rows_;
  std::vector<std::string> unmatched_files_;
  std::string chosen_path_;
  CertificateTable *table_;
  QPushButton *export_, *cancel_;
  bool busy_ = false;
  BackgroundTask task_;
};

// Option 1013 of the options page: dialog 194, modal over `parent`, with Qt's boxes and file chooser.
int RunExportCertsDialog(QWidget *parent);

}  // namespace fennik::ui
