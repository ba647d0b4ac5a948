#include "ui/prompt_broker.h"

#include <QMetaObject>

#include <chrono>

#include "ui/login_dialog.h"

namespace kelagent::ui {

struct PromptBroker::Request {
  std::string last_user;
  qelvo::credsock::Credentials typed;
  bool ok = false;
  bool done = false;
  // User-interface thread only: the asker gave up; the dialog of this question, while it is open.
  bool abandoned = false;
  QPointer<LoginDialog> dialog;
  ~Request() { typed.Wipe(); }
};

PromptBroker::PromptBroker(UiServices &services, QObject *parent) : QObject(parent), services_(services) {}

PromptBroker::~PromptBroker() { Close(); }

bool PromptBroker::Ask(const std::string &last_user, const std::atomic<bool> &abandoned,
                       qelvo::credsock::Credentials *out) {
  out->Wipe();
  auto request = std::make_shared<Request>();
  request->last_user = last_user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return false;
  }
  QMetaObject::invokeMethod(this, [this, request] { Run(request); }, Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(mutex_);
  // The asker's giving up is a flag of the server's, looked at a few times a second.
  while (!answered_.wait_for(lock, std::chrono::milliseconds(50), [&] { return request->done || closing_; })) {
    if (!abandoned.load()) continue;
    // Closed on the user-interface thread, before any later question is shown there.
    QMetaObject::invokeMethod(this, [request] {
      request->abandoned = true;
      if (request->dialog) request->dialog->reject();
    }, Qt::QueuedConnection);
    return false;
  }
  if (!request->done || !request->ok) return false;
  *out = request->typed;
  return true;
}

void PromptBroker::Run(const std::shared_ptr<Request> &request) {
  bool ok = false;
  qelvo::credsock::Credentials typed;
  bool closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing = closing_;
  }
  if (!closing && !request->abandoned) {
    LoginDialog dialog(services_, request->last_user);
    dialog_ = &dialog;
    request->dialog = &dialog;
    ok = dialog.exec() == QDialog::Accepted && !request->abandoned;
    dialog_ = nullptr;
    if (ok) typed = {dialog.user(), dialog.password(), dialog.otp()};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (ok && !closing_) {
    request->typed = typed;
    request->ok = true;
  }
  typed.Wipe();
  request->done = true;
  answered_.notify_all();
}

void PromptBroker::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    answered_.notify_all();
  }
  if (dialog_) dialog_->reject();
}

}  // namespace kelagent::ui
