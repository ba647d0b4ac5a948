/*
 * Decodes a certificate from bytes or a file, prints it as text with OpenSSL and shows that text
 * in a modal, read-only window. Both entry points meet in Show, which returns false without
 * opening a window if there is no certificate or printing fails.
 */
#include "ui/pdfsign/certificate_viewer.h"

#include <openssl/x509.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "core/pdfsign/certificate_file.h"
#include "qelvo_common/ossl_ptr.h"
#include "ui/look.h"

namespace fennik::ui {
namespace {

bool Show(X509 *cert, QWidget *owner) {
  if (cert == nullptr) return false;
  qelvo::ossl::BioPtr out(BIO_new(BIO_s_mem()));
  // Clearing ESC_MSB leaves accented letters as UTF-8 instead of backslash escapes, which fromUtf8
  // below then decodes.
  if (!out || X509_print_ex(out.get(), cert, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB, 0) != 1) return false;
  char *text = nullptr;
  // The pointer refers to the BIO's own buffer, which has no terminating zero, so the length is
  // needed and `out` must live until QString has copied the text.
  const long len = BIO_get_mem_data(out.get(), &text);
  QDialog dialog(owner);
  dialog.setWindowTitle(QString::fromUtf8("Certificado"));
  auto *view = new QPlainTextEdit(QString::fromUtf8(text, static_cast<int>(len)), &dialog);
  view->setObjectName("certificateText");
  view->setReadOnly(true);
  view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto *layout = new QVBoxLayout(&dialog);
  layout->addWidget(view);
  layout->addWidget(buttons);
  ApplySharedLook(&dialog);
  dialog.resize(720, 560);
  dialog.exec();
  return true;
}

}  // namespace

bool ShowCertificateBytes(const std::vector<uint8_t> &der, QWidget *owner) {
  const unsigned char *p = der.data();
  // d2i_X509 advances the pointer it is given, hence the separate `p`.
  qelvo::ossl::X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return Show(cert.get(), owner);
}

bool ShowCertificateFile(const std::string &path, QWidget *owner) { return Show(pdfsign::ReadCertificateFile(path).get(), owner); }

}  // namespace fennik::ui
