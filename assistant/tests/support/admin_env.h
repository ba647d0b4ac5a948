// A device for the administration dialogs: an emulator on port 4433 of a loopback address of the test's
// own, CSP settings that name the workstation's user on it, recorded message boxes, and the device's
// trust table as the client library reads it (an independent look at what the dialogs changed).
#pragma once

#include <QTest>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/device/mi_client.h"
#include "core/device/wrappers.h"
#include "core/settings/csp_settings.h"
#include "support/device_env.h"
#include "support/ui_support.h"

namespace fennik::testing {

inline constexpr const char *kAdPassword = "ad-secret-1";

using TrustTable = std::vector<std::pair<std::string, int32_t>>;

inline void CollectTrust(const char *user, int32_t trust, void *context, int32_t is_final) {
  if (is_final == 0 && user != nullptr) static_cast<TrustTable *>(context)->emplace_back(user, trust);
}

struct AdminHome : DeviceHome {
  hsmemu::EmulatorProcess emu;
  RecordingBoxes boxes;

  // `users[0]` is the workstation's user.
  explicit AdminHome(std::vector<hsmemu::EmulatorUser> users,
                     std::vector<std::pair<std::string, std::string>> extra = {})
      : emu(Start(users, std::move(extra))) {
    AddInstallationSetting("support_contact = suporte@example.test");
    AddInstallationSetting(std::string("ad_user_password = ") + kAdPassword);
    EXPECT_TRUE(SetCSPHost(emu.host()));
    EXPECT_TRUE(SetCSPIniUserAndPassword(users.at(0).name, users.at(0).password));
    EXPECT_EQ(InitNetworkClient(), 0);
  }

  std::string Mask(const std::string &user) { return emu.Command("user-get " + user).substr(5, 10); }
  std::vector<std::string> Users() {
    std::istringstream in(emu.Command("users"));
    std::vector<std::string> out;
    for (std::string name; in >> name;) out.push_back(name);
    return out;
  }
  // The users `owner` trusts, with the trust bits, as the device answers `owner` itself.
  TrustTable Trusts(const std::string &owner, const std::string &password) {
    DeviceSession session;
    TrustTable table;
    EXPECT_EQ(OpenSession(session, emu.host(), owner, password), 0);
    EXPECT_EQ(DListUserTrusts(session.get(), owner.c_str(), TRUST_LIST_TRUSTEES, CollectTrust, &table), 0);
    return table;
  }
  std::vector<std::string> Texts() const { return boxes.texts(); }
  std::string Support() const { return "\n\nServiço de Atendimento ao Consumidor:\nsuporte@example.test"; }

 private:
  hsmemu::EmulatorProcess Start(const std::vector<hsmemu::EmulatorUser> &users,
                                std::vector<std::pair<std::string, std::string>> extra) {
    return StartEmulator(users, false, std::move(extra));
  }
};

// Waits until `busy` is false (a device step of a dialog has ended and shown its box).
template <typename D>
bool WaitIdle(const D &dialog, int timeout_ms = 20000) {
  return QTest::qWaitFor([&] { return !dialog.busy(); }, timeout_ms);
}

}  // namespace fennik::testing
