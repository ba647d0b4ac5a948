// The rules of dialog 153 "Alterar permissões de acesso aos Certificados Digitais": the device users whom
// the workstation's user does not trust (left) and those it trusts (right), and the moves between them,
// each applied to the device at once.
//
// A relation counts as trusted when any of its four trust bits is set (a relation granted elsewhere with
// create or delete rights alone also lets that user at the certificates). ">>" grants read trust and "<<"
// removes every trust bit; both send the trustee's mask as the device reports it, changing only the trust
// bits, so the trustee's own rights and its M-of-N bit stay as they are.
//
// In directory mode the lists show the directory names that the mapping object gives the device users;
// users without a mapping are in neither list. Names shown are UTF-8; device names are one byte per
// character.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/admin/directory.h"
#include "core/admin/notice.h"
#include "core/device/callbacks.h"

namespace fennik {

class TrustLists {
 public:
  // What opening the dialog reads from the device (slow: off the GUI thread).
  struct Snapshot {
    int32_t code = 0;           // listing, session or trust-list code; not 0: nothing could be shown
    std::string own_user;       // the CSP settings' `usr`
    NameList users;             // the device's users but master and fennikpuk
    NameList trusted;           // those `usr` trusts
    bool directory = false;     // directory mode
    AdMap map;                  // its mapping
    std::string logon_name;     // the workstation's logon name
  };
  static Snapshot Read();

  // `FillTrustLists`: the lists from a snapshot; the failure box when it holds none.
  Notice Fill(const Snapshot &snapshot);

  const std::vector<std::string> &left() const { return left_; }
  const std::vector<std::string> &right() const { return right_; }
  bool directory() const { return directory_; }

  // The device steps of ">>" and "<<" for a name shown (slow: off the GUI thread); the code, 0 when done.
  static int32_t Grant(bool directory, const std::string &shown);
  static int32_t Revoke(bool directory, const std::string &shown);

  // After the device step: on success the name moves to the other list; otherwise the failure box.
  Notice Granted(const std::string &shown, int32_t code);
  Notice Revoked(const std::string &shown, int32_t code);

 private:
  std::vector<std::string> left_, right_;  // sorted
  bool directory_ = false;
};

}  // namespace fennik
