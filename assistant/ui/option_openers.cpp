// The dialogs the options page opens, by dialog id. A dialog of this build is added here; one missing
// says "not available in this build" when its option is chosen.
#include "core/certs/binding.h"
#include "ui/backup_dialogs.h"
#include "ui/certs/export_certs_dialog.h"
#include "ui/certs/import_certs_dialog.h"
#include "ui/certs/workstation_certs_dialog.h"
#include "ui/create_user_dialog.h"
#include "ui/issuance/issuance_dialogs.h"
#include "ui/options_page.h"
#include "ui/password_dialogs.h"
#include "ui/pdfsign/pdf_signing_dialog.h"
#include "ui/trust_lists_dialog.h"

namespace fennik::ui {

OptionOpeners BuiltOptionOpeners() {
  OptionOpeners openers;
  openers[kDialogChangePassword] = [](QWidget *owner, MessageBoxes &boxes) {
    ChangePasswordDialog dialog(boxes, owner);
    return dialog.exec();
  };
  openers[kDialogChangeUser] = [](QWidget *owner, MessageBoxes &boxes) {
    ChangeUserDialog dialog(boxes, owner);
    return dialog.exec();
  };
  openers[kDialogNewCerts] = [](QWidget *owner, MessageBoxes &boxes) {
    IssuanceServices services;
    services.add_certificate_to_store = [](const std::string &file, const std::string &store,
                                           const std::string &key_path) {
      return AddCertificateToStore(file, store, key_path);
    };
    return RunCertificateIssuance(owner, services, &boxes);
  };
  openers[kDialogImportCerts] = [](QWidget *owner, MessageBoxes &boxes) { return RunImportCertsDialog(owner, &boxes); };
  openers[kDialogWorkstationCerts] = [](QWidget *owner, MessageBoxes &boxes) {
    return RunWorkstationCertsDialog(owner, &boxes);
  };
  openers[kDialogExportCerts] = [](QWidget *owner, MessageBoxes &boxes) { return RunExportCertsDialog(owner, &boxes); };
  openers[kDialogCreateUser] = [](QWidget *owner, MessageBoxes &boxes) { return RunCreateUserDialog(boxes, owner); };
  openers[kDialogPermissions] = [](QWidget *owner, MessageBoxes &boxes) { return RunTrustListsDialog(boxes, owner); };
  openers[kDialogPdfSign] = [](QWidget *owner, MessageBoxes &boxes) {
    RunPdfSigning(owner, &boxes);
    return static_cast<int>(QDialog::Accepted);
  };
  // The page holds the backup right: 204 alone, and 214 alone (the page checks the right again after it).
  openers[kDialogBackup] = [](QWidget *, MessageBoxes &boxes) {
    RunBackupDialogs(boxes, true, {});
    return static_cast<int>(QDialog::Accepted);
  };
  openers[kDialogBackupPermission] = [](QWidget *, MessageBoxes &boxes) {
    RunBackupDialogs(boxes, false, [] { return false; });
    return static_cast<int>(QDialog::Accepted);
  };
  return openers;
}

}  // namespace fennik::ui
