// The home of the wizard's end-to-end runs: a private settings home with the CSP registered for the
// self-test child, the search's settings, recording message boxes and dialog handlers; and the wizard,
// shown and moved to the search page.
#pragma once

#include <memory>

#include "core/settings/csp_settings.h"
#include "support/device_env.h"
#include "support/ui_support.h"
#include "ui/wizard.h"

namespace fennik::testing {

// A private home with the CSP registered for the self-test child (the provider the build has: the real
// one, or the dispatcher's fake that answers whenever asked), and the search's settings.
struct SearchHome : DeviceHome {
  ScopedEnv providers{"HSM_CSP_PROVIDERS", root() + "/providers.ini"};
  ScopedEnv slp_timeout{"HSM_SLP_TIMEOUT_MS", "1000"};
  std::unique_ptr<ScopedEnv> slp_targets;
  RecordingBoxes boxes;
  DialogHandlers dialogs;

  SearchHome() {
    WriteText(root() + "/providers.ini", "[Zubera HSM Cryptographic Provider]\ntype=1\npath=" CSP_PROVIDER_PATH "\n");
    AddInstallationSetting("csp_module = " CSP_PROVIDER_PATH);
    SetSelfTestProgram(FENNIK_PROGRAM);
  }
  ~SearchHome() { SetSelfTestProgram(""); }

  // The SLP agent of `agent` announces these devices, and the library asks it.
  void Announce(hsmemu::EmulatorProcess &agent, const std::vector<std::pair<std::string, std::string>> &devices) {
    std::string command = "slp-add";
    for (const auto &[address, serial] : devices) command += " service:hsm.vokl:ip://" + address + ":4433/HSM/" + serial;
    if (!devices.empty()) agent.Command(command);
    slp_targets = std::make_unique<ScopedEnv>("HSM_SLP_TARGETS", agent.host() + ":" + agent.banner().at("slp_port"));
  }

  hsmemu::EmulatorProcess StartNetworkHsm() {
    return hsmemu::EmulatorProcess::Start(
        {.users = {{"alice", "alice-pw", 0xFF}}, .address = hsmemu::UniqueLoopbackAddress(), .port = 4433});
  }
};

// The options page of a test: no Java installation (the machine's is never edited), everything else real.
inline ui::OptionsParts TestOptions() {
  ui::OptionsParts parts;
  parts.java.environment_file = "/nonexistent/environment";
  parts.java.jvm_folder = "/nonexistent/jvm";
  return parts;
}

// The wizard, shown and moved to the search page.
struct WizardRun {
  ui::FennikWizard wizard;
  explicit WizardRun(SearchHome &home, ui::OptionsParts options = TestOptions())
      : wizard(ui::WizardParts{text::OptionsTitle("", "", false), &home.boxes, nullptr, std::move(options)}) {
    wizard.show();
    wizard.next();
  }
};

}  // namespace fennik::testing
