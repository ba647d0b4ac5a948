#include "ui/certs/export_certs_dialog.h"

#include <sys/stat.h>

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/certs/transfer.h"
#include "core/texts.h"
#include "ui/certs/certificate_table.h"
#include "ui/certs/dialog_boxes.h"
#include "ui/certs/file_chooser_qt.h"
#include "ui/look.h"

namespace fennik::ui {
namespace {

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

ExportCertsDialog::ExportCertsDialog(MessageBoxes &boxes, FileChooser &chooser, QWidget *parent,
                                     std::function<DeviceCertificateList()> build)
    : QDialog(parent), boxes_(boxes), chooser_(chooser), table_(new CertificateTable(this)) {
  setObjectName("exportCertificates");
  setWindowTitle(Q(text::kExportTitle));
  export_ = new QPushButton(Q(text::kExportButton), this);
  export_->setObjectName("export");
  export_->setEnabled(false);
  cancel_ = new QPushButton(Q(text::kCancel), this);
  cancel_->setObjectName("cancel");
  for (QPushButton *b : {export_, cancel_}) b->setAutoDefault(false);

  auto *text1 = new QLabel(Q(text::kExportText1), this);
  auto *text2 = new QLabel(Q(text::kExportText2), this);
  for (QLabel *l : {text1, text2}) l->setWordWrap(true);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(export_);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(text1);
  layout->addWidget(table_, 1);
  layout->addWidget(text2);
  layout->addLayout(buttons);
  ApplySharedLook(this);
  resize(860, 480);

  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] {
    if (!busy_) export_->setEnabled(table_->SelectedRow() >= 0);
  });
  connect(export_, &QPushButton::clicked, this, &ExportCertsDialog::Export);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  SetBusy(true);
  QTimer::singleShot(100, this, [this, build = std::move(build)] {
    task_.Start<DeviceCertificateList>(this, build, [this](DeviceCertificateList list) { Built(std::move(list)); });
  });
}

ExportCertsDialog::~ExportCertsDialog() {
  if (busy_) QGuiApplication::restoreOverrideCursor();
}

void ExportCertsDialog::SetBusy(bool busy) {
  if (busy && !busy_) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  if (!busy && busy_) QGuiApplication::restoreOverrideCursor();
  busy_ = busy;
  table_->setEnabled(!busy);
  cancel_->setEnabled(!busy);
  export_->setEnabled(!busy && table_->SelectedRow() >= 0);
}

void ExportCertsDialog::Built(DeviceCertificateList list) {
  unmatched_files_ = std::move(list.unmatched_files);
  SetBusy(false);
  if (list.rows.empty()) {
    boxes_.Show(MessageKind::kInfo, std::string(text::kNoDeviceCertificates));
    QTimer::singleShot(10, this, &QDialog::accept);
    return;
  }
  rows_ = std::move(list.rows);
  table_->SetRows(rows_);
}

void ExportCertsDialog::Export() {
  const int row = table_->SelectedRow();
  if (busy_ || row < 0) return;
  chosen_path_ = chooser_.ChooseSaveFile(std::string(text::kExportChooserTitle),
                                         {{std::string(text::kExportFilter), "*.CER"},
                                          {std::string(text::kAllFilesFilter), "*.*"}});
  if (chosen_path_.empty()) return;
  const std::string path = ExportFileName(chosen_path_);
  if (Exists(path) && boxes_.Show(MessageKind::kQuestion, std::string(text::kExportReplace)) != MessageAnswer::kYes) {
    boxes_.Show(MessageKind::kInfo, std::string(text::kExportCancelled));
    return;
  }
  // The file is replaced whole once the certificate has been read, so a failed export keeps the old one.
  const CertificateRow chosen = rows_[static_cast<size_t>(row)];
  SetBusy(true);
  task_.Start<bool>(
      this, [chosen, path] { return ExportCertificate(chosen.name, chosen.owner, path); },
      [this](bool ok) {
        SetBusy(false);
        if (ok) {
          boxes_.Show(MessageKind::kInfo, std::string(text::kExportDone));
        } else {
          boxes_.Show(MessageKind::kError, std::string(text::kExportFailed));
        }
        QTimer::singleShot(100, this, &QDialog::accept);
      });
}

void ExportCertsDialog::done(int result) {
  if (busy_) return;
  DeleteFiles(unmatched_files_);
  unmatched_files_.clear();
  QDialog::done(result);
}

int RunExportCertsDialog(QWidget *parent) {
  DialogBoxes boxes;
  QtFileChooser chooser;
  ExportCertsDialog dialog(boxes, chooser, parent);
  boxes.owner = chooser.owner = &dialog;
  return dialog.exec();
}

}  // namespace fennik::ui
