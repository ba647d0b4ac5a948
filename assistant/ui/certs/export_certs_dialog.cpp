/*
 * Lets the user pick one certificate from the device list and writes it to a chosen file. The base
 * class loads the list and calls back into ShowRows and EnableControls; Export then asks for a
 * path, settles any replacement and runs the write through RunWaiting. Table rows and rows_ share
 * the same order, so a selected row number indexes rows_ directly.
 */
#include "ui/certs/export_certs_dialog.h"

#include <sys/stat.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/certs/transfer.h"
#include "core/texts.h"
#include "ui/certs/certificate_table.h"
#include "ui/look.h"

namespace fennik::ui {

ExportCertsDialog::ExportCertsDialog(MessageBoxes &boxes, FileChooser &chooser, QWidget *parent,
                                     std::function<DeviceCertificateList()> build)
    : CertificateListDialog(boxes, std::move(build), parent), chooser_(chooser) {
  setObjectName("exportCertificates");
  setWindowTitle(Q(text::kExportTitle));
  export_ = MakeButton(text::kExportButton, "export", this);
  cancel_ = MakeButton(text::kCancel, "cancel", this);

  auto *text1 = new QLabel(Q(text::kExportText1), this);
  auto *text2 = new QLabel(Q(text::kExportText2), this);
  for (QLabel *l : {text1, text2}) l->setWordWrap(true);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(export_);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(text1);
  layout->addWidget(table(), 1);
  layout->addWidget(text2);
  layout->addLayout(buttons);
  ApplySharedLook(this);
  resize(860, 480);

  // While busy the button belongs to EnableControls, so a selection change then must not switch it
  // on.
  connect(table(), &QTableWidget::itemSelectionChanged, this, [this] {
    if (!busy()) export_->setEnabled(table()->SelectedRow() >= 0);
  });
  connect(export_, &QPushButton::clicked, this, &ExportCertsDialog::Export);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Last, because it calls EnableControls at once, and that uses both buttons and the table.
  StartList();
}

void ExportCertsDialog::ShowRows(std::vector<DeviceCertificateRow> rows) {
  rows_ = std::move(rows);
  table()->SetRows(rows_);
}

void ExportCertsDialog::EnableControls(bool on) {
  cancel_->setEnabled(on);
  // The end of a wait does not by itself allow an export: a freshly loaded list has no selection,
  // so the button stays off until a row is picked.
  export_->setEnabled(on && table()->SelectedRow() >= 0);
}

void ExportCertsDialog::Export() {
  const int row = table()->SelectedRow();
  if (busy() || row < 0) return;
  const std::string chosen = chooser_.ChooseSaveFile(std::string(text::kExportChooserTitle),
                                                     {{std::string(text::kExportFilter), "*.CER"},
                                                      {std::string(text::kAllFilesFilter), "*.*"}});
  if (chosen.empty()) return;
  // The final name is worked out before the test below, so the question about replacing concerns
  // the path that will be written.
  const std::string path = ExportFileName(chosen);
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link counts as existing even when its target is
  // gone. The question is asked only when something is there, and any answer but yes ends the
  // export.
  if (lstat(path.c_str(), &st) == 0 &&
      boxes_.Show(MessageKind::kQuestion, std::string(text::kExportReplace)) != MessageAnswer::kYes) {
    boxes_.Show(MessageKind::kInfo, std::string(text::kExportCancelled));
    return;
  }
  // The file is replaced whole once the certificate has been read, so a failed export keeps the old one.
  const DeviceCertificateRow picked = rows_[static_cast<size_t>(row)];
  // The worker holds copies of the row and the path and so does not touch rows_ or the widgets.
  RunWaiting<bool>([picked, path] { return ExportCertificate(picked.object, picked.owner, path); },
                   [this](bool ok) {
                     if (ok) {
                       boxes_.Show(MessageKind::kInfo, std::string(text::kExportDone));
                     } else {
                       boxes_.Show(MessageKind::kError, std::string(text::kExportFailed));
                     }
                     // The dialog closes after a failure as well as a success. RunWaiting has
                     // already cleared the busy state by now, so done() lets the close through.
                     QTimer::singleShot(100, this, &QDialog::accept);
                   });
}

int RunExportCertsDialog(QWidget *parent, MessageBoxes *boxes, FileChooser *chooser) {
  return RunWithQtPorts<ExportCertsDialog>(parent, boxes, chooser);
}

}  // namespace fennik::ui
