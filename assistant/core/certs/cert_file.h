// Certificate files on the workstation: reading them (DER, PEM or bare Base64), what the certificate lists
// show of them, the names of a device certificate's key and objects, and the details the viewer shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

// Shown as the owner of the configured user's own objects.
inline constexpr std::string_view kOwnerIsYou = "esse é seu mesmo";

// The certificate of a file as DER: a DER certificate, the first certificate of a PEM file, or a file
// holding only the Base64 of a DER certificate (line breaks and blanks allowed). nullopt for anything
// else, and for files over 1 MiB.
std::optional<std::vector<uint8_t>> ReadCertificateFile(const std::string &path);

// Validity state of a certificate at the current time.
enum ValidityState : int { kNotYetValid = -1, kValidNow = 0, kExpired = 1 };

struct CertificateFileInfo {
  std::string subject;              // the subject's simple display name (UTF-8)
  std::optional<int> validity;      // a ValidityState; nullopt when the file does not read
  std::string expiry;               // the end of validity as a local date "dd/mm/yyyy", or ""
};

// `GetCertificateFileInfo`: true when the file reads and a subject name was found.
bool GetCertificateFileInfo(const std::string &path, CertificateFileInfo *info);

// The subject's simple display name: its common name, else the organisational unit, the organisation,
// the e-mail address, else the first attribute of the subject; "" when the subject is empty.
std::string SimpleDisplayName(const std::vector<uint8_t> &der);

// `ContainerNameFromHash`: upper-case hex of the bytes, cut after 10 characters.
std::string ContainerNameFromHash(const uint8_t *bytes, size_t length);

// SHA-1 of the certificate's DER bytes (its thumbprint).
std::vector<uint8_t> CertificateSha1(const std::vector<uint8_t> &der);

// `BuildDeviceObjectNames`: the key path (the name, or "owner/name" for another owner's object) and the
// certificate object (the key path and "_cer").
struct DeviceObjectNames {
  std::string key_path;
  std::string certificate;
};
DeviceObjectNames BuildDeviceObjectNames(std::string_view name, std::string_view owner);

// What the certificate viewer shows (UTF-8 texts).
struct CertificateDetails {
  std::string subject_name;  // simple display name
  std::string subject;       // the whole subject, one line
  std::string issuer_name;
  std::string issuer;
  std::string serial;        // hex, as OpenSSL prints it
  std::string not_before;    // local date and time "dd/mm/yyyy hh:mm:ss"
  std::string not_after;
  int validity = kValidNow;
  std::string sha1;          // fingerprints: upper-case hex pairs joined by ":"
  std::string sha256;
  std::string text;          // the certificate as `openssl x509 -noout -text` prints it
};
std::optional<CertificateDetails> DescribeCertificate(const std::vector<uint8_t> &der);

}  // namespace fennik
