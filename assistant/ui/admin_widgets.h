// Pieces shared by the administration dialogs (user creation, trust lists, backup and restore): buttons,
// password fields, and the device step that runs off the GUI thread while the dialog stays drawn with its
// buttons off and the wait cursor on.
#pragma once

#include <QDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>

#include <functional>
#include <string_view>
#include <vector>

#include "ui/background_task.h"
#include "ui/look.h"

class QLabel;
class QLineEdit;

namespace fennik::ui {

// A button that never becomes the default on its own (Enter in a field does not press it).
QPushButton *PlainButton(std::string_view text, const char *name, QWidget *parent);
// A field for a device user name or password: at most 15 characters (what a device login carries).
QLineEdit *DeviceField(const char *name, QWidget *parent, bool password);

class DeviceStep {
 public:
  explicit DeviceStep(QDialog *dialog) : dialog_(dialog) {}
  bool running() const { return task_.running(); }

  // `work` runs on a thread of its own; `done` runs on the GUI thread with its result, after the buttons
  // that were on are on again.
  template <typename T>
  void Run(std::function<T()> work, std::function<void(T)> done) {
    if (task_.running()) return;
    Begin();
    task_.Start<T>(dialog_, std::move(work), [this, done = std::move(done)](T result) {
      End();
      done(result);
    });
  }

 private:
  void Begin();
  void End();

  QDialog *dialog_;
  std::vector<QPointer<QPushButton>> disabled_;
  BackgroundTask task_;
};

}  // namespace fennik::ui
