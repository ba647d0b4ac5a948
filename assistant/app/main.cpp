// fennik: the assistant. The command line is read first; only the wizard makes a window.
#include <QApplication>

#include <string>
#include <vector>

#include "core/startup.h"
#include "core/texts.h"
#include "ui/wizard.h"

int main(int argc, char **argv) {
  std::vector<std::string> words(argv, argv + argc);
  fennik::StartupHooks hooks;
  hooks.run_wizard = [&] {
    QApplication app(argc, argv);
    fennik::ui::FennikWizard wizard(fennik::text::OptionsTitle("", "", false));
    wizard.exec();
  };
  return fennik::RunStartup(words, hooks);
}
