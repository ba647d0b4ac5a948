/*
 * Ties certificates in the user's store to keys held on the device. AddCertificateToStore reads
 * the file, stores the certificate and passes its SHA-1 to BindCertificateToCsp, which writes the
 * key-provider information, the container line and the PKCS #11 association. Removal derives the
 * container name from the same SHA-1, so it reaches the line that binding wrote. The certificate
 * must already be in the store when it is bound, because the store entry is looked up by
 * thumbprint.
 */
#include "core/certs/binding.h"

#include "certstore/certstore.h"
#include "core/app_log.h"
#include "core/certs/cert_file.h"
#include "core/device/wrappers.h"
#include "core/settings/csp_settings.h"
#include "qelvo_common/installation_settings.h"

namespace fennik {
namespace {

namespace cs = qelvo::certstore;

std::optional<cs::Store> OpenStore(std::string_view store_name) {
  if (store_name != "MY") return std::nullopt;  // the only store the assistant uses
  return cs::Store::OpenMy();
}

}  // namespace

std::string CertificateDescription() {
  std::string text = "Chave de segurança armazenada dentro do HSM/Fennik da Zubera Networks.";
  auto address = qelvo::InstallationSetting("product_web_address");
  // A missing address is logged and only shortens the description; it does not stop the
  // certificate from being added.
  if (address && !address->empty()) {
    text += "\nConheça o Fennik em " + *address;
  } else {
    WriteAppLog(kErro, "Configuração da instalação ausente [%s]", "product_web_address");
  }
  return text;
}

int32_t AddCertificateToStore(const std::string &certificate_file, std::string_view store_name,
                              std::string_view key_path) {
  auto der = ReadCertificateFile(certificate_file);
  if (!der) return kStoreNotCertificate;
  auto store = OpenStore(store_name);
  if (!store) return kStoreNotOpened;
  // A description the store cannot hold is left out; the certificate still goes in.
  if (store->Add(*der, {.description = CertificateDescription(), .key_prov_info = std::nullopt}) != cs::Status::kOk &&
      store->Add(*der, {}) != cs::Status::kOk)
    return kStoreAddRefused;
  return BindCertificateToCsp(CertificateSha1(*der), key_path);
}

int32_t BindCertificateToCsp(const std::vector<uint8_t> &thumbprint, std::string_view key_path) {
  const std::string key(key_path);
  // A 20-byte thumbprint gives 40 hex digits for the store lookup and their first 10 as the
  // container name; with no thumbprint the key path itself names the container.
  const std::string container = thumbprint.empty() ? key : ContainerNameFromHash(thumbprint.data(), thumbprint.size());
  const std::string hex = cs::ThumbprintHex(thumbprint.data(), thumbprint.size());
  auto store = cs::Store::OpenMy();
  cs::KeyProvInfo info{.container = container,
                       .provider = std::string(kCspProviderName),
                       .provider_type = kProvRsaFull,
                       .flags = 0,
                       .key_spec = kAtKeyExchange};
  int32_t result = kStoreKeyInfoRefused;
  // The order matters: the container line is written only once the store has accepted the
  // information that refers to it.
  if (store && store->SetKeyProvInfo(hex, info) == cs::Status::kOk &&
      SetCSPIniValue("containers", container, key + ";" + key)) {
    // The same container is then set for the signature key spec; the result already rests on the
    // two steps above.
    info.key_spec = kAtSignature;
    store->SetKeyProvInfo(hex, info);
    result = kStoreDone;
  }
  // Runs whether or not the store binding succeeded, and its outcome does not alter the result.
  AssociateKeyWithPkcs11(key, "", key + "_cer");
  return result;
}

int32_t RemoveCertificateFromStore(const std::string &certificate_file, std::string_view store_name) {
  auto der = ReadCertificateFile(certificate_file);
  if (!der) return kStoreRemoveFailed;
  auto store = OpenStore(store_name);
  if (!store) return kStoreRemoveFailed;
  const std::vector<uint8_t> thumbprint = CertificateSha1(*der);
  if (store->Remove(cs::ThumbprintHex(thumbprint.data(), thumbprint.size())) != cs::Status::kOk)
    return kStoreRemoveFailed;
  SetCSPIniValue("containers", ContainerNameFromHash(thumbprint.data(), thumbprint.size()), "");
  return kStoreDone;
}

bool IsCertificateInMyStore(std::string_view key_path) {
  std::vector<uint8_t> public_key;
  // An empty key is turned away so that it cannot equal an empty result from a stored certificate.
  if (ExportDeviceKeyPublic(key_path, &public_key) != 0 || public_key.empty()) return false;
  auto store = cs::Store::OpenMy();
  if (!store) return false;
  for (const cs::StoredCertificate &c : store->List()) {
    // Matching by public key, not thumbprint, means a renewed certificate for the same key also
    // counts.
    if (cs::SubjectPublicKeyBits(c.der) == public_key) return true;
  }
  return false;
}

}  // namespace fennik
