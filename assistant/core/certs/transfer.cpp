/*
 * Moves certificates out of and into the device. Export is a single read of the certificate object
 * into the user's file. Import runs in a fixed order: a random key name, the PKCS #12 import, the
 * binding in the store, and last the copy for the certificate user, whose failure does not change
 * the outcome.
 */
#include "core/certs/transfer.h"

#include <string.h>

#include "core/certs/binding.h"
#include "core/certs/cert_file.h"
#include "core/device/wrappers.h"
#include "core/util/files.h"
#include "qelvo_common/hex.h"

namespace fennik {

std::string ExportFileName(const std::string &chosen) {
  // The length test keeps size() - 4 from wrapping on names shorter than four characters, where
  // compare would throw.
  const bool has_extension = chosen.size() >= 4 && chosen.compare(chosen.size() - 4, 4, ".CER") == 0;
  return has_extension ? chosen : chosen + ".cer";
}

bool ExportCertificate(std::string_view name, std::string_view owner, const std::string &path) {
  DeviceSession session;
  if (OpenSessionFromIni(session) != 0) return false;
  const DeviceObjectNames names = BuildDeviceObjectNames(name, owner);
  return ReadDeviceObjectToUserFile(session.get(), names.certificate, path) == 0;
}

bool ImportReady(std::string_view path, std::string_view password) { return !path.empty() && !password.empty(); }

ImportResult ImportCertificateFile(const std::string &path, std::string password) {
  ImportResult result;
  // Clears this function's own copy of the password on every return path; a string the caller
  // copied from is not touched.
  struct Wipe {
    std::string &s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wipe{password};
  if (!ImportReady(path, password)) return result;

  uint8_t random[6];
  if (!GetDeviceRandom(random)) return result;
  // Six bytes make twelve hex digits, and one more char holds the NUL that the assignment to
  // key_name needs.
  char hex[2 * sizeof random + 1];
  qelvo::BytesToHex(random, sizeof random, hex);
  result.key_name = hex;
  const std::string certificate = result.key_name + "_cer";

  const int32_t code = ImportPkcs12(path, password, result.key_name, certificate);
  if (code == D_AUTH_FAILED) result.outcome = ImportOutcome::kWrongPassword;
  // The outcome starts as kFailed, so this return and the next one report a failure although
  // key_name is already set.
  if (code != 0) return result;

  const std::string cache = GetCertificateFilePath(result.key_name);
  if (AddCertificateToStore(cache, "MY", result.key_name) != kStoreDone) return result;
  // The certificate user keeps a copy of every imported certificate; a user or copy already there is fine.
  if (auto cert_password = CertUserPassword()) {
    CreateUserFromIni(kCertUser, *cert_password, 0x2F);
    WriteDeviceFile(cache, certificate, kCertUser, *cert_password);
    explicit_bzero(cert_password->data(), cert_password->size());
  }
  result.outcome = ImportOutcome::kImported;
  return result;
}

}  // namespace fennik
