// Dialog 212 "Certificados Digitais encontrados no arquivo PDF": one row per signature of a PDF, with the
// signer's certificate and whether the signature is intact; a double click shows the certificate.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "core/pdfsign/reader.h"
#include "core/ports/message_boxes.h"

class QLabel;
class QTableWidget;

namespace fennik::ui {

class SignaturesDialog : public QDialog {
 public:
  SignaturesDialog(std::vector<pdfsign::PdfSignatureInfo> records, std::string pdf_path, MessageBoxes &boxes,
                   QWidget *parent = nullptr);
  QTableWidget *list() const { return list_; }
  QLabel *count_text() const { return count_; }
  QLabel *below_text() const { return below_; }
  // Shows a certificate (DER); false when it could not. ShowCertificateBytes unless a test replaces it.
  std::function<bool(const std::vector<uint8_t> &, QWidget *)> show_certificate;

 private:
  void ShowRow(int row);

  std::vector<pdfsign::PdfSignatureInfo> records_;
  std::string pdf_path_;
  MessageBoxes &boxes_;
  QLabel *count_;
  QLabel *below_;
  QTableWidget *list_;
};

}  // namespace fennik::ui
