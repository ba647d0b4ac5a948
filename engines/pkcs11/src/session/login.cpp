// PIN forms of C_Login.
#include "login.h"

#include <cstring>

namespace qelvop11 {
namespace {

// Five is the shortest possible form: one byte each for user, password and host, plus the two
// separators.
constexpr size_t kSpecialPinMin = 5;
constexpr size_t kSpecialPinMax = 50;
constexpr size_t kSpecialHostMax = 15;

// Clears the whole field before copying, so a shorter value leaves no tail of a longer one. There
// is no bounds check here: callers must make sure that `text` fits `width`. A text of exactly
// `width` bytes leaves no terminating NUL.
void SetField(char *field, size_t width, std::string_view text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size());
}

}  // namespace

bool ParseSpecialPin(std::string_view pin, Credentials &credentials) {
  if (pin.size() < kSpecialPinMin || pin.size() > kSpecialPinMax) return false;
  size_t colon = pin.find(':');
  if (colon == std::string_view::npos) return false;
  // The search starts after the colon, so an "@" in the user part is not taken as the separator.
  // "bob:a:b@hsm1" has its colon at 3 and "@" at 7, giving "bob", "a:b" and "hsm1".
  size_t at = pin.find('@', colon + 1);
  if (at == std::string_view::npos) return false;
  std::string_view user = pin.substr(0, colon);
  std::string_view password = pin.substr(colon + 1, at - colon - 1);
  std::string_view host = pin.substr(at + 1);
  AUTH_DATA &a = credentials.auth;
  if (user.empty() || user.size() > sizeof a.user) return false;
  if (password.empty() || password.size() > sizeof a.password) return false;
  if (host.empty() || host.size() > kSpecialHostMax) return false;
  SetField(a.user, sizeof a.user, user);
  SetField(a.password, sizeof a.password, password);
  SetField(a.host, sizeof a.host, host);
  // If this stayed set, a later ApplyPlainPin on the same credentials would keep this password and
  // ignore its PIN.
  credentials.password_from_env = false;
  // The PIN names the HSM to use: the load-balance lists must not send the login elsewhere.
  credentials.session_flags |= LB_BYPASS;
  return true;
}

bool SetPinAsPassword(std::string_view pin, Credentials &credentials) {
  if (pin.size() > sizeof credentials.auth.password) return false;
  SetField(credentials.auth.password, sizeof credentials.auth.password, pin);
  return true;
}

bool ApplyPlainPin(std::string_view pin, Credentials &credentials) {
  if (credentials.password_from_env) return true;
  return SetPinAsPassword(pin, credentials);
}

CK_RV LoginFailureRv(int32_t code) {
  switch (code) {
    case D_AUTH_FAILED:
    case D_ERR_ACCESS_DENIED:
      return CKR_PIN_INCORRECT;
    case D_ERR_PWD_EXPIRED:
      return CKR_PIN_EXPIRED;
    case D_ERR_ACCESS_DENIED_USR_BLOCKED:
      return CKR_PIN_LOCKED;
    default:
      // The named codes are matched before the sign is tested. Of the rest, negative ones are
      // reported as a lost device and the others as a general error.
      return code < 0 ? CKR_DEVICE_REMOVED : CKR_GENERAL_ERROR;
  }
}

}  // namespace qelvop11
