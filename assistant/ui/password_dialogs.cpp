/*
 * Implements the two password dialogs on a shared base that lists the users, lays out the form and
 * runs the device work in the background. The base constructor starts the listing, and the derived
 * constructor then creates its fields, calls Build and replaces the Change button's handler. That
 * handler copies the inputs and passes the work to Run, whose reply decides the message and
 * whether the dialog closes. The two background tasks share one busy state, which blocks a second
 * run and closing.
 */
#include "ui/password_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "ui/look.h"
#include "ui/recovery_dialogs.h"

namespace fennik::ui {
namespace {

// The input hints ask on-screen keyboards and input methods not to store or predict what is typed.
// They stay in force when the echo mode is later switched to plain text.
QLineEdit *PasswordEdit(const char *name, QWidget *parent) {
  auto *e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setEchoMode(QLineEdit::Password);
  e->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  return e;
}

}  // namespace

UserPasswordDialog::UserPasswordDialog(MessageBoxes &boxes, std::string_view title, QWidget *parent)
    : QDialog(parent),
      boxes_(boxes),
      users_(new QComboBox(this)),
      change_(TextButton(text::kChangeButton, "change", this)),
      close_(TextButton(text::kClose, "close", this)),
      forgot_(TextButton(text::kForgotPassword, "forgot", this)) {
  setWindowTitle(QString::fromStdString(text::YourUserCaption(title, GetCSPIniValue("usr"))));
  users_->setObjectName("users");
  change_->setDefault(true);
  connect(close_, &QPushButton::clicked, this, &UserPasswordDialog::reject);
  // A placeholder: Run returns at once for an empty function. Both derived dialogs disconnect this
  // handler and connect their own.
  connect(change_, &QPushButton::clicked, this, [this] { Run({}); });
  connect(forgot_, &QPushButton::clicked, this, [this] { OpenPasswordRecovery(SelectedUser(), boxes_, this); });
  // UpdateChange is virtual, so once the derived object is built, a new selection reaches its
  // version.
  connect(users_, &QComboBox::currentIndexChanged, this, [this] { UpdateChange(); });
  // The list with the wait cursor, off the GUI thread.
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  for (QPushButton *b : {change_, forgot_}) b->setEnabled(false);
  listing_.Start<std::vector<std::string>>(
      this, [] { return ListUsersForDialogs(); },
      [this](std::vector<std::string> names) {
        // Balances the setOverrideCursor above; Qt keeps override cursors on a stack, so each set
        // needs its own restore.
        QGuiApplication::restoreOverrideCursor();
        const QString own = QString::fromStdString(GetCSPIniValue("usr"));
        for (const std::string &n : names) users_->addItem(QString::fromStdString(n));
        // A configured user missing from the list gives findText -1, which clears the selection
        // that addItem made on the first name. SelectedUser then returns an empty string and
        // Change asks for a user instead of acting on the wrong one.
        users_->setCurrentIndex(users_->findText(own));
        forgot_->setEnabled(true);
        change_->setEnabled(true);
        // Comes after the plain enable so that ChangePasswordDialog can switch the button off
        // again while its fields do not qualify. It tests busy(), so the listing has to count as
        // finished by now.
        UpdateChange();
      });
}

// Called from the derived constructors, because the fields in `rows` do not exist while the base
// is being constructed.
void UserPasswordDialog::Build(const std::vector<QWidget *> &texts, std::string_view group,
                               const std::vector<std::pair<std::string_view, QWidget *>> &rows, QCheckBox *show) {
  auto *layout = new QVBoxLayout(this);
  for (QWidget *t : texts) layout->addWidget(t);
  auto *box = new QGroupBox(Q(group), this);
  auto *fields = new QFormLayout(box);
  fields->addRow(Q(text::kIdField), users_);
  for (const auto &[label, field] : rows) fields->addRow(Q(label), field);
  fields->addRow(QString(), show);
  layout->addWidget(box);
  auto *row = new QHBoxLayout;
  row->addWidget(forgot_);
  row->addStretch();
  row->addWidget(change_);
  row->addWidget(close_);
  layout->addLayout(row);
  ApplySharedLook(this);
  // The height is taken last, after the layout and the shared look are in place, since both affect
  // the size hint.
  resize(640, sizeHint().height());
}

std::string UserPasswordDialog::SelectedUser() const {
  return users_->currentIndex() >= 0 ? users_->currentText().toStdString() : std::string();
}

// `work` runs off the GUI thread and must not touch widgets; callers capture copies of the field
// texts instead. An empty function or a run already in progress is ignored.
void UserPasswordDialog::Run(std::function<FormReply()> work) {
  if (busy() || !work) return;
  for (QPushButton *b : {change_, close_, forgot_}) b->setEnabled(false);
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  working_.Start<FormReply>(this, std::move(work), [this](FormReply reply) {
    QGuiApplication::restoreOverrideCursor();
    for (QPushButton *b : {close_, forgot_}) b->setEnabled(true);
    change_->setEnabled(true);
    UpdateChange();
    // Cursor and buttons are restored before the box appears, so the user does not face it with a
    // wait cursor. A reply without `close` leaves the dialog open for another try.
    boxes_.Show(reply.kind, reply.text);
    if (reply.close) accept();
  });
}

// Escape and the window's close button also end up here, so neither can close the dialog during
// background work. Run closes through accept, which does not pass this test.
void UserPasswordDialog::reject() {
  if (busy()) return;
  QDialog::reject();
}

ChangePasswordDialog::ChangePasswordDialog(MessageBoxes &boxes, QWidget *parent)
    : UserPasswordDialog(boxes, text::kChangePasswordTitle, parent),
      current_(PasswordEdit("current", this)),
      new_(PasswordEdit("newPassword", this)),
      repeat_(PasswordEdit("repeat", this)),
      show_(new QCheckBox(Q(text::kShowPasswords), this)) {
  show_->setObjectName("showPasswords");
  std::vector<QWidget *> texts;
  for (std::string_view t : text::kChangePasswordTexts) texts.push_back(WrappedText(t, this));
  Build(texts, text::kChangePasswordGroup,
        {{text::kCurrentPasswordField, current_}, {text::kNewPasswordShortField, new_}, {text::kRepeatPasswordField, repeat_}},
        show_);
  connect(show_, &QCheckBox::toggled, this, [this](bool on) {
    for (QLineEdit *e : {current_, new_, repeat_}) e->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  });
  for (QLineEdit *e : {current_, new_, repeat_}) connect(e, &QLineEdit::textChanged, this, [this] { UpdateChange(); });
  // Removes the base handler; it must precede the connect below, because it drops every connection
  // from this signal to this dialog.
  disconnect(change_, &QPushButton::clicked, this, nullptr);
  connect(change_, &QPushButton::clicked, this, [this] {
    // The texts are read here on the GUI thread and copied into the work, so later edits do not
    // affect a change already under way.
    const std::string user = SelectedUser(), current = current_->text().toStdString(),
                      next = new_->text().toStdString();
    if (user.empty()) {
      boxes_.Show(MessageKind::kError, std::string(text::kSelectAUser));
      return;
    }
    Run([user, current, next] { return ChangeDevicePassword(user, current, next); });
  });
  // Sets the starting state while the listing may still be running; the listing's callback
  // evaluates it again.
  UpdateChange();
}

void ChangePasswordDialog::UpdateChange() {
  change_->setEnabled(!busy() && ChangePasswordAllowed(current_->text().toStdString(), new_->text().toStdString(),
                                                      repeat_->text().toStdString()));
}

// UpdateChange is not overridden here, so Change does not depend on the password field, and an
// empty password is passed on to ChangeWorkstationUser.
ChangeUserDialog::ChangeUserDialog(MessageBoxes &boxes, QWidget *parent)
    : UserPasswordDialog(boxes, text::kChangeUserTitle, parent),
      password_(PasswordEdit("password", this)),
      show_(new QCheckBox(Q(text::kShowOnePassword), this)) {
  show_->setObjectName("showPassword");
  Build({WrappedText(text::kChangeUserText, this)}, text::kChangeUserGroup, {{text::kPasswordField, password_}}, show_);
  connect(show_, &QCheckBox::toggled, this,
          [this](bool on) { password_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
  disconnect(change_, &QPushButton::clicked, this, nullptr);
  connect(change_, &QPushButton::clicked, this, [this] {
    const std::string user = SelectedUser(), password = password_->text().toStdString();
    if (user.empty()) {
      boxes_.Show(MessageKind::kError, std::string(text::kSelectAUser));
      return;
    }
    Run([user, password] { return ChangeWorkstationUser(user, password); });
  });
}

}  // namespace fennik::ui
