// The agent proper: the credential socket's server with its prompt, the notification-area icon and its menu
// ("CSP", "Cliente", "Certificados", "Sobre...", "Sair"), the registry of open tool windows, and the order of
// start and shutdown.
//
//   QApplication app(argc, argv);
//   kelagent::ui::AgentApp agent(services, program_path);
//   if (int code; !agent.Start(&code)) return code;
//   app.exec();             // until "Sair" (or SIGTERM, SIGINT, SIGHUP)
//   agent.Shutdown();
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "core/cred_server.h"
#include "core/ui_services.h"

class QAction;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;

namespace qelvo {
class UserEnvironmentWatcher;
}

namespace kelagent::ui {

class PromptBroker;

// Dialog ids of the tool windows, as the registry keeps them.
enum ToolWindowId { kCspDialogId = 121, kClientDialogId = 122, kContainersDialogId = 123, kCertificatesDialogId = 124 };

// Four slots of {dialog id, window}: a window registers when it opens (the first slot that is free or holds
// its id), and its slot forgets the window when it is destroyed (the id stays for the next opening).
class ToolWindows {
 public:
  // The open window of the id, raised and activated; else a new one from `make`, registered and shown. When
  // `make` fails (gives none, or throws: no thread for its worker, no memory) the user is told "Não foi
  // possível exibir a ferramenta de config." and the result is null.
  QWidget *Open(int id, UiServices &services, const std::function<QWidget *()> &make);
  QWidget *Find(int id) const;
  void CloseAll();

 private:
  struct Slot {
    int id = 0;
    QPointer<QWidget> window;
  };
  std::array<Slot, 4> slots_{};
};

class AgentApp : public QObject {
  Q_OBJECT
 public:
  // `program` is the agent's executable (started for the connection test).
  AgentApp(UiServices &services, std::string program, QObject *parent = nullptr);
  ~AgentApp() override;

  // Folders, the credential server (a second agent of the user is told so and gets exit code 0), the client
  // library, the icon. False with the exit code when the agent must not run.
  bool Start(int *exit_code);
  // Cancels an open prompt, stops the server (the socket goes), closes the tool windows, ends the library.
  void Shutdown();

  ToolWindows &tool_windows() { return windows_; }
  QMenu *menu() const { return menu_; }
  PromptBroker *broker() const { return broker_; }
  const std::string &socket_path() const;

 public slots:
  void showCsp();
  void showClient();
  void showCertificates();
  void showAbout();
  // "Sair": answers an open prompt as cancelled and ends the event loop.
  void quit();

 private:
  void watchEnvironment();
  void watchSignals();

  UiServices &services_;
  std::string program_;
  std::unique_ptr<CredentialServer> server_;
  PromptBroker *broker_ = nullptr;
  QSystemTrayIcon *tray_ = nullptr;
  QMenu *menu_ = nullptr;
  ToolWindows windows_;
  std::unique_ptr<qelvo::UserEnvironmentWatcher> watcher_;
  QSocketNotifier *watcher_notifier_ = nullptr;
  QSocketNotifier *signal_notifier_ = nullptr;
  bool library_ = false;
  bool shut_down_ = false;
};

}  // namespace kelagent::ui
