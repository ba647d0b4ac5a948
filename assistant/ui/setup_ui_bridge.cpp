/*
 * Lets a set-up worker thread drive the window: its status, progress and questions run on the GUI
 * thread through RunOnGui while the worker waits. A question's dialog is built, run, read and
 * destroyed inside one such call, so the worker never touches it. A cancelled dialog and a closed
 * bridge both come back as an empty optional. WorkerThread runs the work, and its StopAndJoin
 * closes the bridge before it waits for the end.
 */
#include "ui/setup_ui_bridge.h"

#include <QCoreApplication>
#include <QLineEdit>

#include "ui/credentials_dialog.h"
#include "ui/device_dialogs.h"
#include "ui/setup_dialogs.h"

namespace fennik::ui {

SetupUiBridge::SetupUiBridge(Target target, QObject *parent) : GuiCaller(parent), target_(std::move(target)) {}

void SetupUiBridge::SetStatus(const std::string &text) {
  RunOnGui([&] { if (target_.set_status) target_.set_status(text); });
}

void SetupUiBridge::SetProgress(int value) {
  RunOnGui([&] { if (target_.set_progress) target_.set_progress(value); });
}

void SetupUiBridge::Finish(SetupOutcome outcome) {
  RunOnGui([&] { if (target_.finish) target_.finish(outcome); });
}

MessageAnswer SetupUiBridge::Show(MessageKind kind, const std::string &text, const std::string &title) {
  // A question counts as answered No and anything else as OK, both when the bridge is closed and
  // when the target has no boxes.
  const MessageAnswer neutral = kind == MessageKind::kQuestion ? MessageAnswer::kNo : MessageAnswer::kOk;
  return RunOnGui<MessageAnswer>(
      [&] { return target_.boxes != nullptr ? target_.boxes->Show(kind, text, title) : neutral; }, neutral);
}

void SetupUiBridge::AskCredentials(const CredentialsPrefill &prefill) {
  RunOnGui([&] {
    if (target_.boxes == nullptr) return;
    CredentialsDialog dialog(*target_.boxes, CredentialsForm(), prefill.explanation, target_.owner);
    if (!prefill.user.empty()) dialog.user()->setText(QString::fromStdString(prefill.user));
    dialog.exec();
  });
}

std::optional<size_t> SetupUiBridge::ChooseDevice(const std::vector<DeviceRecord> &devices) {
  return RunOnGui<std::optional<size_t>>(
      [&]() -> std::optional<size_t> {
        if (target_.boxes == nullptr) return std::nullopt;
        DeviceListDialog dialog(devices, *target_.boxes, target_.owner);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.chosen();
      },
      std::nullopt);
}

std::optional<std::string> SetupUiBridge::AskAddress() {
  return RunOnGui<std::optional<std::string>>(
      [&]() -> std::optional<std::string> {
        if (target_.boxes == nullptr) return std::nullopt;
        AddressDialog dialog(*target_.boxes, AddressForm(), target_.owner);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.address();
      },
      std::nullopt);
}

std::optional<std::string> SetupUiBridge::AskInitialisationPassword() {
  return RunOnGui<std::optional<std::string>>(
      [&]() -> std::optional<std::string> {
        InitPasswordDialog dialog(target_.owner);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.password();
      },
      std::nullopt);
}

std::optional<std::pair<std::string, std::string>> SetupUiBridge::AskFirstUser() {
  return RunOnGui<std::optional<std::pair<std::string, std::string>>>(
      [&]() -> std::optional<std::pair<std::string, std::string>> {
        FirstUserDialog dialog(target_.owner);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return std::make_pair(dialog.id(), dialog.password());
      },
      std::nullopt);
}

std::optional<std::string> SetupUiBridge::AskStartPassword(const std::string &address) {
  return RunOnGui<std::optional<std::string>>(
      [&]() -> std::optional<std::string> {
        if (target_.boxes == nullptr) return std::nullopt;
        StartPasswordDialog dialog(address, *target_.boxes, target_.owner);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.password();
      },
      std::nullopt);
}

// Joins without running GUI events, so on the GUI thread a worker blocked in a GUI call has to be
// released by StopAndJoin first, or the join would wait forever.
WorkerThread::~WorkerThread() {
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::Start(std::function<void()> work) {
  // Assigning to a std::thread that is still joinable ends the program, so earlier work is waited
  // for and joined first.
  if (thread_.joinable()) thread_.join();
  // Cleared before the new thread exists; cleared later, it could wipe out the true set by work
  // that ends quickly.
  done_ = false;
  thread_ = std::thread([this, work = std::move(work)] {
    work();
    done_ = true;
  });
}

void WorkerThread::StopAndJoin(GuiCaller &caller) {
  caller.Close();
  // A call already queued runs inside processEvents, finds the bridge closed and returns its
  // neutral answer, which frees the worker to go on to its end.
  while (thread_.joinable() && !done_) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace fennik::ui
