#include "ui/login_dialog.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "core/login_rules.h"
#include "core/texts.h"
#include "ui/look.h"

namespace kelagent::ui {

namespace {

QLabel *BoldLabel(const char *text, QWidget *parent) {
  auto *label = new QLabel(QString::fromUtf8(text), parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

QLineEdit *Field(const char *name, int max_length, QWidget *parent) {
  auto *edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setMaxLength(max_length);
  edit->setFrame(false);
  edit->setStyleSheet("QLineEdit { border-bottom: 1px solid rgb(160, 160, 160); }");
  // What is typed here goes to the HSM: no input method sees it.
  edit->setAttribute(Qt::WA_InputMethodEnabled, false);
  edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  return edit;
}

void Wipe(QLineEdit *edit) {
  // Overwrite the field's text before it is dropped.
  edit->setText(QString(edit->text().size(), QChar(' ')));
  edit->clear();
}

}  // namespace

LoginDialog::LoginDialog(UiServices &services, const std::string &last_user, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint), services_(services) {
  setObjectName("login");
  setWindowTitle("HSM");
  setWindowModality(Qt::ApplicationModal);
  ApplyAgentLook(this);

  auto *layout = new QVBoxLayout(this);
  auto *top = new QHBoxLayout();
  auto *picture = new QLabel(this);
  picture->setPixmap(LoginPicture());
  top->addWidget(picture);
  top->addWidget(new QLabel(QString::fromUtf8(text::kLoginHeading), this), 1);
  layout->addLayout(top);

  auto *grid = new QGridLayout();
  user_ = Field("user", kMaxLoginUser, this);
  password_ = Field("password", kMaxLoginPassword, this);
  password_->setEchoMode(QLineEdit::Password);
  otp_ = Field("otp", kMaxLoginOtp, this);
  otp_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), otp_));
  grid->addWidget(BoldLabel(text::kLoginUser, this), 0, 0);
  grid->addWidget(user_, 0, 1);
  grid->addWidget(BoldLabel(text::kLoginPassword, this), 1, 0);
  grid->addWidget(password_, 1, 1);
  grid->addWidget(BoldLabel(text::kLoginOtp, this), 2, 0);
  grid->addWidget(otp_, 2, 1);
  layout->addLayout(grid);

  auto *buttons = new QHBoxLayout();
  buttons->addStretch();
  auto *ok = new QPushButton(QString::fromUtf8(text::kOk), this);
  ok->setObjectName("ok");
  ok->setDefault(true);
  auto *cancel = new QPushButton(QString::fromUtf8(text::kCancel), this);
  cancel->setObjectName("cancel");
  MarkQuitButton(cancel);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &LoginDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &LoginDialog::reject);

  if (!last_user.empty()) {
    user_->setText(QString::fromStdString(last_user));
    password_->setFocus();
  } else {
    user_->setFocus();
  }
}

LoginDialog::~LoginDialog() {
  Wipe(password_);
  Wipe(otp_);
}

std::string LoginDialog::user() const { return user_->text().toStdString(); }
std::string LoginDialog::password() const { return password_->text().toStdString(); }
std::string LoginDialog::otp() const { return otp_->text().toStdString(); }

void LoginDialog::accept() {
  LoginCheck check = CheckLogin(user(), password(), otp());
  if (check.field == LoginField::kNone) {
    QDialog::accept();
    return;
  }
  // The box opens over the prompt while the prompt keeps the keyboard: the window system still hands every
  // key to this program, and Qt gives it to the box, the active window.
  services_.Message(BoxKind::kError, check.message);
  QLineEdit *field = check.field == LoginField::kUser ? user_ : check.field == LoginField::kPassword ? password_ : otp_;
  activateWindow();
  field->setFocus();
}

void LoginDialog::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  raise();
  activateWindow();
  // The grab is the window's, at the window system: no other program gets a key while the prompt is shown,
  // and inside this program keys still go to the focused field. (A widget's grabKeyboard() would instead
  // send every key to the dialog itself, where letters are lost.) The window system takes the grab only once
  // the window is on the screen, which may be a moment after it is shown, and not while another program
  // holds the keyboard: on X11 try again until it does (for ten seconds at most); other platforms are asked
  // once (Wayland has no grabs).
  const int most_tries = QGuiApplication::platformName() == "xcb" ? 500 : 1;
  auto *retry = new QTimer(this);
  retry->setInterval(20);
  connect(retry, &QTimer::timeout, this, [this, retry, most_tries, tries = 0]() mutable {
    QWindow *window = windowHandle();
    if (!isVisible() || ++tries > most_tries || (window != nullptr && window->setKeyboardGrabEnabled(true))) {
      retry->stop();
      retry->deleteLater();
    }
  });
  retry->start();
}

void LoginDialog::hideEvent(QHideEvent *event) {
  if (QWindow *window = windowHandle()) window->setKeyboardGrabEnabled(false);
  QDialog::hideEvent(event);
}

}  // namespace kelagent::ui
