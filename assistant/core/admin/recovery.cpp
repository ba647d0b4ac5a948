/*
 * Leads a user from a PUK to a new password. RecoverPassword opens the stored password record with
 * the PUK, proves the old password by a login, has the UI obtain the new one, and then rewrites
 * the records, with a fresh PUK if it is needed or wanted. The other functions hold the form rules
 * and the password change itself.
 */
#include "core/admin/recovery.h"

#include <cstring>

#include "core/admin/puk_store.h"
#include "core/device/mi_client.h"
#include "core/device/wrappers.h"
#include "core/setup/forms.h"
#include "core/texts.h"

namespace fennik {
namespace {

void Wipe(std::string &s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

}  // namespace

bool RecoveryFormComplete(const std::string &address, const std::string &user, const std::string &puk) {
  return !address.empty() && address != "0.0.0.0" && !user.empty() && puk.size() >= 19;
}

bool NewPasswordAcceptable(const std::string &password, const std::string &repeat) {
  // This check concerns passwords alone, so a fixed "x" fills the first argument.
  return FirstUserAcceptable("x", password, repeat);
}

int ChangeRecoveredPassword(const std::string &host, const std::string &user, const std::string &old_password,
                            const std::string &new_password) {
  const int code = ChangeUserPassword(host, user, old_password, new_password);
  if (code == 0) StorePasswordIfCurrentUser(user, new_password);
  return code;
}

RecoveryOutcome RecoverPassword(const std::string &host, const std::string &user, const std::string &typed_puk,
                                RecoveryUi &ui) {
  RecoveryOutcome outcome;
  std::string puk = typed_puk;
  // PUKs are drawn from an upper-case alphabet, so lower-case typing is accepted. The cast matters
  // because toupper is undefined for negative char values.
  for (char &c : puk) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  DeviceSession store;
  if (OpenPukSession(store, host) != 0) {
    ui.Show(MessageKind::kError, text::WithReason(text::kRecoveryNoStore, text::kReasonNoStore));
    return outcome;
  }
  // 1357 is the any-length marker of ReadPukRecord: the length of the lost password is not known
  // here.
  std::string old_password = ReadPukRecord(store.get(), user, puk, 1357, user + "_pwd");
  store.Close();
  if (old_password.empty() || !TestLogin(host, user, old_password)) {
    ui.Show(MessageKind::kError, std::string(text::kPukMismatch) + text::SupportBlock());
    Wipe(old_password);
    return outcome;
  }
  auto new_password = ui.AskNewPassword(host, user, old_password);
  Wipe(old_password);
  if (!new_password) {
    ui.Show(MessageKind::kInfo, std::string(text::kPasswordNotUpdated));
    return outcome;
  }
  outcome.password_changed = true;
  ui.Show(MessageKind::kInfo, std::string(text::kNewPasswordUpdated));
  // The typed PUK is bound to the new password before renewal is offered, so a user who declines
  // still has a PUK that works.
  outcome.puk_kept = CreatePukRecords(user, *new_password, puk, host) == puk;
  bool renew = true;
  if (!outcome.puk_kept) {
    ui.Show(MessageKind::kInfo, std::string(text::kPukMustBeRenewed));
  } else {
    renew = ui.Show(MessageKind::kQuestion, std::string(text::kPukRenewalAdvised)) == MessageAnswer::kYes;
  }
  if (renew) {
    ui.Show(MessageKind::kInfo, std::string(text::kCloseOldPukSheet));
    // The empty PUK makes CreatePukRecords draw a new one; the sheet is made just when a full
    // 19-character PUK comes back.
    outcome.new_puk = CreatePukRecords(user, *new_password, {}, host);
    if (outcome.new_puk.size() == 19) DeliverPukSheet(outcome.new_puk, ui);
  }
  Wipe(*new_password);
  Wipe(puk);
  return outcome;
}

}  // namespace fennik
