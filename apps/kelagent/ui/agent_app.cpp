/*
 * Carries the agent from start to shutdown. Start makes the folders, the prompt broker and the
 * credential server, and only then the client library, the menu, the tray icon and the watchers; a
 * failure in the first steps ends it with an exit code. Credential requests go from the server to
 * the broker and back, while the menu opens the tool dialogs through ToolWindows, which keeps one
 * window per id. Environment changes and signals arrive as readable descriptors and are handled in
 * the event loop. quit only ends that loop; Shutdown does the teardown, once, in a fixed order.
 */
#include "ui/agent_app.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "certstore/certstore.h"
#include "core/agent_settings.h"
#include "core/client_form.h"
#include "core/texts.h"
#include "places/places.h"
#include "qelvo_common/version.h"
#include "qelvolib.h"
#include "ui/certificates_dialog.h"
#include "ui/client_dialog.h"
#include "ui/csp_dialog.h"
#include "ui/look.h"
#include "ui/prompt_broker.h"
#include "userenv/user_environment.h"

namespace kelagent::ui {

namespace {

QString Q(const char *text) { return QString::fromUtf8(text); }

// SIGTERM, SIGINT and SIGHUP (the session ends) reach the event loop through this pipe.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed. The pipe
// does not block, so a full one just drops the byte; that does no harm, since unread bytes already
// wake the loop.
void OnSignal(int) {
  const char byte = 1;
  ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

// ---- ToolWindows ------------------------------------------------------------------------------------------

QWidget *ToolWindows::Find(int id) const {
  // A slot keeps its id after its window is destroyed, and its QPointer then reads null, so the id
  // alone does not mean that a window is open.
  for (const Slot &slot : slots_) {
    if (slot.id == id && slot.window) return slot.window;
  }
  return nullptr;
}

QWidget *ToolWindows::Open(int id, UiServices &services, const std::function<QWidget *()> &make) {
  if (QWidget *open = Find(id)) {
    open->show();
    open->raise();
    open->activateWindow();
    return open;
  }
  QWidget *window = nullptr;
  // A throwing maker is treated like one that returns null, so both end in the same message and no
  // exception passes through Qt's signal delivery.
  try {
    window = make();
  } catch (const std::exception &) {
    window = nullptr;
  }
  if (window == nullptr) {
    services.Message(BoxKind::kError, text::kCannotShowTool);
    return nullptr;
  }
  // Slots fill from the front and ids are not cleared, so an id's old slot comes before the first
  // free one. Example: after 121 and 122 open and 121 closes, 124 takes the third slot and 121
  // later returns to the first. The array therefore needs one slot for each id in use.
  for (Slot &slot : slots_) {
    if (slot.id == 0 || (slot.id == id && !slot.window)) {
      slot.id = id;
      slot.window = window;
      break;
    }
  }
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

void ToolWindows::CloseAll() {
  // Deleting a null pointer does nothing, so empty slots need no check. The windows are destroyed
  // directly, without a close event that could be refused.
  for (Slot &slot : slots_) delete slot.window.data();
}

// ---- AgentApp -------------------------------------------------------------------------------------------

AgentApp::AgentApp(UiServices &services, std::string program, QObject *parent)
    : QObject(parent), services_(services), program_(std::move(program)) {}

AgentApp::~AgentApp() { Shutdown(); }

// Returns a reference, so the case without a server needs a string that outlives the call. After
// Shutdown the server object still exists and its path is still given.
const std::string &AgentApp::socket_path() const {
  static const std::string none;
  return server_ ? server_->socket_path() : none;
}

bool AgentApp::Start(int *exit_code) {
  namespace places = qelvo::places;
  if (!places::MakeZuberaFolder(places::Folder::kAppData) ||
      !places::MakeFolders(places::ZuberaFile(places::Folder::kLocalAppData, "log"))) {
    *exit_code = -1;
    return false;
  }
  // The broker comes first because the server's callback holds its pointer and may be called as
  // soon as the server is listening.
  broker_ = new PromptBroker(services_, this);
  CredentialServer::StartError error;
  server_ = CredentialServer::Start(
      [broker = broker_](const std::string &last_user, const std::atomic<bool> &abandoned,
                         qelvo::credsock::Credentials *out) { return broker->Ask(last_user, abandoned, out); },
      &error);
  if (!server_) {
    services_.Message(BoxKind::kError, text::kSecondAgent);
    *exit_code = 0;
    return false;
  }
  // Reached only once the server is running, so an agent that gives way to another never starts
  // the library. The flag lets Shutdown call DFinalize only if this line was reached.
  DInitialize(0);
  library_ = true;

  // The menu has no parent and the tray icon does not take ownership of it, so Shutdown deletes
  // it. It is built even when there is no tray.
  menu_ = new QMenu();
  menu_->setObjectName("agent_menu");
  auto add = [this](const char *name, const char *text, void (AgentApp::*slot)()) {
    QAction *action = menu_->addAction(Q(text));
    action->setObjectName(name);
    connect(action, &QAction::triggered, this, slot);
  };
  add("csp", text::kMenuCsp, &AgentApp::showCsp);
  add("client", text::kMenuClient, &AgentApp::showClient);
  add("certificates", text::kMenuCertificates, &AgentApp::showCertificates);
  add("about", text::kMenuAbout, &AgentApp::showAbout);
  menu_->addSeparator();
  add("quit", text::kQuit, &AgentApp::quit);

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(AgentIcon(), this);
    tray_->setToolTip(Q(text::kTooltip));
    tray_->setContextMenu(menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::DoubleClick) showAbout();
    });
    tray_->show();
  } else {
    // Without a notification area the agent still answers the CSP's credential requests.
    std::fprintf(stderr, "kelagent: the desktop has no notification area; serving credential requests on %s\n",
                 server_->socket_path().c_str());
  }
  watchEnvironment();
  watchSignals();
  *exit_code = 0;
  return true;
}

void AgentApp::watchEnvironment() {
  watcher_ = std::make_unique<qelvo::UserEnvironmentWatcher>();
  // Without a working watcher the agent carries on and simply does not follow later changes of the
  // environment.
  if (!watcher_->ok()) return;
  watcher_notifier_ = new QSocketNotifier(watcher_->fd(), QSocketNotifier::Read, this);
  connect(watcher_notifier_, &QSocketNotifier::activated, this, [this] {
    // The descriptor can become readable without a change that matters; TakeChanges decides. The
    // new values are applied before an open CSP dialog is told to look again, and the cast gives
    // null when none is open.
    if (!watcher_->TakeChanges()) return;
    ApplyClientEnvironment([](std::string_view name) { return qelvo::GetUserEnvironmentValue(name); });
    if (auto *csp = qobject_cast<CspDialog *>(windows_.Find(kCspDialogId))) csp->reevaluateBalancing();
  });
}

void AgentApp::watchSignals() {
  // The pipe is made once per process and must exist before the handlers that write to it.
  // Non-blocking mode serves both the handler and the draining loop below, and close-on-exec keeps
  // it out of started programs. If it cannot be made, the signals keep their previous handling.
  if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
  signal_notifier_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
  connect(signal_notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    // Reads until the empty pipe returns an error, so several signals end in a single quit and the
    // notifier does not fire again for old bytes.
    while (read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
    quit();
  });
}

void AgentApp::showCsp() {
  qelvocsp::CConfigBag &bag = AgentSettings();
  // The dialog shows what is on disk now.
  ReadSettingsAfresh(bag);
  // Capturing by reference is sound because Open calls the maker before it returns, or not at all.
  windows_.Open(kCspDialogId, services_, [&] {
    auto *dialog = new CspDialog(bag, services_, program_);
    // Closing destroys the dialog, which empties its slot, so the next opening builds a new one
    // from the current settings.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
  });
}

void AgentApp::showClient() {
  windows_.Open(kClientDialogId, services_, [&] {
    auto *dialog = new ClientDialog(services_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
  });
}

void AgentApp::showCertificates() {
  windows_.Open(kCertificatesDialogId, services_, [&] {
    // The containers and keys that CryptoAPI programs made since the agent last read the file are offered.
    qelvocsp::CConfigBag &bag = AgentSettings();
    // The reading sits inside the maker, unlike in showCsp: a dialog that is already open is only
    // raised, and its settings are not reread underneath it.
    ReadSettingsAfresh(bag);
    auto *dialog = new CertificatesDialog(bag, services_, qelvo::certstore::Store::OpenMy());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
  });
}

// This window is not entered in ToolWindows, so each call makes a new one, which deletes itself
// when it closes.
void AgentApp::showAbout() {
  auto *about = new QDialog();
  about->setObjectName("about");
  about->setAttribute(Qt::WA_DeleteOnClose);
  about->setWindowTitle(Q(text::kAboutTitle));
  ApplyAgentLook(about);
  auto *layout = new QVBoxLayout(about);
  auto *label = new QLabel(Q(text::kAboutText) + "\n" + QString::fromUtf8(QELVO_VERSION_TEXT) + "\n\n" +
                               Q(text::kTooltip),
                           about);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  auto *ok = new QPushButton(Q(text::kOk), about);
  QObject::connect(ok, &QPushButton::clicked, about, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignCenter);
  about->show();
}

void AgentApp::quit() {
  if (broker_ != nullptr) broker_->Close();
  QCoreApplication::quit();
}

// The order matters: the broker closes first so that a request waiting on a prompt is released
// before the server stops, and the windows go before DFinalize so that the library is still up
// while they are destroyed. The flag makes the destructor's call harmless after an explicit one.
void AgentApp::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (broker_ != nullptr) broker_->Close();
  if (tray_ != nullptr) tray_->hide();
  // The notifier exists only if the handlers were installed. Afterwards a signal ends the process
  // in the default way instead of writing to a pipe that is no longer answered.
  if (signal_notifier_ != nullptr) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
  }
  if (server_) server_->Stop();
  windows_.CloseAll();
  delete menu_;
  menu_ = nullptr;
  if (library_) DFinalize();
  library_ = false;
}

}  // namespace kelagent::ui
