/*
 * Converts between the CSP settings object and the plain values of its dialog. CspFormFromBag
 * fills the form, and ApplyCspForm checks the host, then writes the form back with the fixed port
 * and section values.
 */
#include "core/csp_form.h"

#include "core/texts.h"
#include "userenv/user_environment.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kelagent {

namespace {

// Leaves room for a terminating zero and clears the rest, so no tail of a longer old password
// stays behind.
template <size_t N>
void CopyCut(char (&field)[N], const std::string &text, size_t limit) {
  size_t n = std::min({text.size(), limit, N - 1});
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// Empty or non-numeric text gives 0, "-5" gives 0 and "99999999999" gives 2147483647.
int32_t Decimal(const std::string &digits) {
  long long v = std::strtoll(digits.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(v, 0, INT32_MAX));
}

}  // namespace

CspForm CspFormFromBag(const qelvocsp::CConfigBag &bag) {
  CspForm f;
  f.host = bag.host;
  f.usr = bag.usr;
  f.pwd = bag.pwd;
  f.sess_timeout = std::to_string(bag.sess_timeout);
  f.interactive = bag.show_dlg != 0;
  f.spb_mode = bag.spb_mode != 0;
  // Any value other than 0 and 2 shows as off, so a stored 1 becomes 1000 on the next save.
  f.log_level = bag.debug == 0 ? kLogErrorsOnly : bag.debug == 2 ? kLogDebugEntry : kLogOffEntry;
  f.log_path = bag.log_path;
  return f;
}

bool IsUsableHost(const std::string &host) {
  return std::none_of(host.begin(), host.end(), [](char c) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, and would be
    // refused as control characters.
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7F;
  });
}

const char *ApplyCspForm(const CspForm &form, qelvocsp::CConfigBag *bag) {
  // Must stay ahead of the first write, so that a refused host leaves the bag unchanged.
  if (!IsUsableHost(form.host)) return text::kBadHost;
  CopyCut(bag->host, form.host, 129);
  bag->port = 4433;
  CopyCut(bag->usr, form.usr, 32);
  CopyCut(bag->pwd, form.pwd, 32);
  bag->sess_timeout = Decimal(form.sess_timeout);
  bag->enc_section = 1;
  bag->show_dlg = form.interactive ? 1 : 0;
  bag->spb_mode = form.spb_mode ? 1 : 0;
  bag->debug = form.log_level == kLogErrorsOnly ? 0 : form.log_level == kLogDebugEntry ? 2 : 1000;
  CopyCut(bag->log_path, form.log_path, 259);
  return nullptr;
}

bool LoadBalancingOn() { return !qelvo::GetUserEnvironmentValue("KORVAL_LOAD_BALANCE_LIST").value_or("").empty(); }

}  // namespace kelagent
