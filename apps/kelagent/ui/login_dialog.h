// The login dialog (117) that stands for the private desktop: modal, on top of every window, with the
// keyboard grabbed while it is shown (X11; Wayland allows no grab) and input methods off.
//
//   LoginDialog dialog(services, "alice");      // the last user name: shown, the focus on the password
//   if (dialog.exec() == QDialog::Accepted) use(dialog.user(), dialog.password(), dialog.otp());
#pragma once

#include <QDialog>

#include <string>

#include "core/ui_services.h"

class QLineEdit;

namespace kelagent::ui {

class LoginDialog : public QDialog {
  Q_OBJECT
 public:
  LoginDialog(UiServices &services, const std::string &last_user, QWidget *parent = nullptr);
  ~LoginDialog() override;

  std::string user() const;
  std::string password() const;
  std::string otp() const;

 public slots:
  void accept() override;

 protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

 private:
  UiServices &services_;
  QLineEdit *user_;
  QLineEdit *password_;
  QLineEdit *otp_;
};

}  // namespace kelagent::ui
