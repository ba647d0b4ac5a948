// The CSP settings dialog (121, "Cryptographic Service Provider"): host, user and password, interactive
// login, SPB mode, log level and file, keep-alive period; "Teste" runs the connection test child
// ("<agent> /csp_call_test") without blocking the window, whose own credential prompt must stay servable;
// "Containers" (or F3) opens the containers dialog over it; F7 opens the log file's folder.
#pragma once

#include <QDialog>

#include <string>

#include "core/ui_services.h"
#include "qelvocsp/config_bag.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProcess;
class QPushButton;

namespace kelagent::ui {

class CspDialog : public QDialog {
  Q_OBJECT
 public:
  // `agent_program` is the executable started for the connection test (the agent itself).
  CspDialog(qelvocsp::CConfigBag &bag, UiServices &services, std::string agent_program, QWidget *parent = nullptr);

 public slots:
  void save();
  void runTest();
  void openContainers();
  void openLogFolder();
  void chooseLogFile();
  // The user's environment changed: load balancing may have been turned on or off.
  void reevaluateBalancing();

 signals:
  // The connection test ended (after its message was shown and the settings were read again).
  void testFinished(int exit_code);

 private:
  void fill();
  void updateEnabled();

  qelvocsp::CConfigBag &bag_;
  UiServices &services_;
  std::string agent_program_;
  QLineEdit *host_;
  QLabel *balancing_;
  QLineEdit *user_;
  QLineEdit *password_;
  QLabel *interactive_label_;
  QLineEdit *timeout_;
  QCheckBox *interactive_;
  QCheckBox *spb_;
  QComboBox *log_level_;
  QLineEdit *log_path_;
  QPushButton *browse_;
  QPushButton *test_;
  QProcess *test_process_ = nullptr;
};

}  // namespace kelagent::ui
