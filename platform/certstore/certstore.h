// The user's certificate store "MY": certificates the user's programs may use, each with the key-provider
// property that names the CSP container holding its private key. Shared by the agent's certificates dialog
// and the assistant's certificate binding; programs outside this suite do not read it.
//
//   #include "certstore/certstore.h"
//   namespace cs = qelvo::certstore;
//
//   std::optional<cs::Store> store = cs::Store::OpenMy();        // made (mode 0700) when missing
//   if (!store) ...;                                              // not a private folder of the user
//   auto der = cs::LoadCertificateFile("/path/cert.pem");         // PEM or DER
//   cs::Status s = store->Add(*der, {.description = "..."});     // replaces an earlier copy's properties
//   std::string t = cs::Thumbprint(*der);                         // 40 upper-case hex digits
//   cs::KeyProvInfo info{.container = "C1", .provider = "...", .provider_type = 1, .key_spec = 2};
//   store->SetKeyProvInfo(t, info);
//   for (const cs::StoredCertificate &c : store->List()) use(c.thumbprint, c.der, c.key_prov_info);
//   store->Remove(t);
//
// Layout: $XDG_DATA_HOME/ZuberaNetworks/certstore/MY/ (folders 0700), one certificate per SHA-1 thumbprint as
// "<thumbprint>.der" and its properties as "<thumbprint>.properties" (ini, section [properties]: description,
// provider, provider_type, container, key_spec, flags), each written whole by rename with mode 0600. File
// names come only from the thumbprint of the certificate's own bytes. Every change takes an exclusive flock
// on the folder's ".lock" file; readers take no lock. A certificate without a properties file, or whose
// properties name no provider and no container, has no key-provider information.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvo::certstore {

enum class Status {
  kOk = 0,
  kNotCertificate,  // the bytes are not one DER X.509 certificate
  kNotFound,        // no certificate of that thumbprint
  kBadText,         // a property the file cannot hold (CR or NUL; see Properties)
  kIoError,         // the folder or a file could not be read or written
};

const char *StatusText(Status status);

// The key-provider property: which provider and container own the certificate's private key.
struct KeyProvInfo {
  std::string container;
  std::string provider;
  uint32_t provider_type = 0;
  uint32_t flags = 0;
  uint32_t key_spec = 0;  // 1 AT_KEYEXCHANGE, 2 AT_SIGNATURE
  bool operator==(const KeyProvInfo &) const = default;
};

struct Properties {
  std::string description;                  // may hold line feeds
  std::optional<KeyProvInfo> key_prov_info;  // nullopt: none
};

struct StoredCertificate {
  std::string thumbprint;  // SHA-1 of the DER bytes, 40 upper-case hex digits
  std::vector<uint8_t> der;
  Properties properties;
  // The properties file is there but cannot be read: `properties` are unknown (empty), and changes of them
  // are refused (kIoError), so that what the file holds is not overwritten.
  bool properties_unreadable = false;
};

class Store {
 public:
  // The user's store "MY" ($XDG_DATA_HOME/ZuberaNetworks/certstore/MY), made when missing. nullopt when
  // there is no home folder, or when the folder (or one of its store folders) is a link, belongs to someone
  // else or is open to others.
  static std::optional<Store> OpenMy();
  // A store in any folder, checked and made the same way.
  static std::optional<Store> Open(const std::string &folder);

  const std::string &folder() const { return folder_; }

  // Every certificate, in thumbprint order. Files that do not read as a certificate of their name are
  // passed over.
  std::vector<StoredCertificate> List() const;
  // The certificate of a thumbprint (hex digits in either case).
  std::optional<StoredCertificate> Find(std::string_view thumbprint) const;

  // Adds the certificate (DER) with these properties; a certificate already in the store keeps its bytes and
  // takes the new properties.
  Status Add(const std::vector<uint8_t> &der, const Properties &properties);
  // Changes one property of a stored certificate, keeping the others; kIoError when its properties cannot be
  // read.
  Status SetKeyProvInfo(std::string_view thumbprint, const std::optional<KeyProvInfo> &info);
  Status SetDescription(std::string_view thumbprint, std::string_view description);
  // Removes the certificate and its properties (kNotFound when it is not there).
  Status Remove(std::string_view thumbprint);

 private:
  explicit Store(std::string folder) : folder_(std::move(folder)) {}
  Status ChangeProperties(std::string_view thumbprint, const std::function<void(Properties &)> &change);
  std::string folder_;
};

// ---- Certificates ----------------------------------------------------------------------------------------

// A certificate file in DER or PEM (the first certificate of the file) as DER; nullopt when it holds none.
std::optional<std::vector<uint8_t>> LoadCertificateFile(const std::string &path);
// True when the bytes are exactly one DER X.509 certificate.
bool IsCertificate(const std::vector<uint8_t> &der);

// SHA-1 of the bytes, 40 upper-case hex digits; and the hex form of raw thumbprint bytes.
std::string Thumbprint(const std::vector<uint8_t> &der);
std::string ThumbprintHex(const uint8_t *bytes, size_t length);

// The subject's simple display name: its common name, else the organisational unit, the organisation, the
// e-mail address in the subject, the first e-mail address of the subject's alternative names; "" when none.
// UTF-8.
std::string SimpleDisplayName(const std::vector<uint8_t> &der);
// The bytes of the subject public key's bit string (for RSA the PKCS #1 RSAPublicKey DER); empty when the
// bytes are not a certificate.
std::vector<uint8_t> SubjectPublicKeyBits(const std::vector<uint8_t> &der);
// The certificate as OpenSSL's "x509 -text" prints it (UTF-8), "" when the bytes are not a certificate.
std::string CertificateText(const std::vector<uint8_t> &der);

}  // namespace qelvo::certstore
