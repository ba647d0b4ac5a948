// Dialog 210 "Assinatura Digital de arquivos PDF": the device certificates the user may sign with, the PDF
// to sign, and the buttons to sign it, to look for its signatures (dialog 212) and to set the timestamp
// service (dialog 216). The list, a certificate's reading and the signing wait on the device and run off
// the GUI thread, with the buttons off and "Aguarde..." on the one pressed. While a signing runs, "Fechar"
// (and Escape, and the window's close box) cancels it: the dialog closes once the engine has stopped,
// with the document as it was (or, when the signing was already complete, after saying so).
//
//   fennik::ui::RunPdfSigning(owner);   // from the options page: modal over `owner`
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/pdfsign/signing_form.h"
#include "core/ports/message_boxes.h"
#include "ui/background_task.h"
#include "ui/certs/certificate_table.h"

class QLineEdit;
namespace qelvo::http {
class CancelSource;
}
class QPushButton;

namespace fennik::ui {

// Opens dialog 210 modally over `parent` with the configured user's certificates and returns when it
// closes. `boxes` replaces the message boxes (tests); null: Qt's, owned by the dialog.
void RunPdfSigning(QWidget *parent, MessageBoxes *boxes = nullptr);

class PdfSigningDialog : public QDialog {
 public:
  explicit PdfSigningDialog(MessageBoxes &boxes, pdfsign::SigningForm form = pdfsign::SigningForm(),
                            QWidget *parent = nullptr);
  ~PdfSigningDialog() override;

  CertificateTable *list() const { return list_; }
  QLineEdit *file() const { return file_; }
  QPushButton *file_button() const { return choose_; }
  QPushButton *sign_button() const { return sign_; }
  QPushButton *verify_button() const { return verify_; }
  QPushButton *timestamp_button() const { return timestamp_; }
  QPushButton *close_button() const { return close_; }
  // Whether the list, a certificate or a signing is being waited for.
  bool busy() const { return task_.running() || list_task_.running() || show_task_.running(); }
  bool list_filled() const { return list_filled_; }

  // What the dialog opens, each replaceable by a test: the file chooser (an empty text: none chosen),
  // dialog 212, dialog 216 and the certificate viewer (false: not shown).
  std::function<QString()> choose_file;
  std::function<void(std::vector<pdfsign::PdfSignatureInfo>, const std::string &)> show_signatures;
  std::function<void()> edit_timestamp;
  std::function<bool(const std::string &)> show_certificate;

  void reject() override;

 private:
  void FillList();
  void Filled(pdfsign::SigningForm::CertificateList list);
  const pdfsign::SigningForm::Row *SelectedRow() const;
  void ChooseFile();
  void Sign();
  void Signed(int32_t code);
  void Verify();
  void ShowSelectedCertificate();
  void SetBusy(QPushButton *pressed, bool busy);

  MessageBoxes &boxes_;
  pdfsign::SigningForm form_;
  CertificateTable *list_;
  QLineEdit *file_;
  QPushButton *choose_, *sign_, *verify_, *timestamp_, *close_;
  QString pressed_text_;
  std::vector<pdfsign::SigningForm::Row> rows_;
  std::vector<std::string> files_to_delete_;
  bool list_filled_ = false;
  std::shared_ptr<qelvo::http::CancelSource> cancel_;  // the running signing's
  bool closing_ = false;                                // closed while signing: close when it ends
  BackgroundTask list_task_, task_, show_task_;
};

}  // namespace fennik::ui
