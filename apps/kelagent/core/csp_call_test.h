// The connection test child, "kelagent /csp_call_test": CryptoAPI acquires the CSP's default container with
// the saved settings (asking this user's agent for credentials when the settings say so) and releases it.
#pragma once

#include <string>

namespace kelagent {

// Exit code 0 when the provider gave a context, 1 otherwise; the last error goes to standard error in hex
// ("0x80090020"), since an exit code keeps only 8 bits of it.
int RunCspCallTest();

// The message of a failed test: "Erro! Conexão não estabelecida.\nVerifique a configuração!", followed by
// the reason, as the CSP's log writes it, of the last error the child told on `child_errors` (its standard
// error), with the value: "An internal error occurred. (0x80090020)".
std::string CspCallTestFailure(const std::string &child_errors);

}  // namespace kelagent
