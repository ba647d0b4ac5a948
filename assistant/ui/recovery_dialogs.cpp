/*
 * Recovers a forgotten password in two nested dialogs, with the slow work off the GUI thread.
 * RecoveryDialog checks its form and starts RecoverPassword on a worker thread, which reaches the
 * user only through the Bridge: message boxes, and NewPasswordDialog when a new password is
 * needed. The outcome returns to the GUI thread as a queued call that ends in Recovered. Both
 * dialogs refuse to close while their own work runs, because that work uses their members.
 */
#include "ui/recovery_dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>

#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "ui/look.h"
#include "ui/setup_dialogs.h"

namespace fennik::ui {
namespace {



// Both recovery dialogs stand on a pale background of their own.
void RecoveryLook(QWidget *w) {
  // The shared look goes first and the background is appended to the resulting sheet, since
  // setStyleSheet replaces the whole sheet of the widget.
  ApplySharedLook(w);
  w->setStyleSheet(w->styleSheet() + "QDialog { background-color: rgb(255, 250, 255); }");
}

}  // namespace

// The recovery's port on the GUI thread: boxes and dialog 200, called from the recovery's thread.
class RecoveryDialog::Bridge : public GuiCaller, public RecoveryUi {
 public:
  Bridge(MessageBoxes &boxes, QWidget *owner) : boxes_(boxes), owner_(owner) {}
  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &title) override {
    // The fallback answer for RunOnGui. A question falls back to No, so an answer the user did not
    // give cannot count as consent; other boxes fall back to Ok.
    const MessageAnswer neutral = kind == MessageKind::kQuestion ? MessageAnswer::kNo : MessageAnswer::kOk;
    return RunOnGui<MessageAnswer>([&] { return boxes_.Show(kind, text, title); }, neutral);
  }
  std::optional<std::string> AskNewPassword(const std::string &host, const std::string &user,
                                            const std::string &old_password) override {
    return RunOnGui<std::optional<std::string>>(
        [&]() -> std::optional<std::string> {
          // Built inside the call because widgets may only be created and used on the GUI thread.
          // The password is copied out before the dialog goes out of scope. Closing it without a
          // successful change gives nullopt, the same value as the fallback.
          NewPasswordDialog dialog(host, user, old_password, owner_);
          dialog.exec();
          if (!dialog.updated()) return std::nullopt;
          return dialog.new_password();
        },
        std::nullopt);
  }

 private:
  MessageBoxes &boxes_;
  QWidget *owner_;
};

NewPasswordDialog::NewPasswordDialog(std::string host, std::string user, std::string old_password, QWidget *parent)
    : QDialog(parent),
      host_(std::move(host)),
      user_(std::move(user)),
      old_password_(std::move(old_password)),
      first_(PasswordEdit("password", this)),
      repeat_(PasswordEdit("repeat", this)) {
  setWindowTitle(Q(text::kNewPasswordTitle));
  // Uses host_ because the parameter has been moved from by now; the same holds for user_ below.
  auto *address = new QLineEdit(QString::fromStdString(host_), this);
  address->setReadOnly(true);
  auto *user_field = new QLineEdit(QString::fromStdString(user_), this);
  user_field->setReadOnly(true);
  auto *show = new QCheckBox(Q(text::kShowPasswords), this);
  BindShowPassword(show, {first_, repeat_});
  apply_ = new QPushButton(Q(text::kRidadizer), this);
  apply_->setObjectName("apply");
  apply_->setEnabled(false);
  close_ = new QPushButton(Q(text::kClose), this);
  // Runs on each text change in either field, so the button follows the pair as a whole: editing
  // one field can turn it off again even if the other is untouched.
  const auto update = [this] {
    apply_->setEnabled(!task_.running() &&
                       NewPasswordAcceptable(first_->text().toStdString(), repeat_->text().toStdString()));
  };
  connect(first_, &QLineEdit::textChanged, this, update);
  connect(repeat_, &QLineEdit::textChanged, this, update);
  connect(apply_, &QPushButton::clicked, this, &NewPasswordDialog::Apply);
  connect(close_, &QPushButton::clicked, this, &NewPasswordDialog::reject);
  auto *layout = new QVBoxLayout(this);
  for (std::string_view t : text::kNewPasswordTexts) layout->addWidget(WrappedText(t, this));
  auto *form = new QFormLayout;
  form->addRow(Q(text::kFennikField), address);
  form->addRow(Q(text::kUserField), user_field);
  form->addRow(Q(text::kNewPasswordField), first_);
  form->addRow(Q(text::kRepeatNewPasswordField), repeat_);
  form->addRow(QString(), show);
  layout->addLayout(form);
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(apply_);
  row->addWidget(close_);
  layout->addLayout(row);
  RecoveryLook(this);
  first_->setFocus();
  resize(480, 300);
}

NewPasswordDialog::~NewPasswordDialog() {
  // explicit_bzero is used because a plain memset just before the string is freed could be
  // optimized away.
  if (!old_password_.empty()) explicit_bzero(old_password_.data(), old_password_.size());
}

std::string NewPasswordDialog::new_password() const { return first_->text().toStdString(); }

void NewPasswordDialog::Apply() {
  const std::string password = first_->text().toStdString();
  // Repeats the button's own conditions, so a change is not started twice or with a pair that
  // NewPasswordAcceptable refuses.
  if (task_.running() || !NewPasswordAcceptable(password, repeat_->text().toStdString())) return;
  updated_ = false;
  apply_->setEnabled(false);
  close_->setEnabled(false);
  // Override cursors form a stack, so each one set needs exactly one restore. When the recovery
  // opened this dialog, Recover has set the first and this is the second; the callback below goes
  // back to one, and Recovered to none.
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  // The new password is captured by value, but the host, user and old password are read through
  // this on the other thread. They must not change, and the dialog must not go away, until the
  // callback has run.
  task_.Start<int>(
      this, [this, password] { return ChangeRecoveredPassword(host_, user_, old_password_, password); },
      [this](int code) {
        QGuiApplication::restoreOverrideCursor();
        close_->setEnabled(true);
        apply_->setEnabled(true);
        // Only code 0 counts as changed and closes the dialog. Any other code leaves it open with
        // the buttons on for another try.
        if (code == 0) {
          updated_ = true;
          QDialog::accept();
        }
      });
}

void NewPasswordDialog::reject() {
  // Escape and the window's close box also arrive here, so turning off the close button alone
  // would not keep the dialog open during a change.
  if (!task_.running()) QDialog::reject();
}

RecoveryDialog::RecoveryDialog(std::string host, std::string user, MessageBoxes &boxes, QWidget *parent)
    : QDialog(parent),
      boxes_(boxes),
      address_(new QLineEdit(QString::fromStdString(host), this)),
      user_(new QLineEdit(QString::fromStdString(user), this)),
      puk_(new QLineEdit(this)) {
  setWindowTitle(Q(text::kRecoveryTitle));
  address_->setObjectName("address");
  user_->setObjectName("user");
  puk_->setObjectName("puk");
  puk_->setMaxLength(19);
  // textEdited fires for the user's edits only, so the setText inside does not call this again.
  // setText moves the cursor to the end, hence the restore: typing b between A and C gives AbC
  // with the cursor at 2, setText would leave it at 3, and it is put back to 2.
  connect(puk_, &QLineEdit::textEdited, this, [this](const QString &t) {
    const int cursor = puk_->cursorPosition();
    puk_->setText(t.toUpper());
    puk_->setCursorPosition(cursor);
  });
  recover_ = new QPushButton(Q(text::kRecoverNow), this);
  recover_->setObjectName("recover");
  close_ = new QPushButton(Q(text::kClose), this);
  connect(recover_, &QPushButton::clicked, this, &RecoveryDialog::Recover);
  connect(close_, &QPushButton::clicked, this, &RecoveryDialog::reject);
  auto *layout = new QVBoxLayout(this);
  for (std::string_view t : text::kRecoveryTexts) layout->addWidget(WrappedText(t, this));
  auto *group = new QGroupBox(Q(text::kRecoveryGroup), this);
  auto *form = new QFormLayout(group);
  form->addRow(Q(text::kFennikField), address_);
  form->addRow(Q(text::kUserField), user_);
  form->addRow(Q(text::kPukField), puk_);
  layout->addWidget(group);
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(recover_);
  row->addWidget(close_);
  layout->addLayout(row);
  RecoveryLook(this);
  resize(520, 340);
}

RecoveryDialog::~RecoveryDialog() {
  // The worker uses this dialog and the bridge, so it is joined while both still exist. Without a
  // bridge no recovery was ever started and there is nothing to join.
  if (bridge_) worker_.StopAndJoin(*bridge_);
}

void RecoveryDialog::Recover() {
  if (busy_) return;
  // Upper-cased again because text set by code does not pass through the textEdited handler.
  const std::string host = address_->text().toStdString(), user = user_->text().toStdString(),
                    puk = puk_->text().toUpper().toStdString();
  if (!RecoveryFormComplete(host, user, puk)) {
    boxes_.Show(MessageKind::kError, std::string(text::kRecoveryFormat));
    return;
  }
  busy_ = true;
  recover_->setEnabled(false);
  close_->setEnabled(false);
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  // busy_ is cleared by a queued call that the old thread posts before it returns, so that thread
  // may still be finishing here. It must be joined before the next line destroys the bridge it was
  // given.
  if (bridge_) worker_.StopAndJoin(*bridge_);  // the last recovery's thread has ended: let it go
  bridge_ = std::make_unique<Bridge>(boxes_, this);
  worker_.Start([this, host, user, puk] {
    RecoveryOutcome outcome = RecoverPassword(host, user, puk, *bridge_);
    // Queued to the bridge, which lives on the GUI thread, so outcome_ and the widgets are touched
    // only there. If the bridge is destroyed first, Qt drops the pending call. The outcome is
    // copied because the worker's local is gone by then.
    QMetaObject::invokeMethod(
        bridge_.get(),
        [this, outcome] {
          outcome_ = outcome;
          Recovered();
        },
        Qt::QueuedConnection);
  });
}

void RecoveryDialog::Recovered() {
  QGuiApplication::restoreOverrideCursor();
  recover_->setEnabled(true);
  close_->setEnabled(true);
  // The PUK is cleared only when the password was changed and the PUK was not kept. After a failed
  // recovery, or with the PUK kept, the text stays in the field.
  if (outcome_.password_changed && !outcome_.puk_kept) puk_->clear();
  busy_ = false;
}

void RecoveryDialog::reject() {
  if (!busy_) QDialog::reject();
}

void OpenPasswordRecovery(const std::string &user, MessageBoxes &boxes, QWidget *parent) {
  // Any answer but Yes ends here without opening the dialog.
  if (boxes.Show(MessageKind::kQuestion, std::string(text::kAskHasPuk)) != MessageAnswer::kYes) return;
  RecoveryDialog dialog(GetCSPIniValue("host"), user, boxes, parent);
  dialog.exec();
}

}  // namespace fennik::ui
