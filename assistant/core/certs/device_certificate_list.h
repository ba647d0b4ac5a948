// The device certificate list: the user's certificates that live in the device as a key K and its
// certificate object K_cer, shown as the same five columns by the workstation certificates dialog, the
// certificate export dialog and the PDF signing dialog. Built once here; each dialog only shows it.
//
//   DeviceCertificateList list = BuildDeviceCertificateList();  // device work: run it off the GUI thread
//   if (!list.found) ...;                // show text::kNoDeviceCertificates and close the dialog
//   for (const DeviceCertificateRow &row : list.rows) row.columns();  // the five texts, kCertificateColumns
//   RowKeyName(row)                      "K", or "owner/K" for another user's key (DGetUserKey; PKCS #11)
//   GetCertificateFilePath(RowKeyName(row))   the certificate as just read from the device (PEM or DER)
//   DeleteFiles(list.mismatched_files);  // when the dialog closes: certificates of another key
//
// In Qt, ui/certs/certificate_list_dialog.h is a dialog base that builds, shows and cleans up this list
// (CertificateTable shows the rows), and ui/certs/certificate_viewer.h shows one certificate.
//
// A row stands for a key K (of the configured user, or "owner/K" of a user who trusts them) whose list
// also holds K_cer; once at least one certificate object holds a certificate of its key, every such key is
// listed except those whose certificate is of another key. A certificate object that cannot be read keeps
// its row with the marks of a file that does not read (empty name, " *"), never an older copy.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/certs/cert_file.h"  // kOwnerIsYou, BuildDeviceObjectNames

namespace fennik {

struct CertificateColumn {
  std::string_view header;
  int width;
};
inline constexpr std::array<CertificateColumn, 5> kCertificateColumns{{
    {"Certificado", 310},
    {"Status", 90},
    {"Vencimento", 100},
    {"Proprietário", 130},
    {"Objeto do Fennik", 130},
}};

inline constexpr std::string_view kEnabledStatus = "habilitado";
inline constexpr std::string_view kDisabledStatus = "desabilitado";

// The five columns, in their order.
struct DeviceCertificateRow {
  std::string certificate;  // the subject's simple display name, "" when the certificate does not read
  std::string status;       // kEnabledStatus or kDisabledStatus
  std::string expiry;       // "dd/mm/yyyy", "Fora do periodo", "Venceu em dd/mm/yyyy", or " *"
  std::string owner;        // the owner's user name, or kOwnerIsYou
  std::string object;       // the key's name without its owner

  std::array<std::string, 5> columns() const { return {certificate, status, expiry, owner, object}; }
};

struct DeviceCertificateList {
  bool found = false;                         // some certificate matched its key; false: nothing to show
  std::vector<DeviceCertificateRow> rows;     // empty unless found
  std::vector<std::string> mismatched_files;  // cache files of certificates of another key
};

// Lists the device's objects, reads each candidate certificate into its cache file and checks it against
// its key, all on sessions opened from the CSP settings. A listing or a session that fails gives no rows.
DeviceCertificateList BuildDeviceCertificateList();

// The device key of a row (`BuildDeviceObjectNames` of columns 4 and 3): the object name for the
// user's own, otherwise owner + "/" + object name.
std::string RowKeyName(const DeviceCertificateRow &row);

// Column 2 of a certificate file (`GetCertificateFileInfo`).
std::string ExpiryColumnText(const std::string &cache_file);

// Deletes the files (a failure is ignored).
void DeleteFiles(const std::vector<std::string> &paths);

}  // namespace fennik
