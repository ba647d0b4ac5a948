/*
 * Decides when the user dialog's buttons are usable, checks an ID against the device's user list,
 * creates users and turns device codes into box texts. CheckAvailability and Create both first
 * test that the input converts to device text, so input that does not convert ends in a box before
 * the device is called. The two are independent: Create does not repeat the list check, and an ID
 * already in use comes back from the device as a code that FailureText words.
 */
#include "core/admin/user_creation.h"

#include "core/admin/directory.h"
#include "core/device/wrappers.h"
#include "core/texts.h"
#include "core/util/text.h"

namespace fennik::user_creation {

bool VerifyEnabled(std::string_view id) { return !id.empty(); }

bool CreateEnabled(std::string_view id, std::string_view password, std::string_view repeat) {
  return !id.empty() && password == repeat && CharacterCount(password) >= kMinPassword;
}

Notice CheckAvailability(const std::string &id) {
  // Names are compared in their converted form, the form in which the list is searched below.
  const auto narrow = ToDeviceText(id);
  if (!narrow) return Notice::Error(std::string(text::kDeviceCharacters));
  NameList users;
  const int32_t code = ListUsersFromIni(&users);
  if (code != 0) {
    return Notice::Error(text::WithReason(text::kVerifyFailed,
                                          text::Fill(text::kVerifyFailedReason, {std::to_string(code)})));
  }
  for (const std::string &user : users) {
    if (user == *narrow) return Notice::Error(std::string(text::kIdTaken));
  }
  return Notice::Info(std::string(text::kIdFree));
}

std::string FailureText(int32_t code) {
  const std::string c = std::to_string(code);
  std::string reason;
  switch (code) {
    case D_ERR_USR_ALREADY_EXISTS: reason = text::kCreateReasonExists; break;
    case D_ERR_INVALID_USR_NAME: reason = text::kCreateReasonBadName; break;
    // The policy reason and the default one also quote the numeric code.
    case D_ERR_PWD_BLOCKED_BY_POLICY:
      reason = text::WithReason(text::kCreateReasonPolicy, text::Fill(text::kCreateReasonPolicyQuote, {c}));
      break;
    default:
      reason = text::WithReason(text::Fill(text::kCreateReasonOther, {c}), text::Fill(text::kCreateReasonOtherQuote, {c}));
      break;
  }
  std::string box = text::Fill(text::kCreateFailed, {reason});
  // A reason that is a sentence brings its own full stop: the box does not add a second one.
  if (box.ends_with("..")) box.pop_back();
  return box;
}

Creation Create(const std::string &id, const std::string &password) {
  // The conversions only test the input here; the call below receives the original strings.
  if (!ToDeviceText(id) || !ToDeviceText(password)) return {Notice::Error(std::string(text::kDeviceCharacters)), false};
  const int32_t code = CreateUserFromIni(id, password, 0);
  if (code == 0) return {Notice::Info(std::string(text::kUserOrCompanyCreated)), true};
  return {Notice::Error(FailureText(code)), false};
}

}  // namespace fennik::user_creation
