// A private home for one test: XDG folders, the installation settings (keys A and B), no CSP settings
// override and no desktop session (values handed to a session never reach the real one), all restored
// afterwards.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "support/test_env.h"

namespace fennik::testing {

inline constexpr const char *kKeyAHex = "00112233445566778899AABBCCDDEEFF";
inline constexpr const char *kKeyBHex = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";

class SettingsHome {
 public:
  SettingsHome()
      : config_("XDG_CONFIG_HOME", dir_.path + "/config"),
        state_("XDG_STATE_HOME", dir_.path + "/state"),
        home_("HOME", dir_.path + "/home"),
        csp_("HSM_CSP_SETTINGS", std::nullopt),
        settings_("HSM_INSTALLATION_SETTINGS", dir_.path + "/installation.ini"),
        bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt),
        runtime_("XDG_RUNTIME_DIR", dir_.path + "/run") {
    std::filesystem::create_directories(dir_.path + "/config/ZuberaNetworks");
    std::filesystem::create_directories(dir_.path + "/run");
    chmod((dir_.path + "/run").c_str(), 0700);
    std::filesystem::create_directories(dir_.path + "/home");
    WriteText(dir_.path + "/installation.ini",
              std::string("stored_password_key = ") + kKeyAHex + "\nstart_token_key = " + kKeyBHex + "\n");
  }
  const std::string &root() const { return dir_.path; }
  std::string Zubera(const std::string &name) const { return dir_.path + "/config/ZuberaNetworks/" + name; }
  std::string CspIni() const { return Zubera("zubera_hsm_csp.ini"); }
  std::string EnvFile() const { return dir_.path + "/config/environment.d/60-zubera.conf"; }
  void AddInstallationSetting(const std::string &line) {
    WriteText(dir_.path + "/installation.ini", Slurp(dir_.path + "/installation.ini") + line + "\n");
  }

 private:
  TempDir dir_;
  ScopedEnv config_, state_, home_, csp_, settings_, bus_, runtime_;
};

inline mode_t FileMode(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace fennik::testing
