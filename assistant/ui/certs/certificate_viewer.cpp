/*
 * Turns certificate bytes into a modal two-tab window, with the main fields on one tab and the
 * full text on the other. Both entry points end in Show, which parses the bytes before any window
 * is made, so a failure leaves nothing on screen. The viewer copies the details into its widgets
 * while it is built and does not keep the structure.
 */
#include "ui/certs/certificate_viewer.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/texts.h"
#include "ui/certs/dialog_ports.h"
#include "ui/look.h"

namespace fennik::ui {
namespace {

// The text can be selected with the mouse, so a serial number or fingerprint can be copied, and
// long names wrap instead of widening the window. The object name lets a single value be found
// among the labels.
QLabel *Value(const std::string &text, const char *name, QWidget *parent) {
  auto *label = new QLabel(QString::fromStdString(text), parent);
  label->setObjectName(name);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

// Whatever is neither of the two named states gets the valid text, so a new state in the details
// needs a branch of its own here.
std::string_view ValidityText(int validity) {
  if (validity == kNotYetValid) return text::kViewerNotYetValid;
  if (validity == kExpired) return text::kViewerExpired;
  return text::kViewerValid;
}

}  // namespace

CertificateViewer::CertificateViewer(const CertificateDetails &details, const std::string &title, QWidget *parent)
    : QDialog(parent), text_(new QPlainTextEdit(this)) {
  setObjectName("certificateViewer");
  setWindowTitle(title.empty() ? Q(text::kViewerTitle) : QString::fromStdString(title));

  auto *general = new QWidget(this);
  auto *form = new QFormLayout(general);
  auto *state = new QLabel(Q(ValidityText(details.validity)), general);
  state->setObjectName("validity");
  QFont bold = state->font();
  bold.setBold(true);
  state->setFont(bold);
  form->addRow(state);
  form->addRow(Q(text::kViewerIssuedTo), Value(details.subject_name, "issuedTo", general));
  form->addRow(Q(text::kViewerIssuedBy), Value(details.issuer_name, "issuedBy", general));
  form->addRow(Q(text::kViewerValidFrom), Value(details.not_before, "notBefore", general));
  form->addRow(Q(text::kViewerValidTo), Value(details.not_after, "notAfter", general));
  form->addRow(Q(text::kViewerSubject), Value(details.subject, "subject", general));
  form->addRow(Q(text::kViewerIssuer), Value(details.issuer, "issuer", general));
  form->addRow(Q(text::kViewerSerial), Value(details.serial, "serial", general));
  form->addRow("SHA-1:", Value(details.sha1, "sha1", general));
  form->addRow("SHA-256:", Value(details.sha256, "sha256", general));

  text_->setObjectName("details");
  text_->setReadOnly(true);
  // Unwrapped lines in a fixed-width font keep the indentation and hex columns of the printed
  // certificate aligned.
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  text_->setPlainText(QString::fromStdString(details.text));

  auto *tabs = new QTabWidget(this);
  tabs->addTab(general, Q(text::kViewerGeneral));
  tabs->addTab(text_, Q(text::kViewerDetails));
  auto *buttons = new QDialogButtonBox(this);
  // The accept role makes the button box emit accepted(), the signal connected below to close the
  // dialog.
  QPushButton *close = buttons->addButton(Q(text::kClose), QDialogButtonBox::AcceptRole);
  close->setObjectName("close");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(tabs);
  layout->addWidget(buttons);
  ApplySharedLook(this);
  resize(640, 520);
}

namespace {

bool Show(const std::vector<uint8_t> &der, const std::string &title, QWidget *owner) {
  // The viewer lives on the stack and exec() blocks, so true is returned only after the user has
  // closed it.
  auto details = DescribeCertificate(der);
  if (!details) return false;
  CertificateViewer viewer(*details, title, owner);
  viewer.exec();
  return true;
}

}  // namespace

bool ShowCertificateDialog(const std::string &file, const std::string &title, QWidget *owner) {
  auto der = ReadCertificateFile(file);
  // An unreadable file stops at `der`, so Show never dereferences an empty result; bytes that were
  // read but do not parse give false from Show.
  return der && Show(*der, title, owner);
}

bool ShowCertificateBytes(const std::vector<uint8_t> &der, QWidget *owner) { return Show(der, {}, owner); }

}  // namespace fennik::ui
