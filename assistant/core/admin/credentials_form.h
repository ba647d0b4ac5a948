// The rules of dialog 142 "Cadastro de Usuário e Senha": the device's address, user and password that the
// workstation uses, saved into the CSP settings, and the connection test (the CSP self-test with the
// interactive credential prompt off, show_dlg restored afterwards whatever the test gave).
#pragma once

#include <functional>
#include <string>

namespace fennik {

class CredentialsForm {
 public:
  enum class TestResult { kMissingFields, kConnected, kFailed };
  // The self-test (by default RunCspSelfTest).
  using SelfTest = std::function<bool()>;
  explicit CredentialsForm(SelfTest self_test = {});

  // What the dialog shows when it opens: the CSP settings' host and user.
  static std::string StoredHost();
  static std::string StoredUser();

  // `SaveWorkstationCredentials`: host, then user and password; false when the settings refused them.
  bool Save(const std::string &host, const std::string &user, const std::string &password) const;
  // "Testar Conexão": empty user or password is refused before anything is saved; otherwise save, then
  // the self-test (slow: never on the GUI thread).
  TestResult Test(const std::string &host, const std::string &user, const std::string &password) const;

 private:
  SelfTest self_test_;
};

}  // namespace fennik
