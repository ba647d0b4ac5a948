// The device certificate list: the user's certificates that live in the device as a key K and its
// certificate object K_cer, shown as the same five columns by the workstation certificates dialog, the
// certificate export dialog and the PDF signing dialog. Built once here; each dialog only shows it.
//
//   DeviceCertificateList list = BuildDeviceCertificateList();  // device work: run it off the GUI thread
//   if (list.rows.empty()) ...;          // show text::kNoDeviceCertificates and close the dialog
//   for (const CertificateRow &row : list.rows) row.columns();  // the five texts, kCertificateColumns
//   row.key_path            "K", or "owner/K" for another user's key (DGetUserKey; the PKCS #11 key)
//   row.certificate_object  "K_cer" or "owner/K_cer" (the PKCS #11 certificate's CKA_LABEL)
//   row.cache_file          the certificate as just read from the device (PEM or DER), for the viewer
//   DeleteFiles(list.unmatched_files);   // when the dialog closes: certificates of another key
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

struct CertificateRow {
  // The five columns.
  std::string certificate;  // the subject's simple display name, "" when the certificate does not read
  std::string status;       // kEnabledStatus or kDisabledStatus
  std::string expiry;       // "dd/mm/yyyy", "Fora do periodo", "Venceu em dd/mm/yyyy", or " *"
  std::string owner;        // the owner's user name, or kOwnObjectsOwner
  std::string name;         // the key's name without its owner

  std::string key_path;
  std::string certificate_object;
  std::string cache_file;

  std::array<std::string, 5> columns() const { return {certificate, status, expiry, owner, name}; }
};

struct DeviceCertificateList {
  std::vector<CertificateRow> rows;          // empty: nothing to show
  std::vector<std::string> unmatched_files;  // cache files of certificates of another key
};

// Lists the device's objects, reads each candidate certificate into its cache file and checks it against
// its key, all on sessions opened from the CSP settings. A listing or a session that fails gives no rows.
DeviceCertificateList BuildDeviceCertificateList();

// Column 2 of a certificate file (`GetCertificateFileInfo`).
std::string ExpiryColumnText(const std::string &cache_file);

// Deletes the files (a failure is ignored).
void DeleteFiles(const std::vector<std::string> &paths);

}  // namespace fennik
