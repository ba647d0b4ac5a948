/*
 * Checks the typed login in a fixed order and reports only the first failing field; an empty
 * one-time password passes, while "12345" and "12a456" fail.
 */
#include "core/login_rules.h"

#include "core/texts.h"

#include <algorithm>

namespace kelagent {

LoginCheck CheckLogin(const std::string &user, const std::string &password, const std::string &otp) {
  if (user.empty()) return {LoginField::kUser, text::kNeedUser};
  if (password.empty()) return {LoginField::kPassword, text::kNeedPassword};
  bool digits = std::all_of(otp.begin(), otp.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!otp.empty() && (otp.size() < 6 || !digits)) return {LoginField::kOtp, text::kNeedOtp};
  return {};
}

}  // namespace kelagent
