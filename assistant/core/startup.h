// The program's start: the command-line verbs, decided from the whole command line (program path
// included) before any window exists, and the work done once at every start.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fennik {

enum class Verb {
  kWizard,        // anything else
  kCspTest,       // first word "csptest": does the CSP answer with the stored settings?
  kUpdate,        // first word "update": nothing of its own
  kJavaProvider,  // exactly two words, the second "javaprovider" (the elevated installer)
  kJarCopy,       // exactly two words, the second "jarcopy"
  kJavaProviderRemove,  // exactly two words, the second "javaprovider-remove" (the elevated uninstaller)
};

Verb ParseVerbs(const std::vector<std::string> &words);

// What the start-up calls on: each has a default that does the real work.
struct StartupHooks {
  // Acquires and releases the CSP through CryptoAPI with the stored settings; true when it answered.
  std::function<bool()> acquire_csp;
  // Copies the CSP settings' user, stored password and host into the user's PKCS #11 variables.
  std::function<void()> copy_credentials;
  // Logs the proxy choice (once, at start).
  std::function<void()> log_proxy;
  // Runs the wizard modally (only without a verb).
  std::function<void()> run_wizard;
};

// The provider the "csptest" run asks CryptoAPI for.
inline constexpr const char *kCspProviderName = "Zubera HSM Cryptographic Provider";
// Acquires a context of the provider (type PROV_RSA_FULL, no container, no flags) through the CryptoAPI
// dispatcher and releases it at once; true when the provider answered. The default `acquire_csp`.
bool AcquireCsp();

// The whole start-up, from the log's start to its stop; the program's exit code.
int RunStartup(const std::vector<std::string> &words, const StartupHooks &hooks);

}  // namespace fennik
