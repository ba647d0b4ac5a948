// The rules of the CSP settings dialog (121): what each control shows of the settings object and what
// "Salvar" makes of the controls.
#pragma once

#include <string>

#include "qelvocsp/config_bag.h"

namespace kelagent {

// Entries of the log-level list, shared with the client dialog.
enum LogLevelEntry { kLogErrorsOnly = 0, kLogDebugEntry = 1, kLogOffEntry = 2 };

struct CspForm {
  std::string host;          // an address or a host name, as stored
  std::string usr;
  std::string pwd;           // plain
  std::string sess_timeout;  // decimal digits
  bool interactive = false;  // show_dlg
  bool spb_mode = false;
  int log_level = kLogOffEntry;
  std::string log_path;
};

CspForm CspFormFromBag(const qelvocsp::CConfigBag &bag);

// Puts the form into the settings object as "Salvar" stores it: port 4433, user and password cut to 32
// characters, enc_section 1, log level 0, 2 or 1000, the log path cut to 259 characters; the other settings
// keep their values. Returns a message (nothing is changed) when the host is not one the CSP can use.
const char *ApplyCspForm(const CspForm &form, qelvocsp::CConfigBag *bag);

// A host field the CSP can connect to: empty, or a name or address without blanks or control characters.
bool IsUsableHost(const std::string &host);

// Load balancing counts as on when the user's environment value KORVAL_LOAD_BALANCE_LIST is not empty.
bool LoadBalancingOn();

}  // namespace kelagent
