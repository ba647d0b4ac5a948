// The PDF signing dialog's stand-in for the device certificate list (core/certs/, the workstation
// certificates work), kept in this namespace so that it cannot be mistaken for that list: the five columns
// of the device certificates the configured user may use, each key K of the user's object list that has its
// certificate object K + "_cer" holding a certificate of K's public key.
//
//   DeviceCertificateList list = BuildDeviceCertificateList();   // device round trips: not on the GUI thread
//   if (!list.found) ...;                                         // the "no certificates" message
//   for (const DeviceCertificateRow &row : list.rows) ... RowKeyName(row) ...;
//   SigningForm::DeleteFiles(list.mismatched_files);              // when the dialog closes
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fennik::pdfsign {

// Column 3's text for the configured user's own objects.
inline constexpr std::string_view kOwnerIsYou = "esse é seu mesmo";

struct DeviceCertificateRow {
  std::string certificate;  // 0 "Certificado": the subject's display name, "" when the certificate does not read
  std::string status;       // 1 "Status": "habilitado" or "desabilitado"
  std::string expiry;       // 2 "Vencimento": the date, "Fora do periodo", "Venceu em <date>", or "<date> *"
  std::string owner;        // 3 "Proprietário": the owner, or kOwnerIsYou
  std::string object;       // 4 "Objeto do Fennik": the key's object name
};

struct DeviceCertificateList {
  bool found = false;  // some certificate matched its key; false: nothing to show
  std::vector<DeviceCertificateRow> rows;
  std::vector<std::string> mismatched_files;  // cache files of certificates of another key, to delete at close
};

// Builds the list from the configured user's device objects (CSP settings: host, usr, pwd).
DeviceCertificateList BuildDeviceCertificateList();

// The device key of a row: the object name for the user's own, otherwise owner + "/" + object name.
std::string RowKeyName(const DeviceCertificateRow &row);

}  // namespace fennik::pdfsign
