// Hands the credential server's questions to the user-interface thread: the server's prompt thread asks and
// waits; the login dialog runs on the user-interface thread; a question whose asker gave up closes its
// dialog; Close() answers an open question as cancelled (the agent is ending) and every later one at once.
//
//   PromptBroker broker(services);                       // made on the user-interface thread
//   auto server = CredentialServer::Start([&](const std::string &last, const std::atomic<bool> &abandoned,
//                                             Credentials *out) {
//     return broker.Ask(last, abandoned, out);           // on the server's prompt thread
//   }, &error);
//   ...
//   broker.Close();                                      // before server->Stop()
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/ui_services.h"
#include "credsock/credsock.h"

#include "ui/login_dialog.h"

namespace kelagent::ui {

class PromptBroker : public QObject {
  Q_OBJECT
 public:
  explicit PromptBroker(UiServices &services, QObject *parent = nullptr);
  ~PromptBroker() override;

  // Any thread but the user-interface thread: shows the login dialog there and waits for its answer. True
  // when the user confirmed; false when the user cancelled, the broker was closed, or `abandoned` became
  // true (the dialog is then closed as cancelled).
  bool Ask(const std::string &last_user, const std::atomic<bool> &abandoned, qelvo::credsock::Credentials *out);

  // User-interface thread.
  void Close();
  // The dialog of the question being asked, or null.
  LoginDialog *open_dialog() const { return dialog_; }

 private:
  struct Request;
  void Run(const std::shared_ptr<Request> &request);

  UiServices &services_;
  std::mutex mutex_;
  std::condition_variable answered_;
  bool closing_ = false;
  QPointer<LoginDialog> dialog_;
};

}  // namespace kelagent::ui
