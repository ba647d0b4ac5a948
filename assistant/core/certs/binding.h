// Binding a device certificate to the workstation: the certificate goes into the user's store "MY" with
// the key-provider information that names the CSP container of its key, the CSP settings get the
// container's line, and the device key is associated with its certificate object for PKCS #11.
//
//   int32_t r = AddCertificateToStore(cache_file, "MY", "K");   // or "joao/K"
//   // kStoreDone: the store entry (container ABCDEF0123 = the first 10 hex digits of the SHA-1
//   // thumbprint), [containers] ABCDEF0123=K;K in zubera_hsm_csp.ini, and K / K_cer associated
//   bool on = IsCertificateInMyStore("K");                      // the device key's certificate is there
//   RemoveCertificateFromStore(cache_file, "MY");               // store entry and CSP line go
//
// Results are the store codes below; the routines log nothing and show nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

enum StoreResult : int32_t {
  kStoreDone = 656000,
  kStoreNotCertificate = 656001,  // the file does not read as a certificate
  kStoreNotOpened = 656002,
  kStoreAddRefused = 656003,
  kStoreKeyInfoRefused = 656004,  // added, without key-provider information (no CSP line written)
  kStoreRemoveFailed = 656005,    // file unreadable, store not opened, certificate absent or deletion refused
};

inline constexpr std::string_view kCspProviderName = "Zubera HSM Cryptographic Provider";
inline constexpr uint32_t kProvRsaFull = 1;
inline constexpr uint32_t kAtKeyExchange = 1;
inline constexpr uint32_t kAtSignature = 2;

// `AddCertificateToStore`: the certificate file (DER, PEM or bare Base64) into the store (only "MY"),
// replacing an earlier copy, bound to the device key `key_path`.
int32_t AddCertificateToStore(const std::string &certificate_file, std::string_view store_name,
                              std::string_view key_path);

// `BindCertificateToCsp`: the key-provider information of the stored certificate of that thumbprint
// (20 bytes of SHA-1), its CSP line and the PKCS #11 association; kStoreDone or kStoreKeyInfoRefused.
int32_t BindCertificateToCsp(const std::vector<uint8_t> &thumbprint, std::string_view key_path);

// `RemoveCertificateFromStore`: kStoreDone or kStoreRemoveFailed. The device is not touched.
int32_t RemoveCertificateFromStore(const std::string &certificate_file, std::string_view store_name);

// `IsCertificateInMyStore`: true when "MY" holds a certificate of the device key's public key.
bool IsCertificateInMyStore(std::string_view key_path);

// The text of the description property set on every certificate the assistant adds (UTF-8), ending
// with the product's web address (installation setting `product_web_address`).
std::string CertificateDescription();

}  // namespace fennik
