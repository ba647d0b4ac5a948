/*
 * Collects an ID and a password typed twice and creates a device user from them, with an optional
 * check of the ID beforehand. Each edit runs UpdateButtons, which asks user_creation which of the
 * two action buttons may be on. Verify and Create run their device work through step_ and get the
 * result in a callback, which updates the buttons and then shows the notice. While step_ runs, the
 * buttons are not recomputed and the user cannot close the dialog.
 */
#include "ui/create_user_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/admin/user_creation.h"
#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "ui/look.h"

namespace fennik::ui {

CreateUserDialog::CreateUserDialog(MessageBoxes &boxes, QWidget *parent)
    : QDialog(parent),
      boxes_(boxes),
      id_(DeviceField("id", this, false)),
      password_(DeviceField("password", this, true)),
      repeat_(DeviceField("repeat", this, true)),
      show_(new QCheckBox(Q(text::kShowPasswords), this)),
      verify_(PlainButton(text::kVerify, "verify", this)),
      create_(PlainButton(text::kCreate, "create", this)),
      step_(this) {
  setWindowTitle(Q(text::YourUserCaption(text::kCreateUserTitle, GetCSPIniValue("usr"))));
  show_->setObjectName("showPasswords");
  // The fields start empty and no textChanged has arrived yet, so both buttons start off.
  verify_->setEnabled(false);
  create_->setEnabled(false);
  auto *close = PlainButton(text::kClose, "close", this);

  auto *group = new QGroupBox(Q(text::kCreateUserGroup), this);
  auto *fields = new QFormLayout(group);
  fields->addRow(Q(text::kIdField), id_);
  fields->addRow(Q(text::kPasswordField), password_);
  fields->addRow(Q(text::kRepeatPasswordField), repeat_);
  fields->addRow(QString(), show_);
  auto *row = new QHBoxLayout;
  row->addWidget(verify_);
  row->addWidget(create_);
  row->addStretch();
  row->addWidget(close);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(WrappedText(text::kCreateUserText1, this));
  layout->addWidget(group);
  layout->addWidget(WrappedText(text::kCreateUserText2, this));
  layout->addStretch();
  layout->addLayout(row);
  ApplySharedLook(this);
  resize(560, 420);

  for (QLineEdit *edit : {id_, password_, repeat_}) connect(edit, &QLineEdit::textChanged, this, &CreateUserDialog::UpdateButtons);
  connect(show_, &QCheckBox::toggled, this, [this](bool on) {
    for (QLineEdit *edit : {password_, repeat_}) edit->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  });
  connect(verify_, &QPushButton::clicked, this, &CreateUserDialog::Verify);
  connect(create_, &QPushButton::clicked, this, &CreateUserDialog::Create);
  connect(close, &QPushButton::clicked, this, &CreateUserDialog::reject);
}

void CreateUserDialog::UpdateButtons() {
  // Edits made during a step are passed over here. The callbacks of Verify and Create call this
  // method again, which picks up whatever the fields hold by then.
  if (step_.running()) return;
  const std::string id = id_->text().toStdString();
  verify_->setEnabled(user_creation::VerifyEnabled(id));
  create_->setEnabled(
      user_creation::CreateEnabled(id, password_->text().toStdString(), repeat_->text().toStdString()));
}

void CreateUserDialog::Verify() {
  // The step works on the ID as it was at the click; later typing does not change what is checked.
  const std::string id = id_->text().toStdString();
  step_.Run<Notice>([id] { return user_creation::CheckAvailability(id); },
                    [this](Notice notice) {
                      UpdateButtons();
                      notice.ShowOn(boxes_);
                    });
}

void CreateUserDialog::Create() {
  const std::string id = id_->text().toStdString(), password = password_->text().toStdString();
  // Only the first password field is passed on. The repeated one matters earlier, when
  // UpdateButtons gives both to CreateEnabled.
  step_.Run<user_creation::Creation>([id, password] { return user_creation::Create(id, password); },
                                     [this](user_creation::Creation result) {
                                       UpdateButtons();
                                       result.notice.ShowOn(boxes_);
                                       // Closes only after the notice has been shown. If no user
                                       // was created, the dialog stays open with its entries for
                                       // another try.
                                       if (result.created) accept();
                                     });
}

// The close button, Esc and the window's own close button come here. accept() does not, so this
// check never holds back the closing after a creation.
void CreateUserDialog::reject() {
  if (!step_.running()) QDialog::reject();
}

int RunCreateUserDialog(MessageBoxes &boxes, QWidget *parent) {
  CreateUserDialog dialog(boxes, parent);
  // Accepted after a user was created, Rejected when the dialog was closed without that.
  return dialog.exec();
}

}  // namespace fennik::ui
