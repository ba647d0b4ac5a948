/*
 * Asks for passwords during setup in three dialogs built from the same password fields and
 * show-password box. InitPasswordDialog and FirstUserDialog only collect input: their accept
 * button stays off until the form check passes, and the caller reads the fields afterwards.
 * StartPasswordDialog instead checks the password with the device before it closes, on a
 * background task, and stays open when it is refused.
 */
#include "ui/setup_dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/device/mi_client.h"
#include "core/setup/forms.h"
#include "core/texts.h"
#include "ui/look.h"

namespace fennik::ui {
QLineEdit *PasswordEdit(const char *name, QWidget *parent) {
  auto *edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setEchoMode(QLineEdit::Password);
  // Tells on-screen keyboards and input methods not to store the text or offer predictions from
  // it.
  edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  return edit;
}

void BindShowPassword(QCheckBox *box, std::initializer_list<QLineEdit *> edits) {
  // Copied because the array behind an initializer_list lives only until the call returns, while
  // the handler runs later. The edits themselves are held as plain pointers and must live as long
  // as the box.
  std::vector<QLineEdit *> list(edits);
  QObject::connect(box, &QCheckBox::toggled, box, [list](bool on) {
    for (QLineEdit *e : list) e->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  });
}

InitPasswordDialog::InitPasswordDialog(QWidget *parent)
    : QDialog(parent), first_(PasswordEdit("password", this)), repeat_(PasswordEdit("repeat", this)),
      show_(new QCheckBox(Q(text::kShowPassword), this)) {
  setWindowTitle(Q(text::kFactoryTitle));
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  buttons->button(QDialogButtonBox::Cancel)->setText("Cancelar");
  // Set by hand because textChanged does not fire until something is typed, so the update below
  // has not run yet when the dialog opens.
  ok_->setEnabled(false);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  const auto update = [this] {
    ok_->setEnabled(InitPasswordAcceptable(first_->text().toStdString(), repeat_->text().toStdString()));
  };
  connect(first_, &QLineEdit::textChanged, this, update);
  connect(repeat_, &QLineEdit::textChanged, this, update);
  BindShowPassword(show_, {first_, repeat_});
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(WrappedText(text::kFactoryText1, this));
  layout->addWidget(WrappedText(text::kFactoryText2, this));
  layout->addWidget(first_);
  layout->addWidget(repeat_);
  layout->addWidget(show_);
  layout->addWidget(buttons);
  ApplySharedLook(this);
  resize(460, 280);
}

// Reads the live field, so the caller must ask while the dialog object still exists; exec()
// returning does not destroy it.
std::string InitPasswordDialog::password() const { return first_->text().toStdString(); }

FirstUserDialog::FirstUserDialog(QWidget *parent)
    : QDialog(parent), id_(new QLineEdit(this)), first_(PasswordEdit("password", this)), repeat_(PasswordEdit("repeat", this)) {
  setWindowTitle(Q(text::kFirstUserTitle));
  id_->setObjectName("id");
  auto *show = new QCheckBox(Q(text::kShowPasswords), this);
  auto *buttons = new QDialogButtonBox(this);
  create_ = buttons->addButton("Criar", QDialogButtonBox::AcceptRole);
  buttons->addButton("Cancelar", QDialogButtonBox::RejectRole);
  create_->setEnabled(false);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  const auto update = [this] {
    create_->setEnabled(
        FirstUserAcceptable(id_->text().toStdString(), first_->text().toStdString(), repeat_->text().toStdString()));
  };
  // All three fields share one check, so the button turns on whichever is filled last and turns
  // off as soon as one of them makes the form unacceptable.
  for (QLineEdit *e : {id_, first_, repeat_}) connect(e, &QLineEdit::textChanged, this, update);
  BindShowPassword(show, {first_, repeat_});
  auto *layout = new QVBoxLayout(this);
  for (std::string_view t : text::kFirstUserTexts) layout->addWidget(WrappedText(t, this));
  // The line is left out altogether when there is no contact, so no empty label takes up space in
  // the layout.
  if (const std::string contact = FirstUserContactLine(); !contact.empty()) {
    QLabel *line = WrappedText(contact, this);
    line->setObjectName("contact");
    layout->addWidget(line);
  }
  auto *form = new QFormLayout;
  form->addRow("ID:", id_);
  form->addRow(Q(text::kPasswordField), first_);
  form->addRow("Repetir Senha:", repeat_);
  form->addRow(QString(), show);
  layout->addLayout(form);
  layout->addWidget(buttons);
  ApplySharedLook(this);
  resize(520, 420);
}

std::string FirstUserDialog::id() const { return id_->text().toStdString(); }
std::string FirstUserDialog::password() const { return first_->text().toStdString(); }

StartPasswordDialog::StartPasswordDialog(std::string address, MessageBoxes &boxes, QWidget *parent)
    : QDialog(parent), address_(std::move(address)), boxes_(boxes), field_(PasswordEdit("password", this)) {
  setWindowTitle(Q(text::kStartTitle));
  auto *show = new QCheckBox(Q(text::kShowPassword), this);
  BindShowPassword(show, {field_});
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  cancel_ = buttons->button(QDialogButtonBox::Cancel);
  cancel_->setText("Cancelar");
  // accept is virtual, so this connection reaches the override below, not the base version, and OK
  // starts the check instead of closing the dialog. The same goes for reject.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(WrappedText(text::kStartText, this));
  layout->addWidget(field_);
  layout->addWidget(show);
  layout->addWidget(buttons);
  ApplySharedLook(this);
  resize(420, 220);
}

std::string StartPasswordDialog::password() const { return field_->text().toStdString(); }

void StartPasswordDialog::accept() {
  if (task_.running()) return;
  const std::string typed = password();
  // OK is not tied to the text here, so unsuitable input is caught on the click. It gets the same
  // message as a password the device refuses, and nothing is sent.
  if (!StartPasswordSendable(typed)) {
    boxes_.Show(MessageKind::kError, std::string(text::kStartWrongPassword));
    return;
  }
  ok_->setEnabled(false);
  cancel_->setEnabled(false);
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  // The address and password are captured by value, so the other thread does not read the dialog's
  // members. The callback undoes the cursor and both buttons before it looks at the result, so
  // they are restored in either case.
  task_.Start<bool>(
      this, [address = address_, typed] { return MiAuthenticate(address, typed); },
      [this](bool accepted) {
        QGuiApplication::restoreOverrideCursor();
        ok_->setEnabled(true);
        cancel_->setEnabled(true);
        if (accepted) {
          // Named with its class on purpose: a plain accept() would call this override again and
          // start another check instead of closing.
          QDialog::accept();
        } else {
          boxes_.Show(MessageKind::kError, std::string(text::kStartWrongPassword));
        }
      });
}

void StartPasswordDialog::reject() {
  // Ignored while the check runs, which also covers Escape and the window's close box; the
  // callback still needs the dialog.
  if (!task_.running()) QDialog::reject();
}

}  // namespace fennik::ui
