// The portable device's set-up dialogs: 136 "Fennik no modo de fábrica" (the initialisation password,
// twice), 149 "Criação do primeiro usuário no Fennik" (the first user) and 138 "Iniciar Fennik" (the
// password of a stopped device, checked with the device off the GUI thread).
#pragma once

#include <QDialog>

#include <string>

#include "core/ports/message_boxes.h"
#include "ui/background_task.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace fennik::ui {

class InitPasswordDialog : public QDialog {
 public:
  explicit InitPasswordDialog(QWidget *parent = nullptr);
  std::string password() const;
  QLineEdit *first() const { return first_; }
  QLineEdit *repeat() const { return repeat_; }
  QPushButton *ok_button() const { return ok_; }
  QCheckBox *show_password() const { return show_; }

 private:
  QLineEdit *first_;
  QLineEdit *repeat_;
  QCheckBox *show_;
  QPushButton *ok_;
};

class FirstUserDialog : public QDialog {
 public:
  explicit FirstUserDialog(QWidget *parent = nullptr);
  std::string id() const;
  std::string password() const;
  QLineEdit *id_field() const { return id_; }
  QLineEdit *first() const { return first_; }
  QLineEdit *repeat() const { return repeat_; }
  QPushButton *create_button() const { return create_; }

 private:
  QLineEdit *id_;
  QLineEdit *first_;
  QLineEdit *repeat_;
  QPushButton *create_;
};

class StartPasswordDialog : public QDialog {
 public:
  StartPasswordDialog(std::string address, MessageBoxes &boxes, QWidget *parent = nullptr);
  std::string password() const;
  QLineEdit *field() const { return field_; }
  bool checking() const { return task_.running(); }
  void accept() override;
  void reject() override;

 private:
  std::string address_;
  MessageBoxes &boxes_;
  QLineEdit *field_;
  QPushButton *ok_;
  QPushButton *cancel_;
  BackgroundTask task_;
};

// Password edits with a show-password box: the box switches every edit between clear text and the
// password character.
void BindShowPassword(QCheckBox *box, std::initializer_list<QLineEdit *> edits);
QLineEdit *PasswordEdit(const char *name, QWidget *parent);

}  // namespace fennik::ui
