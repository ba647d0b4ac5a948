/*
 * Loads the list through a delayed start and a worker, with one busy flag that governs the
 * controls, the wait cursor and whether the dialog may close.
 */
#include "ui/certs/certificate_list_dialog.h"

#include <QTimer>

#include "core/texts.h"
#include "ui/certs/certificate_table.h"

namespace fennik::ui {

CertificateListDialog::CertificateListDialog(MessageBoxes &boxes, std::function<DeviceCertificateList()> build,
                                             QWidget *parent)
    : QDialog(parent), boxes_(boxes), build_(std::move(build)), table_(new CertificateTable(this)) {}

void CertificateListDialog::StartList() {
  SetBusy(true);
  QTimer::singleShot(100, this, [this] {
    task_.Start<DeviceCertificateList>(this, build_, [this](DeviceCertificateList list) {
      mismatched_files_ = std::move(list.mismatched_files);
      SetBusy(false);
      if (!list.found) {
        boxes_.Show(MessageKind::kInfo, std::string(text::kNoDeviceCertificates));
        // SetBusy(false) has to come before this, because accept() ends in done(), which ignores
        // the call while busy.
        QTimer::singleShot(10, this, &QDialog::accept);
        return;
      }
      ShowRows(std::move(list.rows));
    });
  });
}

void CertificateListDialog::SetBusy(bool busy) {
  cursor_.Set(busy);
  busy_ = busy;
  table_->setEnabled(!busy);
  EnableControls(!busy);
}

void CertificateListDialog::done(int result) {
  // accept() and reject() both end here, so this one test covers every button, Esc and the close
  // box.
  if (busy_) return;
  DeleteFiles(mismatched_files_);
  mismatched_files_.clear();
  QDialog::done(result);
}

}  // namespace fennik::ui
