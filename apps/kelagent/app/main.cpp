// kelagent: the credential agent. "kelagent /csp_call_test" is the CSP connection test child; "kelagent /sdd"
// does nothing (there is no private desktop to leave); anything else runs the agent.
#include <QApplication>

#include <string>

#include "core/csp_call_test.h"
#include "ui/agent_app.h"
#include "ui/qt_ui_services.h"

int main(int argc, char **argv) {
  // The verbs are looked for anywhere in the command line, before any window exists.
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + " ";
  if (line.find("/csp_call_test") != std::string::npos) return kelagent::RunCspCallTest();
  if (line.find("/sdd") != std::string::npos) return 0;

  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  kelagent::ui::QtUiServices services;
  kelagent::ui::AgentApp agent(services, QCoreApplication::applicationFilePath().toStdString());
  int code = 0;
  if (!agent.Start(&code)) return code;
  app.exec();
  agent.Shutdown();
  return 0;
}
