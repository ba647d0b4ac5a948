// What the dialogs built around the device certificate list share (the workstation certificates dialog,
// the export dialog, and the PDF signing dialog can be one too): the list is built off the GUI thread
// 100 ms after the dialog starts it, with the wait cursor and the dialog's controls off; an empty list
// says so and closes the dialog; closing deletes the cache files of certificates that were not of their
// key, and is refused while the dialog waits for its worker.
//
//   class MyDialog : public CertificateListDialog {
//     MyDialog(MessageBoxes &boxes, QWidget *parent)
//         : CertificateListDialog(boxes, BuildDeviceCertificateList, parent) {
//       ... layout with table() ...
//       StartList();
//     }
//     void ShowRows(std::vector<DeviceCertificateRow> rows) override { rows_ = rows; table()->SetRows(rows_); }
//     void EnableControls(bool on) override { my_button_->setEnabled(on); }
//   };
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "core/certs/device_certificate_list.h"
#include "core/ports/message_boxes.h"
#include "ui/background_task.h"
#include "ui/certs/dialog_ports.h"

namespace fennik::ui {

class CertificateTable;

class CertificateListDialog : public QDialog {
 public:
  CertificateTable *table() const { return table_; }
  // True from StartList until the list is shown (or found empty), and while RunWaiting's work runs.
  bool busy() const { return busy_; }
  void done(int result) override;

 protected:
  CertificateListDialog(MessageBoxes &boxes, std::function<DeviceCertificateList()> build, QWidget *parent);

  // Builds the list 100 ms from now; the derived dialog calls it once its widgets exist.
  void StartList();
  // The rows, once built (never called for an empty list).
  virtual void ShowRows(std::vector<DeviceCertificateRow> rows) = 0;
  // The dialog's own controls off while it waits, and back on after.
  virtual void EnableControls(bool on) = 0;

  // Runs `work` off the GUI thread while the dialog waits; `finished` gets its result on the GUI thread.
  template <typename T>
  void RunWaiting(std::function<T()> work, std::function<void(T)> finished) {
    SetBusy(true);
    task_.Start<T>(this, std::move(work), [this, finished = std::move(finished)](T result) {
      SetBusy(false);
      finished(std::move(result));
    });
  }

  MessageBoxes &boxes_;

 private:
  void SetBusy(bool busy);

  std::function<DeviceCertificateList()> build_;
  std::vector<std::string> mismatched_files_;
  CertificateTable *table_;
  bool busy_ = false;
  WaitingCursor cursor_;
  BackgroundTask task_;
};

}  // namespace fennik::ui
