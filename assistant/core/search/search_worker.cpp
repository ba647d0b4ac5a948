/*
 * Runs the search for a working device as a loop of self-test, diagnosis and repair. Run starts
 * each pass with the CSP self-test; when it fails, the probe's result sends the pass either to the
 * credentials or to the network search, and the next pass tests what was changed.
 * SearchNetworkForDevices reports a dead end through end_, which stops the loop. The SearchSteps
 * defaults do the real work, so Run holds only the order and the limits.
 */
#include "core/search/search_worker.h"

#include <unistd.h>

#include <cstring>
#include <set>

#include "core/admin/directory.h"
#include "core/admin/puk_store.h"
#include "core/device/mi_client.h"
#include "core/device/wrappers.h"
#include "core/settings/csp_settings.h"
#include "core/setup/portable_setup.h"
#include "core/texts.h"
#include "qelvo_common/installation_settings.h"

#ifndef FENNIK_DEFAULT_CSP_MODULE
#define FENNIK_DEFAULT_CSP_MODULE "/usr/local/lib/libqelvocsp.so"
#endif

namespace fennik {

// ---- the real steps

bool SearchSteps::CspModulePresent() {
  const std::string module = qelvo::InstallationSetting("csp_module").value_or(FENNIK_DEFAULT_CSP_MODULE);
  return access(module.c_str(), R_OK) == 0;
}

bool SearchSteps::EnsureSettingsUsable() { return EnsureCspIniUsable(); }

bool SearchSteps::SelfTest() {
  // The self-test runs in a child process, so the prompt is switched off in the settings file;
  // returning before the second call would leave it at '0'.
  const char previous = SetCSPShowDlg('0');
  const bool passed = RunCspSelfTest();
  SetCSPShowDlg(previous);
  return passed;
}

int SearchSteps::ProbeConfiguredDevice() { return fennik::ProbeConfiguredDevice(); }

bool SearchSteps::AdIntegrationActive() { return IsAdIntegrationActive(); }

void SearchSteps::StoreAdCredentials() {
  DeviceCredentials c = DeriveAdCredentials(LogonName());
  SetCSPIniUserAndPassword(c.user, c.password);
  if (!c.password.empty()) explicit_bzero(c.password.data(), c.password.size());
}

int SearchSteps::FindDevices(std::vector<DeviceRecord> *devices) {
  InitNetworkClient();
  std::vector<HSM_SERVER_INFO> found;
  const int code = fennik::FindDevices(&found);
  devices->clear();
  for (const HSM_SERVER_INFO &d : found) {
    // strnlen bounds the copy by the array size, so a field filled to its end without a NUL is not
    // read past its end.
    devices->push_back({std::string(d.address, strnlen(d.address, sizeof d.address)),
                        std::string(d.name, strnlen(d.name, sizeof d.name))});
  }
  return code;
}

bool SearchSteps::Hello(const std::string &address) { return MiHello(address); }
bool SearchSteps::AapCheck(const std::string &address) { return fennik::AapCheck(address); }
bool SearchSteps::FactoryFlag() { return fennik::FactoryFlag(); }

bool SearchSteps::SetUpPortableDevice(const DeviceRecord &device, SetupUi &ui,
                                      const std::function<void(int)> &advance) {
  PortableSteps steps;
  return fennik::SetUpPortableDevice(device, ui, steps, advance);
}

void SearchSteps::RecordNetworkHsm(const std::string &address) { SetCSPHost(address); }

void SearchSteps::PreparePukStore() { fennik::PreparePukStore(); }

void SearchSteps::PrepareCertificateUser() {
  auto password = qelvo::InstallationSetting("cert_user_password");
  if (password && !password->empty()) {
    std::string own = GetCSPIniPassword();
    CreateUserOnDevice(GetCSPIniValue("host"), GetCSPIniValue("usr"), own, kCertUser, *password, 0x2F);
    if (!own.empty()) explicit_bzero(own.data(), own.size());
    explicit_bzero(password->data(), password->size());
  }
  CopyCertificatesToCertUser();
}

int ProbeConfiguredDevice() {
  const std::string host = GetCSPIniValue("host");
  if (host.empty() || host == "0.0.0.0" || host.size() > 127) return 2;
  // A "/" splits owner and object names, so no device user can be called this: the probe's failed login
  // is never counted against a real user.
  const std::string probe_user = "fennik/probe";
  std::string password = qelvo::InstallationSetting("probe_password").value_or("probe");
  if (password.size() > 15) password.resize(15);
  InitNetworkClient();
  // The memcpy calls below copy no terminator: they rely on the zeroed struct for what follows
  // each text, with host and password held to 127 and 15 bytes beforehand.
  AUTH_DATA auth{};
  std::memcpy(auth.host, host.data(), host.size());
  auth.port = kHsmPort;
  std::memcpy(auth.user, probe_user.data(), probe_user.size());
  std::memcpy(auth.password, password.data(), password.size());
  explicit_bzero(password.data(), password.size());
  HSESSIONCTX session = nullptr;
  const int32_t code = DOpenSession(&session, AUTH_USER_PWD_EX, &auth, sizeof auth, ENCRYPTED_CONN | LB_BYPASS);
  explicit_bzero(auth.password, sizeof auth.password);
  if (session != nullptr) DCloseSession(&session, CLOSE_PHYSICALLY);
  return code > 0 ? 1 : 2;
}

void CopyCertificatesToCertUser() {
  // If the session does not open, `held` stays empty and a copy of each certificate is tried.
  NameList held;
  {
    DeviceSession cert_user;
    if (OpenCertUserSession(cert_user) == 0) DListObjs(cert_user.get(), OnListObject, &held);
  }
  NameList objects, certificates;
  ListDeviceObjects(&objects);
  FilterCertificateObjects(objects, &certificates);
  // Objects are compared by name alone: with a held and a, b found, only b is copied.
  const std::set<std::string> have(held.begin(), held.end());
  for (const std::string &name : certificates) {
    if (have.count(name) == 0) CopyObjectToCertUser(name);
  }
}

// ---- the worker

void SearchWorker::Progress(int delta) { ProgressTo(progress_ + delta); }

void SearchWorker::ProgressTo(int value) {
  // A failed pass adds at least 36 points, so from 2 the bar would go 38, 74, 110; the cap holds
  // it at 100.
  progress_ = std::min(value, 100);
  ui_.SetProgress(progress_);
}

void SearchWorker::Run() {
  ProgressTo(1);
  bool ready = false;
  bool usable = steps_.CspModulePresent();
  if (usable) {
    Progress(1);
    usable = steps_.EnsureSettingsUsable();
  }
  if (usable) {
    int answered = 0, searched = 0;
    // The loop goes on only while neither counter is above 2, which bounds it at five passes. The
    // third count of a kind repairs nothing and ends the loop: that pass is there so that the
    // self-test can judge the second repair.
    while (answered <= 2 && !end_ && !Stopped()) {
      Progress(5);
      if (steps_.SelfTest()) {
        Status(std::string(text::kStationReady));
        Progress(20);
        ready = true;
        steps_.PreparePukStore();
        Progress(2);
        break;
      }
      Status(std::string(text::kStillSearching));
      Progress(10);
      const int result = steps_.ProbeConfiguredDevice();
      Progress(20);
      if (Stopped()) break;
      if (result == 1) {
        ++answered;
        if (answered <= 2 && !steps_.FactoryFlag()) AskDeviceCredentials();
      } else {
        ++searched;
        if (searched <= 2) SearchNetworkForDevices();
      }
      Progress(1);
      if (searched > 2) break;
    }
  }
  if (Stopped()) return;
  ProgressTo(100);
  if (ready) {
    if (!end_) {
      steps_.PrepareCertificateUser();
      ui_.Finish(SetupOutcome::kMoveOn);
    } else {
      ui_.Finish(SetupOutcome::kEnd);
    }
    return;
  }
  // When end_ is already set, the user has seen a message from the network search or the device
  // setup, so no second one is shown.
  if (!end_) {
    ui_.Show(MessageKind::kError, text::WithReason(text::kSearchFailed, text::kCspNotConnected));
    end_ = true;
  }
  ui_.Finish(SetupOutcome::kEnd);
}

// No result is returned: whether the new credentials work shows in the next pass's self-test.
void SearchWorker::AskDeviceCredentials() {
  if (steps_.AdIntegrationActive()) {
    Status(std::string(text::kAdIntegration));
    Progress(1);
    steps_.StoreAdCredentials();
  } else {
    ui_.AskCredentials({});
  }
}

void SearchWorker::SearchNetworkForDevices() {
  std::vector<DeviceRecord> devices;
  steps_.FindDevices(&devices);
  Progress(2);
  std::optional<DeviceRecord> chosen;
  // A single device is taken without a probe here; the Hello further down decides how it is
  // handled.
  if (devices.size() == 1) {
    chosen = devices[0];
  } else if (devices.size() >= 2) {
    if (devices.size() >= 5) Status(std::string(text::kValidating));
    size_t remaining = devices.size();
    std::optional<size_t> last_answered;
    for (size_t i = 0; i < devices.size() && !Stopped(); ++i) {
      if (steps_.Hello(devices[i].address) || steps_.AapCheck(devices[i].address)) {
        last_answered = i;
      } else {
        // A silent device keeps its place with an empty address, so the index from ChooseDevice
        // still fits `devices`. If only the second of three answers, remaining is 1, last_answered
        // is 1 and that device is taken without asking.
        devices[i].address.clear();
        --remaining;
      }
      Progress(2);
    }
    // Must come before `remaining` is used: after a loop cut short it still counts the devices
    // that were not reached.
    if (Stopped()) return;
    if (remaining <= 1) {
      if (last_answered) chosen = devices[*last_answered];
    } else if (auto index = ui_.ChooseDevice(devices)) {
      chosen = devices[*index];
    }
  }
  if (Stopped()) return;
  // Reached with no device found, none answering, or no choice made in the list.
  if (!chosen) {
    auto address = ui_.AskAddress();
    if (!address) {
      if (Stopped()) return;
      ui_.Show(MessageKind::kError, std::string(text::kNothingFound));
      end_ = true;
      return;
    }
    chosen = DeviceRecord{address->substr(0, 15), {}};
  }
  Progress(2);
  Status(std::string(text::kDeviceFound));
  Progress(1);
  if (steps_.Hello(chosen->address)) {
    Status(std::string(text::kFennikConfirmed));
    Progress(1);
    if (!steps_.SetUpPortableDevice(*chosen, ui_, [this](int n) { Progress(n); })) end_ = true;
  } else {
    Status(std::string(text::kHsmConfirmed));
    Progress(1);
    ui_.Show(MessageKind::kInfo, std::string(text::kHsmFound));
    steps_.RecordNetworkHsm(chosen->address);
  }
  Progress(2);
}

}  // namespace fennik
