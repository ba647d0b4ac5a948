// The rules of the login dialog (117): what OK checks, in order, and how much of each field is kept.
#pragma once

#include <string>

namespace kelagent {

enum class LoginField { kNone, kUser, kPassword, kOtp };

struct LoginCheck {
  LoginField field = LoginField::kNone;  // the field that failed (it takes the focus); kNone: accepted
  const char *message = nullptr;         // the message box text
};

// The user and the password must not be empty; the one-time password is empty or at least 6 digits.
LoginCheck CheckLogin(const std::string &user, const std::string &password, const std::string &otp);

// Longest texts the fields take (user and password 127 characters, one-time password 63).
inline constexpr int kMaxLoginUser = 127;
inline constexpr int kMaxLoginPassword = 127;
inline constexpr int kMaxLoginOtp = 63;

}  // namespace kelagent
