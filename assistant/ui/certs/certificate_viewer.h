// The certificate viewer: who the certificate was issued to and by, its validity, serial number, SHA-1
// and SHA-256 fingerprints, and the whole certificate as OpenSSL prints it. It offers nothing to change.
#pragma once

#include <QDialog>

#include <cstdint>
#include <string>
#include <vector>

#include "core/certs/cert_file.h"

class QPlainTextEdit;

namespace fennik::ui {

class CertificateViewer : public QDialog {
 public:
  // `title`: the window title, "Certificado" when empty.
  CertificateViewer(const CertificateDetails &details, const std::string &title, QWidget *parent = nullptr);
  QPlainTextEdit *text() const { return text_; }

 private:
  QPlainTextEdit *text_;
};

// `ShowCertificateDialog`: shows the certificate of the file (DER, PEM or bare Base64) modally over
// `owner`; false, showing nothing, when the file does not read as a certificate.
bool ShowCertificateDialog(const std::string &file, const std::string &title, QWidget *owner);
// The same for a certificate in DER bytes, under the title "Certificado".
bool ShowCertificateBytes(const std::vector<uint8_t> &der, QWidget *owner);

}  // namespace fennik::ui
