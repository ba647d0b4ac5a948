/*
 * Stores the device's host, user and password in the CSP settings and tries them with a self-test
 * that the constructor can replace. Test saves first because the self-test takes no arguments, so
 * the values reach it only through the settings.
 */
#include "core/admin/credentials_form.h"

#include "core/settings/csp_settings.h"

namespace fennik {

CredentialsForm::CredentialsForm(SelfTest self_test) : self_test_(std::move(self_test)) {
  if (!self_test_) self_test_ = [] { return RunCspSelfTest(); };
}

std::string CredentialsForm::StoredHost() { return GetCSPIniValue("host"); }
std::string CredentialsForm::StoredUser() { return GetCSPIniValue("usr"); }

bool CredentialsForm::Save(const std::string &host, const std::string &user, const std::string &password) const {
  const bool host_saved = SetCSPIniValue("general", "host", host);
  // The user and password are written before host_saved is looked at, so a refused host does not
  // skip them.
  return SetCSPIniUserAndPassword(user, password) && host_saved;
}

CredentialsForm::TestResult CredentialsForm::Test(const std::string &host, const std::string &user,
                                                  const std::string &password) const {
  if (user.empty() || password.empty()) return TestResult::kMissingFields;
  Save(host, user, password);
  const char previous = SetCSPShowDlg('0');
  const bool connected = self_test_();
  SetCSPShowDlg(previous);
  return connected ? TestResult::kConnected : TestResult::kFailed;
}

}  // namespace fennik
