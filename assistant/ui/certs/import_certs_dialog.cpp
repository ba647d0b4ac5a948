/*
 * Lets the user pick a PKCS #12 file and type its password, then hands both to
 * ImportCertificateFile on a background task and reports the outcome. Choose and the password
 * field both lead to SetContinue, which decides whether the continue button is on. Continue turns
 * the busy state on and starts the task; Imported turns it off again before it does anything else.
 * While busy_ is set, no second import starts and the dialog cannot be closed.
 */
#include "ui/certs/import_certs_dialog.h"

#include <string.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "ui/certs/dialog_ports.h"
#include "ui/look.h"

namespace fennik::ui {

ImportCertsDialog::ImportCertsDialog(MessageBoxes &boxes, FileChooser &chooser, QWidget *parent)
    : QDialog(parent),
      boxes_(boxes),
      chooser_(chooser),
      path_(new QLineEdit(this)),
      password_(new QLineEdit(this)),
      show_(new QCheckBox(Q(text::kShowPassword), this)) {
  setObjectName("importCertificates");
  setWindowTitle(Q(text::YourUserCaption(text::kImportTitle, GetCSPIniValue("usr"))));
  path_->setObjectName("path");
  path_->setReadOnly(true);
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  password_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  // Kept as the field reports it, so that unticking the show box brings back this same mode.
  hidden_mode_ = password_->echoMode();
  show_->setObjectName("showPassword");
  choose_ = MakeButton(text::kImportChooseButton, "choose", this);
  continue_ = MakeButton(text::kContinue, "continue", this);
  continue_->setEnabled(false);
  continue_->setDefault(true);
  cancel_ = MakeButton(text::kCancel, "cancel", this);

  auto *group = new QGroupBox(Q(text::kImportGroup), this);
  auto *fields = new QFormLayout(group);
  auto *file_row = new QHBoxLayout;
  file_row->addWidget(path_, 1);
  file_row->addWidget(choose_);
  fields->addRow(Q(text::kImportFileLabel), file_row);
  fields->addRow(Q(text::kImportPasswordLabel), password_);
  fields->addRow(QString(), show_);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(continue_);
  buttons->addWidget(cancel_);
  auto *layout = new QVBoxLayout(this);
  for (std::string_view t : {text::kImportText1, text::kImportText2}) {
    auto *label = new QLabel(Q(t), this);
    label->setWordWrap(true);
    layout->addWidget(label);
  }
  layout->addWidget(group);
  auto *last = new QLabel(Q(text::kImportText3), this);
  last->setWordWrap(true);
  layout->addWidget(last);
  layout->addLayout(buttons);
  ApplySharedLook(this);
  resize(640, 400);

  connect(show_, &QCheckBox::toggled, this,
          [this](bool on) { password_->setEchoMode(on ? QLineEdit::Normal : hidden_mode_); });
  connect(choose_, &QPushButton::clicked, this, &ImportCertsDialog::Choose);
  connect(password_, &QLineEdit::textChanged, this, &ImportCertsDialog::SetContinue);
  connect(continue_, &QPushButton::clicked, this, &ImportCertsDialog::Continue);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void ImportCertsDialog::SetContinue() {
  continue_->setEnabled(!busy_ && ImportReady(path_->text().toStdString(), password_->text().toStdString()));
}

void ImportCertsDialog::SetBusy(bool busy) {
  cursor_.Set(busy);
  busy_ = busy;
  // The continue button is not in this list because its state also depends on the two fields.
  // SetContinue works that out, and it reads busy_, so busy_ has to be set before the call.
  for (QWidget *w : std::initializer_list<QWidget *>{password_, show_, choose_, cancel_}) w->setEnabled(!busy);
  SetContinue();
}

void ImportCertsDialog::Choose() {
  const std::string chosen = chooser_.ChooseOpenFile(std::string(text::kImportChooserTitle),
                                                     {{std::string(text::kImportFilter), "*.PFX"},
                                                      {std::string(text::kAllFilesFilter), "*.*"}});
  // An empty answer means that nothing was chosen, and the former path stays. The path field's
  // textChanged is not connected, so a new path needs the call to SetContinue below.
  if (chosen.empty()) return;
  path_->setText(QString::fromStdString(chosen));
  SetContinue();
}

void ImportCertsDialog::Continue() {
  if (busy_) return;
  const std::string path = path_->text().toStdString();
  std::string password = password_->text().toStdString();
  if (!ImportReady(path, password)) {
    boxes_.Show(MessageKind::kError, std::string(text::kImportMissing));
    return;
  }
  SetBusy(true);
  task_.Start<ImportResult>(
      this, [path, password]() mutable { return ImportCertificateFile(path, std::move(password)); },
      [this](ImportResult result) { Imported(std::move(result)); });
  // The lambda took its own copy of the password when it was built, so clearing this one does not
  // touch what the import uses. Clearing it before Start would hand over zero bytes.
  explicit_bzero(password.data(), password.size());
}

void ImportCertsDialog::Imported(ImportResult result) {
  // Has to come before accept(), which ends in done(), and done() ignores the call while busy_ is
  // set. The message boxes also appear only after the waiting state is over.
  SetBusy(false);
  last_key_ = result.key_name;
  switch (result.outcome) {
    case ImportOutcome::kImported:
      boxes_.Show(MessageKind::kInfo, std::string(text::kImportDone));
      accept();
      break;
    case ImportOutcome::kWrongPassword:
      // The path and the password stay in their fields, so the user can correct the password and
      // continue again.
      boxes_.Show(MessageKind::kError, std::string(text::kImportWrongPassword));
      break;
    case ImportOutcome::kFailed:
      break;  // nothing is said; the dialog stays
  }
}

// The cancel button, Esc and the window's close button all arrive here through reject(), so this
// one check keeps the dialog open for the task's callback until the import ends.
void ImportCertsDialog::done(int result) {
  if (busy_) return;
  QDialog::done(result);
}

int RunImportCertsDialog(QWidget *parent, MessageBoxes *boxes, FileChooser *chooser) {
  return RunWithQtPorts<ImportCertsDialog>(parent, boxes, chooser);
}

}  // namespace fennik::ui
