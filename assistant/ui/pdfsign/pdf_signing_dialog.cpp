/*
 * Lets the user pick a certificate and a PDF, then sign it, verify its signatures or edit the
 * timestamp settings. Listing, signing and reading a certificate run as background tasks, with
 * SetBusy called before the start and again in the callback; verifying runs directly on the GUI
 * thread. rows_ holds the data behind the table and supplies the certificate for signing and
 * viewing. Closing during a signing requests a cancel first, and the dialog goes away when the
 * task has reported back.
 */
#include "ui/pdfsign/pdf_signing_dialog.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>

#include "core/pdfsign/dialog_texts.h"
#include "core/texts.h"
#include "qelvo_common/http_client.h"
#include "ui/certs/certificate_table.h"
#include "ui/certs/certificate_viewer.h"
#include "ui/look.h"
#include "ui/message_boxes_qt.h"
#include "ui/pdfsign/dialog_parts.h"
#include "ui/pdfsign/signatures_dialog.h"
#include "ui/pdfsign/timestamp_dialog.h"
#include "ui/wait_cursor.h"

namespace fennik::ui {
namespace {

namespace t = pdfsign::text;
using namespace parts;

}  // namespace

// The dialog needs its message boxes at construction, but those boxes need the dialog as owner, so
// the owner is filled in afterwards. qt_boxes is declared first and therefore outlives the dialog
// that refers to it.
void RunPdfSigning(QWidget *parent, MessageBoxes *boxes) {
  // Qt's boxes over the dialog itself, which exists only once they are handed to it.
  struct OverDialog : MessageBoxes {
    QWidget *owner = nullptr;
    MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &title) override {
      return QtMessageBoxes(owner).Show(kind, text, title);
    }
  } qt_boxes;
  PdfSigningDialog dialog(boxes != nullptr ? *boxes : qt_boxes, pdfsign::SigningForm(), parent);
  qt_boxes.owner = &dialog;
  dialog.exec();
}

PdfSigningDialog::PdfSigningDialog(MessageBoxes &boxes, pdfsign::SigningForm form, QWidget *parent)
    : QDialog(parent), boxes_(boxes), form_(std::move(form)) {
  setWindowTitle(QString::fromStdString(pdfsign::SigningForm::Caption()));

  list_ = new CertificateTable(this);
  file_ = new QLineEdit(this);
  file_->setObjectName("file");
  choose_ = Button(t::kFileButton, "chooseFile", this);
  sign_ = Button(t::kSignButton, "sign", this);
  verify_ = Button(t::kVerifyButton, "verify", this);
  timestamp_ = Button(t::kTimestampButton, "timestamp", this);
  close_ = Button(t::kCloseButton, "close", this);

  auto *file_row = new QHBoxLayout;
  file_row->addWidget(file_, 1);
  file_row->addWidget(choose_);
  auto *buttons = new QHBoxLayout;
  for (QPushButton *b : {sign_, verify_, timestamp_}) buttons->addWidget(b);
  buttons->addStretch();
  buttons->addWidget(close_);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(WrappedText(t::kSignWelcome, this));
  layout->addWidget(WrappedText(t::kSignIntro, this));
  layout->addWidget(WrappedText(t::kSignMultiple, this));
  layout->addWidget(WrappedText(t::kSignPades, this));
  layout->addWidget(Rule(this));
  layout->addWidget(WrappedText(t::kSignChoose, this));
  layout->addWidget(WrappedText(t::kSignVerifyHint, this));
  layout->addWidget(WrappedText(t::kSignTimestampHint, this));
  layout->addWidget(list_, 1);
  layout->addWidget(new QLabel(Q(t::kPdfFileLabel), this));
  layout->addLayout(file_row);
  layout->addWidget(Rule(this));
  layout->addLayout(buttons);
  ApplySharedLook(this);
  resize(840, 720);

  // The file chooser and the three follow-up windows are reached through callable members, so the
  // handlers do not depend on concrete dialogs.
  choose_file = [this] {
    return QFileDialog::getOpenFileName(this, Q(t::kChooseFileTitle), QString(),
                                        Q(t::kPdfFilter) + ";;" + Q(t::kAllFilter));
  };
  show_signatures = [this](std::vector<pdfsign::PdfSignatureInfo> records, const std::string &path) {
    SignaturesDialog(std::move(records), path, boxes_, this).exec();
  };
  edit_timestamp = [this] { TimestampDialog(boxes_, this).exec(); };
  show_certificate = [this](const std::string &path) { return ShowCertificateDialog(path, {}, this); };

  connect(choose_, &QPushButton::clicked, this, &PdfSigningDialog::ChooseFile);
  connect(sign_, &QPushButton::clicked, this, &PdfSigningDialog::Sign);
  connect(verify_, &QPushButton::clicked, this, &PdfSigningDialog::Verify);
  connect(timestamp_, &QPushButton::clicked, this, [this] {
    if (!busy()) edit_timestamp();
  });
  connect(close_, &QPushButton::clicked, this, &PdfSigningDialog::reject);
  // The clicked cell is ignored; the handler works from the table's current selection.
  connect(list_, &QTableWidget::cellDoubleClicked, this, [this](int, int) { ShowSelectedCertificate(); });
  // The list is filled once the dialog is on screen.
  QTimer::singleShot(100, this, &PdfSigningDialog::FillList);
}

// The task lambdas use this dialog and its form_, so the threads must have ended before the
// members are destroyed.
PdfSigningDialog::~PdfSigningDialog() {
  list_task_.Join();
  task_.Join();
  show_task_.Join();
}

// Calls must come in pairs, true and then false, with the same button. pressed_text_ holds a
// single caption and the override cursor is a stack, so an unmatched call would leave a wrong
// caption or cursor behind. Signing, for example, saves the Sign caption, shows the wait text, and
// gets its caption back in Signed. A null button leaves the captions alone.
void PdfSigningDialog::SetBusy(QPushButton *pressed, bool busy) {
  for (QPushButton *b : {choose_, sign_, verify_, timestamp_, close_}) b->setEnabled(!busy);
  if (pressed != nullptr) {
    if (busy) {
      pressed_text_ = pressed->text();
      pressed->setText(Q(t::kWaitButton));
    } else {
      pressed->setText(pressed_text_);
    }
  }
  if (busy) {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QGuiApplication::restoreOverrideCursor();
  }
}

void PdfSigningDialog::FillList() {
  if (busy()) return;
  // Table and rows_ are emptied together, so a selection cannot point at old data while the new
  // list is loading.
  list_->setRowCount(0);
  rows_.clear();
  SetBusy(nullptr, true);
  list_task_.Start<pdfsign::SigningForm::CertificateList>(
      this, [this] { return form_.List(); }, [this](pdfsign::SigningForm::CertificateList list) { Filled(std::move(list)); });
}

void PdfSigningDialog::Filled(pdfsign::SigningForm::CertificateList list) {
  SetBusy(nullptr, false);
  // Collected before the early return below, so these files are deleted on closing even when the
  // list ends in a message.
  files_to_delete_.insert(files_to_delete_.end(), list.mismatched_files.begin(), list.mismatched_files.end());
  list_filled_ = true;
  // With a message rows_ stays empty, and SelectedRow gives null from then on.
  if (const auto message = pdfsign::SigningForm::ListMessage(list)) {
    boxes_.Show(message->kind, message->text);
    return;
  }
  rows_ = std::move(list.rows);
  list_->SetRows(rows_);
}

// Uses the table's index directly on rows_, so both must keep the same order. No selection or an
// index past the end gives null. The pointer is valid until rows_ is next changed.
const pdfsign::SigningForm::Row *PdfSigningDialog::SelectedRow() const {
  const int row = list_->SelectedRow();
  return row >= 0 && static_cast<size_t>(row) < rows_.size() ? &rows_[static_cast<size_t>(row)] : nullptr;
}

void PdfSigningDialog::ChooseFile() {
  if (busy()) return;
  const QString path = choose_file();
  // An empty path means the chooser was cancelled; the path already in the field is kept.
  if (!path.isEmpty()) file_->setText(path);
}

void PdfSigningDialog::Sign() {
  if (busy()) return;
  // The selected row may be null here; PrepareSigning receives it as it is and can answer with a
  // refusal, which ends the attempt before anything is marked busy.
  pdfsign::SigningForm::SignStart start = form_.PrepareSigning(SelectedRow(), file_->text().toStdString());
  if (start.refusal) {
    boxes_.Show(start.refusal->kind, start.refusal->text);
    return;
  }
  SetBusy(sign_, true);
  // Must follow SetBusy, which has just disabled this button along with the others.
  close_->setEnabled(true);  // closing cancels the signing
  // One copy of the request (and of the password in it), wiped by the form once the signing is done.
  auto request = std::make_shared<pdfsign::SigningRequest>(std::move(start.request));
  // A new source for each signing, so an earlier cancel cannot affect this one. The worker's
  // lambda holds its own reference, which keeps the source alive independently of cancel_.
  cancel_ = std::make_shared<qelvo::http::CancelSource>();
  task_.Start<int32_t>(
      this, [this, request, cancel = cancel_] { return form_.Sign(std::move(*request), cancel.get()); },
      [this](int32_t code) { Signed(code); });
}

void PdfSigningDialog::Signed(int32_t code) {
  // Also enables Close again, which reject had switched off if the user cancelled.
  SetBusy(sign_, false);
  cancel_.reset();
  if (closing_) {
    // Cancelled: nothing to say unless the document was signed before the cancel could stop it.
    if (code == pdfsign::kSuccess) boxes_.Show(MessageKind::kInfo, pdfsign::SigningForm::SigningOutcome(code).text);
    // Second pass through reject: the first one only asked for the cancel. It now gets to the real
    // closing, provided task_ no longer counts as running inside this callback.
    reject();
    return;
  }
  const pdfsign::FormMessage message = pdfsign::SigningForm::SigningOutcome(code);
  boxes_.Show(message.kind, message.text);
}

void PdfSigningDialog::Verify() {
  if (busy()) return;
  // Read once, so the signatures window is given the same path that was verified.
  const std::string path = file_->text().toStdString();
  pdfsign::SigningForm::VerifyResult result;
  {
    SetBusy(verify_, true);
    result = pdfsign::SigningForm::Verify(path);
    // Restored before a message or the signatures window opens, since both would otherwise appear
    // under the wait cursor. A result with neither message nor records shows nothing.
    SetBusy(verify_, false);
  }
  if (result.message) {
    boxes_.Show(result.message->kind, result.message->text);
  } else if (!result.records.empty()) {
    show_signatures(std::move(result.records), path);
  }
}

void PdfSigningDialog::ShowSelectedCertificate() {
  if (busy()) return;
  const pdfsign::SigningForm::Row *row = SelectedRow();
  if (row == nullptr) {
    boxes_.Show(MessageKind::kError, std::string(fennik::text::kCannotShowCertificate));
    return;
  }
  SetBusy(nullptr, true);
  // The worker gets its own copy of the row, not a pointer into rows_, which belongs to the GUI
  // thread.
  const pdfsign::SigningForm::Row chosen = *row;
  show_task_.Start<std::string>(
      this, [chosen] { return pdfsign::SigningForm::ReadRowCertificate(chosen); },
      [this](std::string path) {
        SetBusy(nullptr, false);
        // An empty path skips the viewer, and a viewer that returns false ends in the same error
        // message.
        if (path.empty() || !show_certificate(path)) {
          boxes_.Show(MessageKind::kError, std::string(fennik::text::kCannotShowCertificate));
        }
      });
}

// During a signing this records the wish to close, requests the cancel and returns with the dialog
// still open. When the worker finishes, Signed sees closing_ and calls here again. For other
// background work the request is simply ignored, and the user has to close again later.
void PdfSigningDialog::reject() {
  if (task_.running()) {
    closing_ = true;
    close_->setEnabled(false);
    if (cancel_) cancel_->Cancel();
    return;
  }
  if (busy()) return;
  // Runs once the busy tests have passed, so no task is still at work when the collected files go.
  // Clearing the list keeps a repeated call from deleting them twice.
  DeleteFiles(files_to_delete_);
  files_to_delete_.clear();
  QDialog::reject();
}

}  // namespace fennik::ui
