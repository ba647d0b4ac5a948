#include "core/startup.h"

#include <cerrno>
#include <cstdlib>

#include "core/app_log.h"
#include "capi/crypt_api.h"
#include "core/java/java_provider.h"
#include "core/java/tool_options.h"
#include "core/texts.h"
#include "places/places.h"

namespace fennik {

Verb ParseVerbs(const std::vector<std::string> &words) {
  if (words.empty()) return Verb::kWizard;
  if (words[0] == "csptest") return Verb::kCspTest;
  if (words[0] == "update") return Verb::kUpdate;
  if (words.size() == 2 && words[1] == "javaprovider") return Verb::kJavaProvider;
  if (words.size() == 2 && words[1] == "jarcopy") return Verb::kJarCopy;
  if (words.size() == 2 && words[1] == "javaprovider-remove") return Verb::kJavaProviderRemove;
  return Verb::kWizard;
}

bool AcquireCsp() {
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextA(&provider, nullptr, kCspProviderName, PROV_RSA_FULL, 0)) return false;
  CryptReleaseContext(provider, 0);
  return true;
}

int RunStartup(const std::vector<std::string> &words, const StartupHooks &hooks) {
  // The per-user folder of the log and the settings files: no installer can make it for each user.
  qelvo::places::MakeZuberaFolder(qelvo::places::Folder::kAppData);
  StartAppLog();
  WriteAppLog(kInfo, "Versão %d.%d.%d - %s %s", text::kVersionMajor, text::kVersionMinor, text::kVersionRevision,
              __DATE__, __TIME__);
  // The PKCS #11 provider that this process may load reads these; they are this process's own.
  if (setenv("KORVAL_PKCS11_SPECIAL_PWD", "1", 1) != 0)
    WriteAppLog(kErro, "Não foi possível criar variável de ambiente KORVAL_PKCS11_SPECIAL_PWD=1 [%ld]",
                static_cast<long>(errno));
  if (setenv("KORVAL_PKCS11_AUTO_RECONNECT", "1", 1) != 0)
    WriteAppLog(kErro, "Não foi possível criar variável de ambiente KORVAL_PKCS11_AUTO_RECONNECT=1 [%ld]",
                static_cast<long>(errno));
  // No device operation of the assistant waits without end: unless the user set them, replies and sends
  // of the client library give up after 15 seconds (it reads these at its first start in this process).
  setenv("HSM_RECV_TIMEOUT", "15000", 0);
  setenv("HSM_SEND_TIMEOUT", "15000", 0);
  if (hooks.log_proxy) hooks.log_proxy();

  int exit_code = 0;
  switch (ParseVerbs(words)) {
    case Verb::kCspTest: {
      const bool acquired = hooks.acquire_csp && hooks.acquire_csp();
      if (acquired && hooks.copy_credentials) hooks.copy_credentials();
      exit_code = acquired ? 0 : 1;
      break;
    }
    case Verb::kUpdate:
      break;
    case Verb::kJavaProvider: {
      const bool installed = InstallJavaProviderEntry();
      exit_code = installed && CopyProviderJars() ? 0 : 1;
      break;
    }
    case Verb::kJarCopy:
      exit_code = CopyProviderJars() ? 0 : 1;
      break;
    case Verb::kJavaProviderRemove:
      exit_code = RemoveJavaProviderEntry() ? 0 : 1;
      break;
    case Verb::kWizard:
      // A run killed while the options page lived left the user's JAVA_TOOL_OPTIONS to give back.
      RestoreJavaToolOptions();
      if (hooks.run_wizard) hooks.run_wizard();
      break;
  }
  StopAppLog();
  return exit_code;
}

}  // namespace fennik
