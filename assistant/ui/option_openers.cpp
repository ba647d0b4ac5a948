// The dialogs the options page opens, by dialog id. A dialog of this build is added here; one missing
// says "not available in this build" when its option is chosen.
#include "ui/issuance/issuance_dialogs.h"
#include "ui/options_page.h"
#include "ui/password_dialogs.h"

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
    return RunCertificateIssuance(owner, IssuanceServices{}, &boxes);
  };
  return openers;
}

}  // namespace fennik::ui
