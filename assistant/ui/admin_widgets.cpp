/*
 * Makes buttons and fields with fixed object names, and brackets a dialog's device work: Begin
 * blocks its buttons under a wait cursor, and one matching End undoes both.
 */
#include "ui/admin_widgets.h"

#include <QLineEdit>

#include "core/settings/csp_settings.h"

namespace fennik::ui {

QPushButton *PlainButton(std::string_view text, const char *name, QWidget *parent) {
  auto *b = new QPushButton(Q(text), parent);
  b->setObjectName(name);
  // Otherwise Enter in a dialog's field could press this button.
  b->setAutoDefault(false);
  return b;
}

QLineEdit *DeviceField(const char *name, QWidget *parent, bool password) {
  auto *edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setMaxLength(static_cast<int>(kMaxUserOrPassword));
  if (password) {
    edit->setEchoMode(QLineEdit::Password);
    edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  }
  return edit;
}

void DeviceStep::Begin() {
  disabled_.clear();
  for (QPushButton *b : dialog_->findChildren<QPushButton *>()) {
    // Buttons already disabled are not recorded, so End leaves them disabled.
    if (!b->isEnabled()) continue;
    b->setEnabled(false);
    disabled_.emplace_back(b);
  }
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

void DeviceStep::End() {
  QGuiApplication::restoreOverrideCursor();
  for (const QPointer<QPushButton> &b : disabled_) {
    if (b) b->setEnabled(true);
  }
  disabled_.clear();
}

}  // namespace fennik::ui
