// An emulator at a loopback address of the test's own on the fixed HSM port 4433, and a private home
// whose CSP settings point at it: what the device wrappers and the management client need. The home puts
// back what the assistant keeps for the whole run about the device: the network client (its TLS context
// trusts this home's anchor) and the factory flag.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/device/mi_client.h"
#include "hsm_emulator.h"
#include "loopback.h"
#include "support/settings_env.h"
#include "test_pki.h"

namespace fennik::testing {

inline constexpr const char *kCertUserPassword = "cerPW-2024";
inline constexpr const char *kPukStorePassword = "pukstorepwd";
inline constexpr const char *kFactoryAdminPassword = "12345678";

class DeviceHome : public SettingsHome {
 public:
  hsmemu::TestPki pki = hsmemu::TestPki::Create();

  DeviceHome() {
    AddInstallationSetting(std::string("cert_user_password = ") + kCertUserPassword);
    AddInstallationSetting(std::string("puk_store_password = ") + kPukStorePassword);
    AddInstallationSetting(std::string("factory_admin_password = ") + kFactoryAdminPassword);
    AddInstallationSetting("portable_trust_anchor = " + pki.ca_cert_file);
  }
  ~DeviceHome() {
    EndNetworkClient();
    SetFactoryFlag(factory_);
  }
  DeviceHome(const DeviceHome &) = delete;
  DeviceHome &operator=(const DeviceHome &) = delete;

  // An emulator on port 4433 of a fresh loopback address; `portable` makes it the portable device.
  hsmemu::EmulatorProcess StartEmulator(std::vector<hsmemu::EmulatorUser> users, bool portable = false,
                                        std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("slp-port", "off");
    if (portable) {
      extra.insert(extra.end(), {{"portable", ""},
                                 {"mi-tls-cert", pki.server_cert_file},
                                 {"mi-tls-key", pki.server_key_file},
                                 {"factory-admin-password", kFactoryAdminPassword}});
    }
    return hsmemu::EmulatorProcess::Start(
        {.users = std::move(users), .address = hsmemu::UniqueLoopbackAddress(), .port = 4433, .extra = extra});
  }

 private:
  const bool factory_ = FactoryFlag();
};

}  // namespace fennik::testing
