// Takes a picture of one agent dialog for a person to look at:
//   kelagent_screenshot login|csp|client|containers|certificates <file.png>
//   kelagent_screenshot csp-test|csp-saved <file.png>
// Run under xvfb-run so that the picture shows the real platform's drawing. The dialogs show sample settings
// kept in a private temporary home. The second form shows the message box that "Teste" (against an HSM that
// is not there, through the real connection test child) or "Salvar" opens over the CSP dialog, as the agent
// shows it, and takes the whole screen as the X server holds it (run it with a window manager).
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "certstore/certstore.h"
#include "qelvocsp/config_bag.h"
#include "ui/certificates_dialog.h"
#include "ui/client_dialog.h"
#include "ui/containers_dialog.h"
#include "ui/csp_dialog.h"
#include "quiet_services.h"
#include "ui/login_dialog.h"
#include "ui/qt_ui_services.h"
#include "userenv/user_environment.h"

namespace {

std::string PrivateHome() {
  char tmpl[] = "/tmp/kelagent_shot_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  setenv("HSM_CSP_SETTINGS", (dir + "/zubera_hsm_csp.ini").c_str(), 1);
  std::ofstream(dir + "/zubera_hsm_csp.ini") << "[general]\nusr=maria\nhost=10.61.0.20\nport=4433\nsess_timeout=240\n"
                                                "debug=2\nshow_dlg=0\n[containers]\nassinatura=rsa2048-maria;\n"
                                                "sigilo=;maria/CSP0000000042\n";
  // The connection test child loads the provider through the dispatcher, and reaches for an HSM on a
  // loopback address that nobody serves, once.
  std::ofstream(dir + "/providers.ini") << "[Zubera HSM Cryptographic Provider]\ntype=1\npath=" << QELVOCSP_PATH << "\n";
  setenv("HSM_CSP_PROVIDERS", (dir + "/providers.ini").c_str(), 1);
  setenv("HSM_MAX_CONNECT_RETRIES", "0", 1);
  return dir;
}

// Shows the CSP dialog as the agent does, presses `button`, and once the message box it opens has been on the
// screen a moment, saves the whole screen and closes the box. The exit code.
int ShootMessageOverCsp(QApplication &app, qelvocsp::CConfigBag &bag, const char *button, const QString &file) {
  if (std::string(button) == "test") {
    std::snprintf(bag.host, sizeof bag.host, "127.77.0.1");
    bag.write_general();
  }
  kelagent::ui::QtUiServices services;  // no owner, as in the agent
  kelagent::ui::CspDialog dialog(bag, services, KELAGENT_PATH);
  dialog.show();
  int code = 1;
  QTimer::singleShot(300, &dialog, [&] { dialog.findChild<QPushButton *>(button)->click(); });
  QTimer look;
  look.setInterval(50);
  QObject::connect(&look, &QTimer::timeout, [&] {
    for (QWidget *w : QApplication::topLevelWidgets()) {
      auto *box = qobject_cast<QMessageBox *>(w);
      if (box == nullptr || !box->isVisible()) continue;
      look.stop();
      QTimer::singleShot(700, box, [&, box] {
        code = QGuiApplication::primaryScreen()->grabWindow(0).save(file) ? 0 : 1;
        box->accept();
        app.quit();
      });
      return;
    }
  });
  look.start();
  // Nothing shows up: end all the same.
  QTimer::singleShot(60000, &app, [&] { app.quit(); });
  app.exec();
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s login|csp|client|containers|certificates|csp-test|csp-saved <file.png>\n",
                 argv[0]);
    return 2;
  }
  const std::string home = PrivateHome();
  QApplication app(argc, argv);
  const std::string which = argv[1];
  const QString file = QString::fromLocal8Bit(argv[2]);
  agenttest::QuietServices services;
  qelvocsp::CConfigBag bag(getenv("HSM_CSP_SETTINGS"));
  bag.read_config_bag();

  if (which == "csp-test" || which == "csp-saved") {
    int code = ShootMessageOverCsp(app, bag, which == "csp-test" ? "test" : "save", file);
    std::filesystem::remove_all(home);
    return code;
  }
  std::unique_ptr<QDialog> dialog;
  if (which == "login") {
    dialog = std::make_unique<kelagent::ui::LoginDialog>(services, "maria");
  } else if (which == "csp") {
    dialog = std::make_unique<kelagent::ui::CspDialog>(bag, services, "/bin/false");
  } else if (which == "client") {
    const std::string list = home + "/config/ZuberaNetworks/zubera_hsm_lbalance.ini";
    std::filesystem::create_directories(home + "/config/ZuberaNetworks");
    std::ofstream(list) << "10.61.0.20 4433\n10.61.0.21 4433";
    qelvo::SetUserEnvironmentValue("KORVAL_LOAD_BALANCE_LIST", list);
    qelvo::SetUserEnvironmentValue("KORVAL_LOG_LEVEL", "0");
    dialog = std::make_unique<kelagent::ui::ClientDialog>(services);
  } else if (which == "containers") {
    dialog = std::make_unique<kelagent::ui::ContainersDialog>(bag, services);
  } else if (which == "certificates") {
    auto store = qelvo::certstore::Store::OpenMy();
    std::string pem = home + "/maria.pem";
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + home +
                          "/maria.key -out " + pem + " -days 30 -subj '/C=BR/O=Exemplo/CN=Maria Souza' 2>/dev/null";
    if (store && std::system(command.c_str()) == 0) {
      qelvo::certstore::Properties p;
      p.key_prov_info = qelvo::certstore::KeyProvInfo{"assinatura", "Zubera HSM Cryptographic Provider", 1, 0, 2};
      store->Add(*qelvo::certstore::LoadCertificateFile(pem), p);
    }
    dialog = std::make_unique<kelagent::ui::CertificatesDialog>(bag, services, std::move(store));
  } else {
    return 2;
  }
  dialog->show();
  int code = 1;
  QTimer::singleShot(700, [&] {
    code = dialog->grab().save(file) ? 0 : 1;
    app.quit();
  });
  app.exec();
  dialog.reset();
  std::filesystem::remove_all(home);
  return code;
}
