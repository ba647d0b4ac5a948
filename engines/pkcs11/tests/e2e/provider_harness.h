// Loads the built provider the way applications do (dlopen and C_GetFunctionList) and runs emulators
// where the provider looks for its HSM: port 4433 on a loopback address of the test's own.
#pragma once

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "hsm_emulator.h"

namespace p11test {

// A folder of this test program's own for the provider's log, removed at exit.
inline const std::string &ScratchFolder();

inline CK_FUNCTION_LIST *Functions() {
  static CK_FUNCTION_LIST *list = [] {
    void *module = dlopen(QELVOP11_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) std::abort();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST *out = nullptr;
    if (get == nullptr || get(&out) != CKR_OK) std::abort();
    // Until its first C_Initialize the provider writes its error lines to "_<pid>" in the folder the tests
    // run in. A first start that fails on purpose (no user named) points its log at the test's own folder,
    // and leaves it uninitialised, as a freshly loaded provider is.
    const char *user = std::getenv("KORVAL_PKCS11_USER");
    const char *special = std::getenv("KORVAL_PKCS11_SPECIAL_PWD");
    const char *path = std::getenv("KORVAL_PKCS11_LOG_PATH");
    const std::string saved_user = user ? user : "", saved_special = special ? special : "", saved_path = path ? path : "";
    unsetenv("KORVAL_PKCS11_USER");
    unsetenv("KORVAL_PKCS11_SPECIAL_PWD");
    setenv("KORVAL_PKCS11_LOG_PATH", (ScratchFolder() + "/p11.log").c_str(), 1);
    if (out->C_Initialize(nullptr) == CKR_OK) out->C_Finalize(nullptr);
    if (user) setenv("KORVAL_PKCS11_USER", saved_user.c_str(), 1);
    if (special) setenv("KORVAL_PKCS11_SPECIAL_PWD", saved_special.c_str(), 1);
    if (path) {
      setenv("KORVAL_PKCS11_LOG_PATH", saved_path.c_str(), 1);
    } else {
      unsetenv("KORVAL_PKCS11_LOG_PATH");
    }
    return out;
  }();
  return list;
}

inline const std::string &ScratchFolder() {
  static const struct Folder {
    std::string path;
    Folder() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "qelvop11-log-XXXXXX").string();
      path = mkdtemp(tmpl.data()) != nullptr ? tmpl : std::filesystem::temp_directory_path().string();
    }
    ~Folder() {
      std::error_code ec;
      if (path != std::filesystem::temp_directory_path().string()) std::filesystem::remove_all(path, ec);
    }
  } folder;
  return folder.path;
}

// Every variable the provider reads, cleared; the provider's error lines go to a log in the test's own
// folder rather than "_<pid>" in the folder the tests run in.
inline void ClearProviderEnv() {
  for (const char *name :
       {"KORVAL_PKCS11_LOG_PATH", "KORVAL_PKCS11_LOG_LEVEL", "KORVAL_PKCS11_LOG_FLUSH", "HSM_LOG_DEBUG",
        "KORVAL_PKCS11_LARGE_FIND_LIST", "KORVAL_PKCS11_SPECIAL_PWD", "HSM_PKCS11_ECC_SIG_X9_62",
        "KORVAL_PKCS11_USER_PWD", "KORVAL_PKCS11_USER", "KORVAL_PKCS11_IP", "KORVAL_PKCS11_ENCRYPTED",
        "KORVAL_PKCS11_AUTO_RECONNECT", "HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT",
        "HSM_PKCS11_DISABLE_CONFLICTING_ATTR", "HSM_PKCS11_MXN_SUPPORT", "HSM_LOAD_BALANCE_LIST",
        "HSM_INSTALLATION_SETTINGS", "HSM_MAX_CONNECT_RETRIES"}) {
    unsetenv(name);
  }
  setenv("KORVAL_PKCS11_LOG_PATH", (ScratchFolder() + "/p11.log").c_str(), 1);
}

// An emulator on <some 127.x.y.z>:4433, the provider's fixed port. Addresses are drawn at random so that
// test programs running side by side do not collide; a taken one is simply skipped.
inline hsmemu::EmulatorProcess StartHsm(hsmemu::EmulatorOptions options) {
  std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(std::random_device{}()));
  std::uniform_int_distribution<int> byte(2, 254);
  for (int attempt = 0;; ++attempt) {
    options.address = "127." + std::to_string(byte(rng)) + "." + std::to_string(byte(rng)) + "." +
                      std::to_string(byte(rng));
    options.port = 4433;
    try {
      return hsmemu::EmulatorProcess::Start(options);
    } catch (const hsmemu::EmulatorError &) {
      if (attempt == 20) throw;
    }
  }
}

// An installation settings file holding the stored-password key, named by HSM_INSTALLATION_SETTINGS.
class InstallationKey {
 public:
  InstallationKey() {
    path_ = std::filesystem::temp_directory_path() / ("qelvop11-e2e-" + std::to_string(getpid()) + ".ini");
    std::ofstream(path_) << "stored_password_key = 00112233445566778899AABBCCDDEEFF\n";
    setenv("HSM_INSTALLATION_SETTINGS", path_.c_str(), 1);
  }
  ~InstallationKey() {
    unsetenv("HSM_INSTALLATION_SETTINGS");
    std::filesystem::remove(path_);
  }
  // "secret" in the stored form under that key.
  static constexpr const char *kStoredSecret = "F63ECF25F753";

 private:
  std::filesystem::path path_;
};

inline std::string Trimmed(const unsigned char *field, size_t width) {
  std::string s(reinterpret_cast<const char *>(field), width);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

}  // namespace p11test
