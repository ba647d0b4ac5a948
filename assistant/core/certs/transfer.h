// The rules and the device work of the certificate export dialog (a device certificate written to a
// file; never a private key) and the PKCS #12 import dialog (a key and its certificate into the device
// under a fresh name, enabled on the workstation and copied to the internal certificate user).
#pragma once

#include <string>
#include <string_view>

namespace fennik {

// The export's file name: the chosen path with ".cer" added unless it ends in ".CER" exactly (so
// "x.cer" becomes "x.cer.cer").
std::string ExportFileName(const std::string &chosen);

// Reads the certificate object of the row's name and owner text (columns 4 and 3) into `path`, which
// the read replaces whole; true when the device gave the object. Device work: run it off the GUI thread.
bool ExportCertificate(std::string_view name, std::string_view owner, const std::string &path);

// "Continuar" of the import dialog: a file and a password.
bool ImportReady(std::string_view path, std::string_view password);

enum class ImportOutcome {
  kImported,       // in the device, enabled on the workstation, copied to the certificate user
  kWrongPassword,  // the PKCS #12 password is wrong (D_AUTH_FAILED)
  kFailed,         // anything else: nothing is said, the dialog stays
};
struct ImportResult {
  ImportOutcome outcome = ImportOutcome::kFailed;
  std::string key_name;  // the new key's name (12 upper-case hex digits), once the device gave one
};

// The import of a PKCS #12 file (device work: run it off the GUI thread). The password is wiped.
ImportResult ImportCertificateFile(const std::string &path, std::string password);

}  // namespace fennik
