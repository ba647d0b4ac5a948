/*
 * Edits the address, user and password of the workstation, tests them on a background task and
 * saves them when the dialog closes. Test copies the fields, puts the dialog into a waiting state
 * and starts the task; Tested undoes that state and shows the result, and the dialog stays open.
 * The ways of closing meet in Close, which does nothing during a test, so form_ is not saved while
 * the task is using it. Forgot passes the typed user on to the password recovery.
 */
#include "ui/credentials_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/texts.h"
#include "ui/look.h"
#include "ui/recovery_dialogs.h"

namespace fennik::ui {

CredentialsDialog::CredentialsDialog(MessageBoxes &boxes, CredentialsForm form, const std::string &explanation,
                                     QWidget *parent)
    : QDialog(parent),
      boxes_(boxes),
      form_(std::move(form)),
      address_(new QLineEdit(this)),
      user_(new QLineEdit(this)),
      password_(new QLineEdit(this)),
      show_(new QCheckBox(Q(text::kShowPassword), this)) {
  setWindowTitle(Q(text::kCredentialsTitle));
  address_->setObjectName("address");
  user_->setObjectName("user");
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  password_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  show_->setObjectName("showPassword");
  // The address and the user come from the stored settings; the password field starts empty.
  address_->setText(QString::fromStdString(CredentialsForm::StoredHost()));
  user_->setText(QString::fromStdString(CredentialsForm::StoredUser()));

  test_ = TextButton(text::kTestConnection, "test", this);
  test_->setDefault(true);
  auto *create = TextButton(text::kCreateUser, "create", this);
  create->setEnabled(false);
  forgot_ = TextButton(text::kForgotPassword, "forgot", this);
  close_ = TextButton(text::kClose, "close", this);

  auto *explanation_label = new QLabel(explanation.empty() ? Q(text::kCredentialsText) : QString::fromStdString(explanation), this);
  explanation_label->setWordWrap(true);
  auto *group = new QGroupBox(Q(text::kCredentialsGroup), this);
  auto *fields = new QFormLayout(group);
  fields->addRow(Q(text::kAddressField), address_);
  fields->addRow(Q(text::kUserField), user_);
  fields->addRow(Q(text::kPasswordField), password_);
  fields->addRow(QString(), show_);
  auto *row = new QHBoxLayout;
  row->addWidget(test_);
  row->addWidget(create);
  row->addWidget(forgot_);
  row->addStretch();
  row->addWidget(close_);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(explanation_label);
  layout->addWidget(group);
  layout->addLayout(row);
  ApplySharedLook(this);
  resize(680, 340);

  connect(show_, &QCheckBox::toggled, this,
          [this](bool on) { password_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
  connect(test_, &QPushButton::clicked, this, &CredentialsDialog::Test);
  connect(forgot_, &QPushButton::clicked, this, &CredentialsDialog::Forgot);
  connect(close_, &QPushButton::clicked, this, &CredentialsDialog::Close);
}

void CredentialsDialog::Test() {
  if (task_.running()) return;
  const std::string host = address_->text().toStdString(), user = user_->text().toStdString(),
                    password = password_->text().toStdString();
  // Checked before the waiting state goes on, because this return has no callback that would undo
  // it. An empty address is let through and goes to form_.Test as it is.
  if (user.empty() || password.empty()) {
    boxes_.Show(MessageKind::kError, std::string(text::kFillUserAndPassword), std::string(text::kUserAndPasswordTitle));
    return;
  }
  setWindowTitle(Q(text::kCredentialsWaiting));
  for (QPushButton *b : {test_, close_, forgot_}) b->setEnabled(false);
  // Qt keeps override cursors on a stack, so this call needs exactly one restoreOverrideCursor,
  // the one in Tested.
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  task_.Start<CredentialsForm::TestResult>(
      this, [this, host, user, password] { return form_.Test(host, user, password); },
      [this](CredentialsForm::TestResult result) { Tested(result); });
}

void CredentialsDialog::Tested(CredentialsForm::TestResult result) {
  // The waiting state ends before the message box appears, which would otherwise open under the
  // wait cursor.
  QGuiApplication::restoreOverrideCursor();
  setWindowTitle(Q(text::kCredentialsTitle));
  for (QPushButton *b : {test_, close_, forgot_}) b->setEnabled(true);
  if (result == CredentialsForm::TestResult::kConnected) {
    boxes_.Show(MessageKind::kInfo, std::string(text::kConnected));
  } else {
    // Every result other than kConnected gets this same message.
    boxes_.Show(MessageKind::kError, std::string(text::kNotConnected));
  }
}

void CredentialsDialog::Forgot() {
  // Recovery needs only the user, so an empty password or address does not matter here.
  if (user_->text().isEmpty()) {
    boxes_.Show(MessageKind::kError, std::string(text::kFillUserForRecovery));
    return;
  }
  OpenPasswordRecovery(user_->text().toStdString(), boxes_, this);
}

void CredentialsDialog::Close() {
  if (task_.running()) return;
  form_.Save(address_->text().toStdString(), user_->text().toStdString(), password_->text().toStdString());
  // Calls done() directly, because going through reject() would lead straight back into this
  // method. The caller gets 1008 as the dialog's result.
  done(1008);
}

// Esc arrives here too, so it also saves, and the dialog ends with 1008 rather than Rejected.
void CredentialsDialog::reject() {
  // The window's own close button saves as "Fechar" does; nothing while a test runs.
  Close();
}

}  // namespace fennik::ui
