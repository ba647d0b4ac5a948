// The device search page's worker: in a bounded number of passes it checks that the CSP reaches the
// configured device and, when it does not, finds out why: the stored credentials are wrong (the device
// answers: the user is asked for them), or no device is configured or reachable (the network is
// searched; a portable device found is set up, a network HSM recorded). It ends by moving the wizard to
// the options page or by ending the program. Plain C++ on a thread of its own; it reaches the window
// only through the SetupUi port, and stops between steps when asked (the user's Cancel).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/ports/setup_ui.h"
#include "core/search/device_choice.h"

namespace fennik {

// What the worker does to the world; each default does the real work, tests replace them.
class SearchSteps {
 public:
  virtual ~SearchSteps() = default;
  // The CSP's library is installed (installation setting `csp_module`).
  virtual bool CspModulePresent();
  virtual bool EnsureSettingsUsable();
  // The CSP self-test with the interactive credential prompt off (show_dlg restored afterwards).
  virtual bool SelfTest();
  // 1: something answered at the configured address and refused the probe's login; 2: no address, nothing
  // answered, or the session opened.
  virtual int ProbeConfiguredDevice();
  virtual bool AdIntegrationActive();
  // Derives the directory account's device credentials and stores them in the CSP settings.
  virtual void StoreAdCredentials();
  virtual int FindDevices(std::vector<DeviceRecord> *devices);
  virtual bool Hello(const std::string &address);
  virtual bool AapCheck(const std::string &address);
  virtual bool FactoryFlag();
  // Sets a portable device up; false on a fatal outcome (already reported to the user). `advance` moves
  // the progress bar on.
  virtual bool SetUpPortableDevice(const DeviceRecord &device, SetupUi &ui, const std::function<void(int)> &advance);
  virtual void RecordNetworkHsm(const std::string &address);
  virtual void PreparePukStore();
  // The internal certificate user and its copies of the configured user's certificates.
  virtual void PrepareCertificateUser();
};

class SearchWorker {
 public:
  SearchWorker(SetupUi &ui, SearchSteps &steps) : ui_(ui), steps_(steps) {}

  // The whole run; ends with ui.Finish (not when stopped).
  void Run();
  // Asks the run to end at its next step (any thread).
  void Stop() { stop_ = true; }
  bool end_flag() const { return end_; }

 private:
  bool Stopped() const { return stop_.load(); }
  void Progress(int delta);
  void ProgressTo(int value);
  void Status(const std::string &text) { ui_.SetStatus(text); }
  void AskDeviceCredentials();
  void SearchNetworkForDevices();

  SetupUi &ui_;
  SearchSteps &steps_;
  int progress_ = 0;
  bool end_ = false;
  std::atomic<bool> stop_{false};
};

// `ProbeConfiguredDevice`: a login at the CSP settings' host under a user name no device user can have,
// so that no real user's failed-login count grows; only the code's sign counts.
int ProbeConfiguredDevice();
// `CopyCertificatesToCertUser`.
void CopyCertificatesToCertUser();

}  // namespace fennik
