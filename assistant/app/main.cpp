// fennik: the assistant. The command line is read first; only the wizard makes a window.
#include <QApplication>

#include <string>
#include <vector>

#include "core/settings/csp_settings.h"
#include "core/settings/environment.h"
#include "core/startup.h"
#include "core/texts.h"
#include "ui/wizard.h"

int main(int argc, char **argv) {
  // The words are copied before any QApplication exists, because its constructor may remove the
  // arguments it recognises from argv.
  std::vector<std::string> words(argv, argv + argc);
  fennik::StartupHooks hooks;
  hooks.log_proxy = fennik::LogProxySettings;
  hooks.acquire_csp = fennik::AcquireCsp;
  hooks.copy_credentials = [] { fennik::CopyCspCredentialsToEnvironment(); };
  hooks.run_wizard = [&] {
    // QApplication keeps a reference to argc, so it gets main's own variables, which outlive it.
    // It has to exist before the wizard is built.
    QApplication app(argc, argv);
    fennik::ui::FennikWizard wizard(
        fennik::text::OptionsTitle(fennik::GetCSPIniValue("host"), fennik::GetCSPIniValue("usr"), false));
    wizard.exec();
  };
  return fennik::RunStartup(words, hooks);
}
