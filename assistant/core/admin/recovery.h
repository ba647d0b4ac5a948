// Password recovery with the PUK: the user types the PUK; the password record it opens is proved by a
// login; the user chooses a new password (dialog 200), the records are re-keyed, and a new PUK may be
// handed out on a sheet. The flow runs off the GUI thread; its dialogs and boxes go through a port.
#pragma once

#include <optional>
#include <string>

#include "core/ports/message_boxes.h"

namespace fennik {

class RecoveryUi : public MessageBoxes {
 public:
  // Dialog 200: the new password the device took for `user`, or none (closed without a change).
  virtual std::optional<std::string> AskNewPassword(const std::string &host, const std::string &user,
                                                    const std::string &old_password) = 0;
};

// Dialog 198's form: an address (not 0.0.0.0), a user and a PUK of at least 19 characters.
bool RecoveryFormComplete(const std::string &address, const std::string &user, const std::string &puk);

// Dialog 200's rule: both passwords equal, 8 to 15 characters a device can carry.
bool NewPasswordAcceptable(const std::string &password, const std::string &repeat);
// Dialog 200's "Ridadizer": the password changed with the old one as the user, and kept in the CSP
// settings when the user is the workstation's; the library's code.
int ChangeRecoveredPassword(const std::string &host, const std::string &user, const std::string &old_password,
                            const std::string &new_password);

struct RecoveryOutcome {
  bool password_changed = false;
  bool puk_kept = false;       // the records were re-keyed with the typed PUK
  std::string new_puk;         // a new PUK, when one was made
};

// `RecoverPassword`: the whole recovery at `host` for `user` with the typed `puk` (upper-cased).
RecoveryOutcome RecoverPassword(const std::string &host, const std::string &user, const std::string &puk,
                                RecoveryUi &ui);

}  // namespace fennik
