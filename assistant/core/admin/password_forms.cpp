/*
 * Carries out the device and settings work behind two password dialogs and hands back a FormReply
 * with the box to show and whether the dialog closes. A password change runs in a fixed order: the
 * device first, then the workstation's stored password, then the PUK records, which need both the
 * old and the new password. Once the device has taken the new password, the reply stays
 * informational and closes the dialog even if the records could not follow.
 */
#include "core/admin/password_forms.h"

#include <string.h>

#include <algorithm>

#include "core/admin/directory.h"
#include "core/admin/puk_store.h"
#include "core/device/wrappers.h"
#include "core/settings/csp_settings.h"
#include "core/texts.h"

namespace fennik {

std::vector<std::string> ListUsersForDialogs() {
  std::vector<std::string> users;
  if (ListUsersFromIni(&users) != 0) return {};
  std::sort(users.begin(), users.end());
  return users;
}

bool ChangePasswordAllowed(std::string_view current, std::string_view new_password, std::string_view repeat) {
  // size() counts bytes, so a character stored in two bytes counts as two here.
  return new_password == repeat && new_password.size() >= 8 && current.size() >= 6;
}

std::string ChangePasswordFailureText(int code) {
  char reason[256];
  if (code == 5002) return std::string(text::kCurrentPasswordWrong);
  if (code == 5177) {
    snprintf(reason, sizeof reason,
             "Erro na alteração da senha do usuário por não atender a política de segurança - código %d", code);
    return text::WithReason(text::kPasswordPolicy, reason);
  }
  snprintf(reason, sizeof reason, "Erro na alteração da senha do usuário código %d", code);
  return text::WithReason(text::kPasswordNotChanged, reason);
}

FormReply ChangeDevicePassword(const std::string &user, const std::string &current, const std::string &new_password) {
  if (user.empty()) return {MessageKind::kError, std::string(text::kSelectAUser), false};
  const int32_t code = ChangeUserPassword("", user, current, new_password);
  if (code != 0) return {MessageKind::kError, ChangePasswordFailureText(code), false};
  StorePasswordIfCurrentUser(user, new_password);
  // The new password goes before the old one here, the reverse of ChangeUserPassword's order.
  if (RekeyPukRecords(user, new_password, current)) return {MessageKind::kInfo, std::string(text::kPasswordChanged), true};
  return {MessageKind::kInfo,
          "A Senha do usuário " + user +
              " foi alterada com sucesso!\n\nNo entanto o código PUK para recuperação da senha, em caso de perda, "
              "não foi atualizado.\n\nO usuário selecionado poderá atualizar o PUK na próxima execução do "
              "Assistente.",
          true};
}

FormReply ChangeWorkstationUser(const std::string &user, const std::string &password) {
  if (user.empty()) return {MessageKind::kError, std::string(text::kSelectAUser), false};
  // The login is tried against the host already in the settings, before anything is written to
  // them.
  if (!TestLogin(GetCSPIniValue("host"), user, password)) {
    return {MessageKind::kError, std::string(text::kTypedPasswordWrong), false};
  }
  if (SetCSPIniUserAndPassword(user, password)) return {MessageKind::kInfo, std::string(text::kUserChanged), true};
  return {MessageKind::kInfo, text::WithReason(text::kUserNotChanged, text::kReasonUserNotChanged), false};
}

}  // namespace fennik
